// Rename (2023) over the wire against real orvu-mds processes: renames within one directory on
// one server (files, directories, a replaced file to disposal or into its recycle bin, project
// counts, a renamed-open entry), the bucket-link guards, the values only a forwarded copy may
// carry, renames that cross each other from many threads, and a mirror pair that must end with
// the same records. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/RecycleMdsOpMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RecycleKv.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DiskDentryAndFileInode.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;
using testsupport::FileSeeder;

constexpr uint16_t kLinkAware = 0x20;
constexpr uint16_t kFileEvent = RenameMsg::kFlagFileEvent;
constexpr uint32_t kBin = 9;
constexpr uint64_t kProject = 5;

std::unique_ptr<FileSeeder> Seeder(const std::string& meta, uint32_t node, uint16_t group) {
  std::string error;
  std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(meta, node, group, &error);
  EXPECT_NE(seeder, nullptr) << error;
  return seeder;
}

EntryInfo Dir(uint32_t owner, const std::string& id, bool mirrored) {
  return EntryInfo(owner, "root", id, "", DirEntryType::kDirectory, mirrored ? EntryInfo::kFlagMirrored : 0);
}

struct Renamed {
  int result = -1;  // -1: no typed reply
  uint16_t reply_flags = 0;
  std::string text;
};

// A rename within dir; paths (old, new) add the file event.
Renamed Rename(TestClient& client, const EntryInfo& dir, DirEntryType type, const std::string& from,
               const std::string& to, uint16_t features, const std::string& old_path = "",
               const std::string& new_path = "", SendOpts opts = {}) {
  RenameMsg req;
  req.type = type;
  req.from = dir;
  req.to = dir;
  req.old_name = from;
  req.new_name = to;
  if (!old_path.empty()) {
    features |= kFileEvent;
    req.fe.path = old_path;
    req.fe.has_second_path = true;
    req.fe.second_path = new_path;
  }
  opts.feature_flags = features;
  ClientReply reply = client.Request(req, opts);
  Renamed out;
  out.text = reply.ToStr();
  if (const auto* resp = reply.As<RenameRespMsg>()) {
    out.result = static_cast<int>(resp->value());
    out.reply_flags = reply.header.feature_flags;
  }
  return out;
}

testsupport::DirSeed DirAt(const char* id, bool mirrored = false) {
  testsupport::DirSeed d;
  d.id = id;
  d.mirrored = mirrored;
  return d;
}

testsupport::FileSeed FileIn(const char* dir_id, const char* name) {
  testsupport::FileSeed f;
  f.dir_id = dir_id;
  f.name = name;
  return f;
}

std::function<std::string(unsigned, const std::string&)> SeedResult(
    std::function<bool(unsigned, const std::string&)> seed) {
  return [seed = std::move(seed)](unsigned n, const std::string& meta) {
    return seed(n, meta) ? std::string() : std::string("seed failed");
  };
}

// A file of project kProject (counted there by the project change), with nlink links.
bool ProjectFile(FileSeeder& s, const char* dir, const char* name, int nlink, std::string* eid) {
  auto [err, entry] = s.MakeFile(FileIn(dir, name));
  if (err != OrvuErr::OK) return false;
  *eid = entry.entry_id;
  FileRefOut ref = s.RefFile(entry);
  if (!ref.file) return false;
  if (ref.file->SetProjectId(&entry, kProject, 0, true) != OrvuErr::OK) return false;
  if (nlink > 1 && ref.file->AddNrHardlinks(&entry, nlink - 1) != OrvuErr::OK) return false;
  return true;
}

// The hash directory a file's inode moves to when it leaves its dentry (the trees of a seeded
// server are stubs).
void MakeInodeDir(e2e::MdsCluster& cluster, unsigned n, const std::string& eid, bool mirrored) {
  std::error_code ec;
  std::filesystem::create_directories(
      std::filesystem::path(cluster.meta_dir(n) + "/" + PersistFS::CalcInodePath(eid, mirrored)).parent_path(), ec);
}

