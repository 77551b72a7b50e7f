// Creating and deleting bucket links, listing them and watching a run, driven from the test
// process (LinkRunRig) against a real orvu-mds and the test mgr's link store: the marks on the
// link directory's dentry and inode are read back from the stopped server's store. Runs inside
// scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/net/message/s3link/BucketLink.h"
#include "common/net/message/s3link/BucketLinkOpMsg.h"
#include "common/nodes/MetaTools.h"
#include "mds/s3link/LinkReporter.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/S3IO.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "tests/e2e/LinkRunRig.h"
#include "tests/e2e/S3rverBucket.h"
#include "tests/peers/S3rverProcess.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/LogCapture.h"

namespace {

using s3link::BucketLink;
using s3link::BucketLinkOp;
using s3link::BucketLinkOpMsg;
using s3link::BucketLinkState;
using testsupport::FileSeeder;

constexpr uint32_t kMiB = 1u << 20;

// What a stopped server holds for a link directory: the link id of its dentry in the parent,
// and the directory's own link and tiering ids.
struct Marks {
  uint32_t dentry = 0xffffffff;
  uint32_t dir_link = 0xffffffff;
  uint32_t dir_tiering = 0xffffffff;
  bool operator==(const Marks&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Marks& m) {
  return os << "{dentry " << m.dentry << ", dir " << m.dir_link << ", tiering " << m.dir_tiering << "}";
}

class MdsLinkOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    rig_ = std::make_unique<e2e::LinkRunRig>(e2e::LinkRunRig::Options{});
    const std::string why = rig_->Start();
    ASSERT_TRUE(why.empty()) << why;
  }

  DFS::DirInfo Dir(const std::string& path, uint32_t chunk = 0) {
    DFS::DirInfo info;
    EXPECT_EQ(rig_->MakeDir(path, chunk, &info), OrvuErr::OK) << path << "\n" << rig_->cluster().Diagnostics();
    return info;
  }
  BucketLink LinkOn(const std::string& dir) {
    BucketLink link;
    link.dir = dir;
    link.import_cfg.bid = e2e::LinkRunRig::kBucket;
    return link;
  }
  std::pair<OrvuErr, uint32_t> Create(const std::string& dir) {
    BucketLink link = LinkOn(dir);
    return rig_->ops().CreateLink(link);
  }
  // A link that must be created.
  uint32_t Created(const std::string& dir) {
    auto [err, id] = Create(dir);
    EXPECT_EQ(err, OrvuErr::OK) << dir << " " << OrvuErrToStr(err) << "\n" << rig_->cluster().Diagnostics();
    return id;
  }
  // Reads the marks of each (parent id, name, directory id) from the stopped server.
  std::vector<Marks> ReadMarks(const std::vector<std::tuple<std::string, std::string, std::string>>& dirs) {
    std::vector<Marks> out;
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(rig_->cluster().meta_dir(1), 1, 1, &error);
    EXPECT_NE(s, nullptr) << error;
    if (!s) return out;
    for (const auto& [parent, name, id] : dirs) {
      Marks m;
      DirRefOut p = s->RefDir(parent, false);
      EXPECT_NE(p.dir, nullptr) << parent;
      if (p.dir) {
        auto [err, dentry] = p.dir->GetDentry(name);
        EXPECT_EQ(err, OrvuErr::OK) << name;
        if (dentry) m.dentry = dentry->link_id();
      }
      DirRefOut d = s->RefDir(id, false);
      EXPECT_NE(d.dir, nullptr) << id;
      if (d.dir) {
        std::shared_lock lock(d.dir->lock());
        m.dir_link = d.dir->disk_inode().s3link_id;
        m.dir_tiering = d.dir->disk_inode().tiering_id;
      }
      out.push_back(m);
    }
    return out;
  }

  std::unique_ptr<e2e::LinkRunRig> rig_;
};

