// Address networks of the server's peer filters and network planes: an IP subnet (address and
// prefix length) with its match rule, and NetFilter, a fixed list of subnets read from filter
// lines. A filter is filled once at start-up and only read afterwards, so it has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/net/sock/DatagramNode.h"
#include "common/nodes/NodesApp.h"
#include "common/toolkit/IpAddr.h"

// One network. The prefix never exceeds the width of its family (checked when parsed).
struct IpSubnet {
  IpAddr addr;
  uint8_t prefix_len = 0;

  // An IPv4 address matches an IPv4 subnet when its first prefix_len bits agree (prefix 0 takes
  // every IPv4 address) and never an IPv6 one; an IPv6 address matches an IPv6 subnet likewise,
  // and an IPv4-mapped one also matches IPv4 subnets by its IPv4 part. An address of any other
  // family is taken as 0.0.0.0.
  bool Matches(const IpAddr& ip) const;

  // "<address>/<decimal prefix>": false for any other shape, a text that is not an address or a
  // prefix wider than the family (WARN, naming `what`).
  static bool Parse(const std::string& text, const char* what, IpSubnet* out);
};

class NetFilter : public AddrFilter, public PeerNetFilter {
 public:
  NetFilter() = default;
  NetFilter(const NetFilter&) = delete;
  NetFilter& operator=(const NetFilter&) = delete;

  // Lines of the form "<address>/<prefix>" become entries in line order; every other line is
  // dropped.
  void ParsefilterList(const std::list<std::string>& lines);

  size_t NumNets() const override { return entries_.size(); }
  size_t NumNetworks() const override { return entries_.size(); }
  // Loopback addresses always; otherwise whether an entry's network holds the address.
  bool IsContained(const IpAddr& addr) const override;

  const std::vector<IpSubnet>& entries() const { return entries_; }

 private:
  std::vector<IpSubnet> entries_;
};
