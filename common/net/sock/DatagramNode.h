// What the datagram servers need of a cluster node and of the outgoing network filter. The node
// registry's node record and the application's filter implement these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "common/net/sock/NicAddress.h"
#include "common/toolkit/IpAddr.h"
#include "common/toolkit/NodeType.h"

class NetMessage;

class DatagramNode {
 public:
  virtual ~DatagramNode() = default;
  virtual uint32_t num_id() const = 0;
  virtual std::string node_name() const = 0;
  virtual NodeType node_type() const = 0;
  virtual uint16_t port_udp() = 0;
  // A copy of the NIC list of the node's connection pool.
  virtual std::list<NicAddress> nic_list() = 0;
  // The peer's version string, copied under the node's mutex.
  virtual std::string version() = 0;
  // The node announced feature bit `bit`.
  virtual bool HasFeature(unsigned bit) = 0;
  // Whether a node of this version and type understands msg.
  virtual bool SupportsMsg(NetMessage* msg) {
    (void)msg;
    return true;
  }
  // Adjusts msg for the node's version before it is serialised.
  virtual void PreProcessMsg(NetMessage* msg) { (void)msg; }
};

// Networks to which datagrams may go.
class AddrFilter {
 public:
  virtual ~AddrFilter() = default;
  // 0: the filter is empty and lets everything through.
  virtual size_t NumNets() const = 0;
  // Loopback addresses are always contained.
  virtual bool IsContained(const IpAddr& addr) const = 0;
};
