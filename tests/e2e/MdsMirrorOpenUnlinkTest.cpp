// A file of a mirror pair (servers 1 master and 2 secondary of group 1, mirrored directory SM)
// unlinked while open, the secondary dead at the unlink: the returning secondary gets the
// master's pending record and handle from the resync, the master dies, and the close reaches
// the secondary made master. Its handle's last close hands the record to its collector, which
// has the chunk files removed; nothing of the file stays on it. Runs inside scripts/netns-run;
// skips elsewhere.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkLocalFileMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/resync/MirrorResyncJob.h"
#include "mds/storage/DiskDentryAndFileInode.h"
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

// The pair of these tests, started: servers 1 (master) and 2 (secondary), SM and SN on both, the
// client listed. The collector of a new master starts a second after the switch instead of two
// minutes.
std::unique_ptr<e2e::MdsCluster> StartPair() {
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(2, SeedPair);
  options.server_args.push_back("master_switch_delay_ms=1000");
  auto cluster = std::make_unique<e2e::MdsCluster>(options);
  EXPECT_TRUE(cluster->Start()) << cluster->error();
  if (::testing::Test::HasFailure()) return nullptr;
  FollowConsistencyReports(*cluster);
  cluster->mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  return cluster;
}

TestClient::Options ClientOpts() {
  TestClient::Options copts;
  copts.node_id = kClientId;
  return copts;
}

// SM/f made and opened through client at the master: its entry into *file, its handle into
// *handle.
void MakeAndOpen(e2e::MdsCluster& cluster, TestClient& client, EntryInfo* file, std::string* handle) {
  std::string failed;
  *file = MakeFile(client, MirroredSM(), "f", &failed);
  ASSERT_TRUE(failed.empty()) << failed << cluster.Diagnostics(1);
  std::string text;
  ASSERT_TRUE(e2e::mirror3::OpenFile(client, *file, kClientId, handle, &text)) << text << cluster.Diagnostics(1);
}

// The pair started (StartPair), a client at its master, and SM/f made and opened through it.
struct OpenedPair {
  std::unique_ptr<e2e::MdsCluster> cluster;
  std::unique_ptr<TestClient> client;
  EntryInfo file;
  std::string handle;
};

void StartWithOpenFile(OpenedPair* out) {
  out->cluster = StartPair();
  ASSERT_NE(out->cluster, nullptr);
  out->client = std::make_unique<TestClient>(out->cluster->addr(1), out->cluster->tcp_port(1), ClientOpts());
  ASSERT_NO_FATAL_FAILURE(MakeAndOpen(*out->cluster, *out->client, &out->file, &out->handle));
}

// Tries of a request a server may refuse for a while (a new master's first moments, a master
// whose mgr has not taken its report yet), 250 ms apart: a minute, as long as the fixture waits
// for a log line (a loaded machine stretches those moments).
constexpr int kTries = 240;

// Closes handle of ei at server n, again while n does not serve yet (bounded): true once closed,
// the last reply in *text.
bool CloseAt(e2e::MdsCluster& cluster, unsigned n, const EntryInfo& ei, const std::string& handle, std::string* text) {
  bool closed = false;
  for (int i = 0; i < kTries && !closed; ++i) {
    if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    TestClient at(cluster.addr(n), cluster.tcp_port(n), ClientOpts());
    closed = e2e::mirror3::CloseFile(at, ei, kClientId, handle, text);
  }
  return closed;
}

// Polls for the collection of the file's chunk files (false once the rounds are up).
bool WaitCollected(e2e::MdsCluster& cluster, const std::string& eid) {
  bool gone = false;
  for (int i = 0; i < e2e::kPollRounds && !gone; ++i) {
    gone = ChunksUnlinked(cluster.oss(), eid);
    if (!gone) std::this_thread::sleep_for(e2e::kPoll);
  }
  return gone;
}

