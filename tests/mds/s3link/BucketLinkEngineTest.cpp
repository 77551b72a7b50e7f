// The bucket-link engine's passes (mastership, first-pass delay, run-now links, the queue bound
// and the in-flight set) with a clock the test sets, and the preload of one file over a seeded
// metadata store: the test storage server fills the chunks from an in-memory bucket, a scripted
// metadata server plays the owner that records the hot size and the mirror secondary that
// deletes its copy of the preload record. Runs only inside the test network namespace.
#include "mds/s3link/BucketLinkEngine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/message/S3Cfg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringSetMsgs.h"
#include "common/net/message/s3link/BucketLinkChunkOpMsg.h"
#include "common/net/message/s3link/DeleteBucketlinkKvMsg.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/s3link/BucketLinkEnv.h"
#include "mds/s3link/BucketLinkWork.h"
#include "mds/s3link/RPC.h"
#include "mds/storage/FileInode.h"
#include "mds/sync/SyncApp.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringApp.h"
#include "tests/mds/chunks/ChunkTestApp.h"
#include "tests/mds/s3link/LinkTestKit.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/peers/TestOss.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/SyncAppDefaults.h"
#include "tests/support/TieringAppDefaults.h"

using s3link::BucketLinkEngine;
using s3link::BucketLinkWork;
using testpeers::OssAnswer;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::TestOss;

