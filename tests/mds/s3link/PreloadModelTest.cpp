// A randomized model of the bucket-link preload: seeded steps make linked files with preload
// records (objects of 0 bytes, one chunk, several chunks, sizes off the chunk grid, over one to
// three of four targets), run engine passes with faults (the object missing or shorter than the
// file, the bucket refusing or slow, a target refusing or cutting the import, the owner refusing
// the hot size, the mirror secondary refusing, unreachable or skipped during a resync), unlink or
// rename files between a pass's queuing and its works, and restart the engine or the whole store
// between passes. After every pass the records, the chunks, the hot sizes, the secondary's
// records and the resync marks are checked against the model; a few clean passes at the end must
// finish every file that kept its record.
//
// The rig is that of the engine tests: the server's metadata store seeded on disk, the real
// engine and its works on a "linkw" worker, the test storage server filling chunks from a
// scripted bucket, and one scripted metadata server playing the owner (hot sizes) and the mirror
// secondary (its copy of the records). ORVU_PRELOAD_MODEL_SEED=<n> runs that one seed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/S3Cfg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringSetMsgs.h"
#include "common/net/message/s3link/BucketLinkChunkOpMsg.h"
#include "common/net/message/s3link/DeleteBucketlinkKvMsg.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/s3link/BucketLinkEngine.h"
#include "mds/s3link/BucketLinkEnv.h"
#include "mds/s3link/RPC.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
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

