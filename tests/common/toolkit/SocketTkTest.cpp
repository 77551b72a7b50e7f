/*
 * Covers address parsing, printing, copying and comparing, and then the interface look-ups. The
 * look-ups take their data from an InterfaceQueries object, so FakeInterfaces can supply fixed
 * lists and failures; the last test leaves that argument out and asks the host itself. Expected
 * addresses are built with inet_pton rather than with the calls under test.
 */
#include "common/toolkit/SocketTk.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "common/toolkit/Log.h"

namespace {
// A text that does not parse fails the test but still returns, so use it for texts that must be
// accepted.
IpAddr Parse(const char* text) {
  IpAddr a;
  EXPECT_TRUE(SocketTk::IpstrToAddr(text, &a)) << text;
  return a;
}

in_addr V4(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a;
}

in6_addr V6(const char* text) {
  in6_addr a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  return a;
}

// Answers interface queries from its public members. With a flag set to false the matching list
// call fails and leaves the output untouched.
class FakeInterfaces : public SocketTk::InterfaceQueries {
 public:
  bool ListIpv4(std::vector<SocketTk::Ipv4IfRecord>* out) const override {
    if (!ipv4_ok) return false;
    *out = ipv4;
    return true;
  }
  bool ListAll(std::vector<SocketTk::IfAddrEntry>* out) const override {
    if (!all_ok) return false;
    *out = all;
    return true;
  }
  bool GetLink(const std::string& name, uint32_t* linkUp) const override {
    // Recorded before the look-up, so a name that is not in links counts as asked too.
    asked.push_back(name);
    auto it = links.find(name);
    if (it == links.end()) return false;
    *linkUp = it->second;
    return true;
  }

  bool ipv4_ok = true;
  std::vector<SocketTk::Ipv4IfRecord> ipv4;
  bool all_ok = true;
  std::vector<SocketTk::IfAddrEntry> all;
  std::map<std::string, uint32_t> links;
  // Mutable because GetLink is const in the interface.
  mutable std::vector<std::string> asked;
};

SocketTk::IfAddrEntry Entry6(const std::string& name, const char* addr, bool up = true) {
  SocketTk::IfAddrEntry e;
  e.name = name;
  e.has_addr = true;
  e.up = up;
  e.family = AF_INET6;
  e.addr6 = V6(addr);
  return e;
}
}  // namespace

TEST(SocketTkAddr, ParseAndPrintEndpoints) {
  struct Case {
    const char* text;
    uint32_t family;
    const char* endpoint;  // with port 8003
    const char* plain;     // IpAddr::ToStr
  };
  // An IPv4-mapped address keeps the IPv6 family but prints in dotted form. The port follows an
  // IPv6 address without brackets.
  const std::vector<Case> cases = {
      {"10.1.2.3", IpAddr::kFamilyIpv4, "10.1.2.3:8003", "10.1.2.3"},
      {"10.0.0.1", IpAddr::kFamilyIpv4, "10.0.0.1:8003", "10.0.0.1"},
      {"2001:db8::5", IpAddr::kFamilyIpv6, "2001:db8::5:8003", "2001:db8::5"},
      {"fe80::1", IpAddr::kFamilyIpv6, "fe80::1:8003", "fe80::1"},
      {"FE80:0:0:0:0:0:0:AB", IpAddr::kFamilyIpv6, "fe80::ab:8003", "fe80::ab"},
      {"::ffff:10.0.0.1", IpAddr::kFamilyIpv6, "10.0.0.1:8003", "10.0.0.1"},
      {"::1", IpAddr::kFamilyIpv6, "::1:8003", "::1"},
  };
  for (const auto& c : cases) {
    IpAddr a = Parse(c.text);
    EXPECT_EQ(a.family, c.family) << c.text;
    EXPECT_EQ(SocketTk::EndpointAddrToStr(&a, 8003), c.endpoint);
    EXPECT_EQ(a.ToStr(), c.plain);
  }
  EXPECT_TRUE(Parse("fe80::1").IsLinkLocal());
  // Link-local is fe80::/10, so febf is the last matching prefix and fec0 lies just outside.
  EXPECT_TRUE(Parse("febf::1").IsLinkLocal());
  EXPECT_FALSE(Parse("fec0::1").IsLinkLocal());
  EXPECT_FALSE(Parse("10.0.0.1").IsLinkLocal());

  EXPECT_EQ(SocketTk::EndpointAddrToStr("host.example", 7001), "host.example:7001");
  IpAddr odd;
  odd.family = 7;
  EXPECT_EQ(SocketTk::EndpointAddrToStr(&odd, 1), "Unknown addr type");
  EXPECT_EQ(odd.ToStr(), "UnknownAddrType");
}