namespace {

constexpr const char* kIp = "127.0.0.1";
constexpr uint32_t kOssNode = 10;
constexpr uint32_t kLink = 3;
constexpr uint32_t kBucket = 5;
// Test file sizes are written as multiples of this, so which bytes land on which target can be
// worked out by hand.
constexpr uint32_t kChunk = 4096;

using s3linktest::InNetns;

// Answers the engine's questions about its server from plain members, so a test steers a pass by
// assigning to master, resync, root_mirrored or delay_ms. The engine is given the same object for
// both of its first two constructor arguments.
class LinkApp : public chunkstest::ChunkTestApp,
                public testsupport::TieringAppDefaults,
                public s3link::BucketLinkEnv,
                public testsupport::SyncAppDefaults {
 public:
  // tiering::TieringApp
  bool IsMasterServer() override { return master.load(); }
  bool IsLocalUpAndClean() override { return true; }
  bool mirror_resync_running() override { return resync.load(); }
  bool AppTerminating() override { return false; }
  S3Store* tiering_s3_store() override { return &s3; }
  tiering::TieringEngine* tiering_engine() override { return nullptr; }
  MultiWorkQueue* tiering_flush_queue() override { return nullptr; }
  MetaKV* meta_kv() override { return kv; }
  uint32_t master_switch_delay_ms() override { return delay_ms; }
  uint32_t nr_threads_s3_put() override { return 1; }
  uint32_t nr_threads_s3_scan() override { return 1; }
  // This accessor and the next two allow for maps being null. link_cluster_map does not, so it may
  // be called only once SetUp has assigned maps.
  NodeStoreServers* tiering_mds_nodes() override { return maps ? &maps->mds_nodes : nullptr; }
  OsdStateStore* tiering_mds_states() override { return maps ? &maps->mds_states : nullptr; }
  MirrorMapper* tiering_mds_mirror_map() override { return maps ? &maps->mds_groups : nullptr; }
  // StoreApp
  bool GetLinkBucketID(uint32_t link_id, uint32_t* bucket_id) override {
    S3LinkCfg cfg;
    // An unknown link leaves *bucket_id untouched. SetUp registers link 3 alone, so for link 99,
    // which the failure test writes into an inode, there is no bucket to give.
    if (!s3.GetS3LinkCfg(link_id, cfg)) return false;
    *bucket_id = cfg.buckets.default_bucket_id;
    return true;
  }
  AbstractNetMessageFactory* net_msg_factory() override { return &server_factory; }
  // s3link::BucketLinkEnv
  MultiWorkQueue* link_work_queue() override { return link_queue.get(); }
  std::shared_ptr<MultiWorkQueue> chunk_work_queue() override { return queue; }
  MetaStore* link_meta_store() override { return store; }
  ClusterMap link_cluster_map() override {
    ClusterMap m;
    m.app = this;
    m.mds_nodes = &maps->mds_nodes;
    m.mds_mirror_mapper = &maps->mds_groups;
    m.oss_nodes = &maps->oss_nodes;
    m.osd_mapper = &maps->osd_map;
    m.osd_states = &maps->osd_states;
    m.ec_mapper = &maps->ec_groups;
    return m;
  }
  std::shared_ptr<Node> link_local_node() override { return nullptr; }
  uint32_t link_local_node_id() override { return node_id; }
  // No S3 client pool is needed here: the storage peer takes the object data from its in-memory
  // bucket.
  AwsS3ClientPool* link_client_pool() override { return nullptr; }
  bool link_root_mirrored() override { return root_mirrored.load(); }
  uint32_t nr_parallel_strips_per_file() override { return 16; }
  bool MarkLinkPairNeedsResync(bool full, const std::string& reason) override {
    std::lock_guard lock(mutex);
    // The prefix keeps the two kinds of mark apart: reason "ignore" is stored as "ignore" for a
    // plain mark and as "full ignore" for a full one. A test that expects "ignore" therefore also
    // proves that no full resync was asked for.
    marks.push_back((full ? "full " : "") + reason);
    return false;
  }
  std::vector<std::string> Marks() {
    // The caller gets a copy made under the lock, so it can walk the list while other threads add
    // marks.
    std::lock_guard lock(mutex);
    return marks;
  }

  std::atomic<bool> master{true};
  std::atomic<bool> resync{false};
  std::atomic<bool> root_mirrored{false};
  // In milliseconds of the test's clock. The delay has to be exceeded, not just reached, so a test
  // that sets it to 0 also has to move the clock to at least 1.
  uint32_t delay_ms = 120000;
  S3Store s3;
  NetMessageFactory server_factory;
  // Kept apart from the chunk work queue because the tests count the works left in it; nothing may
  // take them out. link_work_queue hands out the bare pointer, so a pointer fetched before this
  // member is replaced or reset must not be used afterwards.
  std::shared_ptr<MultiWorkQueue> link_queue = std::make_shared<MultiWorkQueue>(0, 1000);
  std::mutex mutex;
  std::vector<std::string> marks;
};

class BucketLinkEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns before anything is built, but gtest still runs TearDown, which is why
    // TearDown tests oss_ and dir_ before using them.
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    // The hook being replaced is kept so that TearDown can put it back. no_pause_ is a member of
    // the fixture, so leaving it installed would leave a dangling pointer for the next test.
    previous_sleep_ = SetRetrySleep(&no_pause_);
    app_.maps = &maps_;
    app_.node_id = 1;
    oss_ = std::make_unique<TestOss>(kIp);
    bucket_ = std::make_shared<testpeers::MemoryBucket>();
    oss_->SetBucket(bucket_);
    maps_.AddNode({NodeType::kOss, kOssNode, kIp, oss_->port(), 0});
    for (uint16_t id = 101; id <= 104; ++id) maps_.AddTarget({id, kOssNode});
    // The owner of the files (node 1) and the mirror secondary (node 2), played by one peer.
    mds_ = std::make_unique<testpeers::ScriptedPeer>([this](const PeerMsg& m) { return AnswerAsMds(m); }, kIp);
    // Both node ids lead to the same port, so AnswerAsMds cannot tell by address which node is
    // meant. It goes by message type: hot sizes are for the owner, record deletes for the
    // secondary.
    maps_.AddNode({NodeType::kMds, 1, kIp, mds_->port(), 0});
    maps_.AddNode({NodeType::kMds, 2, kIp, mds_->port(), 0});
    S3BucketCfg bucket;
    bucket.bucket_id = kBucket;
    S3LinkCfg link;
    link.link_id = kLink;
    link.buckets.default_bucket_id = kBucket;
    app_.s3.SyncS3InfoFromList({kBucket}, {bucket}, {}, {}, {link});

