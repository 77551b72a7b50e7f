// Pages of the client and user tables: keys, merging, paging and removal.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/mds/stats/StatsTestApp.h"

using namespace stats_test;

namespace {

std::atomic<time_t> g_now{1000};
time_t FakeNow() { return g_now.load(); }

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.stats.set_clock(&FakeNow); }
  void Count(const char* peer, unsigned node, int cidr, unsigned user, MetaOpCounterTypes op, int times = 1) {
    auto sock = Conn(peer, node, cidr);
    for (int i = 0; i < times; i++) app_.stats.updateNodeOp(sock.get(), op, user);
  }
  StatsTestApp app_;
};

// Bytes of the record cap that admit exactly n records of 41 slots.
unsigned long LimitFor(unsigned n) { return 64 + 422ul * n; }

}  // namespace

TEST_F(PageTest, RecordsOfOneClientMergeIntoTheNewest) {
  app_.SetUuid(1, "client-a");
  app_.SetUuid(2, "client-a");
  g_now = 1000;
  Count("10.0.0.1", 1, 0, 1, MetaOpCounter_Open, 2);
  g_now = 1001;
  Count("10.0.0.2", 2, 1, 1, MetaOpCounter_Open, 3);
  Count("10.0.0.3", 3, 0, 1, MetaOpCounter_Close);  // another client

  Page page = ReadPage(app_.stats, "", 0, false);
  ASSERT_EQ(page.rows(), 2u);
  EXPECT_EQ(page.ids, (std::vector<std::string>{"10.0.0.3", "client-a"}));
  EXPECT_EQ(page.at(1, 16), 5u);
  EXPECT_EQ(page.at(1, 0), 5u);
  EXPECT_EQ(page.names[1], "10.0.0.2");
  EXPECT_EQ(page.cidrs[1], "192.168.0.0/16");
  EXPECT_EQ(page.values.size(), 8u + 2 * 41);
}

TEST_F(PageTest, UserRowsPerNetworkInTextOrder) {
  for (unsigned user : {9u, 10u, 100u, 11u, 0xFFFFFFFFu}) Count("10.0.0.1", 1, 1, user, MetaOpCounter_Stat);
  Page page = ReadPage(app_.stats, "", 0, true);
  ASSERT_EQ(page.rows(), 10u);
  EXPECT_EQ(page.names, (std::vector<std::string>{"10", "10", "100", "100", "11", "11", "4294967295",
                                                   "4294967295", "9", "9"}));
  for (size_t r = 0; r < page.rows(); r++) {
    EXPECT_EQ(page.cidrs[r], r % 2 == 0 ? "10.0.0.0/8" : "192.168.0.0/16");
    EXPECT_EQ(page.ids[r], "");
    EXPECT_EQ(page.at(r, 21), r % 2 == 0 ? 0u : 1u);
  }
  EXPECT_EQ(page.values[1], 0u);
}

