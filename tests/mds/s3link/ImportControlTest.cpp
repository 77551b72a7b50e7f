// A whole import run (counter, lister, creators, preloaders and the link's watchers) over an
// in-memory bucket and a scripted metadata server on loopback that holds the link directory:
// many creators make every object once and walk each directory once, files that exist count as
// existing, an exhausted inode quota stops the creators, files that are not on S3 are passed
// over by the preloaders, and the preload of files on S3 through a test storage server records
// hot sizes, retries transport errors and stops at a space quota. These cases also run under
// ThreadSanitizer (scripts/test).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringSetMsgs.h"
#include "common/net/message/s3link/BucketLinkChunkOpMsg.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/MultiWorkQueue.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/RPC.h"
#include "mds/s3link/WorkerControl.h"
#include "mds/s3link/importing/Control.h"
#include "mds/tiering/s3io/S3IO.h"
#include "tests/mds/s3link/LinkTestKit.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/peers/TestOss.h"
#include "tests/support/LogCapture.h"

using s3link::BucketLink;
using s3link::BucketLinkOps;
using testpeers::PeerAction;
using testpeers::PeerMsg;

namespace {

using s3linktest::Decode;
using s3linktest::InNetns;
using s3linktest::LoopbackNode;
using s3linktest::RecordingSleep;

constexpr uint32_t kOssNode = 6;
constexpr uint16_t kOsd = 101;

// A namespace in which every path is there: names starting with "o" are files, all else
// directories; directories carry project, files are not on S3. Files named in `existing` answer
// AlreadyExist. Counts what it is asked.
class ScriptedNamespace {
 public:
  PeerAction Handle(const PeerMsg& m) {
    std::lock_guard<std::mutex> lock(mutex);
    switch (m.header.msg_type) {
      case LocateOwnerMDSMsg::kMsgType: {
        auto req = Decode<LocateOwnerMDSMsg>(m);
        const std::string name = req.path.empty() ? "" : req.path.back();
        ++located[req.path.empty() ? "" : req.path.str()];
        const bool file = !name.empty() && name[0] == 'o';
        EntryInfo e(1, "p", "e-" + name, name, file ? DirEntryType::kRegularFile : DirEntryType::kDirectory, 0);
        return PeerAction::Reply(LocateOwnerMDSRespMsg(OrvuErr::OK, EntryInfoWithDepth(e, req.search_depth)));
      }
      case GetEntryInfoMsg::kMsgType: {
        auto req = Decode<GetEntryInfoMsg>(m);
        GetEntryInfoRespMsg reply;
        reply.pattern = std::make_shared<Raid0Pattern>(65536, 1, 1);
        reply.project_id = project;
        reply.has_layer = true;
        const bool file = req.ei.entry_type == DirEntryType::kRegularFile;
        reply.layer = file && on_s3 ? 2 : 1;
        if (file) {
          reply.pattern->MutableStripeOsds() = {kOsd};
          reply.size = 100;
          reply.s3_key = req.ei.file_name;
        }
        reply.set_feature_flags(0xFA);
        return PeerAction::Reply(reply);
      }
      case MkFileWithPatternMsg::kMsgType: {
        auto req = Decode<MkFileWithPatternMsg>(m);
        const std::string key = req.pei.file_name + "/" + req.name;
        ++made[key];
        return PeerAction::Reply(
            MkFileWithPatternRespMsg(existing.count(req.name) ? OrvuErr::AlreadyExist : OrvuErr::OK, {}));
      }
      case SetFileHotSizeMsg::kMsgType: {
        auto req = Decode<SetFileHotSizeMsg>(m);
        hot[req.ei.entry_id] = req.hot_size;
        return PeerAction::Reply(SetFileHotSizeRespMsg(0));
      }
      default: return PeerAction::None();
    }
  }

  std::mutex mutex;
  std::map<std::string, int64_t> hot;
  bool on_s3 = false;
  std::map<std::string, int> located;
  std::map<std::string, int> made;
  std::set<std::string> existing;
  uint64_t project = 0;
};

// Objects in memory, listed a page at a time in key order.
class MemoryBucket : public s3linktest::UnsupportedS3IO {
 public:
  tiering::Status HeadObject(tiering::Context& ctx, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++probes;
    return objects.count(ctx.key) ? 0 : 134;
  }
  tiering::Status ListObjects(tiering::ListObjectsContext& ctx) override {
    std::lock_guard<std::mutex> lock(mutex);
    ctx.objects.clear();
    auto it = ctx.marker.empty() ? objects.begin() : objects.upper_bound(ctx.marker);
    for (; it != objects.end() && ctx.objects.size() < ctx.batch; ++it) {
      tiering::ObjectMeta o;
      o.key = *it;
      o.last_modify_time = 1;
      ctx.objects.push_back(o);
    }
    ctx.truncated = it != objects.end();
    ctx.marker = ctx.truncated ? ctx.objects.back().key : std::string();
    return 0;
  }

