// The export of a linked directory to its bucket, run from this process (as metadata server 9
// at 10.250.0.19) against two real orvu-mds as mirror group 1, the test mgr with its link store,
// the test oss and s3rver, all inside scripts/netns-run. The link directory and everything below
// it lie on server 1, the group's master, which the record scanner asks: the walk lists the
// tree over the wire, the putters write the objects (the oss sends the parts from the chunks),
// clean the files and record their S3 state at the owner, which keeps the run's records in
// removal mode; the scanner pages them and the deleters unlink the files and their emptied
// directories. An admin export of one file releases its local data at its owner.
// Pauses are skipped; the watchers wake every 100 ms.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/S3Cfg.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/net/message/s3link/LinkKvMsg.h"
#include "common/threading/Thread.h"
#include "common/nodes/MetaTools.h"
#include "mds/kv/MetaKV.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/RPC.h"
#include "mds/s3link/exporting/Control.h"
#include "mds/s3link/exporting/PipelineTk.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/s3io/S3IO.h"
#include "tests/e2e/LinkRunApp.h"
#include "tests/e2e/LinkRunRig.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/S3rverBucket.h"
#include "common/net/message/TieringSetMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "tests/peers/S3IOBucket.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/LogCapture.h"

namespace {

using s3link::BucketLink;
using s3link::BucketLinkOps;
using s3link::BucketLinkState;

constexpr uint32_t kBucket = 5;
constexpr uint32_t kLink = 7;
const std::vector<uint16_t> kTargets = {101, 102};

class NoSleep : public RetrySleep {
 public:
  void Sleep(unsigned) override {}
};

// The export watchers wake every 100 ms instead of every 5 s while this lives.
class FastWatchers {
 public:
  FastWatchers()
      : former_(s3link::exporting::Control::SetWatcherWait(
            [](Thread& self, std::chrono::seconds) { return self.WaitForTerminate(std::chrono::milliseconds(100)); })) {}
  ~FastWatchers() { s3link::exporting::Control::SetWatcherWait(former_); }
  FastWatchers(const FastWatchers&) = delete;
  FastWatchers& operator=(const FastWatchers&) = delete;

 private:
  s3link::WatcherWait former_;
};

e2e::MdsCluster::Options Cluster(const S3BucketCfg& bucket) {
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  // Every server, this process included, is listed before any starts, so none needs announcing.
  options.announce_servers = false;
  options.list_servers = true;
  options.listed_mds = {{e2e::LinkRunApp::kSelfId, e2e::LinkRunApp::kSelfAddr}};
  options.oss_targets = kTargets;
  options.seed = [](unsigned, const std::string& meta) { return e2e::SeedHashDirs(meta, {"dentries", "inodes"}); };
  options.mgr_setup = [bucket](testpeers::MgrCluster& c) {
    for (auto type : {CapacityPoolQueryType::kMetaNodes, CapacityPoolQueryType::kMetaMirrorGroups}) {
      std::list<uint16_t> members;
      // New directories go to server 1, group 1's master, which the record scanners ask.
      if (type == CapacityPoolQueryType::kMetaNodes) members = {1};
      if (type == CapacityPoolQueryType::kMetaMirrorGroups) members = {1};
      c.capacity_layers[static_cast<int32_t>(type)] = CapacityLayerMap{{0, {std::move(members), {}, {}, {}}}};
    }
    c.s3_bucket_ids = {kBucket};
    c.s3_bucket_cfgs = {bucket};
    S3LinkCfg link;
    link.link_id = kLink;
    link.buckets = S3BucketInfo{kBucket, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
    c.s3_links = {link};
  };
  return options;
}

class MdsExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    if (!e2e::S3rverBucket::Runs()) return;
    s3_ = std::make_unique<e2e::S3rverBucket>(kBucket);
    cluster_ = std::make_unique<e2e::MdsCluster>(Cluster(s3_->cfg()));
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
    app_ = std::make_unique<e2e::LinkRunApp>(*cluster_, e2e::LinkRunApp::Groups::kOne);
    app_->MapTargets(kTargets);

    cluster_->oss().SetBucket(std::make_shared<testpeers::S3IOBucket>(s3_->io()));
    store_.AddS3BucketCfg(kBucket, s3_->cfg());

    ops_.dfs = std::make_shared<DFS::Client>(app_->map);
    ops_.cluster_map = app_->map;
    ops_.s3_store = &store_;
    ops_.client_pool = s3_->pool();
    former_sleep_ = SetRetrySleep(&sleep_);
    installed_ = true;
    watchers_.emplace();
  }
  void TearDown() override {
    if (installed_) {
      watchers_.reset();
      SetRetrySleep(former_sleep_);
    }
    ops_.worker_control.reset();
    ops_.s3io.reset();
    ops_.dfs.reset();
    app_.reset();
    if (cluster_) {
      cluster_->oss().SetBucket(nullptr);
      EXPECT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics();
    }
  }