TEST(SocketTkAddr, RefusedTextsLeaveTheAddressAlone) {
  // A parsed address is the starting value, so that a refused text which wrote even part of its
  // result would show.
  IpAddr a = Parse("2001:db8::5");
  for (const char* bad : {"host", " 10.0.0.1", "10.0.0.1 ", "10.0.0", "fe80::1%eth0", "", "1::2::3"}) {
    EXPECT_FALSE(SocketTk::IpstrToAddr(bad, &a)) << bad;
    EXPECT_EQ(a.family, IpAddr::kFamilyIpv6);
    EXPECT_EQ(a.ToStr(), "2001:db8::5");
  }
  EXPECT_FALSE(SocketTk::IpstrToAddr("10.0.0.1", nullptr));
  EXPECT_FALSE(SocketTk::IpstrToAddr(nullptr, &a));

  // An IPv4 parse writes only the first 4 bytes.
  ASSERT_TRUE(SocketTk::IpstrToAddr("1.2.3.4", &a));
  EXPECT_EQ(a.family, IpAddr::kFamilyIpv4);
  // Byte 15 is still the 5 of 2001:db8::5.
  EXPECT_EQ(a.addr[15], 5);

  in_addr v4{};
  in6_addr v6{};
  EXPECT_TRUE(SocketTk::Ipv4StrToAddr("192.168.1.7", &v4));
  EXPECT_EQ(v4.s_addr, V4("192.168.1.7").s_addr);
  EXPECT_FALSE(SocketTk::Ipv4StrToAddr("::1", &v4));
  EXPECT_FALSE(SocketTk::Ipv4StrToAddr("1.2.3.4", nullptr));
  EXPECT_TRUE(SocketTk::Ipv6StrToAddr("::1", &v6));
  EXPECT_FALSE(SocketTk::Ipv6StrToAddr("1.2.3.4", &v6));
  EXPECT_FALSE(SocketTk::Ipv6StrToAddr("::1", nullptr));
}

TEST(SocketTkAddr, CopySemantics) {
  IpAddr v6 = Parse("fe80::1");
  v6.scope_id = 3;
  IpAddr c6(v6);
  EXPECT_EQ(c6.scope_id, 3);
  EXPECT_EQ(c6, v6);

  IpAddr v4 = Parse("10.0.0.1");
  // Fills the bytes an IPv4 address does not use. The copy clears them and resets the scope, yet
  // still equals the source, so comparison ignores both for IPv4.
  std::memset(v4.addr + 4, 0xAA, 12);
  v4.scope_id = 9;
  IpAddr c4;
  c4 = v4;
  EXPECT_EQ(c4.scope_id, IpAddr::kNoScope);
  EXPECT_EQ(c4.addr[4], 0);
  EXPECT_EQ(c4, v4);

  IpAddr odd = Parse("10.0.0.1");
  // Copying an unknown family does not carry the bytes over: the copy is IPv4 0.0.0.0.
  odd.family = 5;
  IpAddr c(odd);
  EXPECT_EQ(c.family, IpAddr::kFamilyIpv4);
  EXPECT_EQ(c.ToStr(), "0.0.0.0");

  EXPECT_NE(Parse("10.0.0.1"), Parse("::ffff:10.0.0.1"));
  EXPECT_LT(Parse("10.0.0.1"), Parse("10.0.0.2"));
  EXPECT_LT(Parse("255.0.0.0"), Parse("::1"));
}

TEST(SocketTkAddr, SockaddrTexts) {
  sockaddr_in6 s6{};
  s6.sin6_family = AF_INET6;
  s6.sin6_port = htons(80);
  s6.sin6_addr = V6("::ffff:192.168.1.7");
  EXPECT_EQ(SocketTk::SockaddrToStr(reinterpret_cast<sockaddr*>(&s6)), "192.168.1.7");
  s6.sin6_addr = V6("2001:db8::1");
  EXPECT_EQ(SocketTk::SockaddrToStr(reinterpret_cast<sockaddr*>(&s6)), "2001:db8::1");
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_port = htons(80);
  s4.sin_addr = V4("10.2.3.4");
  EXPECT_EQ(SocketTk::SockaddrToStr(reinterpret_cast<sockaddr*>(&s4)), "10.2.3.4");
}