// After the last close at master 1: the chunk files collected, and once the secondary ended its
// copy on the forwarded close (which may still be under way) and the pair stopped, neither member
// keeps the inode file or a pending record.
void ExpectEndedOnBoth(e2e::MdsCluster& cluster, const std::string& eid) {
  EXPECT_TRUE(WaitCollected(cluster, eid)) << "the chunk files were not collected after the last close"
                                           << cluster.Diagnostics(1);
  const std::string copy = cluster.meta_dir(2) + "/" + PersistFS::CalcInodePath(eid, true);
  struct stat seen {};
  for (int i = 0; i < e2e::kPollRounds && ::lstat(copy.c_str(), &seen) == 0; ++i) std::this_thread::sleep_for(e2e::kPoll);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  for (unsigned n : {1u, 2u}) {
    SCOPED_TRACE("member " + std::to_string(n));
    struct stat st {};
    const std::string inode = cluster.meta_dir(n) + "/" + PersistFS::CalcInodePath(eid, true);
    EXPECT_NE(::lstat(inode.c_str(), &st), 0) << inode;
    std::unique_ptr<MetaKV> db = cluster.OpenMetaKV(n);
    ASSERT_NE(db, nullptr);
    std::string value;
    EXPECT_NE(db->Get(kv::kCfPendingDisposal, eid, &value), OrvuErr::OK);
  }
}

// The mode in the record of member n's separate inode file of eid (0 when it cannot be read).
uint32_t ModeOnDisk(const e2e::MdsCluster& cluster, unsigned n, const std::string& eid) {
  const std::string path = cluster.meta_dir(n) + "/" + PersistFS::CalcInodePath(eid, true);
  std::vector<char> buf(65536);
  const ssize_t len = ::lgetxattr(path.c_str(), "user.orvu", buf.data(), buf.size());
  if (len <= 0) return 0;
  DiskDentry dentry;
  DiskFileInode inode;
  DiskDentryAndFileInode codec(dentry, inode, nullptr, nullptr, 1, static_cast<uint16_t>(n), 0);
  if (codec.DecodeDentry(buf.data(), static_cast<unsigned>(len)).err != OrvuErr::OK) return 0;
  return inode.stat.mode;
}

TEST(MdsMirrorOpenUnlinkTest, TheNewMasterCollectsAFileItsResyncHandedOverOpenAndUnlinked) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  OpenedPair opened;
  ASSERT_NO_FATAL_FAILURE(StartWithOpenFile(&opened));
  e2e::MdsCluster& cluster = *opened.cluster;
  std::unique_ptr<TestClient>& client = opened.client;
  const EntryInfo& file = opened.file;
  const std::string& handle = opened.handle;
  const TestClient::Options copts = ClientOpts();
  std::string text;
  step("SM/f made and opened");

  cluster.KillServer(2);
  SetMdsState(cluster.mgr(), 2, 2, -1);
  // Until the mgr took the master's report on its buddy, the master may refuse (bounded).
  int unlinked = -1;
  for (int i = 0; i < kTries && unlinked != 0; ++i) {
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
  ASSERT_TRUE(e2e::mirror3::WaitSettled(cluster, 2)) << cluster.Diagnostics(2);
  step("the secondary took over");
  EXPECT_FALSE(ChunksUnlinked(cluster.oss(), file.entry_id)) << "collected while still open";

  ASSERT_TRUE(CloseAt(cluster, 2, file, handle, &text)) << text << cluster.Diagnostics(2);
  EXPECT_TRUE(WaitCollected(cluster, file.entry_id)) << "the chunk files were not collected after the last close"
                                                     << cluster.Diagnostics(2);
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

// SM/f unlinked while open with both members up, then the secondary killed, twice: at its start
// it must keep the file its master's handle holds (nothing of its own holds it, but the resync
// brings the handle), so that the resync's copy of the handles finds it and the job ends well
// without a full resync, also once no change log names the file any more. The close at the master
// then ends the file on both.
TEST(MdsMirrorOpenUnlinkTest, ASecondaryKilledKeepsTheOpenUnlinkedFileItsMastersHandleHolds) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  OpenedPair opened;
  ASSERT_NO_FATAL_FAILURE(StartWithOpenFile(&opened));
  e2e::MdsCluster& cluster = *opened.cluster;
  std::unique_ptr<TestClient>& client = opened.client;
  const EntryInfo& file = opened.file;
  const std::string& handle = opened.handle;
  const TestClient::Options copts = ClientOpts();
  std::string text;
  // Its last name is another one than the handle's.
  ASSERT_EQ(e2e::mirror3::Result(e2e::mirror3::Link(*client, file, MirroredSM(), "f", MirroredSM(), "h"), nullptr), 0)
      << cluster.Diagnostics(1);
  ASSERT_EQ(e2e::mirror3::UnlinkName(*client, MirroredSM(), "f", true, &text), 0) << text << cluster.Diagnostics(1);
  ASSERT_EQ(e2e::mirror3::UnlinkName(*client, MirroredSM(), "h", true, &text), 0) << text << cluster.Diagnostics(1);
  step("SM/f opened, linked as SM/h, both names unlinked on the pair");

  // Twice: the first resync's change log still names the file, the second one's no longer does.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("return " + std::to_string(round));
    cluster.KillServer(2);
    SetMdsState(cluster.mgr(), 2, 2, -1);
    MdsResyncJobStats job{};
    const std::string back = e2e::mirror3::ReturnAndResync(cluster, 2, 1, &job);
    ASSERT_TRUE(back.empty()) << back;
    EXPECT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone))
        << "session_client_failed=" << static_cast<unsigned>(job.session_client_failed) << cluster.Diagnostics(2);
    EXPECT_EQ(job.full_resync, 0u);
    EXPECT_FALSE(ChunksUnlinked(cluster.oss(), file.entry_id)) << "collected while still open";
    step("the secondary returned and was resynced");
  }

  client.reset();
  ASSERT_TRUE(CloseAt(cluster, 1, file, handle, &text)) << text << cluster.Diagnostics(1);
  ExpectEndedOnBoth(cluster, file.entry_id);
}

