// Directory removal (2003) against real orvu-mds processes whose trees the test seeds before they
// start: a subdirectory whose inode the same server owns, subdirectories whose inodes another
// server owns (removed there with 2039 first), and a mirrored parent on a mirror pair, where the
// redo-log record reaches the secondary (1180) before the forwarded removal. Runs inside
// scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "common/net/message/RmLocalDirMsg.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;
using testsupport::FileSeeder;

std::unique_ptr<FileSeeder> Seeder(const std::string& meta, uint32_t node, uint16_t group) {
  std::string error;
  std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(meta, node, group, &error);
  EXPECT_NE(seeder, nullptr) << error;
  return seeder;
}

std::function<std::string(unsigned, const std::string&)> SeedResult(
    std::function<bool(unsigned, const std::string&)> seed) {
  return [seed = std::move(seed)](unsigned n, const std::string& meta) {
    return seed(n, meta) ? std::string() : std::string("seed failed");
  };
}

testsupport::DirSeed DirSeed(const std::string& id, const std::string& parent = "root", const std::string& name = "",
                             bool mirrored = false) {
  testsupport::DirSeed d;
  d.id = id;
  d.parent_id = parent;
  d.name = name;
  d.mirrored = mirrored;
  return d;
}

EntryInfo Parent(uint32_t owner, const std::string& id, bool mirrored) {
  return EntryInfo(owner, "root", id, "p", DirEntryType::kDirectory, mirrored ? EntryInfo::kFlagMirrored : 0);
}