TEST(SocketTkAddr, LoopbackAndMapping) {
  const std::vector<std::pair<const char*, bool>> loop = {
      {"127.0.0.1", true}, {"::1", true}, {"127.0.0.2", false}, {"::ffff:127.0.0.1", false},
      {"::2", false},      {"10.0.0.1", false},
  };
  for (const auto& [text, want] : loop) {
    IpAddr a = Parse(text);
    EXPECT_EQ(SocketTk::IsLoopbackAddr(&a), want) << text;
  }
  IpAddr odd = Parse("127.0.0.1");
  odd.family = 2;
  EXPECT_FALSE(SocketTk::IsLoopbackAddr(&odd));

  in_addr v4 = V4("10.9.8.7");
  in6_addr mapped = SocketTk::Ipv4ToMappedIpv6(&v4);
  in6_addr want = V6("::ffff:10.9.8.7");
  EXPECT_EQ(std::memcmp(&mapped, &want, 16), 0);

  IpAddr in = Parse("10.9.8.7");
  IpAddr m = SocketTk::Ipv4ToMappedIpv6(&in);
  EXPECT_EQ(m.family, IpAddr::kFamilyIpv6);
  EXPECT_EQ(m.scope_id, -1);
  EXPECT_TRUE(m.IsIpv4Mapped());
  EXPECT_EQ(SocketTk::EndpointAddrToStr(&m, 7004), "10.9.8.7:7004");
}

TEST(SocketTkAddr, Ipv6OnlyLists) {
  // Pieces are split at commas without trimming, so " fe80::2" with its blank is refused. Empty
  // pieces are skipped, which makes ",," pass, while an empty text does not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},          {"::1", true},          {"::1,fe80::2", true}, {"::1, fe80::2", false},
      {"::1,10.0.0.1", false}, {",,", true},         {",::1,", true},       {"10.0.0.1", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(SocketTk::IsIpv6Only(text), want) << text;
}

TEST(SocketTkInterfaces, Ipv4LookUp) {
  FakeInterfaces fake;
  fake.ipv4 = {{"lo", true, V4("127.0.0.1")},
               {"eth0", true, V4("10.0.0.5")},
               {"broken", false, V4("10.0.0.6")},
               {"eth0:1", true, V4("10.0.0.5")}};
  std::string name = "stale";
  EXPECT_TRUE(SocketTk::GetInterfaceFromIPV4("10.0.0.5", name, fake));
  EXPECT_EQ(name, "eth0:1");  // the last record listed wins
  EXPECT_TRUE(SocketTk::GetInterfaceFromIPV4("127.0.0.1", name, fake));
  EXPECT_EQ(name, "lo");
  // The near misses show that the whole text must match: neither a longer address nor a trailing
  // blank finds 10.0.0.5. The name is emptied on a miss.
  for (const char* miss : {"10.0.0.6", "10.0.0.50", "10.0.0.5 ", ""}) {
    name = "stale";
    EXPECT_FALSE(SocketTk::GetInterfaceFromIPV4(miss, name, fake)) << miss;
    EXPECT_EQ(name, "");
  }
  fake.ipv4_ok = false;
  name = "stale";
  EXPECT_FALSE(SocketTk::GetInterfaceFromIPV4("10.0.0.5", name, fake));
  EXPECT_EQ(name, "");
}

TEST(SocketTkInterfaces, Ipv6LookUpLogsTheMatch) {
  std::string path = ::testing::TempDir() + "sockettk_" + std::to_string(getpid()) + ".log";
  std::remove(path.c_str());
  // The info level is needed, since the match is checked through its log line at the end.
  Logger::logger_ = std::make_unique<Logger>(kLogInfo, path);

  FakeInterfaces fake;
  SocketTk::IfAddrEntry noAddr;
  noAddr.name = "noaddr";
  SocketTk::IfAddrEntry v4;
  v4.name = "eth0";
  v4.has_addr = true;
  v4.up = true;
  v4.family = AF_INET;
  // down0 carries the same address and comes first, but it is down and has to be passed over.
  fake.all = {noAddr, v4, Entry6("down0", "fe80::9", false), Entry6("eth1", "fe80::9"),
              Entry6("eth2", "fe80::9"), Entry6("eth3", "2001:db8::1")};
  std::string name;
  EXPECT_TRUE(SocketTk::GetInterfaceFromIPV6("fe80::9", name, fake));
  EXPECT_EQ(name, "eth1");  // the first up entry in list order
  // A different spelling of the same address matches, so the comparison is not made on the text.
  EXPECT_TRUE(SocketTk::GetInterfaceFromIPV6("2001:DB8:0::1", name, fake));
  EXPECT_EQ(name, "eth3");
  for (const char* miss : {"fe80::8", "not-an-ip", "10.0.0.1", ""}) {
    name = "stale";
    EXPECT_FALSE(SocketTk::GetInterfaceFromIPV6(miss, name, fake)) << miss;
    EXPECT_EQ(name, "");
  }
  fake.all_ok = false;
  name = "stale";
  EXPECT_FALSE(SocketTk::GetInterfaceFromIPV6("fe80::9", name, fake));
  EXPECT_EQ(name, "");

  // Dropping the logger before reading also keeps the global from outliving this test, which has
  // no fixture to clear it.
  Logger::logger_.reset();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path.c_str());
  EXPECT_NE(ss.str().find("GetInterfaceFromIPV6 ip=fe80::9 interface_name=eth1"), std::string::npos)
      << ss.str();
}

