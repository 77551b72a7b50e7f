// A peer's removal of one name (2057) of an inlined file with a second name in the same
// directory, on the real binary, with the test process speaking as metadata server 9 (which the
// name's arrival note names as the server that moved it there): the other
// name keeps the file (its inode, its data and the entry-id twin they share) and a link count of
// one, whether the removal ran through or the server was killed inside it and restarted. The
// last name, unlinked by a client afterwards, then takes the file's data with it: a count left
// above the names would keep it uncollected. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/RmDirEntryMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/handlers/rename/MoveArrival.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/ClientCreates.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/TreeChecker.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint16_t kTarget = 101;
constexpr uint32_t kPeerId = 9;
constexpr const char* kPeerAddr = "10.250.0.19";

bool Exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

std::unique_ptr<TestClient> Client(e2e::MdsCluster& cluster) {
  TestClient::Options o;
  o.node_id = 100;
  o.timeout_ms = 3000;
  return std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), o);
}

// Metadata server 9 at its listed address, as the servers' sender check wants it.
std::unique_ptr<TestClient> Peer(e2e::MdsCluster& cluster) {
  TestClient::Options o;
  o.node_type = NodeType::kMds;
  o.node_id = kPeerId;
  o.bind_addr = kPeerAddr;
  o.timeout_ms = 3000;
  return std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), o);
}

// Retried while the server has no capacity view yet.
EntryInfo MkDir(TestClient& client, const EntryInfo& parent, const std::string& name) {
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    MkDirMsg req = e2e::DirRequest(parent, name, 040755);
    SendOpts opts;
    opts.feature_flags = 0x40;
    ClientReply reply = client.Request(req, opts);
    const auto* resp = reply.As<MkDirRespMsg>();
    if (resp != nullptr && resp->result == OrvuErr::OK) return resp->entry;
    if (resp != nullptr && reply.status != ClientReply::kSpecial && resp->result != OrvuErr::TryAgain) break;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return EntryInfo();
}