TEST_F(MdsLinkOpsTest, CreateLinkRaisesTheChunkAndMarksDentryAndDirectory) {
  LogCapture log(kLogInfo);
  testpeers::TestMgr& mgr = rig_->mgr();
  // The root is no link directory: refused before anything is asked.
  for (const char* root : {"/", "///", ""}) {
    EXPECT_EQ(Create(root), std::make_pair(OrvuErr::InvalidArgument, 0u)) << root;
  }
  EXPECT_EQ(log.Count("root dir cant be link dir"), 3u);
  EXPECT_TRUE(mgr.LinkRequests().empty());

  const DFS::DirInfo a = Dir("/a");
  const DFS::DirInfo b = Dir("/a/b", kMiB);
  // The servers take only chunk sizes that are powers of two.
  const DFS::DirInfo c = Dir("/c", 8 * kMiB);
  const DFS::DirInfo d = Dir("/d", 4 * kMiB);
  const DFS::DirInfo full = Dir("/full");
  const DFS::DirInfo zero = Dir("/zero", kMiB);
  ASSERT_EQ(rig_->MakeFile("/full", "f"), OrvuErr::OK);
  ASSERT_EQ(rig_->ChunkSize("/a/b"), kMiB);

  // A trailing slash: the path is located as given, the dentry b of /a marked.
  mgr.SetNextLinkId(41);
  EXPECT_EQ(Create("/a/b/"), std::make_pair(OrvuErr::OK, 41u));
  EXPECT_EQ(rig_->ChunkSize("/a/b"), 64 * kMiB);
  EXPECT_EQ(log.Count("Set linkroot=/a/b/ old_strip=1048576 new_strip=67108864"), 1u);
  std::optional<BucketLink> stored = mgr.GetLink(41);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->dir, "/a/b/");
  EXPECT_EQ(stored->import_cfg.bid, e2e::LinkRunRig::kBucket);

  // 5 MiB and more is large enough; below it is raised.
  EXPECT_EQ(Create("/c"), std::make_pair(OrvuErr::OK, 42u));
  EXPECT_EQ(rig_->ChunkSize("/c"), 8 * kMiB);
  EXPECT_EQ(log.Count("Set linkroot=/c "), 0u);
  EXPECT_EQ(Create("/d"), std::make_pair(OrvuErr::OK, 43u));
  EXPECT_EQ(rig_->ChunkSize("/d"), 64 * kMiB);
  EXPECT_EQ(log.Count("Set linkroot=/d old_strip=4194304 new_strip=67108864"), 1u);

  // A directory with an entry: refused, the mgr never asked.
  EXPECT_EQ(Create("/full"), std::make_pair(OrvuErr::NotEmpty, 0u));
  EXPECT_EQ(log.Count("Cant create link on nonempty dir"), 1u);
  EXPECT_EQ(mgr.LinkRequestCount(BucketLinkOp::kCreateLink), 3u);

  // A mgr that answers link id 0: nothing is marked (the stripe was raised before it asked).
  mgr.SetNextLinkId(0);
  EXPECT_EQ(Create("/zero"), std::make_pair(OrvuErr::InternalError, 0u));
  EXPECT_EQ(log.Count("Unexpected condition (ver=6 id=0 dir=/zero"), 1u);
  // Directories missing on the way.
  EXPECT_EQ(Create("/nowhere/x"), std::make_pair(OrvuErr::DontExist, 0u));

  ASSERT_EQ(rig_->StopServers(), 0);
  const std::string root = MetaTools::kRootDirId;
  const std::vector<Marks> marks = ReadMarks({{root, "a", a.entry_info.entry_id},
                                              {a.entry_info.entry_id, "b", b.entry_info.entry_id},
                                              {root, "c", c.entry_info.entry_id},
                                              {root, "full", full.entry_info.entry_id},
                                              {root, "zero", zero.entry_info.entry_id}});
  ASSERT_EQ(marks.size(), 5u);
  EXPECT_EQ(marks[0], (Marks{0, 0, 0}));
  EXPECT_EQ(marks[1], (Marks{41, 41, 0}));
  EXPECT_EQ(marks[2], (Marks{42, 42, 0}));
  EXPECT_EQ(marks[3], (Marks{0, 0, 0}));
  EXPECT_EQ(marks[4], (Marks{0, 0, 0}));
}