// SM/f linked as SN/h (a rof file), opened through each name, both names unlinked, the pair
// stopped and started: each member reads the two handles back from its saved sessions. Both must
// reach one object of the file, so that the first close leaves it to the second; a second object
// (each name's directory loading the nameless record) let the first close end the file under the
// other handle, whose close then failed and whose handle no resync could copy.
TEST(MdsMirrorOpenUnlinkTest, TwoHandlesThroughNamesInTwoDirectoriesShareTheFileAfterARestart) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  OpenedPair opened;
  ASSERT_NO_FATAL_FAILURE(StartWithOpenFile(&opened));
  e2e::MdsCluster& cluster = *opened.cluster;
  std::unique_ptr<TestClient>& client = opened.client;
  const EntryInfo& file = opened.file;
  const std::string& first = opened.handle;
  const TestClient::Options copts = ClientOpts();
  const EntryInfo& sn = e2e::mirror3::MirroredSN();
  ASSERT_EQ(e2e::mirror3::Result(e2e::mirror3::Link(*client, file, MirroredSM(), "f", sn, "h"), nullptr), 0)
      << cluster.Diagnostics(1);
  EntryInfo other = file;
  other.parent_entry_id = sn.entry_id;
  other.file_name = "h";
  std::string second;
  std::string text;
  ASSERT_TRUE(e2e::mirror3::OpenFile(*client, other, kClientId, &second, &text)) << text << cluster.Diagnostics(1);
  ASSERT_EQ(e2e::mirror3::UnlinkName(*client, MirroredSM(), "f", true, &text), 0) << text << cluster.Diagnostics(1);
  ASSERT_EQ(e2e::mirror3::UnlinkName(*client, sn, "h", true, &text), 0) << text << cluster.Diagnostics(1);
  client.reset();
  step("SM/f linked as SN/h, opened through both names, both unlinked");

  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  ASSERT_TRUE(cluster.StartServers({1, 2})) << cluster.error() << cluster.Diagnostics();
  step("the pair stopped and started again");

  // A change through the first handle's entry (an fchmod) must reach the object the handles hold:
  // on a copy of its own, the first close would save the handles' older mode over it.
  SetAttrMsg chmod;
  chmod.valid_attrs = SetAttrMsg::kAttrMode;
  chmod.mode = 0100600;
  chmod.ei = file;
  int changed = -1;
  for (int i = 0; i < kTries && changed != 0; ++i) {
    if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    TestClient one(cluster.addr(1), cluster.tcp_port(1), copts);
    const testpeers::ClientReply reply = one.Request(chmod);
    const auto* r = reply.As<SetAttrRespMsg>();
    changed = r != nullptr ? static_cast<int>(r->value()) : -1;
    text = reply.ToStr();
  }
  ASSERT_EQ(changed, 0) << text << cluster.Diagnostics(1);

  ASSERT_TRUE(CloseAt(cluster, 1, file, first, &text)) << text << cluster.Diagnostics(1);
  EXPECT_EQ(ModeOnDisk(cluster, 1, file.entry_id) & 07777, 0600u)
      << "the mode set through the entry was lost at the first close";
  for (unsigned n : {1u, 2u}) {
    struct stat st {};
    const std::string inode = cluster.meta_dir(n) + "/" + PersistFS::CalcInodePath(file.entry_id, true);
    EXPECT_EQ(::lstat(inode.c_str(), &st), 0) << "ended under the other handle on member " << n << ": " << inode;
  }
  EXPECT_FALSE(ChunksUnlinked(cluster.oss(), file.entry_id)) << "collected while still open";
  ASSERT_TRUE(CloseAt(cluster, 1, other, second, &text)) << text << cluster.Diagnostics(1);
  step("closed through both handles at the master");

  ExpectEndedOnBoth(cluster, file.entry_id);
}