namespace preloadmodel {
namespace {

using s3link::BucketLinkChunkOpMsg;
using s3link::BucketLinkEngine;
using testpeers::OssAnswer;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::TestOss;

constexpr const char* kIp = "127.0.0.1";
constexpr uint32_t kOssNode = 10;
constexpr uint32_t kLink = 3;
constexpr uint32_t kBucket = 5;
constexpr uint32_t kChunk = 4096;
constexpr uint16_t kFirstTarget = 101;
constexpr uint16_t kTargets = 4;
constexpr int kDrainMs = 20000;

class PreloadApp : public chunkstest::ChunkTestApp,
                   public testsupport::TieringAppDefaults,
                   public s3link::BucketLinkEnv,
                   public testsupport::SyncAppDefaults {
 public:
  // tiering::TieringApp
  bool IsMasterServer() override { return true; }
  bool IsLocalUpAndClean() override { return true; }
  bool mirror_resync_running() override { return resync.load(); }
  bool AppTerminating() override { return false; }
  S3Store* tiering_s3_store() override { return &s3; }
  tiering::TieringEngine* tiering_engine() override { return nullptr; }
  MultiWorkQueue* tiering_flush_queue() override { return nullptr; }
  MetaKV* meta_kv() override { return kv; }
  uint32_t master_switch_delay_ms() override { return 0; }
  uint32_t nr_threads_s3_put() override { return 1; }
  uint32_t nr_threads_s3_scan() override { return 1; }
  NodeStoreServers* tiering_mds_nodes() override { return &maps->mds_nodes; }
  OsdStateStore* tiering_mds_states() override { return &maps->mds_states; }
  MirrorMapper* tiering_mds_mirror_map() override { return &maps->mds_groups; }
  // StoreApp
  bool GetLinkBucketID(uint32_t link_id, uint32_t* bucket_id) override {
    S3LinkCfg cfg;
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
  AwsS3ClientPool* link_client_pool() override { return nullptr; }
  bool link_root_mirrored() override { return root_mirrored; }
  uint32_t nr_parallel_strips_per_file() override { return 16; }
  bool MarkLinkPairNeedsResync(bool, const std::string&) override {
    ++marks;
    return false;
  }

  std::atomic<bool> resync{false};
  bool root_mirrored = false;
  std::atomic<int> marks{0};
  S3Store s3;
  NetMessageFactory server_factory;
  std::shared_ptr<MultiWorkQueue> link_queue = std::make_shared<MultiWorkQueue>(0, 1000);
};

// The bucket as the storage server reads it for an import. A range it cannot read whole fails
// the chunk (the server answers an error instead of filling a chunk short); a missing key, a
// refusing bucket and a key marked short fail alike; a slow bucket answers after a pause.
class ScriptedBucket : public testpeers::OssBucket {
 public:
  void Put(const std::string& key, std::string bytes) {
    std::lock_guard lock(mutex_);
    objects_[key] = std::move(bytes);
  }
  // Faults of one pass; Clear lifts them.
  void Hide(const std::string& key) {
    std::lock_guard lock(mutex_);
    hidden_.insert(key);
  }
  void Shorten(const std::string& key, uint64_t len) {
    std::lock_guard lock(mutex_);
    short_[key] = len;
  }
  void SetRefuse(bool refuse) { refuse_ = refuse; }
  void SetDelayMs(int ms) { delay_ms_ = ms; }
  void Clear() {
    std::lock_guard lock(mutex_);
    hidden_.clear();
    short_.clear();
    refuse_ = false;
    delay_ms_ = 0;
  }

  bool Read(const std::string& key, uint64_t offset, uint64_t len, std::vector<char>* out) override {
    if (const int ms = delay_ms_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard lock(mutex_);
    if (refuse_ || hidden_.count(key)) return false;
    auto it = objects_.find(key);
    if (it == objects_.end()) return false;
    uint64_t size = it->second.size();
    if (auto s = short_.find(key); s != short_.end()) size = std::min<uint64_t>(size, s->second);
    if (offset + len > size) return false;
    out->assign(it->second.begin() + static_cast<std::ptrdiff_t>(offset),
                it->second.begin() + static_cast<std::ptrdiff_t>(offset + len));
    return true;
  }
  bool UploadPart(const std::string&, const std::string&, int32_t, const std::vector<char>&, std::string*) override {
    return false;  // a preload never uploads
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> objects_;
  std::set<std::string> hidden_;
  std::map<std::string, uint64_t> short_;
  std::atomic<bool> refuse_{false};
  std::atomic<int> delay_ms_{0};
};

// How the mirror secondary meets the removal of a record in one pass.
enum class Secondary { kTakes, kRefuses, kUnreachable, kResync };

// One linked file as the model sees it.
struct ModelFile {
  std::string name;  // its current name in its directory
  std::string eid;
  std::string key;         // of its preload record
  std::string object_key;  // in the bucket; a rename keeps it
  std::string object;
  std::vector<uint16_t> targets;
  bool record = true;            // the master's record
  bool secondary_record = true;  // the secondary's copy
  bool filled = false;
  bool gone = false;  // unlinked
  int64_t hot_size = -1;  // as the owner recorded it; -1: never
};

struct Param {
  uint32_t seed;
  bool mirrored;
};

class PreloadModelTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (!s3linktest::InNetns()) GTEST_SKIP() << "needs the test network namespace";
    previous_sleep_ = SetRetrySleep(&no_pause_);
    app_.maps = &maps_;
    app_.node_id = 1;
    oss_ = std::make_unique<TestOss>(kIp);
    bucket_ = std::make_shared<ScriptedBucket>();
    oss_->SetBucket(bucket_);
    maps_.AddNode({NodeType::kOss, kOssNode, kIp, oss_->port(), 0});
    for (uint16_t t = 0; t < kTargets; ++t) maps_.AddTarget({static_cast<uint16_t>(kFirstTarget + t), kOssNode});
    // Node 1, the owner of the files (the master of group 1 when mirrored), and node 2, its
    // secondary, played by one peer that tells them apart by the request.
    mds_ = std::make_unique<testpeers::ScriptedPeer>([this](const PeerMsg& m) { return AnswerAsMds(m); }, kIp);
    maps_.AddNode({NodeType::kMds, 1, kIp, mds_->port(), 0});
    maps_.AddNode({NodeType::kMds, 2, kIp, mds_->port(), 0});
    S3BucketCfg bucket;
    bucket.bucket_id = kBucket;
    S3LinkCfg link;
    link.link_id = kLink;
    link.buckets.default_bucket_id = kBucket;
    app_.s3.SyncS3InfoFromList({kBucket}, {bucket}, {}, {}, {link});

    std::string tmpl = ::testing::TempDir() + "preloadmodel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(testsupport::FileSeeder::MakeTrees(dir_), "");
    app_.StartWorkers(4);
  }
  void TearDown() override {
    StopLinkWorker();
    app_.link_queue.reset();
    engine_.reset();
    app_.StopWorkers();
    if (oss_) oss_->Stop();
    mds_.reset();
    CloseStore();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    if (previous_sleep_ != nullptr) SetRetrySleep(previous_sleep_);
  }

  // --- the rig ---

  void OpenStore() {
    std::string error;
    seeder_ = testsupport::FileSeeder::Open(dir_, 1, mirrored_ ? 1 : 0, &error);
    ASSERT_NE(seeder_, nullptr) << error;
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    Thread::SetCurrentApp(&app_);
  }
  void CloseStore() {
    app_.store = nullptr;
    app_.kv = nullptr;
    seeder_.reset();
  }
  void NewEngine() {
    engine_ = std::make_unique<BucketLinkEngine>(&app_, &app_, [this] { return now_ms_.load(); });
  }
  void StartLinkWorker() {
    link_worker_ = std::make_unique<Worker>("linkw1", app_.link_queue, QueueWorkType::kNormal);
    link_worker_->set_bufin_len(4096);
    link_worker_->set_bufout_len(4096);
    link_worker_->Start();
  }
  void StopLinkWorker() {
    if (!link_worker_) return;
    link_worker_->TerminateSelf();
    auto* wake = new DummyWork();
    wake->set_timing(false);
    link_worker_->AddPersonalWork(wake);
    link_worker_->Join();
    link_worker_.reset();
  }

  PeerAction AnswerAsMds(const PeerMsg& m) {
    if (m.header.msg_type == SetFileHotSizeMsg::kMsgType) {
      auto msg = app_.server_factory.CreateMessage(m.bytes.data(), m.bytes.size());
      const auto* hot = dynamic_cast<const SetFileHotSizeMsg*>(msg.get());
      if (hot == nullptr) return PeerAction::Close();
      std::lock_guard lock(peer_mutex_);
      if (owner_refuses_) return PeerAction::Reply(SetFileHotSizeRespMsg(static_cast<uint32_t>(OrvuErr::IoError)));
      owner_hot_[hot->ei.entry_id] = hot->hot_size;
      return PeerAction::Reply(SetFileHotSizeRespMsg(0));
    }
    if (m.header.msg_type == DeleteBucketlinkKvMsg::kMsgType) {
      auto msg = app_.server_factory.CreateMessage(m.bytes.data(), m.bytes.size());
      const auto* del = dynamic_cast<const DeleteBucketlinkKvMsg*>(msg.get());
      if (del == nullptr) return PeerAction::Close();
      std::lock_guard lock(peer_mutex_);
      if (secondary_ == Secondary::kUnreachable) return PeerAction::Close();
      if (secondary_ == Secondary::kRefuses) {
        return PeerAction::Reply(DeleteBucketlinkKvRespMsg(static_cast<uint32_t>(OrvuErr::IoError)));
      }
      secondary_records_.erase(del->key);
      return PeerAction::Reply(DeleteBucketlinkKvRespMsg(0));
    }
    return PeerAction::None();
  }

  // --- the model's steps ---

  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    const unsigned salt = static_cast<unsigned>(rng_());
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 13 + i / 509 + salt) % 53);
    return s;
  }
  size_t RandomSize() {
    switch (rng_() % 8) {
      case 0: return 0;
      case 1: return kChunk;                                    // one whole chunk
      case 2: return 1 + rng_() % (kChunk - 1);                 // part of one chunk
      case 3: return (2 + rng_() % 5) * kChunk;                 // several whole chunks
      case 4: return 16 * kChunk + 1 + rng_() % (2 * kChunk);  // a second batch of imports
      default: return (1 + rng_() % 5) * kChunk + 1 + rng_() % (kChunk - 1);
    }
  }

