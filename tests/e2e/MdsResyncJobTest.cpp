// A whole buddy-mirror resync between two real orvu-mds: server 1 is the master of group 1 and
// server 2 its secondary. The master's tree holds, besides what clients made through it, entries
// seeded into its directory before it started, which the secondary never saw, and the
// secondary's holds entries the master never had (which the full job leaves none of). The test mgr then
// reports the secondary as needing a full resync; the master's periodic check starts the job,
// and the test polls the job's statistics (2117) until it ended. Both servers then answer the
// same stat replies and listing for the client's directory, and with the secondary stopped the
// "replica" trees are compared entry by entry. Then, with the secondary down, the master takes
// creates, a removal, a hard link, a rename and attribute changes it cannot forward; the
// secondary restarts, the mgr reports it up and dirty, and the master runs an incremental job,
// after which the trees and every streamed column family are compared again. A second case aborts a full
// resync of a larger tree from the mgr during the tree streams; the master starts the next one by itself and
// runs it to a clean end. A third seeds move records on both servers that disagree and checks
// that a full resync leaves the secondary the master's. Runs inside scripts/netns-run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/MdsResyncMsgs.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/handlers/rename/DirMoveIntent.h"
#include "mds/resync/MirrorResyncJob.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/XattrTk.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/e2e/ReplicaTrees.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace fs = std::filesystem;

namespace {

// The last part of a server's diagnostics: what it did last is what tells why a wait ran out.
std::string LogTail(const std::string& text) {
  constexpr size_t kTail = 20000;
  return text.size() <= kTail ? text : text.substr(text.size() - kTail);
}

using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint32_t kClientId = 77;
constexpr uint16_t kSecondary = 2;
constexpr const char* kDirId = "F6000165";

using e2e::replica::Diff;
using e2e::replica::Tree;

// Entries that only the master's directory held before it started: a dentries directory with
// inlined files and their attributes, a subdirectory dentry and inode files with their records.
std::string SeedMasterOnly(const std::string& meta) {
  const fs::path old = fs::current_path();
  fs::current_path(meta);
  std::string err;
  const std::string id = "S-1";
  const std::string dp = PersistFS::CalcDirDentriesPath(id, true);
  fs::create_directories(dp + "/#fSiDs#");
  for (int i = 0; i < 4 && err.empty(); ++i) {
    const std::string eid = id + "-F" + std::to_string(i);
    Dentry file(DirEntryType::kRegularFile, "s" + std::to_string(i), eid, 1);
    file.set_feature_flags(DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
    file.mutable_inode() = DiskFileInode(eid);
    std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 0x80000, 1, 2);
    p->MutableStripeOsds().assign({101, 102});
    file.mutable_inode().pattern = p;
    file.mutable_inode().stat.mode = 0100600 | static_cast<uint32_t>(i);
    file.mutable_inode().stat.nlink = 1;
    if (file.CreateSelf(dp, false) != OrvuErr::OK) err = "cannot seed " + eid;
    const std::string v = "seed" + std::to_string(i);
    if (xattr::SetUserXattr(dp + "/s" + std::to_string(i), "tag", v.data(), v.size(), 0) != OrvuErr::OK) {
      err = "no user attributes here";
    }
  }
  Dentry sub(DirEntryType::kDirectory, "sub", id + "-D", 1);
  sub.set_feature_flags(DiskDentry::kFlagMirrored);
  if (err.empty() && sub.CreateSelf(dp, false) != OrvuErr::OK) err = "cannot seed the subdirectory";
  fs::create_directories("replica/inodes/5/6");
  for (int i = 0; i < 3 && err.empty(); ++i) {
    const std::string p = "replica/inodes/5/6/S-I" + std::to_string(i);
    std::ofstream(p).put('x');
    const std::string rec = "record-" + std::to_string(i);
    if (setxattr(p.c_str(), ResyncHelper::kRawXattrName, rec.data(), rec.size(), 0) != 0) err = "cannot seed records";
  }
  fs::current_path(old);
  if (!err.empty()) return err;
  // Records of two streamed families that nothing on a started server reads or rewrites.
  MetaKV kv(kv::MetaKVOptions{meta, {}});
  kv.Init(meta + "/meta.db");
  for (int i = 0; i < 3; ++i) {
    const std::string k = "seeded-" + std::to_string(i);
    if (kv.Put(kv::kCfS3Mirror, k, "mirror-" + k) != OrvuErr::OK || kv.Put(kv::kCfLinkExport, k, "link-" + k) != OrvuErr::OK) {
      return "cannot seed the database";
    }
  }
  // A mirrored directory's previous-parent note goes to the buddy; a plain one's stays here.
  if (kv.Put(kv::kCfDefault, std::string(kv::kPrevParentMirroredPrefix) + "S-1-D", "1:S-1") != OrvuErr::OK ||
      kv.Put(kv::kCfDefault, "dir_prev_parent:p:P-7", "1:root") != OrvuErr::OK) {
    return "cannot seed the notes";
  }
  return "";
}

// What only the secondary's tree holds before it starts, as an old master's unforwarded changes
// leave it: an inode file, and the dentries directory of a directory no name reaches, with one
// inlined name. A full resync leaves none of it.
std::string SeedSecondaryOnly(const std::string& meta) {
  const std::string dp = meta + "/" + PersistFS::CalcDirDentriesPath("S-2", true);
  fs::create_directories(dp + "/#fSiDs#");
  std::ofstream(dp + "/orphan").put('x');
  fs::create_directories(meta + "/replica/inodes/7/8");
  std::ofstream(meta + "/replica/inodes/7/8/S-I9").put('x');
  return fs::exists(dp + "/orphan") ? "" : "cannot seed the secondary";
}

// Move records as the store keeps them (DirMoveIntent.h), under ids of the current time, so no
// pruning of the done ones takes them. The directories they name exist nowhere, and their
// destination's owner (server 9) is not known: the master's recovery keeps its open one.
rename_dir::MoveIntent MoveRecord(const std::string& moved, uint32_t from_owner, bool mirrored) {
  rename_dir::MoveIntent r;
  r.moved_id = moved;
  r.moved_owner = 9;
  r.from_id = "SRC-" + moved;
  r.from_owner = from_owner;
  r.old_name = "old-" + moved;
  r.to_id = "DST-" + moved;
  r.to_owner = 9;
  r.new_name = "new-" + moved;
  r.flags = rename_dir::MoveIntent::kDecidedCommit |
            (mirrored ? rename_dir::MoveIntent::kFromMirrored | rename_dir::MoveIntent::kMovedMirrored : 0);
  return r;
}

std::string RecordId(unsigned n) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  char id[32];
  std::snprintf(id, sizeof(id), "%016llx%08x", static_cast<unsigned long long>(ns.count()), n);
  return id;
}