  std::mutex mutex;
  std::set<std::string> objects;
  int probes = 0;
};

class ImportControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    former_ = SetRetrySleep(&no_sleep_);
    app_.cfg.nr_conn_socks_pernode.value = 16;
    Thread::SetCurrentApp(&app_);
    peer_ = std::make_unique<testpeers::ScriptedPeer>([this](const PeerMsg& m) { return ns_.Handle(m); }, "127.0.0.1");
    mds_.AddNode(LoopbackNode("m1", 1, peer_->port(), NodeType::kMds));
    mds_.SetRootNodeID(1, true, false);
    oss_ = std::make_unique<testpeers::TestOss>("127.0.0.1");
    oss_nodes_.AddNode(LoopbackNode("oss", kOssNode, oss_->port(), NodeType::kOss));
    osds_.MapOsd(kOsd, kOssNode, 1, nullptr);
    states_.SetState(kOsd, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kClean));
    ops_.cluster_map.oss_nodes = &oss_nodes_;
    ops_.cluster_map.osd_mapper = &osds_;
    ops_.cluster_map.osd_states = &states_;
    ops_.cluster_map.app = &app_;
    ops_.cluster_map.mds_nodes = &mds_;
    ops_.dfs = std::make_shared<DFS::Client>(ops_.cluster_map);
    bucket_ = std::make_shared<MemoryBucket>();
    link_.id = 2;
    link_.dir = "/b/l";
  }
  void TearDown() override {
    ops_.worker_control.reset();
    peer_.reset();
    if (oss_) oss_->Stop();
    SetRetrySleep(former_);
  }

  void Run(int n) {
    ops_.Reset();
    ops_.worker_control = std::make_shared<s3link::WorkerControl>(std::make_shared<MultiWorkQueue>(0, 1000));
    ops_.worker_control->FillWorkerList(2);
    s3link::importing::Control control(&ops_, &link_, bucket_, n);
    control.set_watcher_wait(
        [](Thread& self, std::chrono::seconds) { return self.WaitForTerminate(std::chrono::milliseconds(20)); });
    control.Start();
    control.Join();
  }

  LogCapture log_{kLogInfo};
  RecordingSleep no_sleep_;
  RetrySleep* former_ = nullptr;
  s3linktest::LinkTestApp app_;
  std::unique_ptr<testpeers::TestOss> oss_;
  NodeStoreServers oss_nodes_{NodeType::kOss, false};
  OsdMapper osds_{nullptr};
  OsdStateStore states_{NodeType::kOss};
  ScriptedNamespace ns_;
  std::unique_ptr<testpeers::ScriptedPeer> peer_;
  NodeStoreServers mds_{NodeType::kMds, true};
  BucketLinkOps ops_;
  BucketLink link_;
  std::shared_ptr<MemoryBucket> bucket_;
};

TEST_F(ImportControlTest, ManyCreatorsMakeEveryObjectOnceAndWalkEachDirectoryOnce) {
  for (int i = 0; i < 3000; ++i) bucket_->objects.insert("d" + std::to_string(i % 10) + "/o" + std::to_string(i));
  for (int i = 0; i < 3000; i += 60) ns_.existing.insert("o" + std::to_string(i));
  Run(6);
  EXPECT_EQ(ops_.runtime_err.load(), OrvuErr::OK);
  EXPECT_EQ(link_.history.listed, 3000u);
  EXPECT_EQ(link_.history.created, 2950u);
  EXPECT_EQ(link_.history.existing, 50u);
  EXPECT_EQ(link_.history.create_failed, 0u);
  EXPECT_EQ(link_.import_progress.files_created, 3000u);
  EXPECT_EQ(link_.import_progress.objects_counted, 3000u);
  EXPECT_EQ(ns_.made.size(), 3000u);
  for (const auto& [key, times] : ns_.made) ASSERT_EQ(times, 1) << key;
  // b, b/l and its ten subdirectories, each looked up once through the cache.
  EXPECT_EQ(ns_.located.size(), 12u);
  for (const auto& [path, times] : ns_.located) EXPECT_EQ(times, 1) << path;
  EXPECT_EQ(bucket_->probes, 3000);
}