  void MakeFile() {
    ModelFile f;
    f.name = "f" + std::to_string(next_name_++);
    const size_t width = 1 + rng_() % 3;
    std::vector<uint16_t> all;
    for (uint16_t t = 0; t < kTargets; ++t) all.push_back(static_cast<uint16_t>(kFirstTarget + t));
    std::shuffle(all.begin(), all.end(), rng_);
    f.targets.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(width));
    f.object = Bytes(RandomSize());

    testsupport::FileSeed seed;
    seed.dir_id = "D1";
    seed.dir_mirrored = mirrored_;
    seed.name = f.name;
    seed.targets = f.targets;
    seed.size = static_cast<int64_t>(f.object.size());
    seed.chunk_size = kChunk;
    auto [err, entry] = seeder_->MakeFile(seed);
    ASSERT_EQ(err, OrvuErr::OK);
    {
      FileRefOut ref = app_.store->RefFile(&entry, false, false, true, false, false);
      ASSERT_TRUE(ref.file);
      std::unique_lock lock(ref.file->inode_lock());
      ref.file->disk_inode().s3link_id = kLink;
      ref.file->disk_inode().s3_key = "obj/" + f.name;
      ref.file->disk_inode().tiering_layer = 3;
      ASSERT_EQ(ref.file->SaveToDisk(&entry, true), OrvuErr::OK);
    }
    const long birth = 1000 + static_cast<long>(files_.size());
    ASSERT_EQ(app_.kv->BucketLinkAdd(kLink, birth, entry.entry_id, "D1", 0), OrvuErr::OK);
    f.eid = entry.entry_id;
    f.key = MetaKV::GenBucketlinkKey(kLink, birth, entry.entry_id);
    f.object_key = "obj/" + f.name;
    bucket_->Put(f.object_key, f.object);
    {
      std::lock_guard lock(peer_mutex_);
      secondary_records_.insert(f.key);
    }
    files_.push_back(std::move(f));
  }

  std::shared_ptr<DirInode> Dir() {
    DirRefOut ref = app_.store->RefDir("D1", mirrored_, true, false);
    EXPECT_TRUE(ref.dir) << OrvuErrToStr(ref.err);
    return ref.dir;
  }
  void Unlink(ModelFile& f) {
    std::shared_ptr<DirInode> dir = Dir();
    ASSERT_TRUE(dir);
    MetaStore::UnlinkContext ctx(dir, f.name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true, 0, 1);
    ASSERT_EQ(app_.store->UnlinkFile(ctx), OrvuErr::OK) << f.name;
    f.gone = true;
  }
  // To a new name, or onto the name of another file.
  void Rename(ModelFile& f, ModelFile* onto) {
    std::shared_ptr<DirInode> dir = Dir();
    ASSERT_TRUE(dir);
    MetaStore::RenameContext ctx;
    ctx.dir = dir;
    ctx.to_dir = dir;
    ctx.from_name = f.name;
    ctx.to_name = onto != nullptr ? onto->name : "r" + std::to_string(next_name_++);
    ctx.dir_path = "/d1";
    ctx.op_time_ms = 1;
    ASSERT_EQ(app_.store->RenameInSameDir(ctx), OrvuErr::OK) << f.name;
    if (onto != nullptr) {
      EXPECT_EQ(ctx.unlink_result, OrvuErr::OK);
      onto->gone = true;
    }
    f.name = ctx.to_name;
  }

  // What a pass meets, and which files it makes fail.
  struct Faults {
    std::set<std::string> failing;  // eids whose import fails
    bool owner_refuses = false;
    Secondary secondary = Secondary::kTakes;
    std::string text;
  };

  size_t Chunks(const ModelFile& f) const { return (f.object.size() + kChunk - 1) / kChunk; }
  bool Holds(const ModelFile& f, uint16_t target) const {
    for (size_t k = 0; k < f.targets.size() && k < Chunks(f); ++k) {
      if (f.targets[k] == target) return true;
    }
    return false;
  }

  Faults ChooseFaults(bool clean) {
    Faults out;
    bucket_->Clear();
    oss_->ClearAnswers();
    if (clean) return out;
    std::vector<ModelFile*> pending;
    for (ModelFile& f : files_) {
      if (f.record && !f.gone && Chunks(f) > 0) pending.push_back(&f);
    }
    switch (rng_() % 9) {
      case 0: break;
      case 1:
        for (ModelFile* f : pending) {
          if (rng_() % 2 != 0) continue;
          bucket_->Hide(f->object_key);
          out.failing.insert(f->eid);
        }
        out.text = "objects missing";
        break;
      case 2:
        for (ModelFile* f : pending) {
          if (rng_() % 2 != 0) continue;
          bucket_->Shorten(f->object_key, f->object.size() - 1 - rng_() % std::min<size_t>(f->object.size(), kChunk));
          out.failing.insert(f->eid);
        }
        out.text = "objects shorter than their files";
        break;
      case 3:
        bucket_->SetRefuse(true);
        for (ModelFile* f : pending) out.failing.insert(f->eid);
        out.text = "bucket refuses";
        break;
      case 4:
        bucket_->SetDelayMs(15);
        out.text = "bucket slow";
        break;
      case 5:
      case 6: {
        const uint16_t target = static_cast<uint16_t>(kFirstTarget + rng_() % kTargets);
        const bool cut = rng_() % 2 == 0;
        oss_->SetAnswer(BucketLinkChunkOpMsg::kMsgType, target,
                        cut ? [] {
                          OssAnswer a = OssAnswer::Drop();
                          a.delay_ms = 20;
                          return a;
                        }()
                            : OssAnswer::ChunkOp(OrvuErr::IoError));
        for (ModelFile* f : pending) {
          if (Holds(*f, target)) out.failing.insert(f->eid);
        }
        out.text = std::string(cut ? "target cuts " : "target refuses ") + std::to_string(target);
        break;
      }
      case 7:
        out.owner_refuses = true;
        out.text = "owner refuses the hot size";
        break;
      default: break;
    }
    if (mirrored_) {
      const unsigned s = static_cast<unsigned>(rng_() % 6);
      out.secondary = s == 0 ? Secondary::kRefuses : s == 1 ? Secondary::kUnreachable : s == 2 ? Secondary::kResync
                                                                                               : Secondary::kTakes;
      out.text += " secondary=" + std::to_string(static_cast<int>(out.secondary));
    }
    return out;
  }
  // --- the invariants ---

  void Check(const std::string& when) {
    SCOPED_TRACE(when);
    std::map<std::string, const ModelFile*> by_eid;
    for (const ModelFile& f : files_) by_eid[f.eid] = &f;
    std::map<std::string, int64_t> owner;
    std::set<std::string> secondary;
    {
      std::lock_guard lock(peer_mutex_);
      owner = owner_hot_;
      secondary = secondary_records_;
    }
    for (const ModelFile& f : files_) {
      SCOPED_TRACE(f.name + " eid=" + f.eid + " size=" + std::to_string(f.object.size()));
      EXPECT_EQ(app_.kv->BucketlinkExist(f.key), f.record);
      EXPECT_FALSE(engine_->IsInflight(f.eid));
      auto h = owner.find(f.eid);
      EXPECT_EQ(h == owner.end() ? -1 : h->second, f.hot_size);
      if (mirrored_) {
        EXPECT_EQ(secondary.count(f.key) != 0, f.secondary_record);
      }
      // The fault to look for: a file that lost its record without being filled.
      if (!f.record && !f.gone) {
        EXPECT_TRUE(f.filled);
        ExpectFilled(f);
      }
    }
    // Imports go only to the targets of their file, and only as imports.
    for (const testpeers::OssRecord& r : oss_->records(BucketLinkChunkOpMsg::kMsgType)) {
      const auto* m = r.As<BucketLinkChunkOpMsg>();
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->op, BucketLinkChunkOpMsg::kOpImport);
      auto it = by_eid.find(r.entry_id);
      ASSERT_NE(it, by_eid.end()) << r.entry_id;
      const std::vector<uint16_t>& t = it->second->targets;
      EXPECT_NE(std::find(t.begin(), t.end(), r.target()), t.end()) << r.entry_id << " on " << r.target();
    }
    for (const auto& [key, chunk] : oss_->store().All()) {
      auto it = by_eid.find(key.first);
      ASSERT_NE(it, by_eid.end()) << key.first;
      EXPECT_TRUE(Holds(*it->second, key.second)) << key.first << " on " << key.second;
    }
    EXPECT_EQ(app_.marks.load(), expected_marks_);
  }
  // Every target holds exactly its stripes of the object.
  void ExpectFilled(const ModelFile& f) {
    const size_t n = f.targets.size();
    for (size_t k = 0; k < n; ++k) {
      std::string expect;
      for (size_t i = k; i < Chunks(f); i += n) expect += f.object.substr(i * kChunk, kChunk);
      auto chunk = oss_->store().Get(f.eid, f.targets[k]);
      const std::string got = chunk ? std::string(chunk->data.begin(), chunk->data.end()) : std::string();
      EXPECT_EQ(got.size(), expect.size()) << "target " << f.targets[k];
      EXPECT_TRUE(got == expect) << "target " << f.targets[k] << " holds other bytes";
    }
  }

  // One engine pass: its works queued, the namespace changed under them, then run.
  void Pass(const Faults& faults, bool change_namespace) {
    {
      std::lock_guard lock(peer_mutex_);
      owner_refuses_ = faults.owner_refuses;
      secondary_ = faults.secondary;
    }
    app_.resync = faults.secondary == Secondary::kResync;
    now_ms_ += 60000;
    engine_->Iterate();
    std::vector<ModelFile*> queued;
    for (ModelFile& f : files_) {
      if (!f.record) continue;
      EXPECT_TRUE(engine_->IsInflight(f.eid)) << f.name << " has a record and no work";
      queued.push_back(&f);
    }
    if (change_namespace) {
      for (ModelFile* f : queued) {
        if (f->gone) continue;
        const unsigned what = static_cast<unsigned>(rng_() % 12);
        if (what == 0) {
          ASSERT_NO_FATAL_FAILURE(Unlink(*f));
          ++unlinked_;
        } else if (what == 1) {
          ASSERT_NO_FATAL_FAILURE(Rename(*f, nullptr));
          ++renamed_;
        } else if (what == 2) {
          // Onto another file whose preload is queued too: that one goes as by an unlink.
          ModelFile* onto = queued[rng_() % queued.size()];
          if (onto == f || onto->gone) continue;
          ASSERT_NO_FATAL_FAILURE(Rename(*f, onto));
          ++renamed_;
        }
      }
    }
    StartLinkWorker();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
    auto busy = [&] {
      if (app_.link_queue->indirect_work_list_size() != 0) return true;
      for (ModelFile* f : queued) {
        if (engine_->IsInflight(f->eid)) return true;
      }
      return false;
    };
    while (busy() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    StopLinkWorker();
    ASSERT_FALSE(busy()) << "the pass's works did not end within " << kDrainMs << " ms";

    // The model's outcome of each queued work.
    for (ModelFile* f : queued) {
      if (!f->gone && faults.failing.count(f->eid)) {
        ++kept_;  // kept for a later pass
        continue;
      }
      f->record = false;
      if (!f->gone) {
        f->filled = true;
        ++filled_;
        // An owner that refuses the hot size does not keep the record: the data is in place,
        // and a later pass would only import it again.
        if (!faults.owner_refuses) f->hot_size = static_cast<int64_t>(f->object.size());
      }
      if (mirrored_) {
        if (faults.secondary == Secondary::kTakes) f->secondary_record = false;
        if (faults.secondary == Secondary::kRefuses || faults.secondary == Secondary::kUnreachable) ++expected_marks_;
      }
    }
  }

  void RunSeed(uint32_t seed) {
    rng_.seed(seed);
    ASSERT_NO_FATAL_FAILURE(OpenStore());
    ASSERT_EQ(seeder_->MakeDir({"root", "", "", mirrored_}), OrvuErr::OK);
    ASSERT_EQ(seeder_->MakeDir({"D1", "root", "d1", mirrored_}), OrvuErr::OK);
    NewEngine();
    constexpr int kPasses = 14;
    for (int pass = 0; pass < kPasses; ++pass) {
      const int add = static_cast<int>(1 + rng_() % 4);
      for (int i = 0; i < add; ++i) ASSERT_NO_FATAL_FAILURE(MakeFile());
      const Faults faults = ChooseFaults(false);
      SCOPED_TRACE("pass " + std::to_string(pass) + ": " + faults.text);
      ASSERT_NO_FATAL_FAILURE(Pass(faults, true));
      ASSERT_NO_FATAL_FAILURE(Check("after pass " + std::to_string(pass) + " (" + faults.text + ")"));
      if (HasFailure()) return;
      // Restarts between passes, when nothing is queued.
      const unsigned restart = static_cast<unsigned>(rng_() % 6);
      if (restart == 0) {
        ++restarts_;
        NewEngine();
      } else if (restart == 1) {
        ++restarts_;
        engine_.reset();
        CloseStore();
        ASSERT_NO_FATAL_FAILURE(OpenStore());
        NewEngine();
        ASSERT_NO_FATAL_FAILURE(Check("after a restart"));
      }
    }
    // Clean passes finish every file that kept its record.
    for (int pass = 0; pass < 2; ++pass) {
      const Faults faults = ChooseFaults(true);
      ASSERT_NO_FATAL_FAILURE(Pass(faults, false));
      ASSERT_NO_FATAL_FAILURE(Check("after clean pass " + std::to_string(pass)));
    }
    for (const ModelFile& f : files_) {
      EXPECT_FALSE(f.record) << f.name;
      if (!f.gone) {
        EXPECT_TRUE(f.filled) << f.name;
      }
    }
    // The walk really filled files through imports.
    EXPECT_GE(filled_, 10) << "too few files filled to mean anything";
    EXPECT_GT(oss_->Count(BucketLinkChunkOpMsg::kMsgType), 20u);
    EXPECT_GT(kept_, 0) << "no pass met a fault that keeps a record";
    RecordProperty("filled", filled_);
    RecordProperty("kept", kept_);
    RecordProperty("unlinked", unlinked_);
    RecordProperty("renamed", renamed_);
    RecordProperty("restarts", restarts_);
    RecordProperty("marks", expected_marks_);
    RecordProperty("imports", static_cast<int>(oss_->Count(BucketLinkChunkOpMsg::kMsgType)));
  }

  s3linktest::NoSleep no_pause_;
  RetrySleep* previous_sleep_ = nullptr;
  LogCapture log_{kLogWarn};
  PreloadApp app_;
  testsupport::ClusterMapFixture maps_{1};
  std::unique_ptr<TestOss> oss_;
  std::shared_ptr<ScriptedBucket> bucket_;
  std::unique_ptr<testpeers::ScriptedPeer> mds_;
  std::string dir_;
  std::unique_ptr<testsupport::FileSeeder> seeder_;
  std::unique_ptr<BucketLinkEngine> engine_;
  std::unique_ptr<Worker> link_worker_;
  std::atomic<int64_t> now_ms_{0};
  bool mirrored_ = false;
  std::mt19937 rng_;
  std::vector<ModelFile> files_;
  int next_name_ = 0;
  int filled_ = 0;
  int kept_ = 0;  // works that failed and kept their record
  int unlinked_ = 0;
  int renamed_ = 0;
  int restarts_ = 0;
  int expected_marks_ = 0;

  std::mutex peer_mutex_;
  bool owner_refuses_ = false;
  Secondary secondary_ = Secondary::kTakes;
  std::map<std::string, int64_t> owner_hot_;
  std::set<std::string> secondary_records_;
};