    std::string tmpl = ::testing::TempDir() + "bucketlink_XXXXXX";
    // mkdtemp replaces the X characters in place. dir_ is assigned only after it succeeds, so
    // TearDown removes a directory this test really made, or nothing.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(testsupport::FileSeeder::MakeTrees(dir_), "");
    std::string error;
    seeder_ = testsupport::FileSeeder::Open(dir_, 1, 0, &error);
    ASSERT_NE(seeder_, nullptr) << error;
    // The root comes first because D1 names it as its parent.
    ASSERT_EQ(seeder_->MakeDir({"root", "", ""}), OrvuErr::OK);
    ASSERT_EQ(seeder_->MakeDir({"D1", "root", "d1"}), OrvuErr::OK);
    // The app borrows the store and its database from the seeder, which owns them. TearDown clears
    // both pointers once the seeder is gone.
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    // RunWork executes works on the test's own thread, so the app is set for this thread as well.
    Thread::SetCurrentApp(&app_);
    app_.StartWorkers(4);
    // The lambda reads now_ms_ at each call, so an assignment to it moves the engine's time
    // without any sleeping. It captures the fixture, so the engine must not outlive it.
    engine_ = std::make_unique<BucketLinkEngine>(&app_, &app_, [this] { return now_ms_.load(); });
  }
  void TearDown() override {
    // Queued flush scans refer to the engine: the queue goes first, as in the server.
    app_.link_queue.reset();
    engine_.reset();
    // The workers stop while the storage peer, the scripted metadata peer and the store still
    // exist, since a chunk work may be using them.
    app_.StopWorkers();
    if (oss_) oss_->Stop();
    mds_.reset();
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    if (!dir_.empty()) {
      // With an error code, remove_all reports a failed cleanup through ec instead of throwing out
      // of TearDown.
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    SetRetrySleep(previous_sleep_);
  }

  PeerAction AnswerAsMds(const PeerMsg& m) {
    if (m.header.msg_type == SetFileHotSizeMsg::kMsgType) {
      {
        // The peer calls this while the test thread may be reading the lists, hence the lock. The
        // inner block releases it before the reply is built.
        std::lock_guard lock(mutex_);
        hot_sizes_.push_back(m);
      }
      return PeerAction::Reply(SetFileHotSizeRespMsg(0));
    }
    if (m.header.msg_type == DeleteBucketlinkKvMsg::kMsgType) {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is chosen, so a request whose connection is then dropped still
      // counts as sent. A sender that tries again adds further entries.
      deletes_.push_back(m);
      if (secondary_close_) return PeerAction::Close();
      return PeerAction::Reply(DeleteBucketlinkKvRespMsg(secondary_result_));
    }
    return PeerAction::None();
  }
  size_t Deletes() {
    std::lock_guard lock(mutex_);
    return deletes_.size();
  }
  size_t HotSizes() {
    std::lock_guard lock(mutex_);
    return hot_sizes_.size();
  }

  // A linked file in D1 with size bytes over targets 101..103, its object key "obj/<name>",
  // and its preload record; the record's key.
  std::string MakeLinkedFile(const std::string& name, int64_t size, EntryInfo* out = nullptr) {
    testsupport::FileSeed seed;
    seed.dir_id = "D1";
    seed.name = name;
    seed.targets = {101, 102, 103};
    seed.size = size;
    seed.chunk_size = kChunk;
    auto [err, entry] = seeder_->MakeFile(seed);
    // An ASSERT cannot be used in a function that returns a value, so failures are only noted here
    // and the code below checks ref.file itself.
    EXPECT_EQ(err, OrvuErr::OK);
    FileRefOut ref = app_.store->RefFile(&entry, false, false, true, false, false);
    EXPECT_TRUE(ref.file);
    if (ref.file) {
      // The lock ends with this block while ref still holds the file, so the inode is unlocked
      // before the file is let go. The link fields are changed and saved under this one lock.
      std::unique_lock lock(ref.file->inode_lock());
      ref.file->disk_inode().s3link_id = kLink;
      ref.file->disk_inode().s3_key = "obj/" + name;
      ref.file->disk_inode().tiering_layer = 3;
      EXPECT_EQ(ref.file->SaveToDisk(&entry, true), OrvuErr::OK);
    }
    // The 100 given here has to match the one in GenBucketlinkKey below. With two different values
    // the returned key would name no record, and the checks on whether the record exists would say
    // nothing.
    EXPECT_EQ(app_.kv->BucketLinkAdd(kLink, 100, entry.entry_id, "D1", 0), OrvuErr::OK);
    if (out != nullptr) *out = entry;
    return MetaKV::GenBucketlinkKey(kLink, 100, entry.entry_id);
  }
  // Runs one preload work for (eid, peid, key) as the engine would, on this thread.
  void RunWork(const std::string& eid, const std::string& peid, const std::string& key) {
    // Queuing first puts the entry into the in-flight set. Without that, the end of the work would
    // remove an unknown entry and log the invalid-count error.
    ASSERT_EQ(engine_->QueuePreload(eid, peid, key, 0), BucketLinkEngine::kRecordTaken);
    std::unique_ptr<Work> work(new BucketLinkWork(eid, peid, key, engine_.get(), 0));
    // The queued copy stays queued; only this one runs.
    work->Process(nullptr, 0, nullptr, 0);
  }

  // Declared first and so destroyed last: messages logged while the other members are torn down
  // still find the capture alive.
  LogCapture log_{kLogDbg};
  LinkApp app_;
  testsupport::ClusterMapFixture maps_{1};
  std::unique_ptr<TestOss> oss_;
  std::shared_ptr<testpeers::MemoryBucket> bucket_;
  std::unique_ptr<testpeers::ScriptedPeer> mds_;
  std::string dir_;
  std::unique_ptr<testsupport::FileSeeder> seeder_;
  std::unique_ptr<BucketLinkEngine> engine_;
  // Declared after engine_, so it is destroyed before it. TearDown therefore resets the engine
  // explicitly rather than leaving that to member order.
  std::atomic<int64_t> now_ms_{0};
  s3linktest::NoSleep no_pause_;
  RetrySleep* previous_sleep_ = nullptr;
  std::mutex mutex_;
  std::vector<PeerMsg> hot_sizes_;
  std::vector<PeerMsg> deletes_;
  uint32_t secondary_result_ = 0;
  bool secondary_close_ = false;
};