TEST_F(PageTest, PagingByTheRecordCap) {
  // Client keys 10.0.0.1 .. 10.0.0.3 (text order).
  Count("10.0.0.1", 1, 0, 1, MetaOpCounter_Open);
  Count("10.0.0.2", 2, 0, 1, MetaOpCounter_Open);
  Count("10.0.0.3", 3, 0, 1, MetaOpCounter_Open);
  struct Case {
    const char* start;
    unsigned long limit;
    std::vector<std::string> ids;
    uint64_t more;
  };
  const Case cases[] = {
      {"", 0, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 0},
      {"", LimitFor(3), {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 0},
      {"", LimitFor(2), {"10.0.0.1", "10.0.0.2"}, 1},
      {"10.0.0.2", LimitFor(2), {"10.0.0.3"}, 0},
      {"10.0.0.15", LimitFor(1), {"10.0.0.2"}, 1},  // names no record: goes on with the next key
      {"", 1048576, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 0},
      {"", 10, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 0},  // below the header: caps nothing
  };
  for (const Case& c : cases) {
    Page page = ReadPage(app_.stats, c.start, c.limit, false);
    EXPECT_EQ(page.ids, c.ids) << c.start << " " << c.limit;
    ASSERT_GE(page.values.size(), 8u);
    EXPECT_EQ(page.values[1], c.more) << c.start << " " << c.limit;
    EXPECT_EQ(page.values.size(), 8 + 41 * c.ids.size());
  }
  Page after = ReadPage(app_.stats, "10.0.0.3", 0, false);
  EXPECT_TRUE(after.values.empty());
  EXPECT_EQ(after.rows(), 0u);
  OpCounter slots41(41);
  EXPECT_EQ(NodeOpStats::GetMaxIpsNumPerVector(&slots41, 1048576), 2484u);
}

TEST_F(PageTest, ThePageEndsBeforeARecordThatOverflowsTheReply) {
  Count("10.0.0.1", 1, 0, 1, MetaOpCounter_Open);
  Count("10.0.0.2", 2, 0, 1, MetaOpCounter_Open);
  // Lists' fixed part 100 bytes; one row 328 counter bytes plus three texts of 9 + 11 + 9 bytes.
  const unsigned long one_row = 100 + 328 + 9 + 11 + 9;
  Page page = ReadPage(app_.stats, "", 0, false, one_row + 10);
  EXPECT_EQ(page.ids, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(page.values[1], 1u);
  page = ReadPage(app_.stats, "", 0, false, 2 * one_row);
  EXPECT_EQ(page.rows(), 2u);
  EXPECT_EQ(page.values[1], 0u);
  page = ReadPage(app_.stats, "", 0, false, 10);  // never an empty page while records remain
  EXPECT_EQ(page.rows(), 1u);
}

TEST_F(PageTest, RemovalDropsTheClientRowOnly) {
  Count("10.0.0.1", 1, 0, 1, MetaOpCounter_Open);
  Count("10.0.0.2", 2, 0, 2, MetaOpCounter_Open);
  EXPECT_TRUE(app_.stats.DeleteNodeStatsRecord(1));
  EXPECT_FALSE(app_.stats.DeleteNodeStatsRecord(1));
  EXPECT_EQ(ReadPage(app_.stats, "", 0, false).ids, std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(ReadPage(app_.stats, "", 0, true).rows(), 4u);
  // The same node id later starts from zero.
  Count("10.0.0.1", 1, 0, 1, MetaOpCounter_Close);
  Page page = ReadPage(app_.stats, "", 0, false);
  ASSERT_EQ(page.rows(), 2u);
  EXPECT_EQ(page.at(0, 16), 0u);
  EXPECT_EQ(page.at(0, 2), 1u);
}

TEST_F(PageTest, UserTableIsCapped) {
  auto sock = Conn("10.0.0.1", 1, 0);
  for (unsigned u = 0; u < NodeOpStats::kMaxUserRecords + 3; u++) app_.stats.updateNodeOp(sock.get(), MetaOpCounter_Open, u);
  Page users = ReadPage(app_.stats, "", 0, true);
  EXPECT_EQ(users.rows(), 2 * NodeOpStats::kMaxUserRecords);
  Page clients = ReadPage(app_.stats, "", 0, false);
  EXPECT_EQ(clients.at(0, 0), NodeOpStats::kMaxUserRecords + 3);
}

// Counting threads, a renaming and a removing thread on the same records: every count lands in
// its user record, which is never removed.
TEST_F(PageTest, CountingWhileRecordsAreRenamedAndDeleted) {
  constexpr int kThreads = 8;
  constexpr int kCounts = 2000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, t] {
      Thread::SetCurrentApp(&app_);
      auto sock = Conn("10.0.0.1", static_cast<unsigned>(t % 3), t % 2);
      for (int i = 0; i < kCounts; i++) app_.stats.updateNodeOp(sock.get(), MetaOpCounter_Stat, t % 4);
    });
  }
  std::thread renamer([this, &stop] {
    Thread::SetCurrentApp(&app_);
    for (unsigned i = 0; !stop; i++) {
      app_.stats.UpdateNodeStatsClientUuid(i % 3, "c" + std::to_string(i % 5));
      ReadPage(app_.stats, "", 0, false);
    }
  });
  std::thread remover([this, &stop] {
    Thread::SetCurrentApp(&app_);
    for (unsigned i = 0; !stop; i++) app_.stats.DeleteNodeStatsRecord(i % 3);
  });
  for (auto& th : threads) th.join();
  stop = true;
  renamer.join();
  remover.join();

  Page users = ReadPage(app_.stats, "", 0, true);
  uint64_t total = 0, stats = 0;
  for (size_t r = 0; r < users.rows(); r++) {
    total += users.at(r, 0);
    stats += users.at(r, 21);
  }
  EXPECT_EQ(total, uint64_t(kThreads) * kCounts);
  EXPECT_EQ(stats, total);
}