uint32_t SeedFromEnv(bool* set) {
  const char* v = std::getenv("ORVU_PRELOAD_MODEL_SEED");
  *set = v != nullptr && *v != '\0';
  return *set ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
}

TEST_P(PreloadModelTest, RecordsGoOnlyWithFilledFiles) {
  bool from_env = false;
  const uint32_t env_seed = SeedFromEnv(&from_env);
  if (from_env && GetParam().seed != 1) GTEST_SKIP() << "ORVU_PRELOAD_MODEL_SEED runs one seed";
  const uint32_t seed = from_env ? env_seed : GetParam().seed;
  mirrored_ = GetParam().mirrored;
  if (mirrored_) {
    maps_.AddMdsGroup({1, 1, 2});
    app_.root_mirrored = true;
    app_.group_id = 1;
  }
  SCOPED_TRACE(testing::Message() << "seed " << seed << " (ORVU_PRELOAD_MODEL_SEED=" << seed << " repeats it)");
  RunSeed(seed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PreloadModelTest,
                         ::testing::Values(Param{1, true}, Param{2, true}, Param{3, false}, Param{4, true},
                                           Param{5, false}),
                         [](const ::testing::TestParamInfo<Param>& p) {
                           return "seed" + std::to_string(p.param.seed) + (p.param.mirrored ? "_mirrored" : "_plain");
                         });

}  // namespace
}  // namespace preloadmodel
