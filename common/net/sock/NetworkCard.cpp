/*
 * Builds the list of local interface addresses, marks those on an RDMA device and offers checks,
 * text forms and bit helpers for such lists. FindAllNics runs in a fixed order: the interface scan
 * appends tcp entries, the settings give the set of enabled addresses, and the match probes the
 * IPv4 entries and appends rdma copies at the end. The match works on what the scan left in the
 * list, so the scan has to come first. Overloads without a provider or probe pass on to the full
 * form with function-local static objects.
 */
#include "common/net/sock/NetworkCard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <map>

#include "common/net/sock/NetApp.h"
#include "common/net/sock/SocketException.h"
#include "common/net/sock/rdma/IBVSocket.h"
#include "common/net/sock/rdma/RDMASocketImpl.h"
#include "common/toolkit/Log.h"

namespace {

class SystemInterfaceProvider : public InterfaceProvider {
 public:
  // Appends to out without clearing it. Names and addresses are copied into the entries, so they
  // stay valid after freeifaddrs releases the system's list.
  bool List(std::vector<InterfaceAddrEntry>* out) const override {
    struct ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return false;
    for (struct ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
      InterfaceAddrEntry e;
      e.name = ifa->ifa_name ? ifa->ifa_name : "";
      e.flags = ifa->ifa_flags;
      // An interface may have no address; its entry is still listed, with has_addr false, and the
      // scan skips it later.
      if (ifa->ifa_addr) {
        e.has_addr = true;
        std::memcpy(&e.addr, ifa->ifa_addr, SockaddrLen(ifa->ifa_addr));
      }
      if (ifa->ifa_netmask) {
        e.has_netmask = true;
        std::memcpy(&e.netmask, ifa->ifa_netmask, SockaddrLen(ifa->ifa_netmask));
      }
      out->push_back(e);
    }
    freeifaddrs(head);
    return true;
  }

  unsigned IndexOf(const std::string& name) const override { return if_nametoindex(name.c_str()); }

 private:
  // The length follows from the family, as a fixed sizeof(sockaddr_storage) would read past the
  // end of a shorter source address.
  static size_t SockaddrLen(const struct sockaddr* sa) {
    switch (sa->sa_family) {
      case AF_INET:
        return sizeof(struct sockaddr_in);
      case AF_INET6:
        return sizeof(struct sockaddr_in6);
      default:
        return sizeof(struct sockaddr);  // only the family is read of other kinds
    }
  }
};

const char* ProtocolText(int linkLayer) {
  switch (linkLayer) {
    case 0:
      return "tcp";
    case 1:
      return "ib";
    case 2:
      return "roce";
    default:
      return "unknown";
  }
}

std::string TcpTypeText(const NicAddress* nic) {
  if (nic->type != NICADDRTYPE_STANDARD) return NetworkCard::NicTypeToStr(nic->type);
  if (nic->ip.IsIpv4()) return "TCP/IPv4";
  if (nic->ip.IsIpv6()) return "TCP/IPv6";
  return "TCP/Unknown";
}

}  // namespace

const InterfaceProvider& NetworkCard::SystemInterfaces() {
  static const SystemInterfaceProvider provider;
  return provider;
}

bool VerbsRdmaProbe::DevicesExist() const { return ibvsock_rdma_devs_exist(&verbs_); }

// Port 0 leaves the port choice to the system, as only the device behind the address matters here.
// An exception from making or binding the endpoint passes through to MatchRDMACapability, which
// takes it as "not capable".
int VerbsRdmaProbe::LinkLayerOfAddr(const std::list<NicAddress>& nics, uint32_t ipv4) const {
  RDMASocketImpl sock(nics, &verbs_);
  sock.BindToAddr(ipv4, 0);
  void* device = sock.GetIbvDevice();
  if (device == nullptr) return 0;
  return is_hca_link_layer_eth(&verbs_, device) ? 2 : 1;
}