TEST_F(ImportControlTest, AnExhaustedInodeQuotaStopsTheCreatorsAndDropsTheRest) {
  for (int i = 0; i < 2000; ++i) bucket_->objects.insert("o" + std::to_string(i));
  ns_.project = 7;
  ops_.dfs->set_inode_quota_check([](uint64_t project) { return project == 7; });
  link_.import_cfg.preload = 2;
  Run(4);
  EXPECT_EQ(ops_.runtime_err.load(), OrvuErr::QuotaExceeded);
  EXPECT_EQ(link_.history.created, 0u);
  EXPECT_GE(link_.history.create_failed, 1u);
  EXPECT_LE(link_.history.create_failed, 4u);  // one per creator at most
  EXPECT_TRUE(ns_.made.empty());
  EXPECT_EQ(link_.import_progress.files_preloaded, 0u);
  EXPECT_TRUE(log_.Contains("Stop creating file, because project quota inode limit reached"));
}

// Preload 2 queues every created file; files that are not on S3 are passed over uncounted.
TEST_F(ImportControlTest, FilesNotOnS3AreNotPreloaded) {
  for (int i = 0; i < 200; ++i) bucket_->objects.insert("o" + std::to_string(i));
  link_.import_cfg.preload = 2;
  Run(3);
  EXPECT_EQ(link_.history.created, 200u);
  EXPECT_EQ(link_.import_progress.files_preloaded, 0u);
  EXPECT_EQ(link_.history.preloaded + link_.history.preload_failed, 0u);
  // Each file was looked up for its preload.
  std::lock_guard<std::mutex> lock(ns_.mutex);
  EXPECT_EQ(ns_.located.size(), 2u + 200u);
}

// Files on S3: each is filled through the storage server and its whole size recorded as hot at
// its owner; transport errors of the fill are tried 21 times with growing pauses, a space quota
// stops the preloaders and is the run's error.
TEST_F(ImportControlTest, PreloadOfFilesOnS3) {
  ns_.on_s3 = true;
  link_.import_cfg.preload = 2;
  for (int i = 0; i < 20; ++i) bucket_->objects.insert("o" + std::to_string(i));
  Run(2);
  EXPECT_EQ(ops_.runtime_err.load(), OrvuErr::OK);
  EXPECT_EQ(link_.history.preloaded, 20u);
  EXPECT_EQ(link_.import_progress.files_preloaded, 20u);
  EXPECT_EQ(oss_->Count(s3link::BucketLinkChunkOpMsg::kMsgType), 20u);
  {
    std::lock_guard<std::mutex> lock(ns_.mutex);
    EXPECT_EQ(ns_.hot.size(), 20u);
    for (const auto& [eid, size] : ns_.hot) EXPECT_EQ(size, 100) << eid;
  }

  // One file whose every fill times out.
  bucket_->objects = {"o-slow"};
  link_.history = s3link::LinkHistory();
  oss_->SetAnswer(s3link::BucketLinkChunkOpMsg::kMsgType, testpeers::TestOss::kAnyTarget,
                  testpeers::OssAnswer::Result(OrvuErr::RpcTimedout));
  Run(1);
  EXPECT_EQ(link_.history.preload_failed, 1u);
  EXPECT_EQ(link_.history.preloaded, 0u);
  // 21 attempts, each logged with the attempts before it.
  EXPECT_EQ(log_.Count("File preload failed link="), 21u);
  EXPECT_EQ(log_.Count("fpath=/b/l/o-slow err=RpcTimedout retried=20"), 1u);
  EXPECT_EQ(log_.Count("retried=21"), 0u);
  EXPECT_EQ(log_.Count("Stop retry to preload fpath=/b/l/o-slow"), 1u);

  // A space quota: the preloaders stop, the run's error says so.
  for (int i = 0; i < 50; ++i) bucket_->objects.insert("oq" + std::to_string(i));
  link_.history = s3link::LinkHistory();
  oss_->SetAnswer(s3link::BucketLinkChunkOpMsg::kMsgType, testpeers::TestOss::kAnyTarget,
                  testpeers::OssAnswer::Result(OrvuErr::QuotaExceeded));
  Run(2);
  EXPECT_EQ(ops_.runtime_err.load(), OrvuErr::QuotaExceeded);
  EXPECT_EQ(link_.history.created, 51u);
  EXPECT_GE(link_.history.preload_failed, 1u);
  EXPECT_LE(link_.history.preload_failed, 2u);  // one per preloader at most
  EXPECT_TRUE(log_.Contains("Stop preload as project quota space limit reached err=QuotaExceeded"));
}

}  // namespace