  // A file of the link at path in dir, with data on the oss's targets as its pattern lays it out.
  void File(const std::shared_ptr<DFS::DirInfo>& dir, const std::string& path, const std::string& data) {
    const std::string name = path.substr(path.rfind('/') + 1);
    ASSERT_EQ(ops_.dfs->CreateFile(*dir, name, path.substr(4), kLink, static_cast<long>(data.size()), "", false,
                                   false, path),
              OrvuErr::OK)
        << path << cluster_->Diagnostics();
    if (data.empty()) return;
    const e2e::LinkFileStat st = Stat(path);
    ASSERT_FALSE(st.osds.empty());
    std::map<uint16_t, std::string> local;
    for (uint64_t off = 0, k = 0; off < data.size(); off += st.chunk, ++k) {
      local[st.osds[k % st.osds.size()]] += data.substr(off, st.chunk);
    }
    for (const auto& [target, bytes] : local) {
      ASSERT_TRUE(cluster_->oss().store().Write(st.eid, target, 0, std::vector<char>(bytes.begin(), bytes.end())));
    }
  }
  // Finds or makes path below parent; the servers take in their capacity pools on a timer, so the
  // first creation may be refused until then.
  std::shared_ptr<DFS::DirInfo> Dir(const DFS::DirInfo& parent, const std::string& path, uint32_t link) {
    std::pair<OrvuErr, std::shared_ptr<DFS::DirInfo>> made{OrvuErr::InternalError, nullptr};
    for (int i = 0; i < e2e::kPollRounds && made.first != OrvuErr::OK; ++i) {
      made = ops_.dfs->CreateAndCacheDir(&parent.entry_info, parent.owner_mds, path, true, 0, 0, link);
      if (made.first != OrvuErr::OK) std::this_thread::sleep_for(e2e::kPoll);
    }
    EXPECT_EQ(made.first, OrvuErr::OK) << path << cluster_->Diagnostics();
    return made.first == OrvuErr::OK ? made.second : nullptr;
  }
  e2e::LinkFileStat Stat(const std::string& path) { return e2e::StatLinkFile(*ops_.dfs, app_->map, path); }
  bool Exists(const std::string& path) {
    DFS::DirInfo info;
    return ops_.dfs->Locate(path, info) == OrvuErr::OK;
  }
  bool Object(const std::string& key, size_t size, std::string* out) {
    std::vector<char> back;
    testpeers::S3IOBucket reader(s3_->io());
    if (!reader.Read(key, 0, size, &back)) return false;
    out->assign(back.begin(), back.end());
    return true;
  }
  // The values the group's master lists under prefix.
  std::vector<std::string> Records(const std::string& prefix) {
    LinkKvMsg msg(kListLinkBatch, 1000, "", prefix);
    RPC<LinkKvRespMsg> rpc(app_->map, LinkKvMsg::kRespMsgType);
    EXPECT_EQ(rpc.SendWithRetry(msg, NodeType::kMds, 1, true, false), OrvuErr::OK);
    return rpc.resp != nullptr ? rpc.resp->values : std::vector<std::string>{};
  }
  OrvuErr FullExport(BucketLink& link) {
    s3link::BucketLinkExportHint hint;
    hint.change_state = true;
    ops_.Reset();
    return ops_.ExportLink(link, hint, false);
  }

  LogCapture log_{kLogInfo};
  NoSleep sleep_;
  RetrySleep* former_sleep_ = nullptr;
  std::optional<FastWatchers> watchers_;
  bool installed_ = false;
  std::unique_ptr<e2e::S3rverBucket> s3_;
  std::unique_ptr<e2e::MdsCluster> cluster_;
  std::unique_ptr<e2e::LinkRunApp> app_;
  S3Store store_;
  BucketLinkOps ops_;
};