TEST_F(BucketLinkEngineTest, PassesWaitForMastershipAndTheFirstPassDelay) {
  // With a record waiting from the start, an empty queue below means that the pass held back, not
  // that it had nothing to do.
  MakeLinkedFile("f", 10);
  auto queued = [&] { return app_.link_queue->indirect_work_list_size(); };
  now_ms_ = 60000;
  engine_->Iterate();
  EXPECT_EQ(queued(), 0u) << "within the first-pass delay";
  now_ms_ = 120000;
  engine_->Iterate();
  EXPECT_EQ(queued(), 0u) << "a delay of exactly master_switch_delay_ms is not past it";
  // The delay counts from 0, the clock's value when SetUp built the engine, and not from the first
  // Iterate at 60000, which would make it end at 180000. The difference must exceed 120000, so
  // 120001 is the first value that passes.
  now_ms_ = 120001;
  engine_->Iterate();
  EXPECT_EQ(queued(), 1u);
  // The next pass finds the record's entry still in flight and queues nothing more.
  engine_->Iterate();
  EXPECT_EQ(queued(), 1u);

  // A secondary that becomes master waits the delay from the first pass that found it master.
  auto second = std::make_unique<BucketLinkEngine>(&app_, &app_, [this] { return now_ms_.load(); });
  // Mastership is taken away before this engine's first pass, so the pass at 500000 finds a
  // secondary and starts no delay.
  app_.master = false;
  now_ms_ = 500000;
  second->Iterate();
  app_.master = true;
  now_ms_ = 600000;
  second->Iterate();
  EXPECT_EQ(queued(), 1u) << "the delay counts from 600000";
  // 720001 - 600000 = 120001, one more than the delay.
  now_ms_ = 720001;
  MakeLinkedFile("g", 10);
  second->Iterate();
  // One work for "f" is left from the first engine. This engine has its own in-flight set, so it
  // queues "f" again and adds "g": 1 + 2 = 3.
  EXPECT_EQ(queued(), 3u) << "both records, the first not in this engine's flight";
}

