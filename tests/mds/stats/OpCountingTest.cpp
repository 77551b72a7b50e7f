// Counting one operation into the client and user records, and the names of the operation kinds.
#include <gtest/gtest.h>

#include "mds/stats/OpToStringMapping.h"
#include "tests/mds/stats/StatsTestApp.h"
#include "tests/support/LogCapture.h"

using namespace stats_test;

TEST(OpNamesTest, NamesAndLookupKinds) {
  const std::pair<int, const char*> names[] = {
      {0, "sum"}, {1, "ack"}, {3, "getei"}, {18, "setdirect"}, {21, "stat"}, {24, "symlnk"},
      {26, "lookup"}, {30, "lcreate"}, {40, "setxattr"}, {41, "41"}, {-1, "-1"}, {1000, "1000"},
  };
  for (auto [kind, name] : names) EXPECT_EQ(OpToStringMapping::MapMdsOpNum(kind), name) << kind;

  const std::pair<uint32_t, MetaOpCounterTypes> lookups[] = {
      {0x3, MetaOpCounter_LookupIntentCreate},  {0x30, MetaOpCounter_LookupIntentStat},
      {0x0, MetaOpCounter_LookupIntentSimple},  {0x9, MetaOpCounter_LookupIntentOpen},
      {0x11, MetaOpCounter_LookupIntentRevalidate}, {0x20, MetaOpCounter_LookupIntentStat},
      {0x4, MetaOpCounter_LookupIntentSimple},
  };
  for (auto [intent, kind] : lookups) EXPECT_EQ(LookupIntentOpCounterType(intent), kind) << intent;
}

TEST(OpCountingTest, OneOperationCountsInTheClientAndTheUserSet) {
  StatsTestApp app;
  auto sock = Conn("10.2.2.2", 5, 1);
  app.stats.updateNodeOp(sock.get(), MetaOpCounter_MkDir, 1000);
  app.stats.updateNodeOp(sock.get(), MetaOpCounter_Stat, 1000);

  Page clients = ReadPage(app.stats, "", 0, false);
  ASSERT_EQ(clients.rows(), 1u);
  EXPECT_EQ(clients.values[0], 41u);
  EXPECT_EQ(clients.values[1], 0u);
  EXPECT_EQ(clients.values[2], 1u);
  EXPECT_EQ(clients.at(0, 0), 2u);
  EXPECT_EQ(clients.at(0, 7), 1u);
  EXPECT_EQ(clients.at(0, 21), 1u);
  EXPECT_EQ(clients.names[0], "10.2.2.2");
  EXPECT_EQ(clients.cidrs[0], "192.168.0.0/16");
  EXPECT_EQ(clients.ids[0], "10.2.2.2");  // no string id yet: the address is the key

  Page users = ReadPage(app.stats, "", 0, true);
  ASSERT_EQ(users.rows(), 2u);  // one row per network
  EXPECT_EQ(users.at(0, 0), 0u);
  EXPECT_EQ(users.at(1, 0), 2u);
  EXPECT_EQ(users.at(1, 7), 1u);
}

TEST(OpCountingTest, InvalidKindCountsNothingAndLogsTwiceWithAStack) {
  LogCapture log;
  StatsTestApp app;
  auto sock = Conn("10.2.2.2", 5, 0);
  app.stats.updateNodeOp(sock.get(), MetaOpCounter_Ack, 7);
  app.stats.updateNodeOp(sock.get(), static_cast<MetaOpCounterTypes>(41), 7);

  EXPECT_EQ(log.Count("Invalid operation. op_type=41"), 2u);
  EXPECT_EQ(log.Count("Backtrace:") + log.Count("Note: No symbols for backtrace available"), 2u);
  Page clients = ReadPage(app.stats, "", 0, false);
  ASSERT_EQ(clients.rows(), 1u);
  EXPECT_EQ(clients.at(0, 0), 1u);
  EXPECT_EQ(clients.at(0, 1), 1u);
  Page users = ReadPage(app.stats, "", 0, true);
  EXPECT_EQ(users.at(0, 0), 1u);
}

TEST(OpCountingTest, PeerAddressTexts) {
  StatsTestApp app;
  struct Case {
    const char* peer;
    const char* local;
    const char* recorded;
  };
  const Case cases[] = {
      {"0.0.0.0", "10.9.9.9", "10.9.9.9"},
      {"::", "fd00::1", "fd00::1"},
      {"::ffff:10.3.3.3", "10.1.1.1", "10.3.3.3"},
      {"fd00::7", "10.1.1.1", "fd00::7"},
  };
  unsigned node = 1;
  for (const Case& c : cases) {
    auto sock = Conn(c.peer, node++, 0, c.local);
    EXPECT_EQ(NodeOpStats::GetNodeMapIP(sock.get()), c.recorded) << c.peer;
    app.stats.updateNodeOp(sock.get(), MetaOpCounter_Open, 1);
  }
  auto unknown = Conn("10.1.1.1", node, 0);
  unknown->peer_ip_.family = 7;
  EXPECT_EQ(NodeOpStats::GetNodeMapIP(unknown.get()), "UnknownAddrType");
  Page clients = ReadPage(app.stats, "", 0, false);
  EXPECT_EQ(clients.ids, (std::vector<std::string>{"10.3.3.3", "10.9.9.9", "fd00::1", "fd00::7"}));
}