// A full export of the link directory, the admin export of one of its files, then a removal run
// that leaves only the link directory.
TEST_F(MdsExportTest, ExportsALinkDirectoryThenRemovesWhatItExported) {
  DFS::DirInfo root;
  root.owner_mds = 1;
  root.entry_info = EntryInfo(1, "", MetaTools::kRootDirId, "", DirEntryType::kDirectory, 0);
  auto l5 = Dir(root, "/l5", 0);
  ASSERT_NE(l5, nullptr);
  ASSERT_EQ(l5->owner_mds, 1u);
  // The link's creation marks its directory so; what is made below it inherits the link.
  {
    SetDirTieringMsg msg;
    msg.link = kLink;
    msg.ei = l5->entry_info;
    RPC<SetDirTieringRespMsg> rpc(app_->map, SetDirTieringMsg::kRespMsgType);
    ASSERT_EQ(rpc.SendWithRetry(msg, NodeType::kMds, l5->owner_mds, false, false), OrvuErr::OK)
        << cluster_->Diagnostics();
  }
  auto sub = Dir(*l5, "/l5/sub", kLink);
  ASSERT_NE(sub, nullptr);
  std::string big(3 * 65536 + 100, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  auto x = Dir(*l5, "/l5/x", kLink);
  ASSERT_NE(x, nullptr);
  File(x, "/l5/x/a", "tiny");
  File(sub, "/l5/sub/b", big);

  BucketLink link;
  link.id = kLink;
  link.dir = "/l5";
  link.state = BucketLinkState::kImported;
  link.import_cfg.bid = kBucket;
  link.export_cfg.bid = kBucket;
  link.export_cfg.scope = 2;  // All
  link.export_cfg.threads = 2;
  cluster_->mgr().PutLink(link);

  ASSERT_EQ(FullExport(link), OrvuErr::OK) << cluster_->Diagnostics();
  EXPECT_EQ(link.state, BucketLinkState::kExported);
  EXPECT_EQ(link.export_progress.export_total, 2u);
  EXPECT_EQ(link.history.preloaded, 2u) << log_.Read().substr(0, 20000);
  EXPECT_EQ(link.history.preload_failed, 0u);
  std::string got;
  ASSERT_TRUE(Object("sub/b", big.size(), &got));
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(Object("x/a", 4, &got));
  EXPECT_TRUE(got == "tiny");
  EXPECT_EQ(Stat("/l5/sub/b").layer, 2u);
  auto stored = cluster_->mgr().GetLink(kLink);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->state, BucketLinkState::kExported);
  EXPECT_EQ(stored->history.state, BucketLinkState::kExported);
  // Without removal mode the owner kept no record of the run.
  EXPECT_TRUE(Records(fmt::format("{}:", kLink)).empty());

  // The admin export of one file: its object is there, so its local data goes and its hot size
  // with it; the link's own state and counts stay.
  s3link::BucketLinkAdminOp admin;
  admin.op = s3link::BucketLinkOp{s3link::BucketLinkOp::kAdmin, s3link::BucketLinkOp::kAdminExportFile};
  admin.files = {"/l5/sub/b"};
  ops_.Reset();
  EXPECT_EQ(ops_.AdminLink(link, admin), OrvuErr::OK) << cluster_->Diagnostics();
  EXPECT_EQ(Stat("/l5/sub/b").hot_size, 0u);
  EXPECT_EQ(link.state, BucketLinkState::kExported);
  EXPECT_EQ(link.history.preloaded, 2u);

  // Removal mode: every exported file goes, with the directory it emptied; the link's stays.
  link.subscribe_cfg.subscribe_byte1 = 1;
  link.subscribe_cfg.subscribe_byte2 = 2;
  ASSERT_EQ(FullExport(link), OrvuErr::OK) << cluster_->Diagnostics();
  EXPECT_EQ(link.history.preloaded, 2u) << log_.Read().substr(0, 20000);
  EXPECT_FALSE(Exists("/l5/x/a"));
  EXPECT_FALSE(Exists("/l5/x"));
  EXPECT_FALSE(Exists("/l5/sub/b"));
  EXPECT_FALSE(Exists("/l5/sub"));
  EXPECT_TRUE(Exists("/l5"));
  EXPECT_TRUE(log_.Contains("Start DbScaner id="));
  EXPECT_TRUE(Records(fmt::format("{}:", kLink)).empty());
  // The owner kept the run's records until the end of the run (the deleters learnt the paths
  // from them only); neither member holds one now.
  ops_.dfs.reset();
  ops_.worker_control.reset();
  app_.reset();
  cluster_->oss().SetBucket(nullptr);
  ASSERT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics();
  for (unsigned n : {1u, 2u}) {
    std::unique_ptr<MetaKV> kv = cluster_->OpenMetaKV(n);
    ASSERT_NE(kv, nullptr) << n;
    std::vector<std::string> values;
    std::string last;
    kv->ListLinkFiles(fmt::format("{}:", kLink), "", 1000, values, last);
    EXPECT_TRUE(values.empty()) << n;
  }
  cluster_.reset();
}

}  // namespace

