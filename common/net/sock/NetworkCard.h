// Finding the local interface addresses, deciding which of them also carry RDMA, and the text
// forms and address helpers of NIC lists. Static operations without state; the lists belong to
// the caller. The system is read through InterfaceProvider and RdmaCapabilityProbe so tests can
// give a host of their own; the plain overloads use the running system.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <list>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/net/sock/NicAddress.h"

namespace YAML {
class Node;
}
namespace rdma {
class Verbs;
}
class NetApp;

// One entry of the system's interface address list (getifaddrs).
struct InterfaceAddrEntry {
  std::string name;
  unsigned flags = 0;  // IFF_*
  bool has_addr = false;
  struct sockaddr_storage addr {};  // ss_family says what it holds
  bool has_netmask = false;
  struct sockaddr_storage netmask {};
};

class InterfaceProvider {
 public:
  virtual ~InterfaceProvider() = default;
  // The entries in system order; false when the list can't be read.
  virtual bool List(std::vector<InterfaceAddrEntry>* out) const = 0;
  // The interface index of a name (if_nametoindex), 0 when there is no such interface.
  virtual unsigned IndexOf(const std::string& name) const = 0;
};

class RdmaCapabilityProbe {
 public:
  virtual ~RdmaCapabilityProbe() = default;
  virtual bool DevicesExist() const = 0;
  // Binds a connect-side RDMA endpoint over `nics` to the IPv4 address (network order), port 0,
  // and answers the link layer of its device as RDMASocket::QueryHcaLinkLayer does. Throws
  // SocketException when the endpoint can't be made or bound.
  virtual int LinkLayerOfAddr(const std::list<NicAddress>& nics, uint32_t ipv4) const = 0;
};

// The probe over the verbs layer: the devices its connection manager lists, and the device an
// RDMASocketImpl bound to the address names. `verbs` must outlive the probe.
class VerbsRdmaProbe : public RdmaCapabilityProbe {
 public:
  explicit VerbsRdmaProbe(rdma::Verbs& verbs) : verbs_(verbs) {}
  bool DevicesExist() const override;
  int LinkLayerOfAddr(const std::list<NicAddress>& nics, uint32_t ipv4) const override;

 private:
  rdma::Verbs& verbs_;
};

class NetworkCard {
 public:
  NetworkCard() = delete;

  static const InterfaceProvider& SystemInterfaces();
  // The probe over the system's verbs.
  static const RdmaCapabilityProbe& SystemRdma();

  static bool FindAllNics(std::list<NicAddress>& list, const YAML::Node& root, bool runningOnly);
  static bool FindAllNics(std::list<NicAddress>& list, const YAML::Node& root, bool runningOnly,
                          const InterfaceProvider& ifs, const RdmaCapabilityProbe& rdma);
  // Appends one tcp entry per kept address; false when the interface list can't be read.
  static bool FindAllStandardNics(std::list<NicAddress>& list, bool runningOnly);
  static bool FindAllStandardNics(std::list<NicAddress>& list, bool runningOnly, const InterfaceProvider& ifs);
  // Adds the texts of "network" / "enable_rdma_ips"; any YAML error ends the reading silently.
  static void InitEnableRdmaIpSet(const YAML::Node& root, std::unordered_set<std::string>& set);
  // Sets link_layer of IPv4 entries on an RDMA device and appends an rdma copy of those whose
  // address is in `set`; true when a copy was appended.
  static bool MatchRDMACapability(std::list<NicAddress>& list, const std::unordered_set<std::string>& set);
  static bool MatchRDMACapability(std::list<NicAddress>& list, const std::unordered_set<std::string>& set,
                                  const RdmaCapabilityProbe& rdma);
  // Two IPv4 tcp entries of the local list in one client network, or a sync-list entry in a
  // network holding a different local address. Reads the calling thread's application.
  static bool MutiIpInSameCidr();
  static bool MutiIpInSameCidr(NetApp& app);

  // NIC order, for a stable sort: RDMA before the rest, then lower order index (metric), then
  // IPv4 before IPv6 (IPv6 first with prefer_ipv6), then the higher address first.
  static bool NicAddrComp(const NicAddress& a, const NicAddress& b, bool preferIpv6);

  static std::list<uint32_t> scope_id_list(const std::list<NicAddress>& list);
  static std::list<NicAddress> nic_list_ipv4_only(const std::list<NicAddress>& list);
  static bool SupportsRDMA(const std::list<NicAddress>* list);
  static bool SupportedCapabilities(const std::list<NicAddress>* list, NicListCapabilities* caps);

  static std::string NicTypeToStr(NicAddrType type);
  // eth0<ip: 10.1.2.3; metric: 0; scope_id: 2; type: TCP/IPv4>
  static std::string NicAddrToStr(const NicAddress* nic);
  // ib0<10.0.0.5 rdma UP ib>
  static std::string NicAddrToStrSimple(const NicAddress* nic, bool withState, bool withLinkLayer);
  static void PrintNicInfo(const std::list<NicAddress>& list, const std::string& heading);

  static unsigned count_set_bits(unsigned int v);
  static unsigned count_set_bits_v6(const struct in6_addr* addr);
  // Host byte order, first byte most significant; 0 when the text does not parse.
  static uint32_t ipToBinary(const std::string& text);
  // Leading bits in which two dotted IPv4 texts agree, 0 to 32.
  static unsigned CountMatchingBits(const std::string& a, const std::string& b);
};
