// Binary IPv4 or IPv6 address, the address type used throughout the server (NIC records,
// sockets, filters). A plain value: 16 address bytes (an IPv4 address in the first 4, network
// order), the family and, for IPv6, the scope id.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

struct IpAddr {
  static constexpr uint32_t kFamilyIpv4 = 0;
  static constexpr uint32_t kFamilyIpv6 = 1;
  static constexpr int64_t kNoScope = -1;

  uint8_t addr[16] = {};
  uint32_t family = kFamilyIpv4;  // any value but 0 and 1 is not an address
  int64_t scope_id = kNoScope;    // IPv6 interface scope; always kNoScope for IPv4

  IpAddr() = default;
  explicit IpAddr(const in_addr& v4);
  explicit IpAddr(const in6_addr& v6, int64_t scope = kNoScope);

  // A copy keeps 4 bytes of an IPv4 address, 16 bytes and the scope of an IPv6 address, and
  // turns any other family into the empty IPv4 address.
  IpAddr(const IpAddr& other);
  IpAddr& operator=(const IpAddr& other);

  bool IsIpv4() const { return family == kFamilyIpv4; }
  bool IsIpv6() const { return family == kFamilyIpv6; }
  // ::ffff:a.b.c.d
  bool IsIpv4Mapped() const;
  // fe80::/10
  bool IsLinkLocal() const;
  in_addr v4() const;
  in6_addr v6() const;

  // Dotted IPv4; IPv6 in the standard compressed form, IPv4-mapped ones dotted; the empty text
  // when the conversion fails; "UnknownAddrType" for any other family.
  std::string ToStr() const;

  // Family and the address bytes it uses; the scope is not compared.
  bool operator==(const IpAddr& other) const;
  bool operator!=(const IpAddr& other) const { return !(*this == other); }
  bool operator<(const IpAddr& other) const;
};