// The reply's result, or -1; the control reply's text in *special.
int RmDir(TestClient& client, const EntryInfo& pei, const std::string& name, uint16_t features = 0,
          SendOpts opts = {}, std::string* special = nullptr, uint64_t project_value = 0, uint32_t tiering = 0) {
  RmDirMsg req;
  req.pei = pei;
  req.name = name;
  req.fe.path = "/p/" + name;
  req.project_value = project_value;
  req.tiering = tiering;
  opts.feature_flags = features | RmDirMsg::kFlagFileEvent;
  ClientReply reply = client.Request(req, opts);
  if (special != nullptr) *special = reply.status == ClientReply::kSpecial ? reply.special_text : "";
  const auto* resp = reply.As<RmDirRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

bool HasName(FileSeeder& s, const std::string& dir_id, bool mirrored, const std::string& name) {
  DirRefOut dir = s.RefDir(dir_id, mirrored);
  return dir.dir && dir.dir->GetDentry(name).first == OrvuErr::OK;
}

bool HasDir(FileSeeder& s, const std::string& id, bool mirrored) {
  return s.store().RefDir(id, mirrored, false, false).dir != nullptr;
}

uint32_t Subdirs(FileSeeder& s, const std::string& id, bool mirrored) {
  DirRefOut dir = s.RefDir(id, mirrored);
  if (!dir.dir) return 0xFFFFFFFF;
  std::shared_lock lock(dir.dir->lock());
  return dir.dir->disk_inode().nr_subdirs;
}

std::vector<std::string> Records(FileSeeder& s) {
  std::string start = "rmdir";
  bool more = false;
  LocalKV::KeyValueList out;
  EXPECT_EQ(s.kv().GetBatch(kv::kCfRedoLog, 1000, start, more, out, ""), OrvuErr::OK);
  std::vector<std::string> keys;
  for (const auto& [key, value] : out) keys.push_back(key);
  return keys;
}

bool Has(FileSeeder& s, kv::MdsCf cf, const std::string& key) {
  std::string value;
  return s.kv().Get(cf, key, &value) == OrvuErr::OK;
}

int32_t Counter(FileSeeder& s, const std::string& key) {
  std::string v;
  int32_t out = 0;
  if (s.kv().Get(kv::kCfProjectQuota, key, &v) == OrvuErr::OK && v.size() == sizeof(out)) {
    memcpy(&out, v.data(), sizeof(out));
  }
  return out;
}

// Server 1 holds the parent P1 with "local" (inode on 1) and "far", "drop" and "down" (inodes on
// 2, in projects 5, 6 and 5). Each directory inode goes on its owner before its dentry; with
// 0x8 and 0x10 the owner drops the project's quota records and the tiering id's statistics;
// with server 2 stopped the transport error is the answer and dentry and record stay.
TEST(MdsRmDirTest, InodesGoOnTheirOwnerBeforeTheDentry) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  // Only a multi-channel pool binds a server's own address, which the owner's sender check needs.
  options.server_args = {"enable_multi_channel=true"};
  options.seed = SeedResult([](unsigned n, const std::string& meta) {
    std::unique_ptr<FileSeeder> s = Seeder(meta, n, 0);
    if (!s) return false;
    if (n == 1) {
      if (s->MakeDir(DirSeed("P1")) != OrvuErr::OK || s->MakeDir(DirSeed("L1", "P1", "local")) != OrvuErr::OK) {
        return false;
      }
      for (const auto& [id, name] : {std::pair{"R1", "far"}, {"R2", "drop"}, {"R3", "down"}}) {
        testsupport::DirSeed d = DirSeed(id, "P1", name);
        d.owner = 2;
        if (s->MakeDir(d) != OrvuErr::OK) return false;
      }
      return true;
    }
    for (const auto& [id, project] : {std::pair{"R1", 5}, {"R2", 6}, {"R3", 5}}) {
      testsupport::DirSeed d = DirSeed(id, "P1");
      d.parent_owner = 1;
      d.project_id = static_cast<uint64_t>(project);
      if (s->MakeDir(d) != OrvuErr::OK) return false;
    }
    return s->kv().Put(kv::kCfProjectQuota, "5:d", std::string("\x02\0\0\0", 4)) == OrvuErr::OK &&
           s->kv().Put(kv::kCfProjectQuota, "6:d", std::string("\x01\0\0\0", 4)) == OrvuErr::OK &&
           s->kv().Put(kv::kCfProjectQuota, "6:f", std::string("\x04\0\0\0", 4)) == OrvuErr::OK &&
           s->kv().Put(kv::kCfS3Space, "7:a", "x") == OrvuErr::OK &&
           s->kv().Put(kv::kCfS3Space, "8:a", "y") == OrvuErr::OK;
  });
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  const EntryInfo p1 = Parent(1, "P1", false);
  EXPECT_EQ(RmDir(client, p1, "local"), 0) << cluster.Diagnostics(1);
  EXPECT_EQ(RmDir(client, p1, "local"), static_cast<int>(OrvuErr::DontExist));
  EXPECT_EQ(RmDir(client, p1, "a/b"), static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_EQ(RmDir(client, p1, "far"), 0) << cluster.Diagnostics();
  EXPECT_EQ(RmDir(client, p1, "drop", RmDirMsg::kFlagProjectValue | RmDirMsg::kFlagTiering, {}, nullptr, 6, 7), 0)
      << cluster.Diagnostics();

  // The owner straight from a client: refused, nothing removed.
  TestClient stranger(cluster.addr(2), cluster.tcp_port(2));
  RmLocalDirMsg direct;
  direct.ei = EntryInfo(2, "P1", "R3", "down", DirEntryType::kDirectory, 0);
  direct.client = 1;
  SendOpts direct_opts;
  direct_opts.user_id = 0xFFFFFFFF;
  ClientReply refused = stranger.Request(direct, direct_opts);
  const auto* refused_resp = refused.As<RmLocalDirRespMsg>();
  ASSERT_NE(refused_resp, nullptr) << refused.ToStr();
  EXPECT_EQ(refused_resp->value(), static_cast<uint32_t>(OrvuErr::PermissionDenied));
  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  std::string special;
  EXPECT_EQ(RmDir(client, p1, "down", 0, {}, &special), -1);
  EXPECT_EQ(special, "Rpc with osds need retry");
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  {
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1, 0);
    ASSERT_NE(s, nullptr);
    for (const char* name : {"local", "far", "drop"}) EXPECT_FALSE(HasName(*s, "P1", false, name)) << name;
    EXPECT_TRUE(HasName(*s, "P1", false, "down"));
    EXPECT_EQ(Subdirs(*s, "P1", false), 1u);
    EXPECT_FALSE(HasDir(*s, "L1", false));
    struct stat st;
    EXPECT_NE(lstat(PersistFS::CalcDirDentriesPath("L1", false).c_str(), &st), 0);
    EXPECT_EQ(Records(*s), std::vector<std::string>{"rmdir:P1:R3"});
  }
  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(2), 2, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(HasDir(*s, "R1", false));
  EXPECT_FALSE(HasDir(*s, "R2", false));
  EXPECT_TRUE(HasDir(*s, "R3", false));
  EXPECT_EQ(Counter(*s, "5:d"), 1) << "one directory of project 5 less";
  EXPECT_FALSE(Has(*s, kv::kCfProjectQuota, "6:d"));
  EXPECT_FALSE(Has(*s, kv::kCfProjectQuota, "6:f"));
  EXPECT_FALSE(Has(*s, kv::kCfS3Space, "7:a"));
  EXPECT_TRUE(Has(*s, kv::kCfS3Space, "8:a"));
  EXPECT_NE(Slurp(cluster.log_path(1)).find("Failed to comm with mds. owner_node_id=2, dir_eid=R3, dir_name=down"),
            std::string::npos);
}

