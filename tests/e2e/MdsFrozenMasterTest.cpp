// A mirror master that is frozen (SIGSTOP) rather than killed while the mgr makes its secondary
// master, and then goes on: servers 1 (master) and 2 (secondary) of group 1, mirrored directory
// SM. A create sent to the frozen master waits in its socket; the new master serves a create of
// another client; then the old master resumes and meets the queued create before it learns of the
// switch (its step line says how it was answered: so far OK, the forward carried out by its
// buddy). Whatever it answers, the pair must not lose what a client was told: once the old master
// has been resynced in full from the new one, a create answered OK is on both members, and both
// members' trees are equal. Runs inside scripts/netns-run; skips elsewhere.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/net/message/MdsResyncMsgs.h"
#include "mds/resync/MirrorResyncJob.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/Steps.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace frozen_master {

using e2e::mirror3::MirroredSM;
using testpeers::TestClient;

// The client whose create waits at the frozen master, and another one that works at its successor.
constexpr uint32_t kClientId = 67;
constexpr uint32_t kOtherClientId = 68;

TestClient::Options ClientOpts(uint32_t id = kClientId) {
  TestClient::Options copts;
  copts.node_id = id;
  // The queued create is answered only after the freeze.
  copts.timeout_ms = 60000;
  return copts;
}

TEST(MdsFrozenMasterTest, ACreateQueuedAtAFrozenMasterIsNotLostWhenItResumesAfterTheSwitch) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(2, e2e::mirror3::SeedPair);
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  e2e::mirror3::FollowConsistencyReports(cluster);
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  cluster.mgr().ListClient(kOtherClientId, e2e::MdsCluster::kMgrAddr);

  TestClient old_side(cluster.addr(1), cluster.tcp_port(1), ClientOpts());
  std::string failed;
  (void)e2e::mirror3::MakeFile(old_side, MirroredSM(), "before", &failed);
  ASSERT_TRUE(failed.empty()) << failed << cluster.Diagnostics(1);
  step("SM/before made at the master");

  const pid_t old_master = cluster.pid(1);
  ASSERT_TRUE(e2e::MdsCluster::FreezeProcess(old_master));
  std::future<testpeers::ClientReply> queued =
      std::async(std::launch::async, [&] { return e2e::mirror3::MkFileInSM(old_side, "queued"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  e2e::mirror3::SetMdsState(cluster.mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  {
    TestClient new_side(cluster.addr(2), cluster.tcp_port(2), ClientOpts(kOtherClientId));
    int made = -1;
    for (int i = 0; i < 240 && made != 0; ++i) {
      if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      made = e2e::mirror3::Result(e2e::mirror3::MkFileInSM(new_side, "after"), nullptr);
    }
    ASSERT_EQ(made, 0) << cluster.Diagnostics(2);
  }
  step("the old master frozen with a create queued, the secondary master and SM/after made there");

  ::kill(old_master, SIGCONT);
  const testpeers::ClientReply reply = queued.get();
  const int answered = e2e::mirror3::Result(reply, nullptr);
  step("the old master resumed and answered the queued create: " + reply.ToStr() + " result " +
       std::to_string(answered));

  // The old master learns it is the secondary now; the mgr lists it again, and the new master
  // resyncs it (in full: it may hold changes the new master never got).
  const int64_t since = static_cast<int64_t>(::time(nullptr));
  e2e::mirror3::SetMdsState(cluster.mgr(), 1, 0, -1);
  MdsResyncJobStats job{};
  bool done = false;
  int64_t after = since;
  // A job may end interrupted while the old master still changes roles; the next one must end well.
  for (int round = 0; round < 3 && !done; ++round) {
    ASSERT_TRUE(e2e::mirror3::WaitForResync(cluster, 2, after, &job, 120)) << cluster.Diagnostics();
    done = job.state == static_cast<uint32_t>(MirrorResyncJob::kDone);
    after = job.start_time + 1;
  }
  ASSERT_TRUE(done) << "job state " << job.state << cluster.Diagnostics();
  step("the old master resynced from the new one");

  for (unsigned n : {2u, 1u}) {
    SCOPED_TRACE("member " + std::to_string(n));
    bool ok = false;
    std::string text;
    const std::map<std::string, std::string> names = e2e::mirror3::Listing(cluster, n, MirroredSM(), &ok, &text);
    if (n == 1 && !ok) continue;  // a secondary may not serve listings; the tree check below does
    ASSERT_TRUE(ok) << text << cluster.Diagnostics(n);
    EXPECT_EQ(names.count("before"), 1u);
    EXPECT_EQ(names.count("after"), 1u);
    if (answered == 0) {
      EXPECT_EQ(names.count("queued"), 1u) << "a create answered OK is lost";
    }
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_EQ(e2e::mirror3::ReplicaDiff(cluster, 1, 2), "");
}

}  // namespace frozen_master
