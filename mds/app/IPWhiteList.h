// The addresses an operator admits for one NIC list, in the order the operator prefers them; a
// NIC's position in the list becomes its order index. Built once at start-up, then only read.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "common/net/sock/NicAddress.h"
#include "common/toolkit/IpAddr.h"

class IPWhiteList {
 public:
  // isList false: `text` names a file of one address a line (a missing file or an empty name
  // gives an empty list; a file that exists but cannot be read throws InvalidConfigException
  // "Failed to open file: <path>"). isList true: `text` is the list itself, comma-separated.
  // Lines that are not an address are ignored.
  IPWhiteList(std::string text, bool isList);

  // With a non-empty list, drops every NIC whose address is not listed (INFO line) and gives each
  // kept one its list position as order index; then puts the list in NIC order.
  void FilterAndSort(std::list<NicAddress>& nics, bool preferIpv6) const;

  bool empty() const { return addrs_.empty(); }
  const std::vector<IpAddr>& addrs() const { return addrs_; }

 private:
  std::vector<IpAddr> addrs_;
};
