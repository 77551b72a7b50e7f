#include "common/toolkit/IpAddr.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
}  // namespace

IpAddr::IpAddr(const in_addr& v4) { std::memcpy(addr, &v4, sizeof(v4)); }

IpAddr::IpAddr(const in6_addr& v6, int64_t scope) : family(kFamilyIpv6), scope_id(scope) {
  std::memcpy(addr, &v6, sizeof(v6));
}

IpAddr::IpAddr(const IpAddr& other) { *this = other; }

IpAddr& IpAddr::operator=(const IpAddr& other) {
  if (this == &other) return *this;
  std::memset(addr, 0, sizeof(addr));
  scope_id = kNoScope;
  if (other.family == kFamilyIpv6) {
    family = kFamilyIpv6;
    std::memcpy(addr, other.addr, 16);
    scope_id = other.scope_id;
  } else {
    family = kFamilyIpv4;
    if (other.family == kFamilyIpv4) std::memcpy(addr, other.addr, 4);
  }
  return *this;
}

bool IpAddr::IsIpv4Mapped() const {
  return IsIpv6() && std::memcmp(addr, kMappedPrefix, sizeof(kMappedPrefix)) == 0;
}

bool IpAddr::IsLinkLocal() const { return IsIpv6() && addr[0] == 0xFE && (addr[1] & 0xC0) == 0x80; }

in_addr IpAddr::v4() const {
  in_addr a{};
  std::memcpy(&a, addr, sizeof(a));
  return a;
}

in6_addr IpAddr::v6() const {
  in6_addr a{};
  std::memcpy(&a, addr, sizeof(a));
  return a;
}

namespace {

// Dotted quad of four bytes, formatted by hand: the statistics name every request's peer by it.
std::string DottedQuad(const unsigned char* b) {
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *p++ = '.';
    const unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return std::string(buf, p);
}

}  // namespace

std::string IpAddr::ToStr() const {
  if (IsIpv4()) return DottedQuad(addr);
  if (!IsIpv6()) return "UnknownAddrType";
  if (IsIpv4Mapped()) return DottedQuad(addr + 12);
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET6, addr, buf, sizeof(buf))) return "";
  return buf;
}

bool IpAddr::operator==(const IpAddr& other) const {
  if (family != other.family) return false;
  size_t n = IsIpv6() ? 16 : 4;
  return std::memcmp(addr, other.addr, n) == 0;
}

bool IpAddr::operator<(const IpAddr& other) const {
  if (family != other.family) return family < other.family;
  size_t n = IsIpv6() ? 16 : 4;
  return std::memcmp(addr, other.addr, n) < 0;
}
