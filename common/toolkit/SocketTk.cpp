/*
 * Converts addresses between text, sockaddr and IpAddr forms, and looks up network interfaces by
 * address or link state. The lookups go through the InterfaceQueries interface: the short
 * overloads pass the system implementation, which asks the kernel by ioctl and getifaddrs, while
 * the longer ones accept another source. Address bytes stay in network order throughout, so they
 * are copied and compared without swapping.
 */
#include "common/toolkit/SocketTk.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"

namespace {
// Closes a descriptor on every path out.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    // A failed socket call leaves -1 here, which must not be closed.
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr size_t kIfConfRecords = 16;  // 640 bytes of ifreq records

std::string Dotted(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

bool IsMapped(const in6_addr& a) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.s6_addr, kPrefix, sizeof(kPrefix)) == 0;
}

class SystemQueries final : public SocketTk::InterfaceQueries {
 public:
  bool ListIpv4(std::vector<SocketTk::Ipv4IfRecord>* out) const override {
    FdGuard fd(::socket(AF_INET, SOCK_DGRAM, 0));
    if (fd.get() < 0) return false;
    ifreq records[kIfConfRecords];
    std::memset(records, 0, sizeof(records));
    ifconf conf{};
    conf.ifc_len = sizeof(records);
    conf.ifc_req = records;
    if (::ioctl(fd.get(), SIOCGIFCONF, &conf) < 0) return false;
    // The kernel sets ifc_len to the bytes it filled in: with 40-byte records, 80 means two
    // records.
    size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
    if (count > kIfConfRecords) count = kIfConfRecords;
    for (size_t i = 0; i < count; ++i) {
      SocketTk::Ipv4IfRecord rec;
      rec.name.assign(records[i].ifr_name, strnlen(records[i].ifr_name, IFNAMSIZ));
      ifreq req{};
      std::memcpy(req.ifr_name, records[i].ifr_name, IFNAMSIZ);
      if (::ioctl(fd.get(), SIOCGIFADDR, &req) == 0) {
        rec.readable = true;
        rec.addr = reinterpret_cast<const sockaddr_in*>(&req.ifr_addr)->sin_addr;
      }
      out->push_back(std::move(rec));
    }
    return true;
  }

  bool ListAll(std::vector<SocketTk::IfAddrEntry>* out) const override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      SocketTk::IfAddrEntry e;
      e.name = it->ifa_name ? it->ifa_name : "";
      e.up = (it->ifa_flags & IFF_UP) != 0;
      // getifaddrs may report an interface without an address, so ifa_addr is tested before its
      // family is read.
      e.has_addr = it->ifa_addr != nullptr;
      if (e.has_addr) {
        e.family = it->ifa_addr->sa_family;
        if (e.family == AF_INET6) {
          e.addr6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
        }
      }
      out->push_back(std::move(e));
    }
    ::freeifaddrs(list);
    return true;
  }

  // False means that the query failed; a link that is down gives true with *linkUp 0.
  bool GetLink(const std::string& name, uint32_t* linkUp) const override {
    // A name of at most 15 characters leaves the last byte of the zeroed ifr_name as its
    // terminator.
    if (name.size() >= IFNAMSIZ) return false;
    FdGuard fd(::socket(AF_INET, SOCK_DGRAM, 0));
    if (fd.get() < 0) return false;
    ethtool_value value{};
    value.cmd = ETHTOOL_GLINK;
    ifreq req{};
    std::memcpy(req.ifr_name, name.data(), name.size());
    // The kernel reads the command from value and writes its answer back into value.data through
    // this pointer.
    req.ifr_data = reinterpret_cast<char*>(&value);
    if (::ioctl(fd.get(), SIOCETHTOOL, &req) < 0) return false;
    *linkUp = value.data;
    return true;
  }
};
}  // namespace

const SocketTk::InterfaceQueries& SocketTk::SystemInterfaces() {
  static const SystemQueries kSystem;
  return kSystem;
}

// Tries IPv4 first, then IPv6, and changes *out only when one of them parses. An IPv4 address
// fills just the first four bytes of addr.
bool SocketTk::IpstrToAddr(const char* text, IpAddr* out) {
  if (!out || !text) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, text, &v4) == 1) {
    std::memcpy(out->addr, &v4, sizeof(v4));
    out->family = IpAddr::kFamilyIpv4;
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text, &v6) == 1) {
    std::memcpy(out->addr, &v6, sizeof(v6));
    out->family = IpAddr::kFamilyIpv6;
    return true;
  }
  return false;
}

bool SocketTk::Ipv4StrToAddr(const char* text, in_addr* out) {
  return out && text && ::inet_pton(AF_INET, text, out) == 1;
}

bool SocketTk::Ipv6StrToAddr(const char* text, in6_addr* out) {
  return out && text && ::inet_pton(AF_INET6, text, out) == 1;
}

