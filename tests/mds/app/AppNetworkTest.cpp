// The local NIC lists over injected interfaces, the peer filters and the network-plane tables.
#include "common/toolkit/NamedException.h"
#include "common/toolkit/SocketTk.h"
#include "tests/mds/app/AppTestUtil.h"

namespace apptest {
namespace {

// Shares the way these tests bring an application up to its network state. Interfaces, list files
// and plane tables are inputs, so a test sets them before it calls Networked.
class NetworkTest : public AppFixture {
 protected:
  // Runs four start-up steps by hand and stops there, which lets a test read the NIC lists,
  // filters and planes without a full start. An exception from a step leaves this helper uncaught,
  // so tests of refused settings make the calls themselves.
  std::unique_ptr<App> Networked(const std::vector<std::string>& extra) {
    auto app = std::make_unique<App>();
    Prepare(*app, Args(extra));
    app->CreateConfig();
    app->InitLogging();
    app->initBasicNetwork();
    app->InitCidrSubnet();
    return app;
  }

  // A null list comes back as an empty vector, so a missing list shows up as a plain mismatch
  // instead of a crash. The "rdma:" prefix separates the two entries one address can have.
  static std::vector<std::string> Texts(const std::shared_ptr<std::list<NicAddress>>& nics) {
    std::vector<std::string> out;
    if (!nics) return out;
    for (const NicAddress& nic : *nics) {
      out.push_back(std::string(nic.type == NICADDRTYPE_RDMA ? "rdma:" : "") + nic.ip.ToStr());
    }
    return out;
  }