TEST_F(MdsLinkOpsTest, DeleteLinkClearsOnlyAnEmptyDirectory) {
  testpeers::TestMgr& mgr = rig_->mgr();
  const DFS::DirInfo kept = Dir("/kept");
  const DFS::DirInfo cleared = Dir("/cleared");
  const uint32_t kept_id = Created("/kept");
  const uint32_t cleared_id = Created("/cleared");
  ASSERT_EQ(rig_->MakeFile("/kept", "object"), OrvuErr::OK);

  // An id the mgr does not list: no delete is sent.
  BucketLink unknown;
  unknown.id = 999;
  EXPECT_EQ(rig_->ops().DeleteLink(unknown, false), OrvuErr::DontExist);
  EXPECT_EQ(mgr.LinkRequestCount(BucketLinkOp::kDeleteLink), 0u);

  // The directory is gone: the mgr's delete is all there is to do.
  BucketLink gone = LinkOn("/never-made");
  gone.id = mgr.PutLink(gone);
  EXPECT_EQ(rig_->ops().DeleteLink(gone, false), OrvuErr::OK);
  EXPECT_EQ(mgr.GetLink(gone.id)->state, BucketLinkState::kDeleted);

  // The mgr's record names the directory, whatever the caller's says; force travels along.
  struct Case {
    uint32_t id;
    bool force;
  };
  for (const Case& c : {Case{kept_id, false}, Case{cleared_id, true}}) {
    BucketLink link;
    link.id = c.id;
    link.dir = "/elsewhere";
    EXPECT_EQ(rig_->ops().DeleteLink(link, c.force), OrvuErr::OK) << c.id;
    EXPECT_EQ(mgr.LinkRequests().back().kind, BucketLinkOp::kDeleteLink);
    EXPECT_EQ(mgr.LinkRequests().back().flags, c.force ? BucketLinkOpMsg::kFlagForceDelete : 0);
    EXPECT_EQ(mgr.GetLink(c.id)->state, BucketLinkState::kDeleted);
  }

  // A busy link at the mgr: its refusal is returned and nothing is unmarked.
  const DFS::DirInfo busy_dir = Dir("/busy");
  const uint32_t busy_id = Created("/busy");
  BucketLink busy = *mgr.GetLink(busy_id);
  busy.state = BucketLinkState::kImporting;
  mgr.PutLink(busy);
  EXPECT_EQ(rig_->ops().DeleteLink(busy, false), OrvuErr::InUse);

  ASSERT_EQ(rig_->StopServers(), 0);
  const std::string root = MetaTools::kRootDirId;
  const std::vector<Marks> marks = ReadMarks({{root, "kept", kept.entry_info.entry_id},
                                              {root, "cleared", cleared.entry_info.entry_id},
                                              {root, "busy", busy_dir.entry_info.entry_id}});
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[0], (Marks{kept_id, kept_id, 0}));
  EXPECT_EQ(marks[1], (Marks{0, 0, 0}));
  EXPECT_EQ(marks[2], (Marks{busy_id, busy_id, 0}));
}