TEST_F(BucketLinkEngineTest, RunNowLinksGetOneFlushScanEach) {
  app_.delay_ms = 0;
  // 1 - 0 exceeds a delay of 0, so the very first pass runs. No preload record is made in this
  // test, so the queue count shows flush scans alone.
  now_ms_ = 1;
  ASSERT_TRUE(app_.s3.SetExecNowByS3LinkID(kLink));
  ASSERT_TRUE(engine_->AddRunning(kLink));  // a flush of the link still runs
  engine_->Iterate();
  EXPECT_TRUE(log_.Contains("s3link=3 is already in flush"));
  EXPECT_EQ(app_.link_queue->indirect_work_list_size(), 0u);
  // The request is used up although no scan was queued: asking for a run during a flush is not
  // remembered for later, and the test has to set the flag again below.
  EXPECT_FALSE(app_.s3.GetAndResetExecNowByS3LinkId(kLink)) << "the flag was consumed";

  engine_->RemoveRunning(kLink);
  ASSERT_TRUE(app_.s3.SetExecNowByS3LinkID(kLink));
  engine_->Iterate();
  EXPECT_TRUE(log_.Contains("Will scan s3link=3"));
  EXPECT_EQ(app_.link_queue->indirect_work_list_size(), 1u);
  // The pass itself marks the link as running when it queues the scan; the queued work has not run
  // at this point.
  EXPECT_TRUE(engine_->IsRunning(kLink));
  engine_->Iterate();
  EXPECT_EQ(app_.link_queue->indirect_work_list_size(), 1u) << "no flag, no scan";
}

TEST_F(BucketLinkEngineTest, AFullQueueHoldsTheScanOnTheSameRecord) {
  // The link work queue at its bound.
  for (uint64_t i = 0; i < BucketLinkEngine::kQueueThreshold; ++i) {
    app_.link_queue->AddIndirectWork(new DummyWork(), BucketLinkEngine::kUserId);
  }
  EXPECT_EQ(engine_->QueuePreload("E", "P", "K", 0), BucketLinkEngine::kQueueFull);
  EXPECT_TRUE(log_.Contains("BucketLink work queue reach threshold max=100000"));
  // A refused entry must not stay in the in-flight set, or the next offer of the same record would
  // be taken for one already queued and would never be worked on.
  EXPECT_FALSE(engine_->IsInflight("E"));
  app_.master = false;
  // The queue is still full here, yet the answer is to stop: lost mastership is tested ahead of
  // the bound. The same holds for the terminated engine below. Otherwise a scan would go on
  // pausing and offering its record to an engine that no longer wants it.
  EXPECT_EQ(engine_->QueuePreload("E", "P", "K", 0), BucketLinkEngine::kStopScan);
  app_.master = true;
  engine_->TerminateSelf();
  EXPECT_EQ(engine_->QueuePreload("E", "P", "K", 0), BucketLinkEngine::kStopScan);
  // The terminated engine keeps answering kStopScan, so the rest of the test needs a new one. The
  // works in the queue are dummies and do not refer to the old engine.
  auto fresh = std::make_unique<BucketLinkEngine>(&app_, &app_, [this] { return now_ms_.load(); });
  engine_ = std::move(fresh);

  // Through the database's scan: the record is offered again after the pause, which here
  // frees the queue, and then taken.
  const std::string key = MakeLinkedFile("f", 10);
  std::vector<std::chrono::milliseconds> pauses;
  // The hook stands in for the database's own sleep between two offers. It refers to the local
  // vector, so it is taken out again before the test returns.
  app_.kv->SetScanSleep([&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    // This destroys the full queue with all its dummies. The second offer works only if the engine
    // asks link_work_queue again instead of keeping the pointer from the first.
    app_.link_queue = std::make_shared<MultiWorkQueue>(0, 1000);
  });
  app_.delay_ms = 0;
  now_ms_ = 1;
  engine_->Iterate();
  // Exactly one pause of one second: the first offer found the queue full and the second was
  // taken.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}));
  EXPECT_EQ(app_.link_queue->indirect_work_list_size(), 1u);
  EXPECT_TRUE(log_.Contains("Preload QUEUE alreadly full"));
  // The entry id is the part of the record key after its last colon.
  EXPECT_TRUE(engine_->IsInflight(key.substr(key.rfind(':') + 1)));
  app_.kv->SetScanSleep({});
}

