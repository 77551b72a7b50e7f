/*
 * Parses "address/prefix" lines into subnets and tests addresses against them by comparing leading
 * bits. ParsefilterList keeps what IpSubnet::Parse accepts, and IsContained asks Matches entry by
 * entry until one holds. PrefixEqual checks no lengths itself; it relies on Parse having bounded
 * the prefix by the address width.
 */
#include "mds/app/NetFilter.h"

#include <cstring>

#include "common/toolkit/Log.h"
#include "common/toolkit/SocketTk.h"
#include "common/toolkit/StringTk.h"

namespace {

// Whether the first `bits` bits of two byte strings agree.
bool PrefixEqual(const uint8_t* a, const uint8_t* b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const unsigned rest = bits % 8;
  // Needed at full width: for an IPv4 /32, whole is 4, and reading on would compare a byte beyond
  // the address.
  if (rest == 0) return true;
  // For a /20, whole is 2 and rest is 4, so the mask is 0xF0 and only the upper half of the third
  // byte counts.
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool IpSubnet::Matches(const IpAddr& ip) const {
  if (ip.IsIpv6()) {
    if (addr.IsIpv6()) return PrefixEqual(ip.addr, addr.addr, prefix_len);
    // A mapped address carries its IPv4 part in the last four of its 16 bytes, hence the offset of
    // 12.
    return addr.IsIpv4() && ip.IsIpv4Mapped() && PrefixEqual(ip.addr + 12, addr.addr, prefix_len);
  }
  if (!addr.IsIpv4()) return false;
  static const uint8_t kZero[4] = {};
  return PrefixEqual(ip.IsIpv4() ? ip.addr : kZero, addr.addr, prefix_len);
}

bool IpSubnet::Parse(const std::string& text, const char* what, IpSubnet* out) {
  std::vector<std::string> parts;
  StringTk::explode(text, '/', &parts);
  if (parts.size() != 2) return false;
  IpSubnet subnet;
  if (!SocketTk::IpstrToAddr(parts[0].c_str(), &subnet.addr)) return false;
  const unsigned len = StringTk::StrToUInt(parts[1]);
  const unsigned width = subnet.addr.IsIpv4() ? 32 : 128;
  if (len > width) {
    // Matching beyond the address width has no meaning; refusing it here keeps a typo from
    // silently turning into a network that holds nothing or everything.
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Dropped {} subnet={} as its prefix exceeds {}", what, text, width);
    return false;
  }
  subnet.prefix_len = static_cast<uint8_t>(len);
  *out = subnet;
  return true;
}

void NetFilter::ParsefilterList(const std::list<std::string>& lines) {
  // A repeated call replaces the earlier entries instead of adding to them.
  entries_.clear();
  entries_.reserve(lines.size());
  for (const std::string& line : lines) {
    IpSubnet subnet;
    if (IpSubnet::Parse(line, "filter", &subnet)) entries_.push_back(subnet);
  }
}

bool NetFilter::IsContained(const IpAddr& addr) const {
  // Tested ahead of the entries, so even an empty filter contains loopback addresses, and nothing
  // else.
  if (SocketTk::IsLoopbackAddr(&addr)) return true;
  for (const IpSubnet& subnet : entries_) {
    if (subnet.Matches(addr)) return true;
  }
  return false;
}
