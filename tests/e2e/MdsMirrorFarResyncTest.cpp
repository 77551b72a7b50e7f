// A secondary that missed its master's far steps gets them from the incremental resync: servers
// 1 (master) and 2 (secondary) hold mirror group 1 with the mirrored directory SM, server 3 the
// unmirrored directory T3 and every new directory's inode. While the secondary is down the master
// makes a directory in SM whose inode is at server 3 and links a file of SM into T3 and again
// into SM (the file's inode then lives in the rof area, the new name is a rof name); the copies of
// the far steps' intents find no secondary. Then server 3 is killed and one more mkdir in SM
// fails there, leaving its intent open for the resolver. The secondary returns: the incremental
// job must leave both members with equal trees and equal open records of the group, the traces
// of the falls the group carried out (a far name unlinked at server 3 before) included. The old
// master then goes, the secondary becomes master and settles the open far step itself.
// Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MdsResyncMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/resync/GroupIntentRecords.h"
#include "mds/resync/MirrorResyncJob.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/ReplicaTrees.h"
#include "tests/e2e/Steps.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace mirror_far_resync {

using e2e::mirror3::FarT3;
using e2e::mirror3::Listing;
using e2e::mirror3::MirroredSM;
using e2e::mirror3::MkDirIn;
using e2e::mirror3::MkFileInSM;
using e2e::mirror3::SeedServer;
using e2e::mirror3::SetMdsState;
using e2e::mirror3::WaitLogged;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint32_t kClientId = 63;

int MkDir(TestClient& client, const std::string& name) {
  MkDirMsg mk = MkDirIn(name);
  SendOpts opts;
  // An unmirrored directory under the mirrored parent: its inode goes to server 3.
  opts.feature_flags = 0x40 | 0x1;
  const ClientReply reply = client.RequestInSession(mk, opts);
  const auto* r = reply.As<MkDirRespMsg>();
  return r != nullptr ? static_cast<int>(r->result) : -1;
}

int Link(TestClient& client, const EntryInfo& file, const EntryInfo& to_dir, const std::string& to_name) {
  HardlinkMsg ln;
  ln.from = file;
  ln.from_dir = MirroredSM();
  ln.from_name = file.file_name;
  ln.to_dir = to_dir;
  ln.to_name = to_name;
  const ClientReply reply = client.RequestInSession(ln);
  const auto* r = reply.As<HardlinkRespMsg>();
  return r != nullptr ? static_cast<int>(r->value()) : -1;
}

// The group's records of a member's default family, read offline: what a resync must carry.
std::map<std::string, std::string> GroupRecords(const e2e::MdsCluster& cluster, unsigned n) {
  std::map<std::string, std::string> out;
  std::unique_ptr<MetaKV> kv = cluster.OpenMetaKV(n);
  if (!kv) return {{"<unreadable>", std::to_string(n)}};
  for (const auto& [first, last] : resync::GroupIntentRanges()) {
    std::string start = first;
    for (;;) {
      bool more = false;
      LocalKV::KeyValueList batch;
      if (kv->GetBatch(kv::kCfDefault, 1000, start, more, batch, last) != OrvuErr::OK) break;
      for (auto& [k, v] : batch) {
        kv::StoreIntent in;
        std::string what;
        // The member's own plain intents are not the group's.
        if (k.rfind(kv::kStoreIntentPrefix, 0) == 0 && kv::StoreIntent::Decode(v, in, &what) && !in.mirrored)
          continue;
        out[k] = v;
      }
      if (!more || batch.empty()) break;
    }
  }
  return out;
}

// The traces of falls a member's database holds (far_fell/), read offline.
std::map<std::string, std::string> Traces(const e2e::MdsCluster& cluster, unsigned n) {
  std::map<std::string, std::string> out;
  std::unique_ptr<MetaKV> kv = cluster.OpenMetaKV(n);
  if (!kv) return {{"<unreadable>", std::to_string(n)}};
  bool more = false;
  LocalKV::KeyValueList batch;
  std::string start = kv::kFarFellPrefix;
  if (kv->GetBatch(kv::kCfDefault, 1000, start, more, batch, start.substr(0, start.size() - 1) + "0") !=
      OrvuErr::OK) {
    return {{"<unreadable>", std::to_string(n)}};
  }
  for (auto& [k, v] : batch) out[k] = v;
  return out;
}