const RdmaCapabilityProbe& NetworkCard::SystemRdma() {
  static const VerbsRdmaProbe probe(rdma::Verbs::System());
  return probe;
}

bool NetworkCard::FindAllNics(std::list<NicAddress>& list, const YAML::Node& root, bool runningOnly) {
  return FindAllNics(list, root, runningOnly, SystemInterfaces(), SystemRdma());
}

bool NetworkCard::FindAllNics(std::list<NicAddress>& list, const YAML::Node& root, bool runningOnly,
                              const InterfaceProvider& ifs, const RdmaCapabilityProbe& rdma) {
  // The result tells only whether the interface list could be read; finding no RDMA address does
  // not turn it false.
  bool found = FindAllStandardNics(list, runningOnly, ifs);
  bool rdmaExists = rdma.DevicesExist();
  std::unordered_set<std::string> enabled;
  InitEnableRdmaIpSet(root, enabled);
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "RDMA init info. rdma_device_exist={}", rdmaExists ? "true" : "false");
  if (rdmaExists) MatchRDMACapability(list, enabled, rdma);
  return found;
}

bool NetworkCard::FindAllStandardNics(std::list<NicAddress>& list, bool runningOnly) {
  return FindAllStandardNics(list, runningOnly, SystemInterfaces());
}

bool NetworkCard::FindAllStandardNics(std::list<NicAddress>& list, bool runningOnly, const InterfaceProvider& ifs) {
  std::vector<InterfaceAddrEntry> entries;
  if (!ifs.List(&entries)) return false;
  for (const InterfaceAddrEntry& e : entries) {
    if (!e.has_addr) continue;
    if (e.flags & IFF_LOOPBACK) continue;
    // Both flags are needed: an interface that is configured up but has no carrier lacks
    // IFF_RUNNING and is skipped.
    if (runningOnly && !((e.flags & IFF_UP) && (e.flags & IFF_RUNNING))) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "{} has down", e.name);
      continue;
    }
    int family = e.addr.ss_family;
    if (family != AF_INET && family != AF_INET6) continue;

    NicAddress nic;
    // A netmask of another family can't be read as this address type, so prefix_len then stays 0.
    bool maskUsable = e.has_netmask && e.netmask.ss_family == family;
    if (family == AF_INET) {
      nic.ip = IpAddr(reinterpret_cast<const struct sockaddr_in*>(&e.addr)->sin_addr);
      if (maskUsable) {
        nic.prefix_len = static_cast<uint8_t>(
            count_set_bits(ntohl(reinterpret_cast<const struct sockaddr_in*>(&e.netmask)->sin_addr.s_addr)));
      }
    } else {
      nic.ip = IpAddr(reinterpret_cast<const struct sockaddr_in6*>(&e.addr)->sin6_addr);
      if (maskUsable) {
        nic.prefix_len =
            static_cast<uint8_t>(count_set_bits_v6(&reinterpret_cast<const struct sockaddr_in6*>(&e.netmask)->sin6_addr));
      }
    }
    // The index is looked up by the full name, before set_name cuts it to the record's size.
    nic.scope = static_cast<int32_t>(ifs.IndexOf(e.name));
    nic.set_name(e.name);
    list.push_back(nic);
  }
  return true;
}

void NetworkCard::InitEnableRdmaIpSet(const YAML::Node& root, std::unordered_set<std::string>& set) {
  try {
    // Indexing through a const node does not insert missing keys into the caller's settings. Using
    // the result of a missing key throws, which the handler below absorbs; texts inserted before a
    // bad element stay in the set.
    const YAML::Node& cRoot = root;
    const YAML::Node network = cRoot["network"];
    const YAML::Node ips = network["enable_rdma_ips"];
    if (!ips.IsSequence()) return;
    for (const YAML::Node& ip : ips) set.insert(ip.as<std::string>());
  } catch (const YAML::Exception&) {
    // a settings file without the list, or of another shape, enables no RDMA address
  }
}