// A mirrored parent on the pair: the master copies the record to the secondary, then forwards
// the removal; afterwards neither server has the dentry, the inode or the record. With the
// secondary down the master records the needed resync and still answers 0.
TEST(MdsRmDirTest, MirroredParentOnThePair) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.server_args.push_back("log_level=4");
  options.seed = SeedResult([](unsigned n, const std::string& meta) {
    std::unique_ptr<FileSeeder> s = Seeder(meta, n, 1);
    return s && s->MakeDir(DirSeed("PM", "root", "", true)) == OrvuErr::OK &&
           s->MakeDir(DirSeed("CM", "PM", "sub", true)) == OrvuErr::OK &&
           s->MakeDir(DirSeed("CN", "PM", "alone", true)) == OrvuErr::OK;
  });
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  const EntryInfo pm = Parent(1, "PM", true);
  SendOpts seq;
  seq.seqno = 1;
  seq.seqdone = 0;
  EXPECT_EQ(RmDir(client, pm, "sub", 0, seq), 0) << cluster.Diagnostics();

  // The secondary down: the copy cannot be made, the pair is marked (the mgr takes the mark),
  // the removal goes on.
  cluster.mgr().SetAnswer(SetOsdConsistencyStatesMsg::kMsgType, testpeers::MgrAnswer{testpeers::MgrAnswer::kResult});
  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  seq.seqno = 2;
  std::string special;
  EXPECT_EQ(RmDir(client, pm, "alone", 0, seq, &special), 0) << special;
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  const std::string secondary_log = Slurp(cluster.log_path(2));
  const size_t copy = secondary_log.find("Received a sync redo log msg.");
  const size_t forwarded = secondary_log.find("Received RmDirMsg dir=sub");
  ASSERT_NE(copy, std::string::npos) << secondary_log;
  ASSERT_NE(forwarded, std::string::npos) << secondary_log;
  EXPECT_LT(copy, forwarded) << "the record's copy comes first";
  EXPECT_EQ(e2e::Count(secondary_log, "Received a sync redo log msg."), 1u);
  EXPECT_NE(secondary_log.find("op=1 key=rmdir:PM:CM"), std::string::npos);

  for (unsigned n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(n), n, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(HasName(*s, "PM", true, "sub"));
    EXPECT_FALSE(HasDir(*s, "CM", true));
    EXPECT_TRUE(Records(*s).empty());
  }
  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(HasName(*s, "PM", true, "alone"));
  // The master's needs-resync state file: its presence byte, then the state.
  const std::string state = Slurp(cluster.meta_dir(1) + "/" + MirrorCommTk::kMirrorStateFileName);
  ASSERT_GE(state.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(state[1]), MirrorCommTk::SetMirrorState::kRequired);
}

}  // namespace