TEST_F(BucketLinkEngineTest, AWorkEndingForAnUnknownEntryIsReported) {
  ASSERT_EQ(engine_->QueuePreload("E", "P", "K", 0), BucketLinkEngine::kRecordTaken);
  // The in-flight set goes by entry and not by record key, so a second record for "E" counts as
  // taken and the scan moves on, but no second work is queued.
  EXPECT_EQ(engine_->QueuePreload("E", "P", "K2", 0), BucketLinkEngine::kRecordTaken);
  EXPECT_EQ(app_.link_queue->indirect_work_list_size(), 1u) << "one work per entry";
  engine_->RemoveInflight("E");
  EXPECT_FALSE(log_.Contains("Found invalid count inflight item"));
  engine_->RemoveInflight("E");
  EXPECT_TRUE(log_.Contains("Found invalid count inflight item eid=E"));
}

TEST_F(BucketLinkEngineTest, APreloadFillsTheChunksRecordsTheHotSizeAndDropsTheRecord) {
  // 20487 bytes make six chunks, the last one 7 bytes long. Target 101 gets chunks 0 and 3, 102
  // gets 1 and 4, and 103 gets 2 and 5, which is 4096 + 7 = 4103 bytes.
  const int64_t size = 5 * kChunk + 7;
  EntryInfo entry;
  const std::string key = MakeLinkedFile("f", size, &entry);
  std::string object(static_cast<size_t>(size), '\0');
  // 4096 leaves 2 when divided by 23, so each chunk starts two letters after the one before it.
  // Chunks that were swapped or written twice would show in the comparison.
  for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>('A' + i % 23);
  bucket_->PutObject("obj/f", object);

  RunWork(entry.entry_id, "D1", key);

  for (uint16_t t = 0; t < 3; ++t) {
    std::string expect;
    // Walks the chunks of target t in steps of three. substr stops at the end of the object, which
    // gives the short last chunk without a special case.
    for (int64_t i = t; i * kChunk < size; i += 3) expect += object.substr(i * kChunk, kChunk);
    auto chunk = oss_->store().Get(entry.entry_id, static_cast<uint16_t>(101 + t));
    ASSERT_TRUE(chunk) << t;
    EXPECT_EQ(std::string(chunk->data.begin(), chunk->data.end()), expect) << t;
  }
  for (const auto& r : oss_->records(s3link::BucketLinkChunkOpMsg::kMsgType)) {
    const auto* m = r.As<s3link::BucketLinkChunkOpMsg>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->s3i.file.link_id, kLink);
    // The file records just link id 3; bucket 5 in the request shows that the engine looked up the
    // link's default bucket.
    EXPECT_EQ(m->s3i.file.buckets.default_bucket_id, kBucket);
  }
  ASSERT_EQ(HotSizes(), 1u);
  {
    // The block matters: Deletes() below takes the same non-recursive mutex and would deadlock if
    // this lock were still held.
    std::lock_guard lock(mutex_);
    auto msg = app_.server_factory.CreateMessage(hot_sizes_[0].bytes.data(), hot_sizes_[0].bytes.size());
    const auto* hot = dynamic_cast<const SetFileHotSizeMsg*>(msg.get());
    ASSERT_NE(hot, nullptr);
    EXPECT_EQ(hot->hot_size, size);
    EXPECT_EQ(hot->ei.entry_id, entry.entry_id);
  }
  EXPECT_FALSE(app_.kv->BucketlinkExist(key));
  EXPECT_EQ(Deletes(), 0u) << "the root is not mirrored";
  EXPECT_FALSE(engine_->IsInflight(entry.entry_id));
  EXPECT_TRUE(log_.Contains("Finshed prelaod key=" + key));
}