int Hardlink(TestClient& client, const EntryInfo& dir, const EntryInfo& file, const std::string& from,
             const std::string& to) {
  HardlinkMsg req;
  req.from = file;
  req.from_dir = dir;
  req.from_name = from;
  req.to_dir = dir;
  req.to_name = to;
  ClientReply reply = client.RequestInSession(req);
  const auto* resp = reply.As<HardlinkRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

// The reply's value, or -1 when none came.
int RmDirEntry(TestClient& peer, const EntryInfo& dir, const std::string& name) {
  RmDirEntryMsg req;
  req.parent_info = dir;
  req.entry_name = name;
  ClientReply reply = peer.Request(req);
  const auto* resp = reply.As<RmDirEntryRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

int Unlink(TestClient& client, const EntryInfo& parent, const std::string& name) {
  UnlinkFileMsg un;
  un.pei = parent;
  un.name = name;
  SendOpts opts;
  opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
  ClientReply reply = client.Request(un, opts);
  const auto* resp = reply.As<UnlinkFileRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

TEST(MdsRmDirEntryTest, OneOfTwoNamesGoesAndTheOtherKeepsTheFileLiveAndAfterAKill) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  // No point: the removal runs through. The others kill the server inside it: once the name
  // went (before the directory's count), and once the count is saved but not the link count.
  const char* const points[] = {"", "unlink_entry_removed", "unlink_name_dropped"};
  constexpr size_t kCases = sizeof(points) / sizeof(points[0]);
  auto label = [&](size_t i) { return std::string(points[i][0] == '\0' ? "live" : points[i]); };

  e2e::MdsCluster::Options options;
  options.oss_targets = {kTarget};
  // The collector's first pass comes soon after a start.
  options.server_args = {"master_switch_delay_ms=1000"};
  options.list_servers = true;
  options.listed_mds = {{kPeerId, kPeerAddr}};
  options.seed = [](unsigned, const std::string& meta) { return e2e::SeedHashDirs(meta, {"dentries", "inodes"}); };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();

  // Each case's directory holds the file f1 with a chunk and its second name l1.
  EntryInfo dirs[kCases];
  EntryInfo files[kCases];
  {
    std::unique_ptr<TestClient> client = Client(cluster);
    for (size_t i = 0; i < kCases; ++i) {
      dirs[i] = MkDir(*client, e2e::RootDir(), "case" + std::to_string(i));
      ASSERT_FALSE(dirs[i].entry_id.empty()) << cluster.Diagnostics(1);
      files[i] = e2e::MkFile(*client, dirs[i], "f1");
      ASSERT_FALSE(files[i].entry_id.empty()) << cluster.Diagnostics(1);
      ASSERT_EQ(Hardlink(*client, dirs[i], files[i], "f1", "l1"), 0) << cluster.Diagnostics(1);
      testpeers::OssChunk chunk;
      chunk.attrs.size = 1;
      chunk.data = {'x'};
      cluster.oss().store().Put(files[i].entry_id, kTarget, chunk);
    }
  }

  {
    // The peer takes back only a name it moved here: each f1 is noted as the peer's arrival.
    ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
    std::unique_ptr<MetaKV> kv = cluster.OpenMetaKV(1);
    ASSERT_NE(kv, nullptr);
    for (size_t i = 0; i < kCases; ++i) {
      rename_dir::MoveArrival note;
      note.dir_id = dirs[i].entry_id;
      note.name = "f1";
      note.eid = files[i].entry_id;
      note.from_id = "S9";
      note.old_name = "f1";
      note.from_owner = kPeerId;
      ASSERT_EQ(rename_dir::RecordArrival(*kv, note), OrvuErr::OK);
    }
    kv.reset();
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
  }

  for (size_t i = 0; i < kCases; ++i) {
    const std::string point = points[i];
    SCOPED_TRACE(label(i));
    if (point.empty()) {
      EXPECT_EQ(RmDirEntry(*Peer(cluster), dirs[i], "f1"), 0) << cluster.Diagnostics(1);
      continue;
    }
    cluster.KillServer(1);
    setenv("ORVU_KILL_POINT", point.c_str(), 1);
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
    const pid_t pid = cluster.pid(1);
    const int answer = RmDirEntry(*Peer(cluster), dirs[i], "f1");
    for (int k = 0; k < e2e::kPollRounds && !Exited(pid); ++k) std::this_thread::sleep_for(e2e::kPoll);
    EXPECT_TRUE(Exited(pid)) << "the kill point never fired; answer " << answer;
  }
  unsetenv("ORVU_KILL_POINT");
  cluster.KillServer(1);
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);

  auto chunkOf = [&](const std::string& eid) { return cluster.oss().store().Get(eid, kTarget).has_value(); };
  {
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
    ASSERT_NE(seeder, nullptr) << error;
    const e2e::TreeCheck check = e2e::CheckTree(*seeder, "tesk");
    for (const std::string& finding : check.findings) ADD_FAILURE() << finding;
    for (size_t i = 0; i < kCases; ++i) {
      SCOPED_TRACE(label(i));
      const std::string& dirId = dirs[i].entry_id;
      const std::string& eid = files[i].entry_id;
      DirRefOut dir = seeder->RefDir(dirId, false);
      ASSERT_TRUE(dir.dir);
      std::string dentries;
      {
        std::shared_lock lock(dir.dir->lock());
        EXPECT_EQ(dir.dir->disk_inode().nr_subfiles, 1u);
        dentries = dir.dir->dentry_cache().dentries_path();
      }
      EXPECT_NE(seeder->ReadFile(dirId, false, "f1").first, OrvuErr::OK);
      // Read through the twin: it is there and holds the inode.
      auto [keptErr, kept] = seeder->ReadFile(dirId, false, "l1");
      ASSERT_EQ(keptErr, OrvuErr::OK) << "the other name lost its inode";
      EXPECT_EQ(kept.entry.entry_id, eid);
      struct stat twin {};
      ASSERT_EQ(::lstat(PersistFS::CalcDentryEidPath(dentries, eid).c_str(), &twin), 0);
      EXPECT_EQ(twin.st_nlink, 2u);
      FileRefOut file = seeder->RefFile(kept.entry);
      ASSERT_TRUE(file.file);
      {
        std::shared_lock lock(file.file->inode_lock());
        EXPECT_EQ(file.file->disk_inode().stat.nlink, 1u);
      }
      EXPECT_TRUE(chunkOf(eid));
      std::string v;
      for (kv::MdsCf cf : {kv::kCfDisposal, kv::kCfErrDisposal, kv::kCfPendingDisposal}) {
        EXPECT_NE(seeder->kv().Get(cf, eid, &v), OrvuErr::OK) << "cf " << static_cast<int>(cf);
      }
    }
  }

  // The last name is the file's last: its unlink hands the data to the collector.
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error() << cluster.Diagnostics(1);
  {
    std::unique_ptr<TestClient> client = Client(cluster);
    for (size_t i = 0; i < kCases; ++i) {
      EXPECT_EQ(Unlink(*client, dirs[i], "l1"), 0) << label(i);
    }
  }
  bool drained = false;
  for (int k = 0; k < e2e::kPollRounds && !drained; ++k) {
    drained = true;
    for (size_t i = 0; i < kCases; ++i) drained = drained && !chunkOf(files[i].entry_id);
    if (!drained) std::this_thread::sleep_for(e2e::kPoll);
  }
  for (size_t i = 0; i < kCases; ++i) {
    EXPECT_FALSE(chunkOf(files[i].entry_id)) << label(i) << ": never collected";
  }
  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  std::string error;
  std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
  ASSERT_NE(seeder, nullptr) << error;
  const e2e::TreeCheck check = e2e::CheckTree(*seeder, "tesk");
  for (const std::string& finding : check.findings) ADD_FAILURE() << finding;
  EXPECT_TRUE(check.files.empty());
}

}  // namespace