bool NetworkCard::MatchRDMACapability(std::list<NicAddress>& list, const std::unordered_set<std::string>& set) {
  return MatchRDMACapability(list, set, SystemRdma());
}

bool NetworkCard::MatchRDMACapability(std::list<NicAddress>& list, const std::unordered_set<std::string>& set,
                                      const RdmaCapabilityProbe& rdma) {
  // Copies are collected apart, so the loop neither visits its own additions nor hands them to the
  // probe.
  std::list<NicAddress> kept;
  for (NicAddress& nic : list) {
    // The probe takes a 32-bit address, so IPv6 entries are passed over and keep their link layer.
    if (!nic.ip.IsIpv4()) continue;
    uint32_t ipv4;
    // The bytes are copied as they stand, because the probe expects network order.
    std::memcpy(&ipv4, nic.ip.addr, sizeof(ipv4));
    int linkLayer;
    try {
      linkLayer = rdma.LinkLayerOfAddr(list, ipv4);
    } catch (SocketException& e) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Interface is not RDMA-capable err={}", e.what());
      continue;
    }
    if (linkLayer == 0) continue;
    // Set before the copy is made so that both records carry the link layer. The original gets it
    // even when its address is not enabled.
    nic.set_link_layer(linkLayer);
    NicAddress copy(nic);
    copy.type = NICADDRTYPE_RDMA;
    std::string text = nic.ip.ToStr();
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "name={} ip={} protocol={}", nic.name(), text, ProtocolText(linkLayer));
    // The comparison is by text, so a settings entry has to be spelled exactly as ToStr writes the
    // address.
    if (set.count(text)) kept.push_back(copy);
  }
  // Read before the splice, which empties kept.
  bool any = !kept.empty();
  list.splice(list.end(), kept);
  return any;
}

bool NetworkCard::MutiIpInSameCidr() {
  NetApp* app = NetApp::OfCurrentThread();
  return app != nullptr && MutiIpInSameCidr(*app);
}

bool NetworkCard::MutiIpInSameCidr(NetApp& app) {
  std::map<std::string, std::string> networks;
  // An rdma copy repeats the address of its tcp entry, so counting it would report a conflict on
  // its own.
  auto counts = [](const NicAddress& nic) { return nic.ip.IsIpv4() && nic.type == NICADDRTYPE_STANDARD; };

  if (auto local = app.local_nic_list_ptr()) {
    for (const NicAddress& nic : *local) {
      if (!counts(nic)) continue;
      IpAddr ip = nic.ip;
      std::string cidr = app.QueryCidrByIp(ip);
      // Within the local list a second entry in the network is enough; the addresses are not
      // compared.
      if (networks.count(cidr)) return true;
      networks[cidr] = ip.ToStr();
    }
  }
  if (auto sync = app.sync_nic_list_ptr()) {
    for (const NicAddress& nic : *sync) {
      if (!counts(nic)) continue;
      IpAddr ip = nic.ip;
      std::string cidr = app.QueryCidrByIp(ip);
      std::string text = ip.ToStr();
      auto it = networks.find(cidr);
      if (it != networks.end() && it->second != text) return true;
      // Sync addresses are recorded too, so two different ones in the same network also conflict.
      networks[cidr] = text;
    }
  }
  return false;
}

// Gives one item per IPv6 entry, so an interface with two IPv6 addresses appears twice.
std::list<uint32_t> NetworkCard::scope_id_list(const std::list<NicAddress>& list) {
  std::list<uint32_t> scopes;
  for (const NicAddress& nic : list) {
    if (nic.ip.IsIpv6()) scopes.push_back(static_cast<uint32_t>(nic.scope));
  }
  return scopes;
}

std::list<NicAddress> NetworkCard::nic_list_ipv4_only(const std::list<NicAddress>& list) {
  std::list<NicAddress> out;
  for (const NicAddress& nic : list) {
    // Tests for "not IPv6", so an address of neither family stays in the result.
    if (!nic.ip.IsIpv6()) out.push_back(nic);
  }
  return out;
}