std::string SocketTk::EndpointAddrToStr(const IpAddr* addr, uint16_t port) {
  if (!addr) return "Unknown addr type";
  if (addr->family == IpAddr::kFamilyIpv4) return fmt::format("{}:{}", Dotted(addr->addr), port);
  if (addr->family != IpAddr::kFamilyIpv6) return "Unknown addr type";
  in6_addr v6 = addr->v6();
  if (IsMapped(v6)) return fmt::format("{}:{}", Dotted(addr->addr + 12), port);
  return fmt::format("{}:{}", StringTk::IPV6ToStr(v6), port);
}

std::string SocketTk::EndpointAddrToStr(const char* host, uint16_t port) {
  return fmt::format("{}:{}", host ? host : "", port);
}

std::string SocketTk::SockaddrToStr(const sockaddr* addr) {
  if (!addr) return "";
  if (addr->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IsMapped(v6)) return Dotted(v6.s6_addr + 12);
    return StringTk::IPV6ToStr(v6);
  }
  // Whatever is not AF_INET6 is read as sockaddr_in, so the caller must pass one of these two
  // families.
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
  return Dotted(reinterpret_cast<const uint8_t*>(&v4->sin_addr.s_addr));
}

bool SocketTk::IsLoopbackAddr(const IpAddr* addr) {
  if (!addr) return false;
  static const uint8_t kLoop4[4] = {127, 0, 0, 1};
  static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (addr->family == IpAddr::kFamilyIpv4) return std::memcmp(addr->addr, kLoop4, 4) == 0;
  if (addr->family == IpAddr::kFamilyIpv6) return std::memcmp(addr->addr, kLoop6, 16) == 0;
  return false;
}

// Ten zero bytes, two of 0xFF, then the IPv4 bytes: the layout that IsMapped tests for. addr must
// not be null.
in6_addr SocketTk::Ipv4ToMappedIpv6(const in_addr* addr) {
  in6_addr out{};
  out.s6_addr[10] = 0xFF;
  out.s6_addr[11] = 0xFF;
  std::memcpy(out.s6_addr + 12, &addr->s_addr, 4);
  return out;
}

IpAddr SocketTk::Ipv4ToMappedIpv6(const IpAddr* addr) {
  in_addr v4 = addr->v4();
  return IpAddr(Ipv4ToMappedIpv6(&v4), IpAddr::kNoScope);
}

bool SocketTk::IsIpv6Only(const std::string& list) {
  if (list.empty()) return false;
  std::vector<std::string> pieces;
  StringTk::explode(list, ',', &pieces);
  for (const std::string& piece : pieces) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, piece.c_str(), &a) != 1) return false;
  }
  return true;
}

bool SocketTk::GetInterfaceFromIPV4(const std::string& address, std::string& name) {
  return GetInterfaceFromIPV4(address, name, SystemInterfaces());
}

bool SocketTk::GetInterfaceFromIPV4(const std::string& address, std::string& name,
                                    const InterfaceQueries& queries) {
  std::vector<Ipv4IfRecord> records;
  if (queries.ListIpv4(&records)) {
    // Last to first: with several records for one address the last one listed wins.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (!it->readable) continue;
      if (Dotted(reinterpret_cast<const uint8_t*>(&it->addr.s_addr)) == address) {
        name = it->name;
        return true;
      }
    }
  }
  // Reached when the listing fails or nothing matches; clearing keeps an earlier name from being
  // taken as the result.
  name.clear();
  return false;
}

bool SocketTk::GetInterfaceFromIPV6(const std::string& address, std::string& name) {
  return GetInterfaceFromIPV6(address, name, SystemInterfaces());
}

bool SocketTk::GetInterfaceFromIPV6(const std::string& address, std::string& name,
                                    const InterfaceQueries& queries) {
  in6_addr wanted{};
  std::vector<IfAddrEntry> entries;
  // Parsing first makes the comparison one of 16 bytes, so "::1" and "0:0:0:0:0:0:0:1" find the
  // same interface, and text that does not parse skips the listing.
  if (::inet_pton(AF_INET6, address.c_str(), &wanted) == 1 && queries.ListAll(&entries)) {
    for (const IfAddrEntry& e : entries) {
      // The tests on has_addr and family come before the compare because ListAll fills addr6 only
      // for AF_INET6 entries; interfaces that are down never match.
      if (!e.has_addr || !e.up || e.family != AF_INET6) continue;
      if (std::memcmp(e.addr6.s6_addr, wanted.s6_addr, 16) != 0) continue;
      name = e.name;
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "GetInterfaceFromIPV6 ip={} interface_name={}",
               address, name);
      return true;
    }
  }
  name.clear();
  return false;
}

bool SocketTk::IsValidInterface(const std::string& name) {
  return IsValidInterface(name, SystemInterfaces());
}

bool SocketTk::IsValidInterface(const std::string& name, const InterfaceQueries& queries) {
  if (name.size() >= IFNAMSIZ) return false;
  uint32_t linkUp = 0;
  // linkUp counts only after GetLink returns true; an interface that exists but has no link is not
  // valid.
  return queries.GetLink(name, &linkUp) && linkUp != 0;
}
