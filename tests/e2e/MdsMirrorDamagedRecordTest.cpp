// A mirror pair whose secondary holds a damaged copy of a file's record (damaged offline while it
// was stopped): the master's next change of that file cannot be applied there, and the pair must
// not go on as if it were in step. Once the dust settled, the secondary holds the master's record
// again, and as the group's master it serves what the master acknowledged.
// Runs inside scripts/netns-run; skips elsewhere.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/resync/MirrorResyncJob.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/Steps.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/RecordXattr.h"

namespace {

namespace fs = std::filesystem;
using e2e::mirror3::MirroredSM;
using testpeers::ClientReply;
using testpeers::TestClient;
using testsupport::GetRecord;
using testsupport::SetRecord;

constexpr uint32_t kClient = 72;

// The record file of SM/name in server n's replica tree (empty when not found).
std::string RecordPath(const e2e::MdsCluster& cluster, unsigned n, const std::string& name) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(cluster.meta_dir(n) + "/replica/dentries", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() == name && it->path().parent_path().filename() == "SM") return it->path().string();
  }
  return "";
}

int Chmod(TestClient& client, const EntryInfo& file, uint32_t mode) {
  SetAttrMsg req;
  req.valid_attrs = SetAttrMsg::kAttrMode;
  req.mode = mode;
  req.ei = file;
  testpeers::SendOpts opts;
  opts.feature_flags = SetAttrMsg::kFlagNs;
  const ClientReply reply = client.RequestInSession(req, opts);
  const auto* resp = reply.As<SetAttrRespMsg>();
  return resp == nullptr ? -1 : static_cast<int>(resp->value());
}

struct Damage {
  const char* name;
  std::function<void(std::string&)> apply;
};

class MdsMirrorDamagedRecordTest : public ::testing::TestWithParam<Damage> {};

TEST_P(MdsMirrorDamagedRecordTest, AChangeTheSecondaryCannotApplyLeavesThePairLevelOnceSettled) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  e2e::MdsCluster cluster(e2e::mirror3::ClusterOptions(2, e2e::mirror3::SeedPairSM));
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  e2e::mirror3::FollowConsistencyReports(cluster);
  std::unique_ptr<TestClient> listed = e2e::mirror3::ListedClient(cluster, 1, kClient);
  TestClient& client = *listed;
  std::string failed;
  const EntryInfo file = e2e::mirror3::MakeFile(client, MirroredSM(), "f", &failed);
  ASSERT_TRUE(failed.empty()) << failed << cluster.Diagnostics(1);

  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  const std::string path = RecordPath(cluster, 2, "f");
  ASSERT_FALSE(path.empty());
  std::string record = GetRecord(path);
  ASSERT_FALSE(record.empty());
  GetParam().apply(record);
  ASSERT_TRUE(SetRecord(path, record));
  ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
  step("the secondary's copy of SM/f damaged while it was stopped");

  const int64_t since = static_cast<int64_t>(::time(nullptr));
  const int changed = Chmod(client, file, 0100600);
  step("chmod at the master: " + std::to_string(changed));

  // The dust settles: the secondary was marked and is in step again after a resync.
  EXPECT_NE(e2e::mirror3::MdsConsistency(cluster.mgr(), 2), 0) << "the pair went on as if in step";
  MdsResyncJobStats job{};
  ASSERT_EQ(e2e::mirror3::WaitForResyncDone(cluster, 1, since, 3, &job), "");
  bool level = false;
  for (int i = 0; i < 600 && !level; ++i) {
    siginfo_t info{};
    const bool alive = ::waitid(P_PID, static_cast<id_t>(cluster.pid(2)), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == 0;
    level = e2e::mirror3::MdsConsistency(cluster.mgr(), 2) == 0 && alive;
    if (!level) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(level) << "the secondary never came back in step" << cluster.Diagnostics();
  step("settled");

  // The secondary as the group's master serves the change the master acknowledged.
  cluster.KillServer(1);
  e2e::mirror3::SetMdsState(cluster.mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  int result = -1;
  StatData stat;
  for (int i = 0; i < 100 && result != 0; ++i) {
    if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stat = e2e::mirror3::StatAt(cluster, 2, file, &result);
  }
  ASSERT_EQ(result, 0) << cluster.Diagnostics(2);
  if (changed == 0) {
    EXPECT_EQ(stat.mode & 07777, 0600u);
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_EQ(e2e::mirror3::ReplicaDiff(cluster, 1, 2), "") << cluster.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Records, MdsMirrorDamagedRecordTest,
    ::testing::Values(Damage{"Cut", [](std::string& r) { r.resize(r.size() / 2); }},
                      Damage{"KindByte", [](std::string& r) { r[0] ^= 0x55; }}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