// SM/f open and unlinked on the pair, its inode file then lost on the master alone (a damaged
// tree): the master's close drops its handle but cannot save the file, and answers DontExist. The
// secondary must drop its copy of the handle too and end its copy of the file; kept, it would hold
// the file for good and, after a switch, be a handle no close can end.
TEST(MdsMirrorOpenUnlinkTest, AHandleTheMastersFailedCloseDroppedGoesOnTheSecondaryToo) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  OpenedPair opened;
  ASSERT_NO_FATAL_FAILURE(StartWithOpenFile(&opened));
  e2e::MdsCluster& cluster = *opened.cluster;
  std::unique_ptr<TestClient>& client = opened.client;
  const EntryInfo& file = opened.file;
  const std::string& handle = opened.handle;
  std::string text;
  ASSERT_EQ(e2e::mirror3::UnlinkName(*client, MirroredSM(), "f", true, &text), 0) << text << cluster.Diagnostics(1);
  const std::string inode = PersistFS::CalcInodePath(file.entry_id, true);
  ASSERT_EQ(::unlink((cluster.meta_dir(1) + "/" + inode).c_str()), 0) << inode;
  step("SM/f opened and unlinked, the master's inode file removed");

  CloseFileMsg close;
  close.client_id = kClientId;
  close.fh = handle;
  close.ei = file;
  close.maxidx = -1;
  const testpeers::ClientReply reply = client->Request(close);
  const auto* resp = reply.As<CloseFileRespMsg>();
  ASSERT_NE(resp, nullptr) << reply.ToStr();
  EXPECT_EQ(resp->result, OrvuErr::DontExist) << reply.ToStr();
  client.reset();
  const std::string copy = cluster.meta_dir(2) + "/" + inode;
  struct stat st {};
  for (int i = 0; i < e2e::kPollRounds && ::lstat(copy.c_str(), &st) == 0; ++i) std::this_thread::sleep_for(e2e::kPoll);
  EXPECT_NE(::lstat(copy.c_str(), &st), 0) << "the secondary still holds the file for the dropped handle: " << copy
                                           << cluster.Diagnostics(2);
}