// Removal mode on a mirrored link directory (the link-run rig's two servers as mirror group 1):
// the files below it are mirrored, so their S3 state and the run's records go to the group's
// master as mirrored requests; the scanner pages the group, the deleters unlink the files and
// the emptied directory, and neither member keeps a record of the link at the end.
TEST(MdsExportMirroredTest, ARemovalRunEmptiesAMirroredLinkDirectoryOnBothMembers) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  if (!e2e::S3rverBucket::Runs()) return;
  e2e::LinkRunRig::Options options;
  options.mirror_pair = true;
  options.s3 = true;
  e2e::LinkRunRig rig(options);
  const std::string why = rig.Start();
  ASSERT_TRUE(why.empty()) << why;
  FastWatchers watchers;
  std::shared_ptr<tiering::S3IO> io = rig.s3io();
  rig.cluster().oss().SetBucket(std::make_shared<testpeers::S3IOBucket>(io));

  DFS::DirInfo l8;
  ASSERT_EQ(rig.MakeDir("/mirrored/l8", 0, &l8), OrvuErr::OK) << rig.cluster().Diagnostics();
  ASSERT_TRUE(l8.entry_info.IsMirrored());
  BucketLink link;
  link.dir = "/mirrored/l8";
  link.import_cfg.bid = e2e::LinkRunRig::kBucket;
  link.export_cfg.bid = e2e::LinkRunRig::kBucket;
  link.export_cfg.scope = 2;  // All
  link.export_cfg.threads = 2;
  link.subscribe_cfg.subscribe_byte1 = 1;
  link.subscribe_cfg.subscribe_byte2 = 2;
  auto [made, id] = rig.ops().CreateLink(link);
  ASSERT_EQ(made, OrvuErr::OK) << rig.cluster().Diagnostics();
  link.id = id;
  ASSERT_EQ(rig.ops().StatLink(link), OrvuErr::OK);
  link.export_cfg.scope = 2;
  link.export_cfg.threads = 2;
  link.subscribe_cfg.subscribe_byte1 = 1;
  link.subscribe_cfg.subscribe_byte2 = 2;

  auto dir = rig.dfs().CreateAndCacheDir(&l8.entry_info, l8.owner_mds, "/mirrored/l8/d", true, 0, 0, id);
  ASSERT_EQ(dir.first, OrvuErr::OK) << rig.cluster().Diagnostics();
  ASSERT_TRUE(dir.second->entry_info.IsMirrored());
  for (const char* name : {"f1", "f2"}) {
    const std::string path = std::string("/mirrored/l8/d/") + name;
    ASSERT_EQ(rig.dfs().CreateFile(*dir.second, name, std::string("d/") + name, id, 4, "", false, false, path),
              OrvuErr::OK)
        << rig.cluster().Diagnostics();
    DFS::FileInfo info;
    ASSERT_EQ(rig.dfs().FillFileInfo(path, e2e::LinkRunRig::kBucket, info), OrvuErr::OK);
    ASSERT_TRUE(info.pattern && !info.pattern->ImmutableStripeOsds().empty());
    const std::string body = std::string("dat") + name[1];
    ASSERT_TRUE(rig.cluster().oss().store().Write(info.entry.entry_id, info.pattern->ImmutableStripeOsds()[0], 0,
                                                  std::vector<char>(body.begin(), body.end())));
  }

  s3link::BucketLinkExportHint hint;
  hint.change_state = true;
  rig.ops().Reset();
  EXPECT_EQ(rig.ops().ExportLink(link, hint, false), OrvuErr::OK) << rig.cluster().Diagnostics();
  EXPECT_EQ(link.state, BucketLinkState::kExported);
  EXPECT_EQ(link.history.preloaded, 2u);
  for (const char* key : {"d/f1", "d/f2"}) {
    std::vector<char> back;
    testpeers::S3IOBucket reader(io);
    EXPECT_TRUE(reader.Read(key, 0, 4, &back)) << key;
  }
  DFS::DirInfo info;
  EXPECT_EQ(rig.dfs().Locate("/mirrored/l8/d/f1", info), OrvuErr::DontExist);
  EXPECT_EQ(rig.dfs().Locate("/mirrored/l8/d", info), OrvuErr::DontExist);
  EXPECT_EQ(rig.dfs().Locate("/mirrored/l8", info), OrvuErr::OK);
  rig.cluster().oss().SetBucket(nullptr);

  // Neither member keeps a record of the link, nor an entry of the removed files.
  ASSERT_EQ(rig.StopServers(), 0) << rig.cluster().Diagnostics();
  for (unsigned n : {1u, 2u}) {
    std::unique_ptr<MetaKV> kv = rig.cluster().OpenMetaKV(n);
    ASSERT_NE(kv, nullptr) << n;
    std::vector<std::string> values;
    std::string last;
    kv->ListLinkFiles(fmt::format("{}:", id), "", 1000, values, last);
    EXPECT_TRUE(values.empty()) << n;
  }
}

