// Static helpers for network addresses: address texts to binary addresses and back, endpoint
// texts ("10.0.0.1:8003", "fe80::1:8003": no brackets around IPv6), loopback tests, IPv4-mapped
// IPv6 addresses and look-ups of the local interface that carries an address. Stateless; any
// thread may call. The interface look-ups read the system through InterfaceQueries, which tests
// replace.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/toolkit/IpAddr.h"

class SocketTk {
 public:
  SocketTk() = delete;

  // One record of the IPv4 interface listing, with its address as read back for the interface
  // (readable is false when reading it back failed).
  struct Ipv4IfRecord {
    std::string name;
    bool readable = false;
    in_addr addr{};
  };

  // One entry of the system's interface address list.
  struct IfAddrEntry {
    std::string name;
    bool has_addr = false;
    bool up = false;
    int family = AF_UNSPEC;
    in6_addr addr6{};  // meaningful for AF_INET6 only
  };

  // The system queries behind the interface look-ups.
  class InterfaceQueries {
   public:
    virtual ~InterfaceQueries() = default;
    // The IPv4 interface records in listing order; false when the listing fails.
    virtual bool ListIpv4(std::vector<Ipv4IfRecord>* out) const = 0;
    // The interface address list in system order; false when it cannot be read.
    virtual bool ListAll(std::vector<IfAddrEntry>* out) const = 0;
    // The link state of a named interface; false when the request fails.
    virtual bool GetLink(const std::string& name, uint32_t* linkUp) const = 0;
  };

  // The queries of the running system (SIOCGIFCONF/SIOCGIFADDR, getifaddrs, ethtool).
  static const InterfaceQueries& SystemInterfaces();

  // IPv4 first, then IPv6; on failure the output's family is left unchanged. Bytes an IPv4
  // address does not use are not cleared.
  static bool IpstrToAddr(const char* text, IpAddr* out);
  static bool Ipv4StrToAddr(const char* text, in_addr* out);
  static bool Ipv6StrToAddr(const char* text, in6_addr* out);

  // Address text, ":" and port; "Unknown addr type" for an address of any other family.
  static std::string EndpointAddrToStr(const IpAddr* addr, uint16_t port);
  static std::string EndpointAddrToStr(const char* host, uint16_t port);
  // Address text of a socket address without its port.
  static std::string SockaddrToStr(const sockaddr* addr);

  // Exactly 127.0.0.1 or ::1 (an IPv4-mapped 127.0.0.1 is not loopback).
  static bool IsLoopbackAddr(const IpAddr* addr);
  static in6_addr Ipv4ToMappedIpv6(const in_addr* addr);
  // IPv6 form of the IPv4 address in the first 4 bytes of addr (its family is not examined).
  static IpAddr Ipv4ToMappedIpv6(const IpAddr* addr);
  // True when every piece of the comma-separated list is an IPv6 address.
  static bool IsIpv6Only(const std::string& list);

  // The interface carrying the address; false and an empty name when none does.
  static bool GetInterfaceFromIPV4(const std::string& address, std::string& name);
  static bool GetInterfaceFromIPV4(const std::string& address, std::string& name,
                                   const InterfaceQueries& queries);
  static bool GetInterfaceFromIPV6(const std::string& address, std::string& name);
  static bool GetInterfaceFromIPV6(const std::string& address, std::string& name,
                                   const InterfaceQueries& queries);
  // True when the interface reports its link up.
  static bool IsValidInterface(const std::string& name);
  static bool IsValidInterface(const std::string& name, const InterfaceQueries& queries);
};