// A name in dir whose inode server owner keeps as a renamed-open inode.
bool RofDentry(FileSeeder& s, const char* dir_id, const char* name, const char* eid, uint32_t owner) {
  DirRefOut dir = s.RefDir(dir_id, false);
  if (!dir.dir) return false;
  Dentry d(DirEntryType::kRegularFile, name, eid, owner);
  d.set_feature_flags(DiskDentry::kFlagInlined);
  d.mutable_inode() = DiskFileInode(eid);
  d.mutable_inode().stat.mode = 0100644;
  d.mutable_inode().pattern = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
  d.set_rof(true);
  return dir.dir->CreateDentry(d, std::string("/") + name, true) == OrvuErr::OK;
}

// A subdirectory dentry of parent whose stored link id is link.
bool LinkedSubdir(FileSeeder& s, const char* parent, const char* id, const char* name, uint32_t link) {
  testsupport::DirSeed seed = DirAt(id);
  seed.parent_id = parent;
  if (s.MakeDir(seed) != OrvuErr::OK) return false;
  DirRefOut dir = s.RefDir(parent, false);
  if (!dir.dir) return false;
  Dentry d(DirEntryType::kDirectory, name, id, 1);
  d.set_link_id(link);
  return dir.dir->CreateDentry(d, "", false) == OrvuErr::OK;
}

// A directory with the file "f" whose own record names bucket link link.
bool LinkedDir(FileSeeder& s, const char* id, uint32_t link) {
  if (s.MakeDir(DirAt(id)) != OrvuErr::OK || s.MakeFile(FileIn(id, "f")).first != OrvuErr::OK) return false;
  DirRefOut dir = s.RefDir(id, false);
  if (!dir.dir) return false;
  std::unique_lock lock(dir.dir->lock());
  dir.dir->disk_inode().s3link_id = link;
  return dir.dir->SaveUpdatedUnlocked() == OrvuErr::OK;
}

int32_t ProjectFiles(MetaKV& kv) {
  std::vector<uint64_t> ids{kProject};
  std::vector<std::string> keys, values;
  if (kv.GetPartialProjectQuota(&ids, &keys, &values) != OrvuErr::OK || values.size() != 2) return -1;
  int32_t out = 0;
  if (values[1].size() == sizeof(out)) memcpy(&out, values[1].data(), sizeof(out));
  return out;
}

bool Has(FileSeeder& s, kv::MdsCf cf, const std::string& key) {
  std::string value;
  return s.kv().Get(cf, key, &value) == OrvuErr::OK;
}

recycle::Recycle Bin(const std::string& path) {
  recycle::Recycle bin;
  bin.id = kBin;
  bin.path = path;
  return bin;
}

// Waits until server n serves bin kBin (asked from the mgr's address).
bool WaitForBin(e2e::MdsCluster& cluster, unsigned n) {
  TestClient::Options opts;
  opts.bind_addr = e2e::MdsCluster::kMgrAddr;
  TestClient admin(cluster.addr(n), cluster.tcp_port(n), opts);
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    recycle::RecycleMdsOpMsg req;
    req.op = recycle::kRecycleOpGetStat;
    ClientReply reply = admin.Request(req);
    const auto* resp = reply.As<recycle::RecycleMdsOpRespMsg>();
    if (resp != nullptr && resp->cfg_map.count(kBin) != 0) return true;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return false;
}

struct SingleSeed {
  std::string plain_target, bin_target, gone_target, kept_target, carried_target;
};