namespace {

// The paths the master of group lists under prefix, sorted; empty when the listing failed.
std::vector<std::string> GroupRecords(e2e::LinkRunRig& rig, uint16_t group, const std::string& prefix) {
  LinkKvMsg msg(kListLinkBatch, 1000, "", prefix);
  RPC<LinkKvRespMsg> rpc(rig.ops().cluster_map, LinkKvMsg::kRespMsgType);
  EXPECT_EQ(rpc.SendWithRetry(msg, NodeType::kMds, group, true, false), OrvuErr::OK) << "group " << group;
  std::vector<std::string> values = rpc.resp != nullptr ? rpc.resp->values : std::vector<std::string>{};
  std::sort(values.begin(), values.end());
  return values;
}

// The paths server n's stopped store holds under prefix, sorted.
std::vector<std::string> MemberRecords(e2e::LinkRunRig& rig, unsigned n, const std::string& prefix) {
  std::unique_ptr<MetaKV> kv = rig.cluster().OpenMetaKV(n);
  EXPECT_NE(kv, nullptr) << n;
  std::vector<std::string> values;
  if (kv == nullptr) return values;
  std::string last;
  kv->ListLinkFiles(prefix, "", 1000, values, last);
  std::sort(values.begin(), values.end());
  return values;
}

// Waits until path resolves, which takes the masters of the groups on its way serving again
// (after a restart of the servers).
void WaitServed(e2e::LinkRunRig& rig, const std::string& path) {
  DFS::DirInfo info;
  OrvuErr located = OrvuErr::InternalError;
  for (int i = 0; i < e2e::kPollRounds && located != OrvuErr::OK; ++i) {
    located = rig.dfs().Locate(path, info);
    if (located != OrvuErr::OK) std::this_thread::sleep_for(e2e::kPoll);
  }
  ASSERT_EQ(located, OrvuErr::OK) << path << "\n" << rig.cluster().Diagnostics();
}

// A run held where its deletion phase begins: the test's thread looks at the servers (and may
// restart them, which only the thread that started them may do) while the run waits.
class HeldRun {
 public:
  HeldRun() {
    former_ = s3link::exporting::Control::SetDeletionHook([this](const BucketLink& link) {
      std::unique_lock lock(mutex_);
      run_prefix_ = s3link::exporting::RunPrefix(link);
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kBound, [this] { return released_; });
    });
  }
  ~HeldRun() {
    Release();
    s3link::exporting::Control::SetDeletionHook(former_);
  }
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  // The run's record prefix once it is held; empty when it ended or did not get there within
  // the bound.
  std::string WaitHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kBound, [this] { return held_ || ended_; });
    return run_prefix_;
  }
  void Ended() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static constexpr std::chrono::seconds kBound{180};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  bool ended_ = false;
  std::string run_prefix_;
  s3link::exporting::Control::DeletionHook former_;
};

}  // namespace