TEST_F(MdsLinkOpsTest, ListingAndWatchersAgainstTheStore) {
  testpeers::TestMgr& mgr = rig_->mgr();
  for (uint32_t i = 0; i < 7999; ++i) mgr.PutLink(LinkOn("/l" + std::to_string(i)));
  std::map<uint32_t, BucketLink> links;
  EXPECT_EQ(rig_->ops().ListLinks(links, 0), OrvuErr::OK);
  EXPECT_EQ(links.size(), 7999u);
  EXPECT_EQ(mgr.LinkRequestCount(BucketLinkOp::kListPartLinks), 0u);
  // The 8000th link fills the first reply: page 2 is asked for, and its Deleted link stays out.
  mgr.PutLink(LinkOn("/l7999"));
  BucketLink deleted = LinkOn("/deleted");
  deleted.state = BucketLinkState::kDeleted;
  const uint32_t deleted_id = mgr.PutLink(deleted);
  EXPECT_EQ(rig_->ops().ListLinks(links, 0), OrvuErr::OK);
  EXPECT_EQ(mgr.LinkRequestCount(BucketLinkOp::kListPartLinks), 1u);
  EXPECT_EQ(links.size(), 8000u);
  EXPECT_EQ(links.count(deleted_id), 0u);

  // A run whose link the mgr reports InUse: the reporter stops it at its first report.
  BucketLink run = LinkOn("/run");
  run.state = BucketLinkState::kImporting;
  run.id = mgr.PutLink(run);
  s3link::BucketLinkOps& ops = rig_->ops();
  ops.Reset();
  mgr.ScriptLinkAnswer(BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateImportProgress, 16);
  {
    s3link::Reporter reporter(&ops, &run, {BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateImportProgress}, 5);
    reporter.set_wait([](Thread&, std::chrono::seconds) { return false; });
    reporter.Start();
    reporter.Join();
  }
  EXPECT_FALSE(ops.KeepRunning());
  EXPECT_EQ(mgr.LinkRequestCount(BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateImportProgress), 1u);
  mgr.ClearLinkScripts();

  // The link deleted at the mgr meanwhile: the resyncer's next round stops the run; listings
  // that fail do not.
  struct Case {
    bool listing_fails;
    bool keeps_running;
  };
  BucketLink at_mgr = *mgr.GetLink(run.id);
  at_mgr.state = BucketLinkState::kDeleted;
  mgr.PutLink(at_mgr);
  for (const Case& c : {Case{true, true}, Case{false, false}}) {
    LogCapture log(kLogInfo);
    ops.Reset();
    if (c.listing_fails) mgr.ScriptLinkAnswer(BucketLinkOp::kListLinks, testpeers::TestMgr::kAnySubKind, 5);
    int rounds = 0;
    s3link::StateResyncer resyncer(&ops, &run, 5);
    resyncer.set_wait([&](Thread&, std::chrono::seconds) { return ++rounds > 2; });
    resyncer.Start();
    resyncer.Join();
    EXPECT_EQ(ops.KeepRunning(), c.keeps_running);
    EXPECT_EQ(log.Count("Failed to list links"), c.listing_fails ? 2u : 0u);
    mgr.ClearLinkScripts();
  }
}