TEST(OpCountingTest, AKnownStringIdIsReplacedOnlyByTheRegistry) {
  StatsTestApp app;
  auto sock = Conn("10.2.2.2", 5, 0);
  app.stats.updateNodeOp(sock.get(), MetaOpCounter_Open, 1);
  EXPECT_EQ(ReadPage(app.stats, "", 0, false).ids, std::vector<std::string>{"10.2.2.2"});

  app.SetUuid(5, "client-a");
  app.stats.updateNodeOp(sock.get(), MetaOpCounter_Open, 1);
  EXPECT_EQ(ReadPage(app.stats, "", 0, false).ids, std::vector<std::string>{"client-a"});

  app.SetUuid(5, "client-b");
  app.stats.updateNodeOp(sock.get(), MetaOpCounter_Open, 1);
  EXPECT_EQ(ReadPage(app.stats, "", 0, false).ids, std::vector<std::string>{"client-a"});

  EXPECT_TRUE(app.stats.UpdateNodeStatsClientUuid(5, "client-c"));
  EXPECT_FALSE(app.stats.UpdateNodeStatsClientUuid(6, "client-d"));
  Page page = ReadPage(app.stats, "", 0, false);
  EXPECT_EQ(page.ids, std::vector<std::string>{"client-c"});
  EXPECT_EQ(page.at(0, 16), 3u);
}

// A client's record learns every address it counts from, however often each comes, and stops
// asking the registry once it knows the client's string id.
TEST(OpCountingTest, AClientRecordKeepsEachAddressOnceAndItsKnownId) {
  StatsTestApp app;
  auto first = Conn("10.2.2.2", 5, 0);
  auto second = Conn("10.2.2.9", 5, 0);
  for (int i = 0; i < 3; ++i) {
    app.stats.updateNodeOp(first.get(), MetaOpCounter_Open, 1);
    app.stats.updateNodeOp(second.get(), MetaOpCounter_Open, 1);
  }
  Page page = ReadPage(app.stats, "", 0, false);
  ASSERT_EQ(page.rows(), 1u);
  EXPECT_EQ(page.at(0, 0), 6u);
  const std::string& names = page.names[0];
  EXPECT_TRUE(names == "10.2.2.2,10.2.2.9" || names == "10.2.2.9,10.2.2.2") << names;

  app.SetUuid(5, "client-a");
  app.stats.updateNodeOp(first.get(), MetaOpCounter_Open, 1);
  const unsigned asked = app.uuid_asks;
  for (int i = 0; i < 3; ++i) app.stats.updateNodeOp(second.get(), MetaOpCounter_Open, 1);
  EXPECT_EQ(app.uuid_asks, asked);
  page = ReadPage(app.stats, "", 0, false);
  EXPECT_EQ(page.ids, std::vector<std::string>{"client-a"});
  EXPECT_EQ(page.at(0, 0), 10u);
}

TEST(OpCountingTest, ConnectionsOutsideTheClientNetworksCountPerClientOnly) {
  StatsTestApp app;
  auto none = Conn("10.2.2.2", 5, -1);
  auto beyond = Conn("10.2.2.3", 6, 2);
  app.stats.updateNodeOp(none.get(), MetaOpCounter_Open, 1);
  app.stats.updateNodeOp(beyond.get(), MetaOpCounter_Open, 1);
  Page clients = ReadPage(app.stats, "", 0, false);
  ASSERT_EQ(clients.rows(), 2u);
  EXPECT_EQ(clients.cidrs, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(ReadPage(app.stats, "", 0, true).rows(), 0u);

  StatsTestApp bare(std::vector<std::string>{});  // no client network at all: the user table stays empty
  auto sock = Conn("10.2.2.2", 5, 0);
  bare.stats.updateNodeOp(sock.get(), MetaOpCounter_Open, 1);
  EXPECT_EQ(ReadPage(bare.stats, "", 0, false).rows(), 1u);
  Page users = ReadPage(bare.stats, "", 0, true);
  EXPECT_TRUE(users.values.empty());
  EXPECT_EQ(users.rows(), 0u);
}