bool NetworkCard::SupportsRDMA(const std::list<NicAddress>* list) {
  for (const NicAddress& nic : *list) {
    if (nic.type == NICADDRTYPE_RDMA) return true;
  }
  return false;
}

bool NetworkCard::SupportedCapabilities(const std::list<NicAddress>* list, NicListCapabilities* caps) {
  caps->supports_rdma = SupportsRDMA(list);
  return caps->supports_rdma;
}

std::string NetworkCard::NicTypeToStr(NicAddrType type) {
  switch (type) {
    case NICADDRTYPE_STANDARD:
      return "tcp";
    case NICADDRTYPE_RDMA:
      return "rdma";
    case NICADDRTYPE_NAMED:
      return "named";
    default:
      return "unknown";
  }
}

std::string NetworkCard::NicAddrToStr(const NicAddress* nic) {
  std::string type = nic->type == NICADDRTYPE_STANDARD ? TcpTypeText(nic) : NicTypeToStr(nic->type);
  return std::string(nic->name()) + "<ip: " + nic->ip.ToStr() + "; metric: " + std::to_string(nic->metric) +
         "; scope_id: " + std::to_string(nic->scope) + "; type: " + type + ">";
}

std::string NetworkCard::NicAddrToStrSimple(const NicAddress* nic, bool withState, bool withLinkLayer) {
  std::string s = std::string(nic->name()) + "<" + nic->ip.ToStr() + " " + TcpTypeText(nic);
  if (withState) s += nic->state() != 0 ? " DOWN" : " UP";
  if (withLinkLayer) {
    int ll = nic->link_layer();
    s += " ";
    // A number without a name is printed as it is, for example 7 as "7".
    s += ll == 0 ? "eth" : ll == 1 ? "ib" : ll == 2 ? "roce" : std::to_string(ll);
  }
  return s + ">";
}

void NetworkCard::PrintNicInfo(const std::list<NicAddress>& list, const std::string& heading) {
  // Checked first so that the texts are not built when the level is off.
  if (!ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogInfo)) return;
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Nics details for {}", heading);
  for (const NicAddress& nic : list) ORVU_LOG(LogTopic::kGeneral, kLogInfo, "addr={}", NicAddrToStr(&nic));
}

unsigned NetworkCard::count_set_bits(unsigned int v) {
  unsigned count = 0;
  while (v) {
    // Clears the lowest set bit, so the loop runs once per one bit: 12 (1100) becomes 8 (1000),
    // then 0, and the count is 2.
    v &= v - 1;
    count++;
  }
  return count;
}

// Byte order does not matter for a sum of bits; a mask of ffff:ffff:ffff:ffff:: gives 8 bytes of 8
// bits, 64.
unsigned NetworkCard::count_set_bits_v6(const struct in6_addr* addr) {
  unsigned count = 0;
  for (uint8_t byte : addr->s6_addr) count += count_set_bits(byte);
  return count;
}

uint32_t NetworkCard::ipToBinary(const std::string& text) {
  struct in_addr buf {};
  inet_pton(AF_INET, text.c_str(), &buf);
  return ntohl(buf.s_addr);
}

unsigned NetworkCard::CountMatchingBits(const std::string& a, const std::string& b) {
  // One buffer for both, so an unparsable text keeps the value before it.
  struct in_addr buf {};
  inet_pton(AF_INET, a.c_str(), &buf);
  uint32_t first = ntohl(buf.s_addr);
  inet_pton(AF_INET, b.c_str(), &buf);
  uint32_t second = ntohl(buf.s_addr);
  unsigned count = 0;
  for (int bit = 31; bit >= 0; bit--) {
    if (((first >> bit) & 1u) != ((second >> bit) & 1u)) break;
    count++;
  }
  return count;
}