std::string PutRecord(const std::string& dir, const std::string& id, const rename_dir::MoveIntent& r) {
  fs::create_directories(dir);
  const std::vector<char> bytes = r.Encode();
  std::ofstream(dir + "/" + id, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return fs::exists(dir + "/" + id) ? "" : "cannot seed record " + id;
}

// A records folder by id: the record's bytes.
std::map<std::string, std::string> Records(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    out[e.path().filename().string()] = Slurp(e.path().string());
  return out;
}

// The resync and state lines of a server log, for a failure message.
std::string MirroringLines(const std::string& log) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find("esync") != std::string::npos || line.find("inform") != std::string::npos ||
        line.find("Set osd") != std::string::npos || line.find("ERR") != std::string::npos) {
      out += line.substr(0, 300) + "\n";
    }
  }
  return out.size() > 12000 ? out.substr(out.size() - 12000) : out;
}

class MdsResyncJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  }

  // The consistency states the master reported to the mgr for the secondary.
  static std::vector<uint8_t> MgrReports(e2e::MdsCluster& cluster) {
    std::vector<uint8_t> out;
    for (const auto& r : cluster.mgr().records()) {
      if (r.udp || r.type != SetOsdConsistencyStatesMsg::kMsgType) continue;
      SetOsdConsistencyStatesMsg m;
      m.set_feature_flags(r.header.feature_flags);
      if (!m.DecodePayload(r.bytes.data() + kMsgHeaderLen, r.bytes.size() - kMsgHeaderLen)) continue;
      for (size_t i = 0; i < m.osd_ids.size() && i < m.states.size(); ++i) {
        if (m.osd_ids[i] == kSecondary) out.push_back(m.states[i]);
      }
    }
    return out;
  }
  // Polls the master's job figures until a job started after `after` ended: its end time is
  // recorded after its reports (an abort sets the state at once, long before). A refused start
  // (4: the secondary was not reachable yet) is retried by the master's check and passed over.
  // until_started, when given, is called at each poll until such a job has started.
  // A start time no job reported so far has: the times are in seconds, and a job that ran within
  // the second before (a quick full run on an idle pair) would otherwise pass for the next one.
  static int64_t AfterLastJob(e2e::MdsCluster& cluster) {
    int64_t after = static_cast<int64_t>(::time(nullptr));
    try {
      TestClient admin(cluster.addr(1), cluster.tcp_port(1));
      GetMdsResyncStatsMsg req;
      const ClientReply reply = admin.Request(req);
      if (const auto* r = reply.As<GetMdsResyncStatsRespMsg>()) after = std::max(after, r->stats.start_time + 1);
    } catch (const std::exception&) {
      // Not listening: no job to tell apart.
    }
    // A job started from here on must show a later start than the last one.
    while (static_cast<int64_t>(::time(nullptr)) < after) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return after;
  }
  static bool WaitForJobEnd(e2e::MdsCluster& cluster, int64_t after, MdsResyncJobStats* out, int seconds = 180,
                            const std::function<void()>& until_started = {}) {
    bool started = false;
    for (int i = 0; i < seconds * 4; ++i) {
      if (until_started && !started) until_started();
      try {
        TestClient admin(cluster.addr(1), cluster.tcp_port(1));
        GetMdsResyncStatsMsg req;
        const ClientReply reply = admin.Request(req);
        if (const auto* r = reply.As<GetMdsResyncStatsRespMsg>()) {
          started = started || r->stats.start_time >= after;
          if (r->stats.end_time != 0 && r->stats.state != MirrorResyncJob::kRefused && r->stats.start_time >= after) {
            *out = r->stats;
            return true;
          }
        }
      } catch (const std::exception&) {
        // Not listening yet.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }
  // Until the latest job (if any) has ended. A job the pair started by itself (a forward that
  // failed under load marks the secondary) reports its end to the mgr, which applies it: ended
  // after a test asked the mgr for another resync, its clean report would take that request back.
  static bool WaitNoJobRunning(e2e::MdsCluster& cluster, int seconds = 120) {
    for (int i = 0; i < seconds * 4; ++i) {
      try {
        TestClient admin(cluster.addr(1), cluster.tcp_port(1));
        GetMdsResyncStatsMsg req;
        const ClientReply reply = admin.Request(req);
        if (const auto* r = reply.As<GetMdsResyncStatsRespMsg>()) {
          if (r->stats.start_time == 0 || r->stats.end_time != 0) return true;
        }
      } catch (const std::exception&) {
        // Not listening yet.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }
  static EntryInfo MkFile(TestClient& client, const EntryInfo& dir, const std::string& name, std::string* err) {
    MkFileMsg mk;
    mk.uid = 1000;
    mk.gid = 1000;
    mk.mode = 0100644;
    mk.mask = 022;
    mk.target_count = 2;
    mk.pei = dir;
    mk.name = name;
    SendOpts opts;
    opts.feature_flags = MkFileMsg::kFlagStripeHints;
    ClientReply reply = client.RequestInSession(mk, opts);
    // A fresh master refuses until it waited out its resync mark; bounded at 60 s.
    for (int i = 0; i < 120 && reply.status == ClientReply::kSpecial && reply.special_code == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      reply = client.RequestInSession(mk, opts);
    }
    const auto* resp = reply.As<MkFileRespMsg>();
    if (resp == nullptr || resp->result != OrvuErr::OK) {
      *err = "MkFile " + name + ": " + reply.ToStr();
      return {};
    }
    return resp->entry;
  }
  static int SetXattr(TestClient& client, const EntryInfo& ei, const std::string& name, const std::string& value) {
    SetXAttrMsg req;
    req.ei = ei;
    req.name = name;
    req.value.assign(value.begin(), value.end());
    const ClientReply reply = client.RequestInSession(req);
    const auto* resp = reply.As<SetXAttrRespMsg>();
    return resp != nullptr ? static_cast<int>(resp->value()) : -1;
  }
  static int Unlink(TestClient& client, const EntryInfo& dir, const std::string& name) {
    UnlinkFileMsg req;
    req.pei = dir;
    req.name = name;
    const ClientReply reply = client.RequestInSession(req);
    const auto* resp = reply.As<UnlinkFileRespMsg>();
    return resp != nullptr ? static_cast<int>(resp->value()) : -1;
  }
  // What server n answers for the directory: the stat reply (payload after the header) of each
  // entry and the listing as a set of (name, type, entry id).
  static std::string Served(e2e::MdsCluster& cluster, unsigned n, const EntryInfo& dir,
                            const std::vector<EntryInfo>& entries) {
    std::ostringstream out;
    TestClient client(cluster.addr(n), cluster.tcp_port(n));
    for (const EntryInfo& ei : entries) {
      StatMsg req(ei);
      const ClientReply reply = client.Request(req);
      const auto* r = reply.As<StatRespMsg>();
      out << ei.file_name << ": ";
      if (r == nullptr || reply.bytes.size() < kMsgHeaderLen) {
        out << "no stat reply " << reply.ToStr() << "\n";
        continue;
      }
      out << "result=" << static_cast<int>(r->result) << " bytes="
          << std::hash<std::string>{}(std::string(reply.bytes.begin() + kMsgHeaderLen, reply.bytes.end())) << "\n";
    }
    ListDirFromOffsetMsg list;
    list.ei = dir;
    list.max = 1000;
    list.filter_dots = true;
    const ClientReply reply = client.Request(list);
    const auto* r = reply.As<ListDirFromOffsetRespMsg>();
    if (r == nullptr) return out.str() + "no listing " + reply.ToStr();
    std::set<std::string> names;
    for (size_t i = 0; i < r->names.get().size(); ++i) {
      names.insert(r->names.get()[i] + "/" + std::to_string(i < r->types.get().size() ? r->types.get()[i] : 255) +
                   "/" + (i < r->eids.get().size() ? r->eids.get()[i] : std::string("?")));
    }
    out << "listing result=" << static_cast<int>(r->result);
    for (const auto& e : names) out << " " << e;
    return out.str();
  }
  static int Link(TestClient& client, const EntryInfo& dir, const EntryInfo& file, const std::string& to) {
    HardlinkMsg req;
    req.from = file;
    req.from_dir = dir;
    req.from_name = file.file_name;
    req.to_dir = dir;
    req.to_name = to;
    const ClientReply reply = client.RequestInSession(req);
    const auto* resp = reply.As<HardlinkRespMsg>();
    return resp != nullptr ? static_cast<int>(resp->value()) : -1;
  }
  static int Rename(TestClient& client, const EntryInfo& dir, const std::string& from, const std::string& to) {
    RenameMsg req;
    req.type = DirEntryType::kRegularFile;
    req.from = dir;
    req.to = dir;
    req.old_name = from;
    req.new_name = to;
    const ClientReply reply = client.RequestInSession(req);
    const auto* resp = reply.As<RenameRespMsg>();
    return resp != nullptr ? static_cast<int>(resp->value()) : -1;
  }
  // Every pair of a column family, dumped offline.
  static std::map<std::string, std::string> Dump(MetaKV& kv, int cf) {
    std::map<std::string, std::string> out;
    std::string start;
    for (;;) {
      bool more = false;
      LocalKV::KeyValueList batch;
      if (kv.GetBatch(static_cast<kv::MdsCf>(cf), 10000, start, more, batch, "") != OrvuErr::OK) break;
      for (auto& [k, v] : batch) out[k] = v;
      // start is now the next page's first key.
      if (!more || batch.empty()) break;
    }
    return out;
  }
};

TEST_F(MdsResyncJobTest, FullThenIncrementalResyncLeaveEqualTrees) {
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.entry_ids = {kDirId};
  options.server_args.push_back("nr_threads_treesync=2");
  options.server_args.push_back("osd_down_timeout_sec=1");
  options.seed = [](unsigned n, const std::string& meta) {
    return n == 1 ? SeedMasterOnly(meta) : SeedSecondaryOnly(meta);
  };
  e2e::MdsCluster cluster(options);
  if (!cluster.Start()) {
    if (cluster.error().find("no user attributes") != std::string::npos) GTEST_SKIP() << cluster.error();
    FAIL() << cluster.error();
  }
  e2e::mirror3::FollowConsistencyReports(cluster);
  std::string error;
  const EntryInfo dir = e2e::MakeMirroredDir(cluster, 1, 2, kDirId, "tree", &error);
  ASSERT_FALSE(dir.entry_id.empty()) << error;
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  auto client = std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), copts);
  std::vector<EntryInfo> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(MkFile(*client, dir, "f" + std::to_string(i), &error));
    ASSERT_TRUE(error.empty()) << error << cluster.Diagnostics();
  }
  ASSERT_EQ(SetXattr(*client, files[0], "user.color", "red"), 0);

  // Full run: the mgr says the secondary needs a full resync.
  ASSERT_TRUE(WaitNoJobRunning(cluster)) << "primary:\n" << MirroringLines(Slurp(cluster.log_path(1)));
  const int64_t t0 = static_cast<int64_t>(::time(nullptr));
  e2e::mirror3::SetMdsState(cluster.mgr(), kSecondary, -1, 3);
  MdsResyncJobStats full;
  ASSERT_TRUE(WaitForJobEnd(cluster, t0, &full))
      << "primary:\n" << MirroringLines(Slurp(cluster.log_path(1))) << "\nsecondary:\n"
      << MirroringLines(Slurp(cluster.log_path(2)));
  EXPECT_EQ(full.state, static_cast<uint32_t>(MirrorResyncJob::kDone))
      << "primary:\n" << MirroringLines(Slurp(cluster.log_path(1))) << "\nsecondary:\n"
      << MirroringLines(Slurp(cluster.log_path(2)));
  EXPECT_EQ(full.full_resync, 1u);
  EXPECT_EQ(full.walker_errors + full.dir_errors + full.entry_errors, 0u);
  EXPECT_GE(full.entries_synced, 4u);
  ASSERT_TRUE(cluster.mgr().WaitFor(SetOsdConsistencyStatesMsg::kMsgType, 1, 30000));
  // The job's clean report (the pair's own state, when reported, is clean too).
  const std::vector<uint8_t> reports = MgrReports(cluster);
  EXPECT_FALSE(reports.empty());
  EXPECT_TRUE(std::all_of(reports.begin(), reports.end(), [](uint8_t c) { return c == 0; }));
  const std::string log1 = Slurp(cluster.log_path(1));
  EXPECT_NE(log1.find("Resync finished. has_err=false"), std::string::npos);
  EXPECT_FALSE(fs::exists(cluster.meta_dir(1) + "/.rebuild.mark"));

  // Both servers answer alike for every entry, and list the directory alike.
  client.reset();
  const std::string servedA = Served(cluster, 1, dir, files);
  EXPECT_EQ(servedA, Served(cluster, 2, dir, files));
  EXPECT_EQ(Count(servedA, "result=0 "), files.size() + 1) << servedA;
  EXPECT_NE(servedA.find(" f4/"), std::string::npos) << servedA;

  // The secondary stops; no client traffic reaches the master while its tree is read.
  e2e::mirror3::SetMdsState(cluster.mgr(), kSecondary, 2, -1);
  ASSERT_EQ(cluster.StopServer(2), 0) << LogTail(cluster.Diagnostics(2));
  const std::string replicaA = cluster.meta_dir(1) + "/replica";
  const std::string replicaB = cluster.meta_dir(2) + "/replica";
  const std::string afterFull = Diff(Tree(replicaA), Tree(replicaB));
  EXPECT_TRUE(afterFull.empty()) << "after the full resync:\n" << afterFull;

  // Changes the master cannot forward.
  client = std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), copts);
  for (int i = 0; i < 3; ++i) {
    files.push_back(MkFile(*client, dir, "g" + std::to_string(i), &error));
    ASSERT_TRUE(error.empty()) << error << LogTail(cluster.Diagnostics(1));
  }
  EXPECT_EQ(Unlink(*client, dir, "f1"), 0);
  EXPECT_EQ(Link(*client, dir, files[5], "g0-link"), 0);
  EXPECT_EQ(Rename(*client, dir, "f3", "f3-renamed"), 0);
  EXPECT_EQ(SetXattr(*client, files[2], "user.color", "blue"), 0);
  EXPECT_EQ(SetXattr(*client, files[6], "user.size", "small"), 0);
  client.reset();

  // Incremental run: the secondary is back, up and dirty.
  const int64_t t1 = AfterLastJob(cluster);
  ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
  e2e::mirror3::SetMdsState(cluster.mgr(), kSecondary, 0, 1);
  MdsResyncJobStats inc;
  ASSERT_TRUE(WaitForJobEnd(cluster, t1, &inc)) << LogTail(cluster.Diagnostics(1));
  EXPECT_EQ(inc.state, static_cast<uint32_t>(MirrorResyncJob::kDone)) << LogTail(cluster.Diagnostics(1));
  EXPECT_EQ(inc.full_resync, 0u);
  EXPECT_GE(inc.log_synced, 5u);
  const std::string log2 = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(log2, "Not fullresync and skip"), 2u);
  EXPECT_EQ(Count(log2, "Resync finished. has_err=false"), 2u);

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics().substr(0, 20000);
  const auto treeA = Tree(replicaA);
  const std::string afterInc = Diff(treeA, Tree(replicaB));
  EXPECT_TRUE(afterInc.empty()) << "after the incremental resync:\n" << afterInc;
  bool removed = true;
  for (const auto& [path, what] : Tree(replicaB)) {
    if (fs::path(path).filename() == "f1" || fs::path(path).filename() == "f3") removed = false;
  }
  EXPECT_TRUE(removed) << "the removed and renamed names are gone on the secondary";

  // Every streamed column family holds the same pairs; the master's log holds no dispatched key.
  std::unique_ptr<MetaKV> a = cluster.OpenMetaKV(1);
  std::unique_ptr<MetaKV> b = cluster.OpenMetaKV(2);
  ASSERT_TRUE(a && b);
  std::vector<int> cfs(MirrorResyncJob::kStreamedCfs.begin(), MirrorResyncJob::kStreamedCfs.end());
  cfs.push_back(kv::kCfS3File);
  cfs.push_back(kv::kCfDisposal);
  for (int cf : cfs) EXPECT_EQ(Dump(*a, cf), Dump(*b, cf)) << kv::kMetaCfNames[static_cast<size_t>(cf)];
  EXPECT_EQ(Dump(*b, kv::kCfS3Mirror).size(), 3u);
  EXPECT_EQ(Dump(*b, kv::kCfLinkExport).size(), 3u);
  const auto notes = Dump(*b, kv::kCfDefault);
  const auto note = notes.find(std::string(kv::kPrevParentMirroredPrefix) + "S-1-D");
  ASSERT_NE(note, notes.end()) << "the mirrored directory's previous-parent note";
  EXPECT_EQ(note->second, "1:S-1");
  EXPECT_EQ(notes.count("dir_prev_parent:p:P-7"), 0u);
  EXPECT_TRUE(Dump(*a, kv::kCfOpLog).empty());
}