// A file of the pair whose names were in two mirrored directories lives in the rof area; its last
// name goes while it is open at the master, both members up. Either the master dies and the close
// reaches the secondary made master, which keeps the data until then; or both die, which ends
// the handle. Either way the data is collected, and nothing of the file stays on a member.
TEST(MdsMirrorOpenUnlinkTest, AnOpenRofFileUnlinkedOnThePairIsCollectedOnceNoHandleHoldsIt) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  for (const bool both : {false, true}) {
    SCOPED_TRACE(both ? "both members killed" : "closed at the new master");
    const e2e::Steps step;
    std::unique_ptr<e2e::MdsCluster> pair = StartPair();
    ASSERT_NE(pair, nullptr);
    e2e::MdsCluster& cluster = *pair;
    const TestClient::Options copts = ClientOpts();
    auto client = std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), copts);

    std::string failed;
    const EntryInfo file = MakeFile(*client, MirroredSM(), "f", &failed);
    ASSERT_TRUE(failed.empty()) << failed << cluster.Diagnostics(1);
    const EntryInfo& sn = e2e::mirror3::MirroredSN();
    ASSERT_EQ(e2e::mirror3::Result(e2e::mirror3::Link(*client, file, MirroredSM(), "f", sn, "h0"), nullptr), 0)
        << cluster.Diagnostics(1);
    std::string text;
    ASSERT_EQ(e2e::mirror3::UnlinkName(*client, sn, "h0", true, &text), 0) << text;
    std::string handle;
    ASSERT_TRUE(e2e::mirror3::OpenFile(*client, file, kClientId, &handle, &text)) << text << cluster.Diagnostics(1);
    ASSERT_EQ(e2e::mirror3::UnlinkName(*client, MirroredSM(), "f", true, &text), 0) << text << cluster.Diagnostics(1);
    client.reset();
    step("SM/f, a rof inode, opened and unlinked on the pair");

    if (both) {
      cluster.KillServer(1);
      cluster.KillServer(2);
      const int64_t since = static_cast<int64_t>(::time(nullptr));
      ASSERT_TRUE(cluster.StartServers({1, 2})) << cluster.error() << cluster.Diagnostics();
      // The secondary keeps the file for the master's handles until the resync brought them
      // (none holds it now): the check below comes after that.
      MdsResyncJobStats job{};
      ASSERT_TRUE(e2e::mirror3::WaitForResync(cluster, 1, since, &job, 120)) << cluster.Diagnostics();
      EXPECT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone));
      step("both members killed and started again");
    } else {
      cluster.KillServer(1);
      SetMdsState(cluster.mgr(), 1, 2, -1);
      e2e::mirror3::SwitchTo(cluster, 2, 1);
      ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
      ASSERT_TRUE(e2e::mirror3::WaitSettled(cluster, 2)) << cluster.Diagnostics(2);
      // The new master's collector runs a second after the switch.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_FALSE(ChunksUnlinked(cluster.oss(), file.entry_id)) << "collected while still open";
      ASSERT_TRUE(CloseAt(cluster, 2, file, handle, &text)) << text << cluster.Diagnostics(2);
      step("closed at the new master");
    }
    EXPECT_TRUE(WaitCollected(cluster, file.entry_id)) << "the chunk files were not collected" << cluster.Diagnostics();

    ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
    for (unsigned n : {1u, 2u}) {
      SCOPED_TRACE("member " + std::to_string(n));
      // The member killed first may still hold what the other collected: only the one that
      // served at the end is checked after a switch.
      if (!both && n == 1) continue;
      struct stat st {};
      for (const std::string& left :
           {PersistFS::CalcInodePath(file.entry_id, true), PersistFS::CalcRofInodePath(file.entry_id)}) {
        const std::string path = cluster.meta_dir(n) + "/" + left;
        EXPECT_NE(::lstat(path.c_str(), &st), 0) << path;
      }
      std::unique_ptr<MetaKV> db = cluster.OpenMetaKV(n);
      ASSERT_NE(db, nullptr);
      std::string value;
      EXPECT_NE(db->Get(kv::kCfPendingDisposal, file.entry_id, &value), OrvuErr::OK);
    }
  }
}

}  // namespace mirror_open_unlink