  std::string RdmaYaml(const std::string& addr) {
    const std::string path = dir_ + "/orvu.yaml";
    WriteFile(path, "network:\n  enable_rdma_ips: [" + addr + "]\n");
    return "yaml_cfg_file=" + path;
  }
};

TEST_F(NetworkTest, NicListsInNicOrder) {
  // The addresses are deliberately mixed by family and value, so no expected order below can arise
  // from simply keeping the input order.
  interfaces_.entries = {V4("eth0", "10.0.0.1"), V6("eth2", "fd00::5"), V4("eth1", "10.0.0.9"),
                         V4("ib0", "192.168.1.2"), V6("eth3", "fd00::7")};
  const std::string a_then_b = dir_ + "/white";
  // fd00::5 is left out, which is why eth2 appears in neither list of the second case.
  WriteFile(a_then_b, "10.0.0.1\n10.0.0.9\n192.168.1.2\nfd00::7\n");
  const std::string sync_list = dir_ + "/sync";
  WriteFile(sync_list, "fd00::5\n10.0.0.9\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> local;
    std::vector<std::string> sync;
  };
  const std::vector<Case> cases = {
      {"no white lists: RDMA first, IPv4 before IPv6, higher first; sync reversed within groups",
       {},
       {"rdma:192.168.1.2", "192.168.1.2", "10.0.0.9", "10.0.0.1", "fd00::7", "fd00::5"},
       {"rdma:192.168.1.2", "fd00::5", "fd00::7", "10.0.0.1", "10.0.0.9", "192.168.1.2"}},
      {"white list order wins over the address, RDMA still first",
       {"conn_ip_whitelist_file=" + a_then_b},
       {"rdma:192.168.1.2", "10.0.0.1", "10.0.0.9", "192.168.1.2", "fd00::7"},
       {"rdma:192.168.1.2", "fd00::7", "192.168.1.2", "10.0.0.9", "10.0.0.1"}},
      {"prefer_ipv6",
       {"prefer_ipv6=true"},
       {"rdma:192.168.1.2", "fd00::7", "fd00::5", "192.168.1.2", "10.0.0.9", "10.0.0.1"},
       {"rdma:192.168.1.2", "10.0.0.1", "10.0.0.9", "192.168.1.2", "fd00::5", "fd00::7"}},
      {"sync white list",
       {"sync_ip_whitelist_file=" + sync_list},
       {"rdma:192.168.1.2", "192.168.1.2", "10.0.0.9", "10.0.0.1", "fd00::7", "fd00::5"},
       {"fd00::5", "10.0.0.9"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(RdmaYaml("192.168.1.2"));
    auto app = Networked(args);
    EXPECT_EQ(Texts(app->local_nic_list_ptr()), c.local) << c.name;
    EXPECT_EQ(Texts(app->sync_nic_list_ptr()), c.sync) << c.name;
    EXPECT_NE(app->net_msg_factory(), nullptr);
  }
  EXPECT_NE(Slurp(log_).find("is disabled by ip whitelist"), std::string::npos);
}

TEST_F(NetworkTest, RefusedNetworks) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddrEntry> nics;
    std::vector<std::string> args;
    std::string error;
  };
  const std::string other = dir_ + "/other";
  WriteFile(other, "# none of ours\n10.9.9.9\n");
  InterfaceAddrEntry lo = V4("lo", "127.0.0.1");
  // The flag is added to those V4 already set, so the entry differs from a usable one by being
  // loopback.
  lo.flags |= IFF_LOOPBACK;
  const std::vector<Case> cases = {
      {"loopback only", {lo}, {}, "Couldn't find any usable NIC"},
      {"white list admits none", {V4("eth0", "10.0.0.1")}, {"conn_ip_whitelist_file=" + other},
       "Couldn't find any usable NIC"},
      {"sync white list admits none", {V4("eth0", "10.0.0.1")}, {"sync_ip_whitelist_file=" + other},
       "Couldn't find any usable sync nics"},
      {"no cluster address", {V4("eth0", "10.0.0.1")}, {"cluster_addr="}, "cluster addr undefined"},
  };
  for (const Case& c : cases) {
    interfaces_.entries = c.nics;
    App app;
    Prepare(app, Args(c.args));
    // Kept outside the try block: the settings, even an empty cluster_addr, must pass here, and
    // the refusal must come from initBasicNetwork.
    app.CreateConfig();
    // Stays empty if the network is accepted, which then fails the comparison with the expected
    // message.
    std::string error;
    try {
      app.initBasicNetwork();
    } catch (const InvalidConfigException& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST_F(NetworkTest, FilterFilesKeepOnlyAddressWithPrefixLines) {
  const std::string filter = dir_ + "/net";
  WriteFile(filter, "10.1.0.0/16\n10.2.0.0/16/8\nmyhost/24\n# comment\n\nfd00::/8\n10.3.0.0/40\n10.4.0.0\n");
  // The second path names a file this test never writes, and start-up has to get through
  // regardless.
  auto app = Networked({"conn_subnet_filter_file=" + filter, "conn_rdma_excluded_ips=" + dir_ + "/absent"});
  ASSERT_NE(app->app_net_filter(), nullptr);
  EXPECT_EQ(app->app_net_filter()->NumNets(), 2u);
  // A filter without a configured file is an empty object, not a null pointer.
  EXPECT_EQ(app->app_tcp_filter()->NumNets(), 0u);
  struct Probe {
    const char* addr;
    bool contained;
  };
  for (const Probe& p : std::vector<Probe>{{"10.1.200.3", true},
                                           {"10.2.0.1", false},
                                           {"10.3.0.1", false},
                                           {"fd12::1", true},
                                           {"fe80::1", false},
                                           {"::ffff:10.1.0.9", true},
                                           {"127.0.0.1", true}}) {
    IpAddr ip;
    ASSERT_TRUE(SocketTk::IpstrToAddr(p.addr, &ip));
    // fd12::1 matches because /8 compares only the leading fd, and the mapped address is judged as
    // 10.1.0.9. Loopback counts as contained although no line lists it.
    EXPECT_EQ(app->app_net_filter()->IsContained(ip), p.contained) << p.addr;
  }
}

TEST_F(NetworkTest, CidrTablesAnswerByNameOrder) {
  // The planes are written out of name order, so the ids and lookups below show the sorting.
  WriteFile(planes_,
            "net_configs:\n"
            "  - net_name: zeta\n    cidr: {ipv4: '', ipv6: ''}\n"
            "  - net_name: beta\n    cidr: {ipv4: 10.1.0.0/16, ipv6: 'fd00:1::/32'}\n"
            "  - net_name: alpha\n    cidr: {ipv4: 10.0.0.0/8, ipv6: ''}\n"
            "  - net_name: gamma\n    cidr: {ipv4: 172.16.0.0/40, ipv6: ''}\n");
  auto app = Networked({});
  // Planes without a usable subnet still count.
  EXPECT_EQ(app->CidrCount(), 4u);
  struct Lookup {
    const char* addr;
    std::string cidr;
  };
  // gamma lost its only subnet (prefix above 32), so like zeta it holds every address.
  for (const Lookup& l : std::vector<Lookup>{{"10.1.2.3", "alpha"},
                                             {"127.0.0.1", "alpha"},
                                             {"::1", "alpha"},
                                             {"::ffff:10.1.2.3", "alpha"},
                                             {"fd00:1::9", "beta"},
                                             {"192.168.0.1", "gamma"}}) {
    IpAddr ip;
    ASSERT_TRUE(SocketTk::IpstrToAddr(l.addr, &ip));
    EXPECT_EQ(app->QueryCidrByIp(ip), l.cidr) << l.addr;
  }
  // An id is the position in name order: alpha 0, beta 1, gamma 2, zeta 3.
  EXPECT_EQ(app->CidrToId("alpha"), 0);
  EXPECT_EQ(app->CidrToId("zeta"), 3);
  EXPECT_EQ(app->CidrToId("omega"), -1);
  EXPECT_EQ(app->IdToCidr(1), "beta");
  // -1 is what CidrToId gives for an unknown name, so converting it back yields an empty name.
  EXPECT_EQ(app->IdToCidr(-1), "");
  // With four planes the last id is 3, so the count itself is the first id out of range.
  EXPECT_EQ(app->IdToCidr(static_cast<int>(app->CidrCount())), "");
  EXPECT_TRUE(app->CheckCidr("gamma"));
  EXPECT_FALSE(app->CheckCidr("omega"));
  EXPECT_NE(Slurp(log_).find("subnet=172.16.0.0/40"), std::string::npos);
}

// Uses the fixture's own planes, none of which holds every address, so a lookup can come back
// empty.
TEST_F(NetworkTest, AddressOutsideEveryPlaneHasNoCidr) {
  auto app = Networked({});
  IpAddr ip;
  ASSERT_TRUE(SocketTk::IpstrToAddr("192.168.7.7", &ip));
  EXPECT_EQ(app->QueryCidrByIp(ip), "");
  ASSERT_TRUE(SocketTk::IpstrToAddr("10.200.0.1", &ip));
  EXPECT_EQ(app->QueryCidrByIp(ip), "a");
}

}  // namespace
}  // namespace apptest
