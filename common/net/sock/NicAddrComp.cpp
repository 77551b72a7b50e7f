/*
 * Orders two NICs by a chain of keys, a later key deciding only when the earlier ones tie; equal
 * entries give false both ways, as sorting requires.
 */
#include <cstring>

#include "common/net/sock/NetworkCard.h"

bool NetworkCard::NicAddrComp(const NicAddress& a, const NicAddress& b, bool preferIpv6) {
  const bool aRdma = a.type == NICADDRTYPE_RDMA;
  const bool bRdma = b.type == NICADDRTYPE_RDMA;
  if (aRdma != bRdma) return aRdma;
  if (a.metric != b.metric) return a.metric < b.metric;
  if (a.ip.family != b.ip.family) {
    if (a.ip.IsIpv4() && b.ip.IsIpv6()) return !preferIpv6;
    if (a.ip.IsIpv6() && b.ip.IsIpv4()) return preferIpv6;
    return false;
  }
  // Network byte order: comparing the bytes compares IPv4 addresses as numbers.
  const size_t len = a.ip.IsIpv6() ? 16 : 4;
  return std::memcmp(a.ip.addr, b.ip.addr, len) > 0;
}