TEST(SocketTkInterfaces, LinkState) {
  FakeInterfaces fake;
  fake.links = {{"up0", 1}, {"down0", 0}};
  EXPECT_TRUE(SocketTk::IsValidInterface("up0", fake));
  EXPECT_FALSE(SocketTk::IsValidInterface("down0", fake));
  EXPECT_FALSE(SocketTk::IsValidInterface("missing", fake));
  // Forgets the names asked above, so the list shows the next call alone.
  fake.asked.clear();
  EXPECT_FALSE(SocketTk::IsValidInterface(std::string(16, 'x'), fake));
  EXPECT_TRUE(fake.asked.empty());  // too long for the request: never asked
  // Fifteen characters plus the terminator fill the 16 bytes Linux allows for an interface name,
  // so this is the longest one accepted.
  fake.links[std::string(15, 'y')] = 1;
  EXPECT_TRUE(SocketTk::IsValidInterface(std::string(15, 'y'), fake));
}

TEST(SocketTkInterfaces, SystemQueriesOnLoopback) {
  // Whatever interfaces this host has, an address that none carries is not found, and a name
  // that no interface has never reports a link.
  std::string name = "stale";
  // This address and the 2001:db8:: one below come from ranges reserved for documentation, so a
  // host should not carry them.
  EXPECT_FALSE(SocketTk::GetInterfaceFromIPV4("203.0.113.254", name));
  EXPECT_EQ(name, "");
  EXPECT_FALSE(SocketTk::GetInterfaceFromIPV6("2001:db8::fe", name));
  EXPECT_FALSE(SocketTk::IsValidInterface("nosuchif0"));
  std::vector<SocketTk::Ipv4IfRecord> records;
  // The checks depend on what the host offers; where the query fails or no loopback is listed they
  // are passed over.
  if (SocketTk::SystemInterfaces().ListIpv4(&records)) {
    for (const auto& r : records) {
      // s_addr is in network byte order, hence the htonl.
      if (r.readable && r.addr.s_addr == htonl(INADDR_LOOPBACK)) {
        EXPECT_TRUE(SocketTk::GetInterfaceFromIPV4("127.0.0.1", name));
        // The name itself is not compared, because the last record with the address wins and that
        // may be a later one than r.
        EXPECT_FALSE(name.empty());
      }
    }
  }
  std::vector<SocketTk::IfAddrEntry> entries;
  if (SocketTk::SystemInterfaces().ListAll(&entries)) {
    for (const auto& e : entries) {
      if (e.up && e.family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&e.addr6)) {
        EXPECT_TRUE(SocketTk::GetInterfaceFromIPV6("::1", name));
        EXPECT_EQ(name, e.name);
      }
    }
  }
}