// A secondary that missed the removal of a move record keeps it open; a switch would resolve it
// against a tree that moved on. After a full resync the secondary holds the master's records of
// its mirrored directories, open and done, and none it alone had; the record of a move out of
// its own unmirrored directory stays.
TEST_F(MdsResyncJobTest, FullResyncLeavesTheSecondaryTheMastersMoveRecords) {
  const std::string open = RecordId(1);
  const std::string done = RecordId(2);
  const std::string stale = RecordId(3);
  const std::string stale_done = RecordId(4);
  const std::string own = RecordId(5);
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.seed = [&](unsigned n, const std::string& meta) {
    std::string err;
    if (n == 1) {
      err += PutRecord(meta + "/rename-intents", open, MoveRecord("M-OPEN", 1, true));
      err += PutRecord(meta + "/rename-done", done, MoveRecord("M-DONE", 1, true));
    } else {
      // An older state of the open record, one whose removal it missed, a done one the master
      // no longer keeps, and its own.
      rename_dir::MoveIntent older = MoveRecord("M-OPEN", 1, true);
      older.flags &= ~rename_dir::MoveIntent::kDecidedCommit;
      err += PutRecord(meta + "/rename-intents", open, older);
      err += PutRecord(meta + "/rename-intents", stale, MoveRecord("M-STALE", 1, true));
      err += PutRecord(meta + "/rename-done", stale_done, MoveRecord("M-STALE-DONE", 1, true));
      err += PutRecord(meta + "/rename-intents", own, MoveRecord("M-OWN", 2, false));
    }
    return err;
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  e2e::mirror3::FollowConsistencyReports(cluster);

  ASSERT_TRUE(WaitNoJobRunning(cluster)) << "primary:\n" << MirroringLines(Slurp(cluster.log_path(1)));
  const int64_t t0 = static_cast<int64_t>(::time(nullptr));
  e2e::mirror3::SetMdsState(cluster.mgr(), kSecondary, -1, 3);
  MdsResyncJobStats full;
  ASSERT_TRUE(WaitForJobEnd(cluster, t0, &full))
      << "primary:\n"
      << MirroringLines(Slurp(cluster.log_path(1))) << "\nsecondary:\n"
      << MirroringLines(Slurp(cluster.log_path(2)));
  EXPECT_EQ(full.state, static_cast<uint32_t>(MirrorResyncJob::kDone))
      << "primary:\n"
      << MirroringLines(Slurp(cluster.log_path(1))) << "\nsecondary:\n"
      << MirroringLines(Slurp(cluster.log_path(2)));
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics().substr(0, 20000);

  const auto masterOpen = Records(cluster.meta_dir(1) + "/rename-intents");
  const auto masterDone = Records(cluster.meta_dir(1) + "/rename-done");
  // The master's recovery cannot end its open move (the far end is not known).
  ASSERT_EQ(masterOpen.count(open), 1u);
  ASSERT_EQ(masterDone.count(done), 1u);
  auto secondaryOpen = Records(cluster.meta_dir(2) + "/rename-intents");
  const auto secondaryDone = Records(cluster.meta_dir(2) + "/rename-done");
  EXPECT_EQ(secondaryOpen.erase(own), 1u) << "the secondary's own record went";
  EXPECT_EQ(secondaryOpen, masterOpen);
  EXPECT_EQ(secondaryDone, masterDone);
  EXPECT_EQ(secondaryOpen.count(stale), 0u);
  EXPECT_EQ(secondaryDone.count(stale_done), 0u);
}

// The secondary dies (kill point) in the middle of the copy, when it has written the master's done
// record of a move it held open and not yet removed the open one: the record is in one folder at
// least, and nothing the master did not send went, since only the copy's end drops anything.
// The master's next resync ends with the secondary's records equal to its own.
TEST_F(MdsResyncJobTest, SecondaryKilledInTheRecordCopyDropsNothingAndTheNextResyncEndsEqual) {
  const std::string ended = RecordId(1);
  const std::string stale = RecordId(2);
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.seed = [&](unsigned n, const std::string& meta) {
    if (n == 1) return PutRecord(meta + "/rename-done", ended, MoveRecord("M-ENDED", 1, true));
    return PutRecord(meta + "/rename-intents", ended, MoveRecord("M-ENDED", 1, true)) +
           PutRecord(meta + "/rename-intents", stale, MoveRecord("M-STALE", 1, true));
  };
  e2e::MdsCluster cluster(options);
  // Only a secondary reaches the point.
  ::setenv("ORVU_TEST_KILL_AT", "move-record-resynced", 1);
  const bool started = cluster.Start();
  ::unsetenv("ORVU_TEST_KILL_AT");
  ASSERT_TRUE(started) << cluster.error();
  e2e::mirror3::FollowConsistencyReports(cluster);

  ASSERT_TRUE(WaitNoJobRunning(cluster)) << "primary:\n" << MirroringLines(Slurp(cluster.log_path(1)));
  e2e::mirror3::SetMdsState(cluster.mgr(), kSecondary, -1, 3);
  // As long as WaitForJobEnd waits for a job.
  bool died = false;
  for (int i = 0; i < 9000 && !died; ++i) {
    siginfo_t info{};
    died = ::waitid(P_PID, static_cast<id_t>(cluster.pid(2)), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == cluster.pid(2);
    if (!died) std::this_thread::sleep_for(e2e::kPoll);
  }
  ASSERT_TRUE(died) << "the secondary did not die in the copy\nprimary:\n"
                    << MirroringLines(Slurp(cluster.log_path(1))) << "\nsecondary:\n"
                    << MirroringLines(Slurp(cluster.log_path(2)));
  cluster.KillServer(2);
  EXPECT_EQ(Records(cluster.meta_dir(2) + "/rename-done").count(ended), 1u);
  EXPECT_EQ(Records(cluster.meta_dir(2) + "/rename-intents").count(stale), 1u)
      << "dropped before the copy's end";

  // The job failed with the secondary: the pair stays marked, and the master resyncs it again.
  // (Its figures may be replaced at once by those of a start the dead secondary cannot take.)
  bool failed = false;
  for (int i = 0; i < 9000 && !failed; ++i) {
    failed = Slurp(cluster.log_path(1)).find("Resync finished. has_err=true") != std::string::npos;
    if (!failed) std::this_thread::sleep_for(e2e::kPoll);
  }
  ASSERT_TRUE(failed) << "primary:\n" << MirroringLines(Slurp(cluster.log_path(1)));
  // Job figures count in seconds: the next job starts in a later one than the failed job.
  const int64_t t1 = static_cast<int64_t>(::time(nullptr)) + 1;
  while (static_cast<int64_t>(::time(nullptr)) < t1) std::this_thread::sleep_for(e2e::kPoll);
  ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
  MdsResyncJobStats again;
  ASSERT_TRUE(WaitForJobEnd(cluster, t1, &again)) << "primary:\n" << MirroringLines(Slurp(cluster.log_path(1)));
  EXPECT_EQ(again.state, static_cast<uint32_t>(MirrorResyncJob::kDone))
      << "primary:\n"
      << MirroringLines(Slurp(cluster.log_path(1))) << "\nsecondary:\n"
      << MirroringLines(Slurp(cluster.log_path(2)));
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics().substr(0, 20000);
  EXPECT_TRUE(Records(cluster.meta_dir(2) + "/rename-intents").empty());
  EXPECT_EQ(Records(cluster.meta_dir(2) + "/rename-done"), Records(cluster.meta_dir(1) + "/rename-done"));
}

// A tree of kAbortFiles inode files with their records, only on the master: small enough to keep
// the test within its bound on a loaded machine (each streamed inode also pauses 1 ms there),
// large enough that the tree streams take seconds and can be aborted.
constexpr int kAbortFiles = 20000;

std::string SeedLargeTree(const std::string& meta) {
  for (int i = 0; i < kAbortFiles; ++i) {
    const std::string hash = meta + "/replica/inodes/" + std::to_string(i % 16) + "/" + std::to_string(i % 29);
    if (i < 16 * 29) fs::create_directories(hash);
    const std::string p = hash + "/L-" + std::to_string(i);
    std::ofstream(p).put('x');
    const std::string rec = "large-" + std::to_string(i);
    if (setxattr(p.c_str(), ResyncHelper::kRawXattrName, rec.data(), rec.size(), 0) != 0) {
      return "no user attributes here";
    }
  }
  return "";
}

TEST_F(MdsResyncJobTest, AbortedFullResyncLeavesThePairMarkedAndTheNextOneEndsEqual) {
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.server_args.push_back("nr_threads_treesync=2");
  options.seed = [](unsigned n, const std::string& meta) { return n == 1 ? SeedLargeTree(meta) : std::string(); };
  e2e::MdsCluster cluster(options);
  // The tree streams go slowly enough that the abort surely meets them (on a memory file system
  // the whole tree streamed between two polls); the servers keep what they started with.
  setenv("ORVU_RESYNC_ENTRY_PAUSE_MS", "1", 1);
  const bool started = cluster.Start();
  unsetenv("ORVU_RESYNC_ENTRY_PAUSE_MS");
  if (!started) {
    if (cluster.error().find("no user attributes") != std::string::npos) GTEST_SKIP() << cluster.error();
    FAIL() << cluster.error();
  }
  e2e::mirror3::FollowConsistencyReports(cluster);

  // The walk runs: the mgr's abort is answered at once.
  const int64_t t0 = static_cast<int64_t>(::time(nullptr));
  e2e::mirror3::SetMdsState(cluster.mgr(), kSecondary, -1, 3);
  bool streaming = false;
  int64_t aborted_start = 0;
  // Bounded by time, not rounds: on a loaded machine the walk may take minutes to reach the
  // first streamed entry, and each round's request may wait long itself.
  const auto stream_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (!streaming && std::chrono::steady_clock::now() < stream_deadline) {
    try {
      TestClient admin(cluster.addr(1), cluster.tcp_port(1));
      GetMdsResyncStatsMsg req;
      const ClientReply reply = admin.Request(req);
      if (const auto* r = reply.As<GetMdsResyncStatsRespMsg>()) {
        streaming = r->stats.state == MirrorResyncJob::kRunning && r->stats.entries_synced > 0;
        if (streaming) aborted_start = r->stats.start_time;
        ASSERT_LE(r->stats.state, static_cast<uint32_t>(MirrorResyncJob::kRunning)) << "ended before the abort";
      }
    } catch (const std::exception&) {
    }
    if (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(streaming) << LogTail(cluster.Diagnostics(1));
  AbortResyncingMsg abort;
  const auto t = std::chrono::steady_clock::now();
  const std::vector<char> bytes = cluster.mgr().PushStream(abort, cluster.addr(1), cluster.tcp_port(1), 30000);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
  const ClientReply answer = TestClient::Decode(bytes);
  const auto* ar = answer.As<AbortResyncingRespMsg>();
  ASSERT_NE(ar, nullptr) << answer.ToStr();
  EXPECT_EQ(ar->value(), 0u);
  EXPECT_LT(took.count(), 5000) << "the abort waits for nothing";

  // The server keeps the figures of its latest job only, and its own check may start the next
  // job right after the abort: the aborted job's figures are checked when the poll saw them,
  // its count in any case from its closing line, its verdict from its reports.
  MdsResyncJobStats first;
  ASSERT_TRUE(WaitForJobEnd(cluster, t0, &first)) << LogTail(cluster.Diagnostics(1));
  if (first.start_time == aborted_start) {
    EXPECT_TRUE(first.state == MirrorResyncJob::kInterrupted || first.state == MirrorResyncJob::kDoneWithErrors)
        << first.state;
    EXPECT_LT(first.entries_synced, static_cast<uint64_t>(kAbortFiles));
  }
  {
    // The aborted job's closing line: it streamed only a part of the tree.
    const std::string log = Slurp(cluster.log_path(1));
    const size_t at = log.find("Resync finished.");
    ASSERT_NE(at, std::string::npos);
    const std::string field = "tree_syncers_file=";
    const size_t files = log.find(field, at);
    ASSERT_NE(files, std::string::npos) << log.substr(at, 300);
    EXPECT_LT(std::stoull(log.substr(files + field.size(), 12)), static_cast<unsigned long long>(kAbortFiles))
        << log.substr(at, 300);
  }
  // Warning to the mgr and to the secondary; the pair stays marked: the job's warning (2) and
  // the pair marked as needing a full resync (3) come before any clean report (0), which only
  // the next job gives.
  ASSERT_TRUE(cluster.mgr().WaitFor(SetOsdConsistencyStatesMsg::kMsgType, 1, 30000))
      << MirroringLines(Slurp(cluster.log_path(1))) << "\nsecondary:\n" << MirroringLines(Slurp(cluster.log_path(2)));
  std::vector<uint8_t> reports = MgrReports(cluster);
  const auto clean = std::find(reports.begin(), reports.end(), 0);
  EXPECT_NE(std::find(reports.begin(), clean, 2), clean);
  EXPECT_NE(std::find(reports.begin(), clean, 3), clean);
  if (clean != reports.end()) {
    EXPECT_GE(Count(Slurp(cluster.log_path(1)), "Resync finished."), 2u);
  }
  bool told = false;
  for (int i = 0; i < 300 && !told; ++i) {
    told = Slurp(cluster.log_path(2)).find("Set osd=2 state=warning") != std::string::npos;
    if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(told);

  // The mgr keeps the last report, the job's warning, and nobody repeats the verdict: the
  // master's own check starts the next full resync, which ends in 2 and leaves equal trees.
  MdsResyncJobStats full = first;
  if (first.start_time == aborted_start) {
    ASSERT_TRUE(WaitForJobEnd(cluster, aborted_start + 1, &full, 180))
        << MirroringLines(Slurp(cluster.log_path(1))) << "\nsecondary:\n" << MirroringLines(Slurp(cluster.log_path(2)));
  }
  EXPECT_EQ(full.state, static_cast<uint32_t>(MirrorResyncJob::kDone)) << LogTail(cluster.Diagnostics(1));
  EXPECT_GE(full.entries_synced, static_cast<uint64_t>(kAbortFiles));
  EXPECT_EQ(Count(Slurp(cluster.log_path(1)), "Resync finished."), 2u);
  reports = MgrReports(cluster);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 0);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics().substr(0, 20000);
  const std::string diff = Diff(Tree(cluster.meta_dir(1) + "/replica"), Tree(cluster.meta_dir(2) + "/replica"));
  EXPECT_TRUE(diff.empty()) << diff;
}

}  // namespace