// One server, one directory D1 with everything the renames below meet.
TEST(MdsRenameTest, RenamesWithinOneDirectory) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.server_args = {"log_level=5"};
  SingleSeed ids;
  e2e::MdsCluster* cluster_ptr = nullptr;
  options.seed = SeedResult([&](unsigned, const std::string& meta) {
    // The bin is known before the server starts, so its first download brings it.
    cluster_ptr->mgr().Update([](testpeers::MgrCluster& c) { c.recycle_bins = {{kBin, Bin("/r/")}}; });
    std::unique_ptr<FileSeeder> s = Seeder(meta, 1, 0);
    if (!s || s->MakeDir(DirAt("D1")) != OrvuErr::OK) return false;
    for (const char* name : {"a", "s1", "s2", "s3", "s4", "s5"}) {
      if (s->MakeFile(FileIn("D1", name)).first != OrvuErr::OK) return false;
    }
    auto made = [&](const char* name, std::string* eid) {
      auto [err, entry] = s->MakeFile(FileIn("D1", name));
      *eid = entry.entry_id;
      return err == OrvuErr::OK;
    };
    testsupport::DirSeed sub = DirAt("S1");
    sub.parent_id = "D1";
    sub.name = "sub";
    auto step = [](const char* what, bool ok) {
      if (!ok) ADD_FAILURE() << "seeding " << what;
      return ok;
    };
    return step("sub", s->MakeDir(sub) == OrvuErr::OK) && step("t1", made("t1", &ids.plain_target)) &&
           step("t2", made("t2", &ids.bin_target)) && step("t5", made("t5", &ids.carried_target)) &&
           step("p", ProjectFile(*s, "D1", "p", 1, &ids.gone_target)) &&
           step("q", ProjectFile(*s, "D1", "q", 2, &ids.kept_target)) &&
           step("rof", RofDentry(*s, "D1", "rof", "5F00AA01B2C3D4", 2)) &&
           step("linkroot", LinkedSubdir(*s, "D1", "LR1", "linkroot", 7)) && step("L5", LinkedDir(*s, "L5", 5));
  });
  e2e::MdsCluster cluster(options);
  cluster_ptr = &cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  ASSERT_TRUE(WaitForBin(cluster, 1)) << cluster.Diagnostics(1);
  for (const std::string* eid : {&ids.plain_target, &ids.bin_target, &ids.gone_target, &ids.kept_target,
                                 &ids.carried_target}) {
    MakeInodeDir(cluster, 1, *eid, false);
  }
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  const EntryInfo d1 = Dir(1, "D1", false);
  const auto file = DirEntryType::kRegularFile;

  EXPECT_EQ(Rename(client, d1, file, "a", "a2", kLinkAware, "/d1/a", "/d1/a2").result, 0);
  EXPECT_EQ(Rename(client, d1, DirEntryType::kDirectory, "sub", "sub2", kLinkAware).result, 0);
  // Onto its own name: nothing changes.
  EXPECT_EQ(Rename(client, d1, file, "a2", "a2", kLinkAware).result, 0);
  // Over another file: the target goes to disposal, or into the bin for its path.
  EXPECT_EQ(Rename(client, d1, file, "s1", "t1", kLinkAware, "/d1/s1", "/d1/t1").result, 0);
  EXPECT_EQ(Rename(client, d1, file, "s2", "t2", kLinkAware, "/r/s2", "/r/t2").result, 0);
  // Over a file of a project: the last link lowers the count, another link keeps it.
  EXPECT_EQ(Rename(client, d1, file, "s3", "p", kLinkAware).result, 0);
  EXPECT_EQ(Rename(client, d1, file, "s4", "q", kLinkAware).result, 0);
  // A directory over a file and a file over a directory.
  EXPECT_EQ(Rename(client, d1, file, "a2", "sub2", kLinkAware).result, static_cast<int>(OrvuErr::AlreadyExist));
  EXPECT_EQ(Rename(client, d1, DirEntryType::kDirectory, "sub2", "t1", kLinkAware).result,
            static_cast<int>(OrvuErr::AlreadyExist));
  EXPECT_EQ(Rename(client, d1, file, "missing", "m2", kLinkAware).result, static_cast<int>(OrvuErr::DontExist));
  // A renamed-open entry renamed in place: OK with reply bit 0x1.
  Renamed rof = Rename(client, d1, file, "rof", "rof2", kLinkAware);
  EXPECT_EQ(rof.result, 0) << rof.text;
  EXPECT_EQ(rof.reply_flags, 0x1);
  // Names and ids refused before anything runs.
  EXPECT_EQ(Rename(client, d1, file, "t1", "x/y", kLinkAware).result, static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_EQ(Rename(client, d1, file, "t1", std::string(256, 'n'), kLinkAware).result,
            static_cast<int>(OrvuErr::NameTooLong));
  EXPECT_EQ(Rename(client, d1, file, "..", "z", kLinkAware).result, static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_EQ(Rename(client, Dir(1, "../D1", false), file, "t1", "z", kLinkAware).result,
            static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_EQ(Rename(client, d1, DirEntryType::kInvalid, "t1", "z", kLinkAware).result,
            static_cast<int>(OrvuErr::InternalError));
  // Another directory: the file moves there.
  {
    RenameMsg req;
    req.type = file;
    req.from = d1;
    req.to = Dir(1, "S1", false);
    req.old_name = "t1";
    req.new_name = "t1";
    SendOpts opts;
    opts.feature_flags = kLinkAware;
    ClientReply reply = client.Request(req, opts);
    const auto* resp = reply.As<RenameRespMsg>();
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->value(), 0u);
  }

  // Bucket links: an old client in a linked directory, the root of a link.
  EXPECT_EQ(Rename(client, Dir(1, "L5", false), file, "f", "g", 0).result, static_cast<int>(OrvuErr::NotSupported));
  EXPECT_EQ(Rename(client, Dir(1, "L5", false), file, "f", "g", kLinkAware).result, 0);
  EXPECT_EQ(Rename(client, d1, DirEntryType::kDirectory, "linkroot", "lr2", kLinkAware).result,
            static_cast<int>(OrvuErr::PermissionDenied));
  // Named as a file, it is refused as the file road refuses a directory, and stays.
  EXPECT_EQ(Rename(client, d1, file, "linkroot", "lr2", kLinkAware).result, static_cast<int>(OrvuErr::DontExist));

  // A client's request with the primary's fields: an inode record, a bin and a time, all unused.
  {
    RenameMsg req;
    req.type = file;
    req.from = d1;
    req.to = d1;
    req.old_name = "s5";
    req.new_name = "t5";
    req.fe.path = "/d1/s5";
    req.fe.has_second_path = true;
    req.fe.second_path = "/d1/t5";
    req.inode = std::vector<char>(64, 'x');
    req.inode_len = 64;
    req.recycle_id = kBin;
    req.op_timestamps = 1234;
    SendOpts opts;
    opts.feature_flags = kLinkAware | kFileEvent | RenameMsg::kFlagInode | RenameMsg::kFlagRecycleId |
                         RenameMsg::kFlagOpTimestamps;
    ClientReply reply = client.Request(req, opts);
    const auto* resp = reply.As<RenameRespMsg>();
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->value(), 0u);
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  const std::string log = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(log, "Avoid old client use link=5 msg=Rename"), 1u) << log;
  EXPECT_EQ(Count(log, "Reject to rename root dir of link=7"), 1u) << log;
  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1, 0);
  ASSERT_NE(s, nullptr);
  for (const char* gone : {"a", "sub", "s1", "s2", "s3", "s4", "s5", "rof", "missing", "m2"}) {
    EXPECT_EQ(s->ReadFile("D1", false, gone).first, OrvuErr::DontExist) << gone;
  }
  EXPECT_EQ(s->ReadFile("D1", false, "a2").first, OrvuErr::OK);
  EXPECT_EQ(s->ReadFile("L5", false, "g").first, OrvuErr::OK);
  EXPECT_NE(s->RefDir("S1", false).dir, nullptr);
  // The plain target in disposal, the one under /r/ in the bin.
  EXPECT_TRUE(Has(*s, kv::kCfDisposal, ids.plain_target));
  recycle::RecycleKv rec;
  EXPECT_EQ(s->kv().RecycleExist(ids.plain_target, rec), OrvuErr::DontExist);
  ASSERT_EQ(s->kv().RecycleExist(ids.bin_target, rec), OrvuErr::OK);
  EXPECT_EQ(rec.recycle_id, kBin);
  EXPECT_FALSE(Has(*s, kv::kCfDisposal, ids.bin_target));
  // The client's bin and time were not used: its target went to disposal at the server's time.
  EXPECT_EQ(s->kv().RecycleExist(ids.carried_target, rec), OrvuErr::DontExist);
  EXPECT_TRUE(Has(*s, kv::kCfDisposal, ids.carried_target));
  // Two project files, one of which lost its last link.
  EXPECT_EQ(ProjectFiles(s->kv()), 1);
}