// The same in a directory mirrored on group 1: the requests go to the group's master and reach
// its secondary, so both members hold the marks.
TEST(MdsLinkOpsMirrorTest, MarksReachBothMembers) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::LinkRunRig::Options options;
  options.mirror_pair = true;
  e2e::LinkRunRig rig(options);
  const std::string why = rig.Start();
  ASSERT_TRUE(why.empty()) << why;
  testpeers::TestMgr& mgr = rig.mgr();

  DFS::DirInfo m, n, gone, failed;
  ASSERT_EQ(rig.dfs().Locate("/mirrored", m), OrvuErr::OK);
  ASSERT_EQ(rig.MakeDir("/mirrored/n", kMiB, &n), OrvuErr::OK) << rig.cluster().Diagnostics();
  ASSERT_EQ(rig.MakeDir("/mirrored/gone", 0, &gone), OrvuErr::OK);
  ASSERT_EQ(rig.MakeDir("/mirrored/failed", 0, &failed), OrvuErr::OK);
  EXPECT_TRUE(n.entry_info.IsMirrored());

  BucketLink link;
  link.dir = "/mirrored/n/";
  auto [err, id] = rig.ops().CreateLink(link);
  ASSERT_EQ(err, OrvuErr::OK) << rig.cluster().Diagnostics();
  EXPECT_EQ(rig.ChunkSize("/mirrored/n"), 64 * kMiB);
  BucketLink other;
  other.dir = "/mirrored/gone";
  auto [other_err, other_id] = rig.ops().CreateLink(other);
  ASSERT_EQ(other_err, OrvuErr::OK);
  other.id = other_id;
  EXPECT_EQ(rig.ops().DeleteLink(other, false), OrvuErr::OK);
  // The mgr fails the creation: nothing is marked.
  mgr.ScriptLinkAnswer(BucketLinkOp::kCreateLink, testpeers::TestMgr::kAnySubKind, 5);
  BucketLink refused;
  refused.dir = "/mirrored/failed";
  EXPECT_EQ(rig.ops().CreateLink(refused), std::make_pair(OrvuErr::IoError, 0u));

  ASSERT_EQ(rig.StopServers(), 0);
  const std::string parent = m.entry_info.entry_id;
  for (unsigned member : {1u, 2u}) {
    SCOPED_TRACE(member);
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(rig.cluster().meta_dir(member), member, 1, &error);
    ASSERT_NE(s, nullptr) << error;
    struct Want {
      std::string parent, name, id;
      uint32_t link;
    };
    for (const Want& w : {Want{parent, "n", n.entry_info.entry_id, id},
                          Want{parent, "gone", gone.entry_info.entry_id, 0},
                          Want{parent, "failed", failed.entry_info.entry_id, 0}}) {
      SCOPED_TRACE(w.name);
      DirRefOut p = s->RefDir(w.parent, true);
      ASSERT_NE(p.dir, nullptr);
      auto [dentry_err, dentry] = p.dir->GetDentry(w.name);
      ASSERT_EQ(dentry_err, OrvuErr::OK);
      EXPECT_EQ(dentry->link_id(), w.link);
      DirRefOut d = s->RefDir(w.id, true);
      ASSERT_NE(d.dir, nullptr);
      std::shared_lock lock(d.dir->lock());
      EXPECT_EQ(d.dir->disk_inode().s3link_id, w.link);
      EXPECT_EQ(d.dir->disk_inode().tiering_id, 0u);
    }
  }
}

// The rig's bucket: the S3 store and the client pool it hands the operations reach the objects
// s3rver holds, as an import's listing will.
TEST(MdsLinkOpsS3Test, TheRigsBucketIsReachable) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::LinkRunRig::Options options;
  options.s3 = true;
  e2e::LinkRunRig rig(options);
  const std::string why = rig.Start();
  if (rig.skip()) GTEST_SKIP() << why;
  ASSERT_TRUE(why.empty()) << why;
  rig.s3()->process().PutObject(e2e::LinkRunRig::kBucketName, "a/b", "hello");
  s3link::BucketLinkOps& ops = rig.ops();
  ASSERT_NE(ops.s3_store, nullptr);
  ASSERT_NE(ops.client_pool, nullptr);
  const S3BucketCfg bucket = ops.s3_store->GetS3BucketCfg(e2e::LinkRunRig::kBucket);
  EXPECT_EQ(bucket.bucket_id, e2e::LinkRunRig::kBucket);
  std::shared_ptr<tiering::S3IO> io = tiering::CreateS3IO(bucket.type, ops.client_pool);
  io->bucket_cfg() = bucket;
  tiering::ListObjectsContext list;
  list.bcfg = bucket;
  list.batch = 10;
  ASSERT_TRUE(io->ListObjects(list).ok());
  ASSERT_EQ(list.objects.size(), 1u);
  EXPECT_EQ(list.objects.front().key, "a/b");
}

}  // namespace
