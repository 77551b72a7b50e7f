#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "tests/common/nodes/NodesTestApp.h"

using namespace nodestest;

namespace {

std::atomic<int64_t> g_fake_ms{1000000};

void FakeClock(clockid_t, struct timespec* ts) {
  int64_t ms = g_fake_ms.load();
  ts->tv_sec = ms / 1000;
  ts->tv_nsec = (ms % 1000) * 1000000;
}

struct FakeClockScope {
  FakeClockScope() { Time::SetClockSource(&FakeClock); }
  ~FakeClockScope() { Time::SetClockSource(nullptr); }
};

}  // namespace

TEST(NodeTest, ToStrPrintsTypeNameNameAndId) {
  NodesTestApp app;
  struct Case {
    NodeType type;
    const char* expected;
  } cases[] = {{NodeType::kInvalid, "0.n1.7"}, {NodeType::kMds, "mds.n1.7"}, {NodeType::kMgr, "mgr.n1.7"},
               {static_cast<NodeType>(9), "9.n1.7"}};
  for (const Case& c : cases) {
    Node node("n1", 7, 0, 0, {}, nullptr);
    node.set_node_type(c.type);
    EXPECT_EQ(node.ToStr(), c.expected);
  }
}

TEST(NodeTest, FeatureBitsBeyondTheSetAreClear) {
  NodesTestApp app;
  Node node("n", 1, 0, 0, {}, nullptr);
  BitStore bits;
  bits.SetSize(40);
  bits.ClearBits();
  bits.SetBit(3, true);
  bits.SetBit(39, true);
  node.SetFeatureFlags(&bits);
  EXPECT_TRUE(node.HasFeature(3));
  EXPECT_TRUE(node.HasFeature(39));
  EXPECT_FALSE(node.HasFeature(4));
  EXPECT_FALSE(node.HasFeature(40));
  EXPECT_FALSE(node.HasFeature(1000));
}

TEST(NodeTest, SyncPoolTargetsSyncNicsOnlyWhenGiven) {
  NodesTestApp app;
  std::list<NicAddress> main{MakeNic("10.0.0.1"), MakeNic("10.0.0.2")};
  std::list<NicAddress> sync{MakeNic("10.9.0.1")};

  Node plain("a", 1, 10, 8005, main, nullptr);
  ASSERT_EQ(plain.sync_pool()->nic_list().size(), 2u);
  EXPECT_EQ(plain.sync_pool()->nic_list().front().ip.ToStr(), "10.0.0.1");
  EXPECT_EQ(plain.port_tcp(), 8005);
  EXPECT_FALSE(plain.conn_pool()->IsSyncPool());
  EXPECT_TRUE(plain.sync_pool()->IsSyncPool());

  Node withSync("b", 2, 10, 8005, main, &sync);
  ASSERT_EQ(withSync.sync_pool()->nic_list().size(), 1u);
  EXPECT_EQ(withSync.sync_pool()->nic_list().front().ip.ToStr(), "10.9.0.1");
  EXPECT_EQ(withSync.conn_pool()->nic_list().size(), 2u);
}

TEST(NodeTest, WaitForNewHeartbeat) {
  NodesTestApp app;
  FakeClockScope clock;
  Node node("n", 1, 0, 0, {}, nullptr);

  Time old = node.GetLastHeartbeatTime();
  EXPECT_FALSE(node.WaitForNewHeartbeat(&old, 30));
  EXPECT_FALSE(node.WaitForNewHeartbeat(&old, 0));

  g_fake_ms += 1000;
  std::thread beat([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    node.UpdateLastHeartbeatTime();
  });
  EXPECT_TRUE(node.WaitForNewHeartbeat(&old, 10000));
  beat.join();
  // Already different: no wait at all.
  EXPECT_TRUE(node.WaitForNewHeartbeat(&old, 0));
}

TEST(NodeTest, SocketConnListsConnectionPoolThenSyncPool) {
  NodesTestApp app;
  Node node("n", 3, 0, 0, {}, nullptr);
  node.set_node_type(NodeType::kOss);
  std::string text = node.SocketConn(true, true);
  EXPECT_EQ(text.rfind("node_id=3 node_type=oss\n", 0), 0u);
  size_t conn = text.find("conn_pool\nmax_conn=6 estab_conns=0 avail_conns=0\n");
  size_t sync = text.find("sync_pool\nmax_conn=6 estab_conns=0 avail_conns=0\n");
  ASSERT_NE(conn, std::string::npos);
  ASSERT_NE(sync, std::string::npos);
  EXPECT_LT(conn, sync);
}