// The pair and server 3 (every new directory's inode there), a client at the master and the
// file SM/keep; env: the master's environment.
class MdsMirrorFarResyncTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> env = {}) {
    e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions();
    options.server_args.push_back("osd_down_timeout_sec=1");
    options.server_env[1] = std::move(env);
    options.mgr_setup = e2e::mirror3::NewDirsAt(0, 3);
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    if (!cluster_->Start()) {
      if (cluster_->error().find("no user attributes") != std::string::npos) GTEST_SKIP() << cluster_->error();
      FAIL() << cluster_->error();
    }
    e2e::mirror3::FollowConsistencyReports(*cluster_);
    cluster_->mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
    copts_.node_id = kClientId;
    client_ = std::make_unique<TestClient>(cluster_->addr(1), cluster_->tcp_port(1), copts_);
    const ClientReply made = MkFileInSM(*client_, "keep");
    const auto* r = made.As<MkFileRespMsg>();
    ASSERT_TRUE(r != nullptr && r->result == OrvuErr::OK) << made.ToStr() << cluster_->Diagnostics(1);
    keep_ = r->entry;
  }

  std::unique_ptr<e2e::MdsCluster> cluster_;
  TestClient::Options copts_;
  std::unique_ptr<TestClient> client_;
  EntryInfo keep_;
};