TEST_F(BucketLinkEngineTest, FailuresKeepOrDropTheRecord) {
  struct Case {
    const char* what;
    std::string name;
    // May change the entry or the parent id handed to the work. The record key stays that of the
    // file really made, so the check afterwards looks at the true record.
    std::function<void(EntryInfo&, std::string& peid)> spoil;
    // A failed import keeps its record so that a later pass can try again. A missing parent, entry
    // or bucket, or a changed object, drops it.
    bool kept;
    const char* log;
  } cases[] = {
      {"parent gone", "a", [](EntryInfo&, std::string& peid) { peid = "no-such-dir"; }, false,
       "Failed to RefDir peid=no-such-dir err="},
      {"entry gone", "b", [](EntryInfo& e, std::string&) { e.entry_id = "no-such-file"; }, false,
       "Failed to get ei eid=no-such-file err="},
      {"link without bucket", "c",
       [this](EntryInfo& e, std::string&) {
         FileRefOut ref = app_.store->RefFile(&e, false, false, true, false, false);
         // Declared after ref and therefore released before it, so the file is still held when its
         // inode is unlocked.
         std::unique_lock lock(ref.file->inode_lock());
         ref.file->disk_inode().s3link_id = 99;
         (void)ref.file->SaveToDisk(&e, true);
       },
       false, "Failed to load bucket msg=NoWorkDetails err="},
      {"object changed", "d",
       [this](EntryInfo&, std::string&) {
         oss_->SetAnswer(s3link::BucketLinkChunkOpMsg::kMsgType, TestOss::kAnyTarget,
                         OssAnswer::ChunkOp(OrvuErr::RemoteChanged));
       },
       false, "Failed to import because s3 change err="},
      {"import failed", "e",
       [this](EntryInfo&, std::string&) {
         oss_->SetAnswer(s3link::BucketLinkChunkOpMsg::kMsgType, TestOss::kAnyTarget,
                         OssAnswer::ChunkOp(OrvuErr::IoError));
       },
       true, "Failed to import chunk eid="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last two cases script an answer for all targets; without this it would carry over into
    // the next case.
    oss_->ClearAnswers();
    EntryInfo entry;
    const std::string key = MakeLinkedFile(c.name, 3 * kChunk, &entry);
    bucket_->PutObject("obj/" + c.name, std::string(3 * kChunk, 'x'));
    std::string peid = "D1";
    c.spoil(entry, peid);
    RunWork(entry.entry_id, peid, key);
    EXPECT_EQ(app_.kv->BucketlinkExist(key), c.kept);
    // The captured log grows over all cases. This works because the expected texts differ, so no
    // earlier case can satisfy a later one.
    EXPECT_TRUE(log_.Contains(c.log));
    EXPECT_FALSE(engine_->IsInflight(entry.entry_id));
  }
  EXPECT_EQ(HotSizes(), 0u);
}

TEST_F(BucketLinkEngineTest, TheSecondaryLosesItsRecordOrThePairIsMarked) {
  app_.root_mirrored = true;
  // Pairs the two metadata nodes from SetUp, which gives the engine a secondary to send the delete
  // to.
  maps_.AddMdsGroup({1, 1, 2});
  struct Case {
    const char* what;
    bool resync;
    bool close;
    uint32_t result;
    size_t sent;
    // Marks are not cleared between cases, so this is the running total: 0, then 1 after the
    // error, 2 after the dropped connection, and still 2 while a resync runs, since that case adds
    // none.
    size_t marks;
  } cases[] = {
      {"taken", false, false, 0, 1, 0},
      {"answered an error", false, false, static_cast<uint32_t>(OrvuErr::IoError), 1, 1},
      {"connection dropped", false, true, 0, 1, 2},
      {"resync running", true, false, 0, 0, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_.resync = c.resync;
    secondary_close_ = c.close;
    secondary_result_ = c.result;
    EntryInfo entry;
    const std::string name = "m" + std::to_string(n++);
    // An empty file has no chunks to fill, so no object is put into the bucket and the case is
    // about the record alone.
    const std::string key = MakeLinkedFile(name, 0, &entry);
    const size_t before = Deletes();
    RunWork(entry.entry_id, "D1", key);
    // The local record goes whatever the secondary did. When the secondary's copy could not be
    // removed, the mark is what tells of the difference.
    EXPECT_FALSE(app_.kv->BucketlinkExist(key));
    EXPECT_GE(Deletes() - before, c.sent);
    EXPECT_EQ(app_.Marks().size(), c.marks);
  }
  for (const std::string& m : app_.Marks()) EXPECT_EQ(m, "ignore");
  EXPECT_TRUE(log_.Contains("Failed to del remote bucketlink, key="));
  EXPECT_TRUE(log_.Contains("Failed to communicate with key="));
}

}  // namespace
