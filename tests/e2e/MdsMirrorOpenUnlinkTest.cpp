// A file of a mirror pair (servers 1 master and 2 secondary of group 1, mirrored directory SM)
// unlinked while open, the secondary dead at the unlink: the returning secondary gets the
// master's pending record and handle from the resync, the master dies, and the close reaches
// the secondary made master. Its handle's last close hands the record to its collector, which
// has the chunk files removed; nothing of the file stays on it. Runs inside scripts/netns-run;
// skips elsewhere.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/net/message/UnlinkLocalFileMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/resync/MirrorResyncJob.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/Steps.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"

namespace mirror_open_unlink {

using e2e::mirror3::FollowConsistencyReports;
using e2e::mirror3::MakeFile;
using e2e::mirror3::MirroredSM;
using e2e::mirror3::SeedPair;
using e2e::mirror3::SetMdsState;
using testpeers::TestClient;

constexpr uint32_t kClientId = 66;

bool ChunksUnlinked(testpeers::TestOss& oss, const std::string& eid) {
  for (const testpeers::OssRecord& r : oss.records(UnlinkLocalFileMsg::kMsgType)) {
    if (r.entry_id == eid) return true;
  }
  return false;
}

TEST(MdsMirrorOpenUnlinkTest, TheNewMasterCollectsAFileItsResyncHandedOverOpenAndUnlinked) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(2, SeedPair);
  // The collector of a new master starts a second after the switch instead of two minutes.
  options.server_args.push_back("master_switch_delay_ms=1000");
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  FollowConsistencyReports(cluster);
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  auto client = std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), copts);

  std::string failed;
  const EntryInfo file = MakeFile(*client, MirroredSM(), "f", &failed);
  ASSERT_TRUE(failed.empty()) << failed << cluster.Diagnostics(1);
  std::string handle;
  std::string text;
  ASSERT_TRUE(e2e::mirror3::OpenFile(*client, file, kClientId, &handle, &text)) << text << cluster.Diagnostics(1);
  step("SM/f made and opened");

  cluster.KillServer(2);
  SetMdsState(cluster.mgr(), 2, 2, -1);
  // Until the mgr took the master's report on its buddy, the master may refuse (bounded).
  int unlinked = -1;
  for (int i = 0; i < 80 && unlinked != 0; ++i) {
    if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    client = std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), copts);
    unlinked = e2e::mirror3::UnlinkName(*client, MirroredSM(), "f", false, &text);
  }
  ASSERT_EQ(unlinked, 0) << text << cluster.Diagnostics(1);
  client.reset();
  step("SM/f unlinked while open, the secondary dead");

  MdsResyncJobStats job{};
  const std::string back = e2e::mirror3::ReturnAndResync(cluster, 2, 1, &job);
  ASSERT_TRUE(back.empty()) << back;
  ASSERT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone)) << cluster.Diagnostics();
  step("the secondary returned and was resynced");

  cluster.KillServer(1);
  SetMdsState(cluster.mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  step("the secondary took over");
  EXPECT_FALSE(ChunksUnlinked(cluster.oss(), file.entry_id)) << "collected while still open";

  bool closed = false;
  for (int i = 0; i < 80 && !closed; ++i) {
    if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    TestClient two(cluster.addr(2), cluster.tcp_port(2), copts);
    closed = e2e::mirror3::CloseFile(two, file, kClientId, handle, &text);
  }
  ASSERT_TRUE(closed) << text << cluster.Diagnostics(2);
  bool gone = false;
  for (int i = 0; i < e2e::kPollRounds && !gone; ++i) {
    gone = ChunksUnlinked(cluster.oss(), file.entry_id);
    if (!gone) std::this_thread::sleep_for(e2e::kPoll);
  }
  EXPECT_TRUE(gone) << "the chunk files were not collected after the last close" << cluster.Diagnostics(2);
  step("closed at the new master");

  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  struct stat st {};
  const std::string inode = cluster.meta_dir(2) + "/" + PersistFS::CalcInodePath(file.entry_id, true);
  EXPECT_NE(::lstat(inode.c_str(), &st), 0) << inode;
  std::unique_ptr<MetaKV> db = cluster.OpenMetaKV(2);
  ASSERT_NE(db, nullptr);
  std::string value;
  EXPECT_NE(db->Get(kv::kCfPendingDisposal, file.entry_id, &value), OrvuErr::OK);
}

}  // namespace mirror_open_unlink