TEST_F(MdsMirrorFarResyncTest, AnIncrementalResyncCarriesMissedFarStepsAndTheNewMasterSettlesTheOpenOne) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  Start();
  if (IsSkipped() || HasFatalFailure()) return;
  e2e::MdsCluster& cluster = *cluster_;
  const TestClient::Options& copts = copts_;
  std::unique_ptr<TestClient>& client = client_;
  const EntryInfo keep = keep_;
  step("cluster started");

  // A far name of the file comes and goes while both members run: each keeps the fall's trace,
  // by which a member that becomes master tells server 3's repeat from a fall it never got.
  ASSERT_EQ(Link(*client, keep, FarT3(), "gone"), 0) << cluster.Diagnostics(1);
  {
    TestClient at3(cluster.addr(3), cluster.tcp_port(3), copts);
    std::string text;
    ASSERT_EQ(e2e::mirror3::UnlinkName(at3, FarT3(), "gone", false, &text), 0)
        << text << cluster.Diagnostics(3);
  }

  // The secondary goes: every far step's intent copy and every forward misses it.
  SetMdsState(cluster.mgr(), 2, 2, -1);
  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  ASSERT_EQ(MkDir(*client, "far1"), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(Link(*client, keep, FarT3(), "hl"), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(Link(*client, keep, MirroredSM(), "hl2"), 0) << cluster.Diagnostics(1);
  cluster.KillServer(3);
  EXPECT_NE(MkDir(*client, "open"), 0) << "made although its inode's server was gone";
  ASSERT_TRUE(WaitLogged(cluster, 1, "Left the inode of an unnamed dir")) << cluster.Diagnostics(1);
  client.reset();
  step("changes made without the secondary");

  const int64_t t1 = static_cast<int64_t>(::time(nullptr));
  ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
  SetMdsState(cluster.mgr(), 2, 0, 1);
  MdsResyncJobStats inc;
  ASSERT_TRUE(e2e::mirror3::WaitForResync(cluster, 1, t1, &inc, 120)) << cluster.Diagnostics(1);
  EXPECT_EQ(inc.state, static_cast<uint32_t>(MirrorResyncJob::kDone)) << cluster.Diagnostics(1);
  EXPECT_EQ(inc.full_resync, 0u) << "the incremental job failed and a full one followed";
  step("incremental resync ended");

  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  const auto tree1 = e2e::replica::Tree(cluster.meta_dir(1) + "/replica");
  EXPECT_EQ(e2e::replica::Diff(tree1, e2e::replica::Tree(cluster.meta_dir(2) + "/replica")), "");
  const std::map<std::string, std::string> records = GroupRecords(cluster, 1);
  EXPECT_EQ(GroupRecords(cluster, 2), records);
  size_t open_steps = 0;
  for (const auto& [key, value] : records) {
    if (key.find("/open/fardir/") != std::string::npos) ++open_steps;
  }
  EXPECT_EQ(open_steps, 1u) << "the failed mkdir's intent, open on the master";
  const std::map<std::string, std::string> traces = Traces(cluster, 1);
  EXPECT_EQ(traces.size(), 1u) << "the trace of T3/gone's fall";
  EXPECT_EQ(Traces(cluster, 2), traces) << "the job's rebuilt database lost the group's fall traces";
  step("trees and open records equal");

  // The switch: the old secondary is master, its predecessor gone, server 3 back.
  SetMdsState(cluster.mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(cluster.StartServer(3)) << cluster.error();
  ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
  ASSERT_TRUE(WaitLogged(cluster, 2, "Took back the inode of an unnamed dir")) << cluster.Diagnostics(2);
  bool ok = false;
  const std::map<std::string, std::string> sm = Listing(cluster, 2, MirroredSM(), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(sm.count("far1"), 1u);
  EXPECT_EQ(sm.count("hl2"), 1u);
  EXPECT_EQ(sm.count("keep"), 1u);
  EXPECT_EQ(sm.count("open"), 0u);
  step("the new master settled the open far step");
  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  size_t left = 0;
  for (const auto& [key, value] : GroupRecords(cluster, 2)) {
    if (key.find("/open/fardir/") != std::string::npos) ++left;
  }
  EXPECT_EQ(left, 0u) << "the settled step's intent stayed";
}

// Far steps the master takes while a resync job runs (held open by a pause at the job's start):
// a far link of a mirrored file into T3 and a directory in SM whose inode is at server 3. No
// forward reaches the secondary then, so a copy of their intents kept there would never be
// dropped: after the job both members must hold the same group records, and once the secondary
// is master it must keep the answered link at server 3 (and its count) and the directory.
TEST_F(MdsMirrorFarResyncTest, AFarStepTakenWhileTheJobRunsLeavesNoCopyOnTheSecondary) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  Start({"ORVU_PAUSE_POINT=resync-job-running:3000"});
  if (IsSkipped() || HasFatalFailure()) return;
  e2e::MdsCluster& cluster = *cluster_;
  std::unique_ptr<TestClient>& client = client_;
  const EntryInfo keep = keep_;
  // The secondary misses a change, so that it comes back to a job.
  SetMdsState(cluster.mgr(), 2, 2, -1);
  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  ASSERT_EQ(MkFileInSM(*client, "missed").As<MkFileRespMsg>()->result, OrvuErr::OK) << cluster.Diagnostics(1);
  step("cluster started, the secondary behind");

  const std::string started = "Resume all workers...";
  const size_t jobs = e2e::Count(e2e::Slurp(cluster.log_path(1)), started);
  const size_t ended = e2e::Count(e2e::Slurp(cluster.log_path(1)), "Resync finished");
  const int64_t t1 = static_cast<int64_t>(::time(nullptr));
  ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
  SetMdsState(cluster.mgr(), 2, 0, 1);
  ASSERT_TRUE(WaitLogged(cluster, 1, started, jobs + 1)) << cluster.Diagnostics(1);
  ASSERT_EQ(Link(*client, keep, FarT3(), "hl"), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(MkDir(*client, "far2"), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)), "Resync finished"), ended)
      << "the job ended before the far steps were answered";
  client.reset();
  MdsResyncJobStats job;
  ASSERT_TRUE(e2e::mirror3::WaitForResync(cluster, 1, t1, &job, 120)) << cluster.Diagnostics(1);
  EXPECT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone)) << cluster.Diagnostics(1);
  // The copies go nowhere while the job runs, so nothing marks the pair for another job.
  EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)), "Failed to copy a far intent"), 0u) << cluster.Diagnostics(1);
  step("far steps taken while the job ran");

  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  EXPECT_EQ(e2e::mirror3::ReplicaDiff(cluster, 1, 2), "");
  EXPECT_EQ(GroupRecords(cluster, 2), GroupRecords(cluster, 1))
      << "the secondary keeps a copy of a far step that ended";
  step("trees and records compared");

  SetMdsState(cluster.mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  const size_t passes = e2e::Count(e2e::Slurp(cluster.log_path(2)), "Far links of earlier runs resolved");
  ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
  ASSERT_TRUE(WaitLogged(cluster, 2, "Far links of earlier runs resolved", passes + 1)) << cluster.Diagnostics(2);
  bool ok = false;
  const std::map<std::string, std::string> t3 = Listing(cluster, 3, FarT3(), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(t3.count("hl"), 1u) << "the new master took back an answered far link" << cluster.Diagnostics(2);
  const std::map<std::string, std::string> sm = Listing(cluster, 2, MirroredSM(), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(sm.count("far2"), 1u);
  EXPECT_EQ(e2e::mirror3::Links(cluster, 2, keep), 2u) << "the count against SM/keep and T3/hl";
  EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(2)), "Undid a far step the last master never forwarded"), 0u)
      << cluster.Diagnostics(2);
  step("the new master kept the far steps");
}

}  // namespace mirror_far_resync