// Renames X->Y and Y->X from 8 threads: every request is answered.
TEST(MdsRenameTest, CrossingRenamesNeverStall) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.seed = SeedResult([](unsigned, const std::string& meta) {
    std::unique_ptr<FileSeeder> s = Seeder(meta, 1, 0);
    return s && s->MakeDir(DirAt("D1")) == OrvuErr::OK && s->MakeFile(FileIn("D1", "X")).first == OrvuErr::OK &&
           s->MakeFile(FileIn("D1", "Y")).first == OrvuErr::OK;
  });
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::atomic<int> unanswered{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      TestClient client(cluster.addr(1), cluster.tcp_port(1));
      const bool forward = t % 2 == 0;
      while (std::chrono::steady_clock::now() < until) {
        SendOpts opts;
        opts.timeout_ms = 30000;
        Renamed r = Rename(client, Dir(1, "D1", false), DirEntryType::kRegularFile, forward ? "X" : "Y",
                           forward ? "Y" : "X", kLinkAware, "", "", opts);
        if (r.result < 0) {
          ++unanswered;
          return;
        }
        ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_GT(done.load(), 0);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}

// The mirror pair: a file renamed over another under the bin for "/r/", with a sequence number.
// The secondary gets the master's bin, deletion time and times; a failed rename's retry answers
// its saved error.
TEST(MdsRenameTest, MirroredPairAgreesOnTheRename) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.entry_ids = {"C3000171"};
  options.server_args.push_back("log_level=5");
  e2e::MdsCluster* cluster_ptr = nullptr;
  options.seed = [&cluster_ptr](unsigned, const std::string&) {
    cluster_ptr->mgr().Update([](testpeers::MgrCluster& c) { c.recycle_bins = {{kBin, Bin("/r/")}}; });
    return std::string();
  };
  e2e::MdsCluster cluster(options);
  cluster_ptr = &cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  ASSERT_TRUE(WaitForBin(cluster, 1));
  ASSERT_TRUE(WaitForBin(cluster, 2));

  // The mirrored directory, made on the master from a registered metadata server.
  TestClient::Options peer_opts;
  peer_opts.node_type = NodeType::kMds;
  peer_opts.node_id = 2;
  peer_opts.bind_addr = cluster.addr(2);
  TestClient peer(cluster.addr(1), cluster.tcp_port(1), peer_opts);
  MkLocalDirMsg mk;
  mk.u = 0;
  mk.g = 0;
  mk.m = 040755;
  mk.ei = EntryInfo(1, "tesk", "C3000171", "r", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  mk.pattern = std::make_unique<Raid0Pattern>(524288, 1, 1);
  mk.parent_mds = 1;
  mk.client = 77;
  SendOpts mk_opts;
  mk_opts.seqno = 40;
  mk_opts.seqdone = 0;
  mk_opts.feature_flags = MkLocalDirMsg::kSenderFlags;
  ClientReply made_reply = peer.Request(mk, mk_opts);
  const auto* made = made_reply.As<MkLocalDirRespMsg>();
  ASSERT_NE(made, nullptr) << cluster.Diagnostics();
  ASSERT_EQ(made->result, OrvuErr::OK);

  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  const EntryInfo dir(1, "tesk", "C3000171", "r", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  std::string eids[2];
  uint64_t seq = 1;
  for (int i = 0; i < 2; ++i) {
    MkFileMsg file;
    file.mode = 0100644;
    file.target_count = 1;
    file.pei = dir;
    file.name = i == 0 ? "a" : "b";
    SendOpts opts;
    opts.seqno = seq++;
    opts.seqdone = 0;
    opts.feature_flags = MkFileMsg::kFlagStripeHints;
    ClientReply reply = client.Request(file, opts);
    const auto* resp = reply.As<MkFileRespMsg>();
    ASSERT_NE(resp, nullptr) << cluster.Diagnostics();
    ASSERT_EQ(resp->result, OrvuErr::OK);
    eids[i] = resp->entry.entry_id;
    for (unsigned n = 1; n <= 2; ++n) MakeInodeDir(cluster, n, eids[i], true);
  }
  SendOpts opts;
  opts.seqno = seq++;
  opts.seqdone = 0;
  EXPECT_EQ(Rename(client, dir, DirEntryType::kRegularFile, "a", "b", kLinkAware, "/r/a", "/r/b", opts).result, 0)
      << cluster.Diagnostics();
  // A failed rename, then its retry under the same number: the saved error, not a new run.
  SendOpts failed;
  failed.seqno = seq++;
  failed.seqdone = 0;
  EXPECT_EQ(Rename(client, dir, DirEntryType::kRegularFile, "a", "c", kLinkAware, "", "", failed).result,
            static_cast<int>(OrvuErr::DontExist));
  EXPECT_EQ(Rename(client, dir, DirEntryType::kRegularFile, "b", "c", kLinkAware, "", "", failed).result,
            static_cast<int>(OrvuErr::DontExist));
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  const std::string master_log = Slurp(cluster.log_path(1));
  const std::string secondary_log = Slurp(cluster.log_path(2));
  EXPECT_EQ(Count(master_log, "Master node needs a resync"), 0u);
  EXPECT_EQ(Count(secondary_log, "Received unassigned op_timestamps"), 0u) << secondary_log;
  EXPECT_EQ(Count(secondary_log, "Handle RenameMsg"), 1u) << secondary_log;
  uint64_t del_time[2] = {0, 0};
  std::vector<int64_t> times[2];
  std::vector<int64_t> dir_times[2];
  for (unsigned n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(n), n, 1);
    ASSERT_NE(s, nullptr);
    auto [err, renamed] = s->ReadFile("C3000171", true, "b");
    ASSERT_EQ(err, OrvuErr::OK);
    EXPECT_EQ(renamed.entry.entry_id, eids[0]);
    EXPECT_EQ(s->ReadFile("C3000171", true, "a").first, OrvuErr::DontExist);
    recycle::RecycleKv rec;
    ASSERT_EQ(s->kv().RecycleExist(eids[1], rec), OrvuErr::OK);
    EXPECT_EQ(rec.recycle_id, kBin);
    del_time[n - 1] = rec.del_time;
    FileRefOut ref = s->RefFile(renamed.entry);
    ASSERT_NE(ref.file, nullptr);
    const StatData st = ref.file->GetStat(false).second;
    times[n - 1] = {st.btime.sec, st.btime.nsec, st.ctime.sec, st.ctime.nsec,
                    st.mtime.sec, st.mtime.nsec, st.atime.sec, st.atime.nsec};
    DirRefOut d = s->RefDir("C3000171", true);
    ASSERT_NE(d.dir, nullptr);
    StatData dst;
    d.dir->Stat(dst, nullptr, nullptr);
    dir_times[n - 1] = {dst.ctime.sec, dst.ctime.nsec, dst.mtime.sec, dst.mtime.nsec};
  }
  EXPECT_EQ(dir_times[0], dir_times[1]);
  EXPECT_NE(del_time[0], 0u);
  EXPECT_EQ(del_time[0], del_time[1]);
  EXPECT_EQ(times[0], times[1]);
}

// A failed rename's saved outcome survives a clean restart of the pair: the retry under the same
// number answers the saved error from the restored session, it does not run again.
TEST(MdsRenameTest, RestoredFailedRenameReplaysItsError) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.entry_ids = {"C3000172"};
  options.server_args.push_back("log_level=4");
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient::Options peer_opts;
  peer_opts.node_type = NodeType::kMds;
  peer_opts.node_id = 2;
  peer_opts.bind_addr = cluster.addr(2);
  const EntryInfo dir(1, "tesk", "C3000172", "r", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  {
    TestClient peer(cluster.addr(1), cluster.tcp_port(1), peer_opts);
    MkLocalDirMsg mk;
    mk.m = 040755;
    mk.ei = dir;
    mk.pattern = std::make_unique<Raid0Pattern>(524288, 1, 1);
    mk.parent_mds = 1;
    mk.client = 77;
    SendOpts mk_opts;
    mk_opts.seqno = 40;
    mk_opts.seqdone = 0;
    mk_opts.feature_flags = MkLocalDirMsg::kSenderFlags;
    ClientReply made = peer.Request(mk, mk_opts);
    ASSERT_NE(made.As<MkLocalDirRespMsg>(), nullptr) << made.ToStr();
    ASSERT_EQ(made.As<MkLocalDirRespMsg>()->result, OrvuErr::OK);
  }
  SendOpts failed;
  failed.seqno = 3;
  failed.seqdone = 0;
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1));
    EXPECT_EQ(Rename(client, dir, DirEntryType::kRegularFile, "gone", "c", kLinkAware, "", "", failed).result,
              static_cast<int>(OrvuErr::DontExist));
  }
  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  // The secondary first: a master that forwards before its buddy listens marks the pair for a
  // resync and its worker waits on the mgr's consistency report.
  ASSERT_TRUE(cluster.StartServer(2)) << cluster.Diagnostics(2);
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.Diagnostics(1);

  // A file named "gone" now exists: only the saved outcome still answers DontExist.
  Renamed again;
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1));
    MkFileMsg file;
    file.mode = 0100644;
    file.target_count = 1;
    file.pei = dir;
    file.name = "gone";
    SendOpts opts;
    opts.seqno = 4;
    opts.seqdone = 0;
    opts.feature_flags = MkFileMsg::kFlagStripeHints;
    ClientReply made;
    // The restarted pair may still be finding its buddy: retried within a bound.
    for (int i = 0; i < 60 && made.As<MkFileRespMsg>() == nullptr; ++i) {
      made = client.Request(file, opts);
      if (made.As<MkFileRespMsg>() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_NE(made.As<MkFileRespMsg>(), nullptr) << made.ToStr() << cluster.Diagnostics();
    ASSERT_EQ(made.As<MkFileRespMsg>()->result, OrvuErr::OK);
    again = Rename(client, dir, DirEntryType::kRegularFile, "gone", "c", kLinkAware, "", "", failed);
  }
  EXPECT_EQ(again.result, static_cast<int>(OrvuErr::DontExist)) << again.text;
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_NE(Slurp(cluster.log_path(1)).find("Will send result saved in session"), std::string::npos);
  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ReadFile("C3000172", true, "gone").first, OrvuErr::OK);
  EXPECT_EQ(s->ReadFile("C3000172", true, "c").first, OrvuErr::DontExist);
}

}  // namespace