// Removal mode with the link directory's files owned by two mirror groups (the rig's four servers:
// group 1 on servers 1 and 2, group 2 on servers 3 and 4). An earlier run of the link that never
// reached its end left its records on the files' owners; the run drops them as it starts, and
// only those of the link. Each file's owner stores the run's record on both its members; one
// scanner per group pages them; the deleters unlink every file and the directories it emptied,
// across the groups, and no member keeps a record afterwards. A later run without removal mode
// sends no record key: no member holds one.
TEST(MdsExportTwoGroupsTest, ARemovalRunKeepsItsRecordsOnEachOwningGroupUntilItEnds) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  if (!e2e::S3rverBucket::Runs()) return;
  LogCapture log(kLogInfo);
  e2e::LinkRunRig::Options options;
  options.two_groups = true;
  options.s3 = true;
  e2e::LinkRunRig rig(options);
  const std::string why = rig.Start();
  ASSERT_TRUE(why.empty()) << why;
  FastWatchers watchers;
  std::shared_ptr<tiering::S3IO> io = rig.s3io();
  rig.cluster().oss().SetBucket(std::make_shared<testpeers::S3IOBucket>(io));

  DFS::DirInfo mirrored;
  ASSERT_EQ(rig.dfs().Locate(e2e::LinkRunRig::kMirroredDir, mirrored), OrvuErr::OK);
  auto l9 = rig.dfs().CreateAndCacheDir(&mirrored.entry_info, mirrored.owner_mds, "/mirrored/l9", true, 0, 1, 0);
  ASSERT_EQ(l9.first, OrvuErr::OK) << rig.cluster().Diagnostics();
  ASSERT_EQ(l9.second->owner_mds, 1u);
  BucketLink link;
  link.dir = "/mirrored/l9";
  link.import_cfg.bid = e2e::LinkRunRig::kBucket;
  link.export_cfg.bid = e2e::LinkRunRig::kBucket;
  auto [made, id] = rig.ops().CreateLink(link);
  ASSERT_EQ(made, OrvuErr::OK) << rig.cluster().Diagnostics();
  link.id = id;
  ASSERT_EQ(rig.ops().StatLink(link), OrvuErr::OK);
  link.export_cfg.scope = 2;  // All
  link.export_cfg.threads = 2;

  // Directories of the link on the group asked for (the parent's owner makes the entry, the
  // chosen group the directory), each file with data on the oss.
  std::map<std::string, std::shared_ptr<DFS::DirInfo>> dirs{{"", l9.second}};
  auto dir = [&](const std::string& rel, unsigned group) {
    const std::string parent = rel.find('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/'));
    const DFS::DirInfo& p = *dirs.at(parent);
    auto made_dir =
        rig.dfs().CreateAndCacheDir(&p.entry_info, p.owner_mds, "/mirrored/l9/" + rel, true, 0, group, id);
    ASSERT_EQ(made_dir.first, OrvuErr::OK) << rel << rig.cluster().Diagnostics();
    ASSERT_EQ(made_dir.second->owner_mds, group) << rel;
    ASSERT_TRUE(made_dir.second->entry_info.IsMirrored()) << rel;
    dirs[rel] = made_dir.second;
  };
  auto file = [&](const std::string& rel) {
    const std::string parent = rel.substr(0, rel.rfind('/'));
    const std::string path = "/mirrored/l9/" + rel;
    ASSERT_EQ(rig.dfs().CreateFile(*dirs.at(parent), rel.substr(rel.rfind('/') + 1), rel, id, 4, "", false, false,
                                   path),
              OrvuErr::OK)
        << rel << rig.cluster().Diagnostics();
    DFS::FileInfo info;
    ASSERT_EQ(rig.dfs().FillFileInfo(path, e2e::LinkRunRig::kBucket, info), OrvuErr::OK) << rel;
    ASSERT_TRUE(info.pattern && !info.pattern->ImmutableStripeOsds().empty()) << rel;
    const std::string body = "dat" + rel.substr(rel.size() - 1);
    ASSERT_TRUE(rig.cluster().oss().store().Write(info.entry.entry_id, info.pattern->ImmutableStripeOsds()[0], 0,
                                                  std::vector<char>(body.begin(), body.end())));
  };
  // b belongs to group 2 below the group-1 link directory, and b/c to group 1 again, so the
  // emptied chain crosses the groups twice.
  ASSERT_NO_FATAL_FAILURE(dir("a", 1));
  ASSERT_NO_FATAL_FAILURE(dir("b", 2));
  ASSERT_NO_FATAL_FAILURE(dir("b/c", 1));
  for (const char* rel : {"a/f1", "b/f2", "b/c/f3"}) ASSERT_NO_FATAL_FAILURE(file(rel));
  const std::vector<std::string> group1 = {"/mirrored/l9/a/f1", "/mirrored/l9/b/c/f3"};
  const std::vector<std::string> group2 = {"/mirrored/l9/b/f2"};
  const std::string link_prefix = fmt::format("{}:", id);

  // The records of the earlier run, as the owners store them (the record key of the file's entry
  // under that run's prefix, its path as the value) on both members of the file's group, written
  // while every server is stopped; beside them one of another link whose id begins with this
  // one's digits, which no run of this link may touch.
  BucketLink earlier = link;
  earlier.history.start_time = "2001-02-03 04:05:06";
  const std::string earlier_prefix = s3link::exporting::RunPrefix(earlier);
  BucketLink elsewhere = earlier;
  elsewhere.id = id * 10;
  const std::string other_prefix = s3link::exporting::LinkPrefix(elsewhere);
  const std::vector<std::string> other = {"/elsewhere/o"};
  std::map<unsigned, std::vector<std::pair<std::string, std::string>>> leftovers;
  for (const auto& [paths, members] : {std::pair{group1, std::vector<unsigned>{1, 2}},
                                       std::pair{group2, std::vector<unsigned>{3, 4}}}) {
    for (const std::string& path : paths) {
      DFS::DirInfo located;
      ASSERT_EQ(rig.dfs().Locate(path, located), OrvuErr::OK) << path;
      const std::string key = s3link::exporting::RecordKey(earlier_prefix, located.entry_info);
      for (unsigned n : members) leftovers[n].emplace_back(key, path);
    }
  }
  ASSERT_TRUE(rig.cluster().RestartServers([&] {
    for (unsigned n = 1; n <= 4; ++n) {
      std::unique_ptr<MetaKV> kv = rig.cluster().OpenMetaKV(n);
      ASSERT_NE(kv, nullptr) << n;
      for (const auto& [key, path] : leftovers[n]) EXPECT_TRUE(kv->ExportLinkAppend(key, path)) << n;
      EXPECT_TRUE(kv->ExportLinkAppend(s3link::exporting::RunPrefix(elsewhere) + "E1#E0#o", other.front())) << n;
    }
  })) << rig.cluster().error();
  ASSERT_NO_FATAL_FAILURE(WaitServed(rig, "/mirrored/l9/b/f2"));
  EXPECT_EQ(GroupRecords(rig, 1, earlier_prefix), group1);
  EXPECT_EQ(GroupRecords(rig, 2, earlier_prefix), group2);

  link.subscribe_cfg.subscribe_byte1 = 1;
  link.subscribe_cfg.subscribe_byte2 = 2;
  s3link::BucketLinkExportHint hint;
  hint.change_state = true;
  rig.ops().Reset();
  OrvuErr exported = OrvuErr::InternalError;
  {
    HeldRun held;
    // The run's thread speaks as this process's server, as the test's own thread does.
    AbstractApp* const self = Thread::CurrentApp();
    std::thread runner([&, self] {
      Thread::SetCurrentApp(self);
      exported = rig.ops().ExportLink(link, hint, false);
      held.Ended();
    });
    struct JoinRunner {
      HeldRun& held;
      std::thread& runner;
      ~JoinRunner() {
        held.Release();
        runner.join();
      }
    } join_runner{held, runner};
    const std::string run_prefix = held.WaitHeld();
    ASSERT_FALSE(run_prefix.empty()) << "the run did not reach its deletion phase: " << OrvuErrToStr(exported) << "\n"
                                     << log.Read().substr(0, 30000);
    ASSERT_EQ(run_prefix.rfind(link_prefix, 0), 0u) << run_prefix;
    ASSERT_NE(run_prefix, earlier_prefix);
    // Every file is put; each group's master holds the records of its own files, of this run only:
    // the earlier run's went before the deletion phase began.
    EXPECT_EQ(GroupRecords(rig, 1, link_prefix), group1);
    EXPECT_EQ(GroupRecords(rig, 2, link_prefix), group2);
    EXPECT_EQ(GroupRecords(rig, 1, run_prefix), group1);
    // So does its secondary: read offline while every server is stopped, then all start again.
    std::map<unsigned, std::vector<std::string>> stored, stored_earlier, stored_other;
    ASSERT_TRUE(rig.cluster().RestartServers([&] {
      for (unsigned n = 1; n <= 4; ++n) {
        stored[n] = MemberRecords(rig, n, link_prefix);
        stored_earlier[n] = MemberRecords(rig, n, earlier_prefix);
        stored_other[n] = MemberRecords(rig, n, other_prefix);
      }
    })) << rig.cluster().error();
    EXPECT_EQ(stored[1], group1);
    EXPECT_EQ(stored[2], group1);
    EXPECT_EQ(stored[3], group2);
    EXPECT_EQ(stored[4], group2);
    for (unsigned n = 1; n <= 4; ++n) {
      EXPECT_TRUE(stored_earlier[n].empty()) << n;
      EXPECT_EQ(stored_other[n], other) << n;
    }
    ASSERT_NO_FATAL_FAILURE(WaitServed(rig, "/mirrored/l9/b/f2"));
  }
  EXPECT_EQ(exported, OrvuErr::OK) << rig.cluster().Diagnostics();
  EXPECT_EQ(link.state, BucketLinkState::kExported);
  EXPECT_EQ(link.history.preloaded, 3u);
  for (const char* key : {"a/f1", "b/f2", "b/c/f3"}) {
    std::vector<char> back;
    testpeers::S3IOBucket reader(io);
    EXPECT_TRUE(reader.Read(key, 0, 4, &back)) << key;
  }
  // One scanner per group; the deleters learn the paths from the records only, so b/f2 gone
  // means group 2's scanner paged it.
  const std::string text = log.Read();
  std::set<std::string> scanned;
  for (size_t at = text.find("Start DbScaner id="); at != std::string::npos;
       at = text.find("Start DbScaner id=", at + 1)) {
    const size_t mds = text.find(" mds=", at);
    const size_t end = text.find_first_not_of("0123456789", mds + 5);
    if (mds != std::string::npos && end != std::string::npos) scanned.insert(text.substr(mds + 5, end - mds - 5));
  }
  EXPECT_EQ(scanned, (std::set<std::string>{"1", "2"}));
  DFS::DirInfo info;
  for (const char* gone : {"a/f1", "b/f2", "b/c/f3", "b/c", "b", "a"}) {
    EXPECT_EQ(rig.dfs().Locate(std::string("/mirrored/l9/") + gone, info), OrvuErr::DontExist) << gone;
  }
  EXPECT_EQ(rig.dfs().Locate("/mirrored/l9", info), OrvuErr::OK);
  EXPECT_TRUE(GroupRecords(rig, 1, link_prefix).empty());
  EXPECT_TRUE(GroupRecords(rig, 2, link_prefix).empty());

  // Without removal mode: files on both groups are exported and stay, and no record is kept.
  ASSERT_NO_FATAL_FAILURE(dir("p", 1));
  ASSERT_NO_FATAL_FAILURE(dir("q", 2));
  for (const char* rel : {"p/g1", "q/g2"}) ASSERT_NO_FATAL_FAILURE(file(rel));
  link.subscribe_cfg.subscribe_byte1 = 0;
  link.subscribe_cfg.subscribe_byte2 = 0;
  rig.ops().Reset();
  EXPECT_EQ(rig.ops().ExportLink(link, hint, false), OrvuErr::OK) << rig.cluster().Diagnostics();
  EXPECT_EQ(link.history.preloaded, 2u);
  EXPECT_EQ(rig.dfs().Locate("/mirrored/l9/p/g1", info), OrvuErr::OK);
  EXPECT_EQ(rig.dfs().Locate("/mirrored/l9/q/g2", info), OrvuErr::OK);
  rig.cluster().oss().SetBucket(nullptr);
  ASSERT_EQ(rig.StopServers(), 0) << rig.cluster().Diagnostics();
  for (unsigned n = 1; n <= 4; ++n) {
    EXPECT_TRUE(MemberRecords(rig, n, link_prefix).empty()) << n;
    EXPECT_EQ(MemberRecords(rig, n, other_prefix), other) << n;
  }
}
