/*
 * Checks how NetworkCard turns a host's interface entries and YAML settings into a list of
 * NicAddress records, and how it prints, filters and compares such records. Most discovery tests
 * fill FakeInterfaces with entries built by V4, V6 and Link, pass it to FindAllStandardNics or
 * FindAllNics, and read the resulting list in order. FindAllNics also takes a probe that tells
 * which IPv4 addresses sit on an RDMA device, either the FakeRdma table or VerbsRdmaProbe over an
 * in-process fabric. Log text counts as part of the result, so a ScopedTestLog has to exist before
 * the call whose lines are checked.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <map>

#include "common/net/sock/NetApp.h"
#include "common/net/sock/NetworkCard.h"
#include "common/net/sock/RDMASocket.h"
#include "common/net/sock/rdma/InProcVerbs.h"
#include "common/toolkit/SocketTk.h"
#include "tests/common/net/sock/SockTestUtil.h"

namespace {

// A null mask leaves has_netmask and netmask as the entry was constructed, which stands for an
// interface that reports no mask. The default flags describe an interface that is up and running;
// loopback and down cases pass their own.
InterfaceAddrEntry V4(const std::string& name, const char* addr, const char* mask, unsigned flags = IFF_UP | IFF_RUNNING) {
  InterfaceAddrEntry e;
  e.name = name;
  e.flags = flags;
  e.has_addr = true;
  auto* sa = reinterpret_cast<struct sockaddr_in*>(&e.addr);
  sa->sin_family = AF_INET;
  inet_pton(AF_INET, addr, &sa->sin_addr);
  if (mask) {
    e.has_netmask = true;
    auto* m = reinterpret_cast<struct sockaddr_in*>(&e.netmask);
    m->sin_family = AF_INET;
    inet_pton(AF_INET, mask, &m->sin_addr);
  }
  return e;
}

// Unlike V4, this needs a mask, because the text goes to inet_pton without a null check.
InterfaceAddrEntry V6(const std::string& name, const char* addr, const char* mask, unsigned flags = IFF_UP | IFF_RUNNING) {
  InterfaceAddrEntry e;
  e.name = name;
  e.flags = flags;
  e.has_addr = true;
  auto* sa = reinterpret_cast<struct sockaddr_in6*>(&e.addr);
  sa->sin6_family = AF_INET6;
  inet_pton(AF_INET6, addr, &sa->sin6_addr);
  e.has_netmask = true;
  auto* m = reinterpret_cast<struct sockaddr_in6*>(&e.netmask);
  m->sin6_family = AF_INET6;
  inet_pton(AF_INET6, mask, &m->sin6_addr);
  return e;
}

// Builds the link-level entry that Linux lists beside an interface's IP addresses. It has an
// address, but of family AF_PACKET, so discovery must drop it by family and not by has_addr.
InterfaceAddrEntry Link(const std::string& name, unsigned flags) {
  InterfaceAddrEntry e;
  e.name = name;
  e.flags = flags;
  e.has_addr = true;
  e.addr.ss_family = AF_PACKET;
  return e;
}

class FakeInterfaces : public InterfaceProvider {
 public:
  // On failure the output vector stays untouched, so the caller has to go by the return value.
  bool List(std::vector<InterfaceAddrEntry>* out) const override {
    if (fail) return false;
    *out = entries;
    return true;
  }
  // Returns 0 for an unknown name, as if_nametoindex does. Tests leave a name out of the map to
  // get an entry with scope 0.
  unsigned IndexOf(const std::string& name) const override {
    auto it = indices.find(name);
    return it == indices.end() ? 0 : it->second;
  }
  std::vector<InterfaceAddrEntry> entries;
  std::map<std::string, unsigned> indices;
  bool fail = false;
};

// RDMA devices behind chosen IPv4 addresses, by link layer.
class FakeRdma : public RdmaCapabilityProbe {
 public:
  bool DevicesExist() const override { return !devices.empty(); }
  // The address is in network byte order, since inet_ntop reads its bytes as they lie in memory.
  // An address without a device is reported by an exception and not by a return value, and its
  // text is what the tests later look for in the log.
  int LinkLayerOfAddr(const std::list<NicAddress>&, uint32_t ipv4) const override {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ipv4, text, sizeof(text));
    auto it = devices.find(text);
    if (it == devices.end()) throw SocketException("RDMASocket unable to bind to port: 0");
    return it->second;
  }
  // Keyed by dotted IPv4 text in the form inet_ntop prints; a key written any other way would
  // never match. The value is the link layer: 1 is logged as ib and 2 as roce.
  std::map<std::string, int> devices;
};

NicAddress Nic(const char* ip, NicAddrType type = NICADDRTYPE_STANDARD, const char* name = "eth0", int scope = 2) {
  NicAddress n;
  SocketTk::IpstrToAddr(ip, &n.ip);
  n.type = type;
  n.set_name(name);
  n.scope = scope;
  return n;
}

}  // namespace

TEST(NetworkCardTest, LoopbackOnlyHostYieldsNothing) {
  FakeInterfaces ifs;
  // Link, IPv4 and IPv6 entries all carry IFF_LOOPBACK. Finding nothing usable still counts as
  // success, so the call returns true with an empty list.
  ifs.entries = {Link("lo", IFF_UP | IFF_LOOPBACK), V4("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_LOOPBACK),
                 V6("lo", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", IFF_UP | IFF_LOOPBACK)};
  std::list<NicAddress> list;
  EXPECT_TRUE(NetworkCard::FindAllStandardNics(list, false, ifs));
  EXPECT_TRUE(list.empty());

  // A failing provider makes the call return false, and the entry put in beforehand must survive:
  // the list is not cleared on this path.
  ifs.fail = true;
  list.push_back(Nic("10.0.0.1"));
  EXPECT_FALSE(NetworkCard::FindAllStandardNics(list, false, ifs));
  EXPECT_EQ(list.size(), 1u);
}

TEST(NetworkCardTest, StandardEntriesKeepSystemOrderScopesAndPrefixes) {
  FakeInterfaces ifs;
  ifs.indices = {{"eth0", 2}, {"eth1", 3}};
  // Gets a name but no address, like an interface that is listed without one. Together with the
  // link entry it accounts for the seven inputs giving five results.
  InterfaceAddrEntry noAddr;
  noAddr.name = "eth9";
  ifs.entries = {Link("eth0", IFF_UP | IFF_RUNNING),
                 V4("eth0", "10.1.2.3", "255.255.255.0"),
                 V6("eth0", "fe80::1", "ffff:ffff:ffff:ffff::"),
                 V6("eth0", "2001:db8::5", "ffff:ff00:ff00::"),
                 V4("eth1", "192.168.7.9", nullptr),
                 V4("ghost", "10.9.9.9", "255.255.0.0"),
                 noAddr};
  std::list<NicAddress> list;
  ASSERT_TRUE(NetworkCard::FindAllStandardNics(list, false, ifs));
  ASSERT_EQ(list.size(), 5u);
  struct Want {
    const char* ip;
    const char* name;
    int scope;
    unsigned prefix;
  };
  // The prefix is the number of set mask bits, not the length of the leading run: ffff:ff00:ff00::
  // gives 16 + 8 + 8 = 32, although its leading run is 24. The missing mask of eth1 gives 0, and
  // ghost has scope 0 because it has no index.
  const Want want[] = {{"10.1.2.3", "eth0", 2, 24}, {"fe80::1", "eth0", 2, 64}, {"2001:db8::5", "eth0", 2, 32},
                       {"192.168.7.9", "eth1", 3, 0}, {"10.9.9.9", "ghost", 0, 16}};
  auto it = list.begin();
  for (const Want& w : want) {
    EXPECT_EQ(it->ip.ToStr(), w.ip);
    EXPECT_STREQ(it->name(), w.name);
    EXPECT_EQ(it->scope, w.scope);
    EXPECT_EQ(it->prefix_len, w.prefix) << w.ip;
    EXPECT_EQ(it->type, NICADDRTYPE_STANDARD);
    EXPECT_EQ(it->state(), 0);
    EXPECT_EQ(it->link_layer(), 0);
    ++it;
  }
}

TEST(NetworkCardTest, RunningOnlySkipsDownInterfacesWithOneLinePerEntry) {
  ScopedTestLog log(kLogDbg);
  FakeInterfaces ifs;
  // Both eth1 entries lack IFF_RUNNING, so they differ from eth0 in just the flag that the second
  // argument filters on.
  ifs.entries = {Link("eth1", IFF_UP), V4("eth1", "10.0.0.7", "255.255.255.0", IFF_UP),
                 V4("eth0", "10.0.0.8", "255.255.255.0")};
  std::list<NicAddress> all, running;
  NetworkCard::FindAllStandardNics(all, false, ifs);
  EXPECT_EQ(all.size(), 2u);
  // The front entry is eth1, which is not running, yet its state is 0. The state field is
  // therefore no substitute for the running filter.
  EXPECT_EQ(all.front().state(), 0);
  NetworkCard::FindAllStandardNics(running, true, ifs);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running.front().ip.ToStr(), "10.0.0.8");
  // The log spans both calls, and the expected total equals the number of eth1 entries, with the
  // link-level one included.
  EXPECT_EQ(log.Count("eth1 has down"), 2u);
}

TEST(NetworkCardTest, RdmaEntriesOnlyForEnabledAddressesOnRdmaDevices) {
  ScopedTestLog log;
  FakeInterfaces ifs;
  ifs.indices = {{"ib0", 4}, {"eth0", 2}};
  ifs.entries = {V4("ib0", "10.0.0.5", "255.255.255.0"), V4("eth0", "10.0.0.6", "255.255.255.0"),
                 V4("ib1", "10.0.1.5", "255.255.255.0"), V6("ib0", "fe80::5", "ffff:ffff:ffff:ffff::")};
  FakeRdma rdma;
  rdma.devices = {{"10.0.0.5", 1}, {"10.0.1.5", 2}};
  YAML::Node root = YAML::Load("network:\n  enable_rdma_ips: [10.0.0.5, 10.0.0.6, fe80::5]\n");

  std::list<NicAddress> list;
  EXPECT_TRUE(NetworkCard::FindAllNics(list, root, false, ifs, rdma));
  // Four standard entries plus one RDMA entry. The RDMA entry is an addition at the end of the
  // list and does not replace the standard entry with the same address.
  ASSERT_EQ(list.size(), 5u);
  auto last = std::prev(list.end());
  EXPECT_EQ(last->type, NICADDRTYPE_RDMA);
  EXPECT_EQ(last->ip.ToStr(), "10.0.0.5");
  EXPECT_EQ(last->link_layer(), 1);
  EXPECT_EQ(NetworkCard::NicAddrToStr(&*last), "ib0<ip: 10.0.0.5; metric: 0; scope_id: 4; type: rdma>");
  EXPECT_EQ(NetworkCard::NicAddrToStrSimple(&*last, true, true), "ib0<10.0.0.5 rdma UP ib>");
  // Entries on a device keep type tcp but learn the link layer, listed or not.
  EXPECT_EQ(list.front().type, NICADDRTYPE_STANDARD);
  EXPECT_EQ(list.front().link_layer(), 1);
  EXPECT_EQ(std::next(list.begin(), 2)->link_layer(), 2);

  EXPECT_TRUE(log.Contains("RDMA init info. rdma_device_exist=true"));
  EXPECT_TRUE(log.Contains("name=ib0 ip=10.0.0.5 protocol=ib"));
  EXPECT_TRUE(log.Contains("name=ib1 ip=10.0.1.5 protocol=roce"));
  EXPECT_EQ(log.Count("Interface is not RDMA-capable err=RDMASocket unable to bind to port: 0"), 1u);

  NicListCapabilities caps;
  EXPECT_TRUE(NetworkCard::SupportedCapabilities(&list, &caps));
  EXPECT_TRUE(caps.supports_rdma);
}

TEST(NetworkCardTest, EnableListShapes) {
  struct Case {
    const char* yaml;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"network:\n  enable_rdma_ips: 10.0.0.5\n", {}},
      {"network:\n  enable_rdma_ips:\n    a: 1\n", {}},
      {"network: 5\n", {}},
      {"other: 1\n", {}},
      {"network:\n  enable_rdma_ips: [10.0.0.5/24, ~]\n", {"10.0.0.5/24", "null"}},
      {"network:\n  enable_rdma_ips: [10.0.0.5, [10.0.0.6], 10.0.0.7]\n", {"10.0.0.5"}},
  };
  for (const Case& c : cases) {
    std::unordered_set<std::string> set;
    NetworkCard::InitEnableRdmaIpSet(YAML::Load(c.yaml), set);
    EXPECT_EQ(set, std::unordered_set<std::string>(c.want.begin(), c.want.end())) << c.yaml;
  }
  std::unordered_set<std::string> none;
  NetworkCard::InitEnableRdmaIpSet(YAML::Node(), none);
  EXPECT_TRUE(none.empty());
}

// The real probe: an RDMA endpoint bound to each IPv4 address names the device behind it.
TEST(NetworkCardTest, VerbsProbeFindsRdmaAddressesThroughTheVerbsLayer) {
  ScopedTestLog log;
  FakeInterfaces ifs;
  ifs.indices = {{"ib0", 4}, {"eth0", 2}};
  // The in-process fabric has devices behind 127.0.0.0/8 only.
  ifs.entries = {V4("ib0", "127.0.0.5", "255.0.0.0"), V4("eth0", "10.0.0.6", "255.255.255.0")};
  rdma::InProcVerbs fabric;
  // An Ethernet link layer must come out as 2, the value logged as roce.
  fabric.SetPort(rdma::PortState::kActive, rdma::LinkLayer::kEthernet);
  VerbsRdmaProbe probe(fabric);
  YAML::Node root = YAML::Load("network:\n  enable_rdma_ips: [127.0.0.5, 10.0.0.6]\n");

  std::list<NicAddress> list;
  EXPECT_TRUE(NetworkCard::FindAllNics(list, root, false, ifs, probe));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.back().type, NICADDRTYPE_RDMA);
  EXPECT_EQ(list.back().ip.ToStr(), "127.0.0.5");
  EXPECT_EQ(list.back().link_layer(), 2);
  EXPECT_EQ(list.front().link_layer(), 2);
  EXPECT_TRUE(log.Contains("name=ib0 ip=127.0.0.5 protocol=roce"));
  EXPECT_EQ(log.Count("Interface is not RDMA-capable err=RDMASocket unable to bind to port: 0"), 1u);

  // A fabric whose connection manager lists no device probes nothing.
  fabric.SetDeviceCount(0);
  std::list<NicAddress> none;
  NetworkCard::FindAllNics(none, root, false, ifs, probe);
  EXPECT_EQ(none.size(), 2u);
  EXPECT_FALSE(NetworkCard::SupportsRDMA(&none));
  EXPECT_TRUE(log.Contains("RDMA init info. rdma_device_exist=false"));
}

TEST(NetworkCardTest, HostWithoutRdmaDevicesEverythingIsTcp) {
  // The calls below use the machine's own interfaces and devices, so the expectations hold only on
  // a host without RDMA hardware.
  if (RDMASocket::RDMADevicesExist()) GTEST_SKIP() << "this host has an RDMA device";
  ScopedTestLog log;
  EXPECT_EQ(RDMASocket::QueryHcaState(nullptr), 1);
  EXPECT_EQ(RDMASocket::QueryHcaLinkLayer(nullptr), 0);

  std::list<NicAddress> list;
  NetworkCard::FindAllNics(list, YAML::Load("network:\n  enable_rdma_ips: [127.0.0.1]\n"), false);
  EXPECT_FALSE(NetworkCard::SupportsRDMA(&list));
  // The contents of the list depend on the machine, so the check is limited to what holds on any
  // host: loopback is left out.
  for (const NicAddress& nic : list) EXPECT_STRNE(nic.name(), "lo");
  EXPECT_TRUE(log.Contains("RDMA init info. rdma_device_exist=false"));

  std::list<NicAddress> v4{Nic("10.0.0.5")};
  // The address is in the enabled set, but without a device that is not enough: the result is
  // false and no RDMA entry is added.
  EXPECT_FALSE(NetworkCard::MatchRDMACapability(v4, {"10.0.0.5"}));
  EXPECT_EQ(v4.size(), 1u);
}

TEST(NetworkCardTest, ListHelpers) {
  std::list<NicAddress> list{Nic("10.0.0.1"), Nic("fe80::1", NICADDRTYPE_STANDARD, "eth0", 2),
                             Nic("10.0.0.2", NICADDRTYPE_RDMA), Nic("2001:db8::1", NICADDRTYPE_STANDARD, "eth1", 3),
                             Nic("fe80::2", NICADDRTYPE_STANDARD, "eth2", 2)};
  // One scope per IPv6 entry, in list order and with repeats kept. The IPv4 entries add nothing,
  // although they have scope 2 as well.
  EXPECT_EQ(NetworkCard::scope_id_list(list), (std::list<uint32_t>{2, 3, 2}));
  std::list<NicAddress> v4 = NetworkCard::nic_list_ipv4_only(list);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4.back().type, NICADDRTYPE_RDMA);
  EXPECT_TRUE(NetworkCard::scope_id_list(v4).empty());
  EXPECT_EQ(NetworkCard::nic_list_ipv4_only(v4).size(), 2u);

  std::list<NicAddress> empty;
  NicListCapabilities caps;
  // Set to true beforehand so the test can tell that an empty list resets the flag and does not
  // merely leave it alone.
  caps.supports_rdma = true;
  EXPECT_FALSE(NetworkCard::SupportedCapabilities(&empty, &caps));
  EXPECT_FALSE(caps.supports_rdma);
}

TEST(NetworkCardTest, TextForms) {
  EXPECT_EQ(NetworkCard::NicTypeToStr(NICADDRTYPE_STANDARD), "tcp");
  EXPECT_EQ(NetworkCard::NicTypeToStr(NICADDRTYPE_NAMED), "named");
  EXPECT_EQ(NetworkCard::NicTypeToStr(static_cast<NicAddrType>(7)), "unknown");

  NicAddress v4 = Nic("10.1.2.3");
  // For a standard entry this text names the IP version, while NicTypeToStr gives plain "tcp" for
  // the same type.
  EXPECT_EQ(NetworkCard::NicAddrToStr(&v4), "eth0<ip: 10.1.2.3; metric: 0; scope_id: 2; type: TCP/IPv4>");
  NicAddress v6 = Nic("fe80::1");
  v6.metric = -3;
  EXPECT_EQ(NetworkCard::NicAddrToStr(&v6), "eth0<ip: fe80::1; metric: -3; scope_id: 2; type: TCP/IPv6>");
  v6.set_state(1);
  // The two flags add the state and the link layer independently. State 1 prints as DOWN and 0 as
  // UP.
  EXPECT_EQ(NetworkCard::NicAddrToStrSimple(&v6, true, false), "eth0<fe80::1 TCP/IPv6 DOWN>");
  v4.set_link_layer(5);
  // A link layer without a name of its own prints as its number, while 0 prints as eth.
  EXPECT_EQ(NetworkCard::NicAddrToStrSimple(&v4, false, true), "eth0<10.1.2.3 TCP/IPv4 5>");
  v4.set_link_layer(0);
  EXPECT_EQ(NetworkCard::NicAddrToStrSimple(&v4, true, true), "eth0<10.1.2.3 TCP/IPv4 UP eth>");

  ScopedTestLog log;
  NetworkCard::PrintNicInfo({v4, v6}, "conn pool");
  EXPECT_TRUE(log.Contains("Nics details for conn pool"));
  EXPECT_TRUE(log.Contains("addr=eth0<ip: 10.1.2.3; metric: 0; scope_id: 2; type: TCP/IPv4>"));
  EXPECT_EQ(log.Count("addr="), 2u);
}

TEST(NetworkCardTest, AddressHelpers) {
  struct Case {
    const char* a;
    const char* b;
    unsigned bits;
  };
  for (Case c : {Case{"10.0.0.1", "10.0.0.1", 32}, Case{"10.0.0.1", "138.0.0.1", 0},
                 Case{"192.168.1.1", "192.168.2.1", 22}, Case{"garbage", "0.0.0.0", 32},
                 Case{"10.0.0.1", "garbage", 32}, Case{"garbage", "128.0.0.0", 0}}) {
    EXPECT_EQ(NetworkCard::CountMatchingBits(c.a, c.b), c.bits) << c.a << " " << c.b;
  }
  // The result is in host order with the first octet highest. Unparsable text gives 0, which a
  // caller cannot tell from 0.0.0.0.
  EXPECT_EQ(NetworkCard::ipToBinary("10.0.0.1"), 0x0A000001u);
  EXPECT_EQ(NetworkCard::ipToBinary("nope"), 0u);
  // Set bits count wherever they stand: three groups of four give 12, although the leading run is
  // just 4.
  EXPECT_EQ(NetworkCard::count_set_bits(0xF0F0000Fu), 12u);
  struct in6_addr mask {};
  inet_pton(AF_INET6, "ffff:ffff:ffff:ffff::", &mask);
  EXPECT_EQ(NetworkCard::count_set_bits_v6(&mask), 64u);
}

namespace {

// Client networks by first octet; "" for 192.x, which lies in no configured network.
class CidrApp : public NetApp {
 public:
  std::string QueryCidrByIp(IpAddr& ip) override {
    if (ip.addr[0] == 10) return "10.0.0.0/8";
    if (ip.addr[0] == 172) return "172.16.0.0/12";
    return "";
  }
  // Both lists start as null pointers, and the test below relies on that for an application that
  // has no lists yet.
  std::shared_ptr<std::list<NicAddress>> local_nic_list_ptr() override { return local; }
  std::shared_ptr<std::list<NicAddress>> sync_nic_list_ptr() override { return sync; }
  std::shared_ptr<std::list<NicAddress>> local, sync;
};

}  // namespace

TEST(NetworkCardTest, SeveralAddressesInOneClientNetwork) {
  using L = std::list<NicAddress>;
  struct Case {
    L local;
    L sync;
    bool want;
  };
  const Case cases[] = {
      {L{Nic("10.0.0.1"), Nic("172.16.0.1")}, L{Nic("10.0.0.1")}, false},
      {L{Nic("10.0.0.1"), Nic("10.0.0.2")}, L{}, true},
      {L{Nic("192.168.0.1"), Nic("192.168.1.1")}, L{}, true},
      {L{Nic("10.0.0.1"), Nic("10.0.0.2", NICADDRTYPE_RDMA), Nic("fe80::1")}, L{}, false},
      {L{Nic("10.0.0.1")}, L{Nic("10.0.0.9")}, true},
      {L{}, L{Nic("10.0.0.1"), Nic("10.0.0.1")}, false},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    CidrApp app;
    app.local = std::make_shared<L>(cases[i].local);
    app.sync = std::make_shared<L>(cases[i].sync);
    EXPECT_EQ(NetworkCard::MutiIpInSameCidr(app), cases[i].want) << "case " << i;
  }
  CidrApp none;
  EXPECT_FALSE(NetworkCard::MutiIpInSameCidr(none));
  // Without an application of the calling thread there is nothing to compare.
  EXPECT_FALSE(NetworkCard::MutiIpInSameCidr());
}

TEST(NicAddressTest, CopyTakesFieldsButNotUnreachableRecord) {
  NicAddress a = Nic("10.0.0.1");
  a.set_link_layer(2);
  a.set_state(1);
  a.prefix_len = 24;
  // Puts something into the record, since an empty one in the copy would otherwise prove nothing.
  a.unreachable()[nullptr] = {1, 2};
  NicAddress b(a);
  EXPECT_EQ(b.ip, a.ip);
  EXPECT_EQ(b.link_layer(), 2);
  EXPECT_EQ(b.state(), 1);
  EXPECT_EQ(b.prefix_len, 24);
  EXPECT_STREQ(b.name(), "eth0");
  EXPECT_TRUE(b.unreachable().empty());
  NicAddress fresh;
  EXPECT_EQ(fresh.scope, -1);
  EXPECT_EQ(fresh.ip.ToStr(), "0.0.0.0");
  fresh.set_name("a-very-long-interface-name");
  // The name is cut to 15 characters, which with the terminating zero fills the 16 bytes of a
  // Linux interface name.
  EXPECT_EQ(std::string(fresh.name()).size(), 15u);
}
