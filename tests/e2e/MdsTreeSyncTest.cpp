// The master's tree walker and tree syncers against the real orvu-mds as secondary: server 1 is
// the secondary of group 1 (master 2). The test process plays master 2 from server 2's address:
// after an accepted resync start it walks server 2's "replica" tree (seeded with dentries
// directories, inlined files, subdirectory dentries, inode files and user attributes) and
// streams it with two tree syncers. Then both "replica" trees must hold the same entries with the
// same records and attributes, the same "#fSiDs#" links, and a far-linked name still one file
// with its rof inode. Runs inside scripts/netns-run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/OssResyncStartedMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/resync/ManyWriteManyReadQueue.h"
#include "mds/resync/ResyncApp.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/resync/ResyncJobCtl.h"
#include "mds/resync/TreeSyncers.h"
#include "mds/resync/TreeWalker.h"
#include "mds/session/EntryLockStore.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DiskDentryAndFileInode.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/XattrTk.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ResyncAppDefaults.h"

namespace fs = std::filesystem;

namespace {

using testpeers::TestClient;

// The master's side in this process: its address, the registry holding the secondary.
class MasterApp : public nodestest::NodesTestApp, public testsupport::ResyncAppDefaults {
 public:
  explicit MasterApp(const std::string& addr) {
    local_nics->clear();
    local_nics->push_back(nodestest::MakeNic(addr.c_str()));
    local = &local_node;
    // As the servers do: every connection binds to the local NIC, so the streams leave from the
    // master's registered address and pass the secondary's sender check.
    cfg.enable_multi_channel.value = true;
  }
  NodeStoreServers* mds_nodes() override { return &nodes; }
  unsigned nr_threads_treesync() override { return 2; }
  EntryLockStore* resync_entry_locks() override { return &locks; }
  EntryLockStore locks;
  NodeStoreServers nodes{NodeType::kMds, true};
  LocalNode local_node{"master", 2, 0, 0};
};

class FakeJob : public ResyncJobCtl {
 public:
  void Abort() override { aborts++; }
  bool workers_stopped() const override { return false; }
  std::atomic<int> aborts{0};
};

std::map<std::string, std::string> Xattrs(const std::string& path) {
  std::map<std::string, std::string> out;
  std::vector<char> names(65536);
  const ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
  for (ssize_t at = 0; n > 0 && at < n;) {
    const std::string name(names.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    std::vector<char> value(65536);
    const ssize_t v = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    out[name] = v < 0 ? "<unreadable>" : std::string(value.data(), static_cast<size_t>(v));
  }
  return out;
}

void SeedTree(const std::string& replica) {
  for (int d = 0; d < 3; ++d) {
    const std::string id = "T-" + std::to_string(d);
    const std::string dp = PersistFS::CalcDirDentriesPath(id, true);
    fs::create_directories(dp + "/#fSiDs#");
    for (int i = 0; i < 5; ++i) {
      const std::string eid = id + "-F" + std::to_string(i);
      Dentry file(DirEntryType::kRegularFile, "f" + std::to_string(i), eid, 1);
      file.set_feature_flags(DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
      file.mutable_inode() = DiskFileInode(eid);
      std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 0x80000, 1, 2);
      p->MutableStripeOsds().assign({101, 102});
      file.mutable_inode().pattern = p;
      file.mutable_inode().stat.mode = 0100644;
      file.mutable_inode().stat.nlink = 1;
      ASSERT_EQ(file.CreateSelf(dp, false), OrvuErr::OK);
      const std::string value = "v" + std::to_string(i);
      ASSERT_EQ(xattr::SetUserXattr(dp + "/f" + std::to_string(i), "tag", value.data(), value.size(), 0), OrvuErr::OK);
    }
    // A far link moved f1's inode into the rof area: the name stays one file with the rof inode
    // and its record says the inode is not inlined.
    if (d == 0) {
      const std::string eid = id + "-F1";
      const std::string rof = PersistFS::CalcRofInodePath(eid);
      fs::create_directories(fs::path(rof).parent_path());
      ASSERT_EQ(PersistFS::RenameRofInode(dp, rof, eid, true), OrvuErr::OK);
      Dentry moved(DirEntryType::kRegularFile, "f1", eid, 1);
      moved.set_feature_flags(DiskDentry::kFlagMirrored);
      moved.set_rof(true);
      moved.mutable_inode() = DiskFileInode(eid);
      moved.mutable_inode().feature_flags |= DiskFileInode::kFlagMirrored;
      std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 0x80000, 1, 2);
      p->MutableStripeOsds().assign({101, 102});
      moved.mutable_inode().pattern = p;
      moved.mutable_inode().stat.mode = 0100644;
      moved.mutable_inode().stat.nlink = 2;
      ASSERT_EQ(moved.Save(dp, false), OrvuErr::OK);
    }
    Dentry sub(DirEntryType::kDirectory, "sub", id + "-D", 1);
    sub.set_feature_flags(DiskDentry::kFlagMirrored);
    ASSERT_EQ(sub.CreateSelf(dp, false), OrvuErr::OK);
  }
  fs::create_directories(replica + "/inodes/5/6");
  for (int i = 0; i < 4; ++i) {
    const std::string p = replica + "/inodes/5/6/I-" + std::to_string(i);
    std::ofstream(p).put('x');
    const std::string rec = "record-" + std::to_string(i);
    ASSERT_EQ(setxattr(p.c_str(), ResyncHelper::kRawXattrName, rec.data(), rec.size(), 0), 0);
    ASSERT_EQ(xattr::SetUserXattr(p, "a", "1", 1, 0), OrvuErr::OK);
  }
}

// An inode file in the rof area (below the metadata directory meta) of a file that a far link
// moved there; mirrored or one of the server's own plain files.
std::string SeedRofInode(const std::string& meta, const std::string& eid, bool mirrored) {
  DiskDentry d;
  DiskFileInode in(eid);
  d.eid = eid;
  d.entry_type = DirEntryType::kRegularFile;
  d.owner_node_id = 1;
  d.feature_flags = DiskDentry::kFlagOwner32 | (mirrored ? DiskDentry::kFlagMirrored : 0);
  d.is_rof = true;
  in.feature_flags |= mirrored ? DiskFileInode::kFlagMirrored : 0;
  in.stat.mode = 0100644;
  in.stat.nlink = 2;
  std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 0x80000, 1, 2);
  p->MutableStripeOsds().assign({101, 102});
  in.pattern = p;
  DiskDentryAndFileInode codec(d, in, nullptr, nullptr, 1, 1, 0);
  char buf[4096];
  auto [err, len] = codec.EncodeFileInode(buf, sizeof(buf));
  if (err != OrvuErr::OK) return "cannot encode " + eid;
  const std::string path = meta + "/" + PersistFS::CalcRofInodePath(eid);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path).put('x');
  return setxattr(path.c_str(), ResyncHelper::kRawXattrName, buf, len, 0) == 0 ? "" : "cannot seed " + eid;
}

class MdsTreeSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  }
  void TearDown() override {
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
  }
  fs::path old_cwd_;
};

TEST_F(MdsTreeSyncTest, SyncedReplicaTreesAreEqualEntryByEntry) {
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.groups = {{1, 2, 1}};
  options.root_mirrored = true;
  options.root_id = 1;
  // The secondary's own plain rof inode stays through the full resync; a mirrored one only it
  // holds goes.
  options.seed = [](unsigned n, const std::string& meta) {
    if (n != 1) return std::string();
    const std::string err = SeedRofInode(meta, "OWN-PLAIN", false);
    return err.empty() ? SeedRofInode(meta, "OLD-MIRRORED", true) : err;
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();

  LogCapture log(kLogInfo);
  MasterApp app(cluster.addr(2));
  auto node = std::make_shared<Node>("secondary", 1, 0, cluster.tcp_port(1),
                                     std::list<NicAddress>{nodestest::MakeNic(cluster.addr(1).c_str())}, nullptr);
  node->SetVersion(1, "7.3.0.0.B.R");
  app.nodes.AddNode(node);

  {
    TestClient::Options o;
    o.node_type = NodeType::kMds;
    o.node_id = 2;
    o.bind_addr = cluster.addr(2);
    TestClient master(cluster.addr(1), cluster.tcp_port(1), o);
    OssResyncStartedMsg start(1, true);
    testpeers::SendOpts opts;
    opts.timeout_ms = 60000;
    const auto reply = master.Request(start, opts);
    const auto* r = reply.As<OssResyncStartedRespMsg>();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(static_cast<int32_t>(r->value()), 0);
  }

  const std::string master_replica = cluster.meta_dir(2) + "/replica";
  const std::string secondary_replica = cluster.meta_dir(1) + "/replica";
  old_cwd_ = fs::current_path();
  fs::current_path(cluster.meta_dir(2));
  SeedTree(master_replica);
  // The master's own plain rof inode is not the secondary's to hold.
  ASSERT_EQ(SeedRofInode(cluster.meta_dir(2), "MASTER-PLAIN", false), "");
  const std::string master_plain = PersistFS::CalcRofInodePath("MASTER-PLAIN").substr(8);

  ManyWriteManyReadQueue<TreeDir> queue(10000, 5, 5);
  FakeJob job;
  TreeWalker walker(&queue, master_replica);
  TreeSyncers syncers(&queue, 1, &job);
  ASSERT_TRUE(syncers.Start());
  walker.Start();
  walker.Join();
  syncers.SetOnlyTerminateIfIdle(true);
  syncers.Join();
  if (job.aborts != 0) {
    // The secondary's side of a refused stream.
    std::string lines;
    std::istringstream in(cluster.Diagnostics(1));
    for (std::string line; std::getline(in, line);) {
      if (line.find("ERR]") != std::string::npos || line.find("WARN]") != std::string::npos) lines += line + "\n";
    }
    ADD_FAILURE() << "aborted; the secondary logged:\n" << lines.substr(0, 6000);
  }
  const auto figures = syncers.CollectFigures();
  EXPECT_EQ(figures[2], 0u) << "directory errors";
  EXPECT_EQ(figures[3], 0u) << "entry errors";
  EXPECT_GE(figures[0], 3u) << "dentries directories done";

  // Every entry of the master's tree, on the secondary with its records and attributes; the
  // dentries directories with exactly the same names.
  size_t compared = 0;
  for (auto it = fs::recursive_directory_iterator(master_replica); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), master_replica).string();
    const std::string other = secondary_replica + "/" + rel;
    if (rel == master_plain) {
      EXPECT_FALSE(fs::exists(other)) << rel << ": the master's plain rof inode was sent";
      continue;
    }
    struct stat ms {};
    struct stat ss {};
    ASSERT_EQ(lstat(it->path().c_str(), &ms), 0) << rel;
    ASSERT_EQ(lstat(other.c_str(), &ss), 0) << rel << " missing on the secondary";
    EXPECT_EQ(ms.st_mode & S_IFMT, ss.st_mode & S_IFMT) << rel;
    if (S_ISREG(ms.st_mode)) {
      EXPECT_EQ(Xattrs(it->path()), Xattrs(other)) << rel;
      EXPECT_EQ(ms.st_nlink, ss.st_nlink) << rel << ": \"#fSiDs#\" links differ";
    }
    ++compared;
  }
  EXPECT_GT(compared, 30u);
  for (int d = 0; d < 3; ++d) {
    const std::string rel = PersistFS::CalcDirDentriesPath("T-" + std::to_string(d), true).substr(8);
    std::vector<std::string> a;
    std::vector<std::string> b;
    for (const auto& e : fs::recursive_directory_iterator(master_replica + "/" + rel)) a.push_back(e.path().filename());
    for (const auto& e : fs::recursive_directory_iterator(secondary_replica + "/" + rel)) b.push_back(e.path().filename());
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << rel;
    // The inlined name and its entry-id link are one file on the secondary too.
    struct stat name_st {};
    struct stat id_st {};
    ASSERT_EQ(stat((secondary_replica + "/" + rel + "/f0").c_str(), &name_st), 0);
    ASSERT_EQ(stat((secondary_replica + "/" + rel + "/#fSiDs#/T-" + std::to_string(d) + "-F0").c_str(), &id_st), 0);
    EXPECT_EQ(name_st.st_ino, id_st.st_ino) << rel;
  }
  // The far-linked name and its rof inode are one file on the secondary too.
  struct stat name_st {};
  struct stat rof_st {};
  const std::string rel = PersistFS::CalcDirDentriesPath("T-0", true).substr(8);
  ASSERT_EQ(stat((secondary_replica + "/" + rel + "/f1").c_str(), &name_st), 0);
  ASSERT_EQ(stat((secondary_replica + PersistFS::CalcRofInodePath("T-0-F1").substr(7)).c_str(), &rof_st), 0);
  EXPECT_EQ(name_st.st_ino, rof_st.st_ino);
  EXPECT_EQ(name_st.st_nlink, 2u);
  EXPECT_TRUE(fs::exists(secondary_replica + "/" + PersistFS::CalcRofInodePath("OWN-PLAIN").substr(8)))
      << "the secondary's own plain rof inode was removed";
  EXPECT_FALSE(fs::exists(secondary_replica + "/" + PersistFS::CalcRofInodePath("OLD-MIRRORED").substr(8)))
      << "a mirrored rof inode the master does not hold stayed";
}

}  // namespace
