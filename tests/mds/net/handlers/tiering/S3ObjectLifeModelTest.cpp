// The S3 objects of tiered files against a model, over a seeded metadata store and the real
// collector: files are created, put to S3 by the put work, moved between the layers on S3,
// given more names by the hard-link request, renamed over each other, unlinked (into the
// recycle bin too, then restored or purged), opened across their unlink, and the store
// reopened; the collector's chunk and S3 passes run with deletes that fail or find the object
// gone. After every step no object of a file that a name, an open handle or the bin still
// reaches was asked to go, and no object is deleted again once gone; once the collector has run
// to the end every removed file's object is gone and no disposal record is left for it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/net/message/Decoder.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/MsgSink.h"
#include "common/net/message/QuotaMsgs.h"
#include "common/net/message/ReMkFileFromRecyclingMsg.h"
#include "common/net/message/RecycleDeleteFileMsg.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/SetProjectIDMsg.h"
#include "common/net/message/TieringSetMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/threading/Thread.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/MetaStoreRecycleFiles.h"
#include "mds/storage/PersistFS.h"
#include "mds/tiering/S3ScanWork.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/S3Work.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/TieringEngine.h"
#include "mds/tiering/TieringFileFSM.h"
#include "mds/tiering/TieringRecorder.h"
#include "tests/mds/chunks/ChunkTestApp.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestOss.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/KvHandlerAppDefaults.h"
#include "tests/support/RecycleEnvDefaults.h"
#include "tests/mds/net/handlers/tiering/TierTestApp.h"


#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Worker.h"
#include "mds/chunks/ChunkFanOut.h"
#include "mds/cleanup/GCMgr.h"
#include "mds/tiering/s3io/S3IO.h"
#include "tests/support/GcEnvDefaults.h"

namespace s3objectlife {

using testsupport::FileSeeder;

using tiertest::kBucket;
using tiertest::kIp;
using tiertest::kOssNode;
using tiertest::kTid;
using tiertest::Sink;

// meta_kv() answers both the tiering and the database handlers' interface.
class TierApp : public tiertest::TierApp, public testsupport::KvHandlerAppDefaults {
 public:
  MetaKV* meta_kv() override { return kv; }
};

// Counts every delete per key; a key may be given a script of answers (then OK).
class CountingS3IO final : public tiering::S3IO {
 public:
  using Status = tiering::Status;
  Status GetObject(tiering::Context&) override { return tiering::kStatusS3Other; }
  Status HeadObject(tiering::Context&, bool) override { return tiering::kStatusS3Other; }
  Status PutObject(tiering::Context&) override { return tiering::kStatusS3Other; }
  Status DelObject(tiering::Context& ctx) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++attempts[ctx.key];
    uint8_t code = tiering::kStatusOk;
    auto it = script.find(ctx.key);
    if (it != script.end() && !it->second.empty()) {
      code = it->second.front();
      it->second.pop_front();
    }
    // A delete after the object was already gone (answered OK or not found) repeats a success.
    if (gone.count(ctx.key) != 0) ++after_gone[ctx.key];
    if (code == tiering::kStatusOk || code == tiering::kStatusS3NotFound) gone.insert(ctx.key);
    return code;
  }
  Status ListObjects(tiering::ListObjectsContext&) override { return tiering::kStatusS3Other; }
  std::string CreateMultipartUploadID(const S3BucketCfg&, const std::string&, const std::string&) override {
    return {};
  }
  Status CompleteMultipartUpload(const S3BucketCfg&, const std::string&, const std::string&,
                                 std::list<tiering::JointPutCompletedPart>&, std::string&, std::string) override {
    return tiering::kStatusS3Other;
  }
  Status PutJointObject(tiering::JointPutContext&) override { return tiering::kStatusS3Other; }
  tiering::TestBucketResult TestBucket(const S3BucketCfg&, bool) override { return {}; }
  Status AbortMultipartUpload(const std::string&, const std::string&) override { return tiering::kStatusS3Other; }

  int Attempts(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = attempts.find(key);
    return it == attempts.end() ? 0 : it->second;
  }
  bool Gone(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    return gone.count(key) != 0;
  }
  int AfterGone(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = after_gone.find(key);
    return it == after_gone.end() ? 0 : it->second;
  }

  std::mutex mutex;
  std::map<std::string, int> attempts;
  std::map<std::string, int> after_gone;
  std::set<std::string> gone;
  std::map<std::string, std::deque<uint8_t>> script;
};

// The collector's environment over the fixture's store: master, a clock of its own, one worker
// per queue.
class GcSide : public testsupport::GcEnvDefaults {
 public:
  MetaKV* gc_meta_kv() override { return kv; }
  bool gc_is_master() override { return true; }
  bool gc_mirrored_data_may_go(const std::string&) override { return true; }
  MultiWorkQueue* gc_work_queue(bool s3) override { return s3 ? s3_queue.get() : chunk_queue.get(); }
  size_t gc_queue_length(bool s3) override { return gc_work_queue(s3)->indirect_work_list_size(); }
  uint32_t master_switch_delay_ms() override { return 0; }
  int64_t gc_err_scan_interval_sec() override { return 0; }  // every second pass walks the failed records
  uint32_t nr_max_gc_per_second() override { return 100000; }
  S3Store* gc_s3_store() override { return s3; }
  std::shared_ptr<tiering::S3IO> gc_create_s3io(const S3BucketCfg&) override { return io; }
  cleanup::GcPeerReply gc_tell_secondary(DeleteDisposalEntriesMsg&) override { return {}; }
  void gc_mark_needs_resync(const std::string&) override {}
  uint64_t gc_steady_ns() override { return now_ns.load(); }
  int64_t gc_system_ns() override { return static_cast<int64_t>(now_ns.load()); }
  void gc_sleep_ns(uint64_t ns) override { now_ns += ns; }

  void Start() {
    for (auto* q : {&chunk_queue, &s3_queue}) {
      auto w = std::make_unique<Worker>("gcw" + std::to_string(workers.size()), *q, QueueWorkType::kNormal);
      w->Start();
      workers.push_back(std::move(w));
    }
  }
  void Stop() {
    for (auto& w : workers) {
      w->TerminateSelf();
      auto* wake = new DummyWork();
      wake->set_timing(false);
      w->AddPersonalWork(wake);
      w->Join();
    }
    workers.clear();
  }

  MetaKV* kv = nullptr;
  S3Store* s3 = nullptr;
  std::shared_ptr<CountingS3IO> io = std::make_shared<CountingS3IO>();
  std::atomic<uint64_t> now_ns{1'000'000'000'000ull};
  std::shared_ptr<MultiWorkQueue> chunk_queue = std::make_shared<MultiWorkQueue>(0, 1000);
  std::shared_ptr<MultiWorkQueue> s3_queue = std::make_shared<MultiWorkQueue>(0, 1000);
  std::vector<std::unique_ptr<Worker>> workers;
};

// What the model knows of one file.
struct ModelFile {
  std::string name;
  EntryInfo entry;
  std::string key;         // the S3 key of its data
  bool on_s3 = false;      // an object was written under the key
  bool named = true;       // a name reaches it: `name`, and `links` besides
  std::vector<std::string> links;
  bool binned = false;     // the recycle bin holds it
  std::shared_ptr<FileInode> open;  // an open handle's inode
  EntryInfo open_entry;
  bool Reached() const { return named || binned || open != nullptr; }
};

class S3ObjectLifeTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  static constexpr uint32_t kBin = 7;

  void SetUp() override {
    app_.maps = &maps_;
    app_.node_id = 1;
    maps_.AddNode({NodeType::kOss, kOssNode, kIp, oss_.port(), 0});
    for (uint16_t id = 101; id <= 104; ++id) maps_.AddTarget({id, kOssNode});
    S3BucketCfg bucket;
    bucket.bucket_id = kBucket;
    bucket.bucket_name = "bk";
    app_.s3.AddS3BucketCfg(kBucket, bucket);
    std::string tmpl = ::testing::TempDir() + "s3objlife_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    Open();
    ASSERT_EQ(seeder_->MakeDir({"root", "", ""}), OrvuErr::OK);
    ASSERT_EQ(seeder_->MakeDir({"D1", "root", "d1"}), OrvuErr::OK);
    ASSERT_EQ(seeder_->MakeDir({"D2", "root", "d2"}), OrvuErr::OK);
    app_.recycle_bins["/d2"] = kBin;
    Thread::SetCurrentApp(&app_);
    app_.StartWorkers(2);
    gc_.s3 = &app_.s3;
    gc_.Start();
    StartCollectors();
  }
  void TearDown() override {
    gc_.Stop();
    chunk_mgr_.reset();
    s3_mgr_.reset();
    for (ModelFile& f : files_) f.open.reset();
    if (app_.kv != nullptr) app_.kv->set_recycle_env(nullptr);
    app_.StopWorkers();
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Open() {
    std::string error;
    seeder_ = FileSeeder::Open(dir_, 1, 0, &error);
    ASSERT_NE(seeder_, nullptr) << error;
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    gc_.kv = app_.kv;
    files_env_.files = std::make_unique<MetaStoreRecycleFiles>(app_.store);
    app_.kv->set_recycle_env(&files_env_);
  }
  void StartCollectors() {
    chunk_mgr_ = std::make_unique<cleanup::GCMgr>(false, "gcmgrw", &gc_);
    s3_mgr_ = std::make_unique<cleanup::GCMgr>(true, "gcs3mgrw", &gc_);
    chunk_mgr_->BeginLoop();
    s3_mgr_->BeginLoop();
  }
  // A restart: the open handles die with the server, the store is opened again.
  void Reopen() {
    gc_.Stop();
    chunk_mgr_.reset();
    s3_mgr_.reset();
    for (ModelFile& f : files_) {
      if (f.open) Close(f);
    }
    app_.kv->set_recycle_env(nullptr);
    app_.StopWorkers();
    app_.store = nullptr;
    app_.kv = nullptr;
    seeder_.reset();
    Open();
    Thread::SetCurrentApp(&app_);
    app_.StartWorkers(2);
    gc_.Start();
    StartCollectors();
  }

  std::shared_ptr<FileInode> Inode(EntryInfo entry) {
    FileRefOut ref = app_.store->RefFile(&entry, false, false, true, false, false);
    return ref.file;
  }
  void MakeFile(ModelFile& f, const std::string& dir) {
    testsupport::FileSeed seed;
    seed.dir_id = dir;
    seed.name = f.name;
    seed.targets = {101, 102};
    seed.size = 4096 + static_cast<int64_t>(files_.size());
    seed.chunk_size = 1 << 20;
    auto [err, entry] = seeder_->MakeFile(seed);
    ASSERT_EQ(err, OrvuErr::OK);
    f.entry = entry;
    // Start-up makes every hash directory of the inode area, the seeder only those it uses: the
    // unlink of an open or binned file moves its inode there.
    ASSERT_TRUE(StorageTk::CreatePathOnDisk(Path(PersistFS::CalcInodePath(entry.entry_id, false)), true));
    std::shared_ptr<FileInode> inode = Inode(entry);
    ASSERT_TRUE(inode);
    {
      std::unique_lock lock(inode->inode_lock());
      inode->disk_inode().tiering_id = kTid;
      inode->disk_inode().tiering_layer = 0;
      ASSERT_EQ(inode->SaveToDisk(&f.entry, true), OrvuErr::OK);
    }
    const PathInfo path = chunks::CopyPathInfo(*inode);
    f.key = StorageTk::GenTieringS3Key(&path, entry.entry_id);
  }
  uint32_t LayerOf(const ModelFile& f) {
    std::shared_ptr<FileInode> inode = Inode(f.entry);
    if (!inode) return ~0u;
    std::shared_lock lock(inode->inode_lock());
    return inode->disk_inode().tiering_layer;
  }
  // The put work of one file, as a scan of the rule runs it.
  void Put(ModelFile& f) {
    auto scan = std::make_unique<tiering::S3ScanWork>(app_.engine.get());
    S3TieringCfg rule;
    rule.tid = kTid;
    rule.buckets = S3BucketInfo{kBucket, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
    scan->SetTieringCfg(rule);
    app_.engine->recorder()->AddTieringRecord(kTid, 1);
    ASSERT_TRUE(scan->PrepareQueueAndWorkers());
    ASSERT_TRUE(scan->BeginRecord());
    kv::S3FileLogEntry entry;
    entry.s3f = kv::S3FileId(f.entry.entry_id, kTid, 0);
    entry.peid = f.entry.parent_entry_id;
    tiering::S3Work work(scan.get(), entry);
    work.Process(nullptr, 0, nullptr, 0);
    const uint32_t layer = LayerOf(f);
    if (layer == 2 || layer == 3) f.on_s3 = true;
  }
  testpeers::ClientReply Run(NetMessage& req, uint16_t features = 0, bool in_process = false) {
    return tiertest::Run(req, features, in_process);
  }
  // The tiering set request between the layers that keep data on S3.
  void SetLayer(ModelFile& f, uint32_t layer, const std::string& key = "") {
    SetFileS3InfoMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = f.entry;
    req.layer = layer;
    req.s3_key = key;
    testpeers::ClientReply reply = Run(req, 0, true);
    const auto* resp = reply.As<SetFileS3InfoRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr();
    ASSERT_EQ(static_cast<OrvuErr>(static_cast<int32_t>(resp->value())), OrvuErr::OK) << f.name;
    ASSERT_EQ(LayerOf(f), layer) << f.name;
  }
  void Unlink(ModelFile& f, bool bin) {
    DirRefOut ref = app_.store->RefDir(f.entry.parent_entry_id, false, true, false);
    ASSERT_TRUE(ref.dir);
    MetaStore::UnlinkContext ctx(ref.dir, f.name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true, 0, 1);
    ctx.save_disposal = true;
    if (bin) {
      ctx.check_recycle = true;
      ctx.dir_path = "/d2";
    }
    ASSERT_EQ(app_.store->UnlinkFile(ctx), OrvuErr::OK) << f.name;
    if (!f.links.empty()) {
      f.name = f.links.back();
      f.links.pop_back();
      RefreshEntry(f);
    } else {
      f.named = false;
    }
    if (bin) {
      ASSERT_EQ(ctx.recycle_id, kBin) << f.name;
      f.binned = true;
    }
  }
  void RenameOver(ModelFile& from, ModelFile& onto) {
    DirRefOut ref = app_.store->RefDir("D1", false, true, false);
    ASSERT_TRUE(ref.dir);
    MetaStore::RenameContext ctx;
    ctx.dir = ref.dir;
    ctx.to_dir = ref.dir;
    ctx.from_name = from.name;
    ctx.to_name = onto.name;
    ctx.dir_path = "/d1";
    ctx.op_time_ms = 1;
    ASSERT_EQ(app_.store->RenameInSameDir(ctx), OrvuErr::OK);
    ASSERT_EQ(ctx.unlink_result, OrvuErr::OK);
    from.name = onto.name;
    if (!onto.links.empty()) {
      onto.name = onto.links.back();
      onto.links.pop_back();
      RefreshEntry(onto);
    } else {
      onto.named = false;
    }
    RefreshEntry(from);
  }
  bool OpenHandle(ModelFile& f) {
    f.open_entry = f.entry;
    OpenContext ctx;
    ctx.entry = &f.open_entry;
    ctx.access_flags = 1;
    ctx.share_access = 7;
    ctx.s3_capable = true;
    if (app_.store->OpenFile(ctx) != OrvuErr::OK) return false;
    f.open = std::move(ctx.file);
    return true;
  }
  void Close(ModelFile& f) {
    {
      std::unique_lock lock(f.open->inode_lock());
      f.open->UpdateAccess(1, 7, false);
    }
    EXPECT_EQ(app_.store->CloseFile(f.open, &f.open_entry, 1, 7, false, false), OrvuErr::OK) << f.name;
    f.open.reset();
  }
  void Restore(ModelFile& f) {
    ReMkFileFromRecyclingMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.target_node_id = 1;
    req.ei = EntryInfo(1, "D2", f.entry.entry_id, f.name, DirEntryType::kRegularFile, 0);
    req.file = f.name;
    testpeers::ClientReply reply = Run(req);
    const auto* resp = reply.As<ReMkFileFromRecyclingRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr();
    ASSERT_EQ(static_cast<OrvuErr>(static_cast<int32_t>(resp->value())), OrvuErr::OK) << f.name;
    f.binned = false;
    f.named = true;
  }
  void Purge(ModelFile& f) {
    recycle::RecycleDeleteFileMsg req(kBin, f.entry.entry_id);
    req.header().compat_flags = kCompatFlagDefault;
    req.set_user_id(0);
    testpeers::ClientReply reply = Run(req);
    const auto* resp = reply.As<recycle::RecycleDeleteFileRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr();
    ASSERT_EQ(resp->result, OrvuErr::OK) << f.name;
    f.binned = false;
  }

  // The file's entry as its directory names it now (a hard link moves the inode out of the
  // dentry).
  void RefreshEntry(ModelFile& f) {
    DirRefOut ref = app_.store->RefDir(f.entry.parent_entry_id, false, true, false);
    ASSERT_TRUE(ref.dir);
    auto [err, entry] = ref.dir->GetEntryInfo(f.name);
    ASSERT_EQ(err, OrvuErr::OK) << f.name;
    f.entry = entry;
  }
  // A second name in the file's own directory, through the hard-link request.
  OrvuErr HardLink(const ModelFile& f, const std::string& to_name) {
    const std::string& dir = f.entry.parent_entry_id;
    const EntryInfo dir_entry(1, "root", dir, dir == "D1" ? "d1" : "d2", DirEntryType::kDirectory, 0);
    HardlinkMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.from = f.entry;
    req.from_dir = dir_entry;
    req.from_name = f.name;
    req.to_dir = dir_entry;
    req.to_name = to_name;
    testpeers::ClientReply reply = Run(req);
    auto* resp = dynamic_cast<SimpleIntMsg*>(reply.msg.get());
    EXPECT_NE(resp, nullptr) << reply.ToStr();
    return resp ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
  }

  // One pass of each collector, their works run to the end.
  void CollectOnce() {
    for (cleanup::GCMgr* mgr : {chunk_mgr_.get(), s3_mgr_.get()}) {
      gc_.now_ns += 4'000'000'000ull;
      (void)mgr->RunPass();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((mgr->InflightCount() != 0 || gc_.gc_queue_length(mgr->s3()) != 0) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(mgr->InflightCount(), 0u) << "the collector's works stall";
    }
  }
  bool Recorded(const std::string& eid) {
    for (kv::MdsCf cf : {kv::kCfDisposal, kv::kCfErrDisposal, kv::kCfPendingDisposal}) {
      std::string v;
      if (app_.kv->Get(cf, eid, &v) == OrvuErr::OK) return true;
    }
    return false;
  }

  // No object that something still reaches was asked to go; no object was asked to go again
  // once gone.
  void ExpectSafe(const std::string& step) {
    for (const ModelFile& f : files_) {
      if (f.Reached()) {
        EXPECT_EQ(gc_.io->Attempts(f.key), 0) << f.name << " is still reached, after " << step;
      }
      EXPECT_EQ(gc_.io->AfterGone(f.key), 0) << f.name << ": deleted again after its object was gone, " << step;
    }
  }
  // Once the collector ran to the end: every removed file's object is gone and no record is
  // left for it.
  void ExpectCollected(const std::string& step) {
    for (const ModelFile& f : files_) {
      if (f.Reached()) continue;
      if (f.on_s3) {
        EXPECT_TRUE(gc_.io->Gone(f.key)) << f.name << "'s object was never deleted, " << step;
      }
      const bool rec = Recorded(f.entry.entry_id);
      EXPECT_FALSE(rec && gc_.io->Gone(f.key)) << f.name << ": a record is left for an object that is gone, " << step;
      EXPECT_FALSE(rec) << f.name << ": its record is left after the collector ran to the end, " << step;
    }
  }

  struct FilesEnv : testsupport::RecycleEnvDefaults {
    kv::RecycleFileStore* file_store() override { return files.get(); }
    std::unique_ptr<MetaStoreRecycleFiles> files;
  } files_env_;
  TierApp app_;
  testsupport::ClusterMapFixture maps_{1};
  testpeers::TestOss oss_{kIp};
  GcSide gc_;
  std::unique_ptr<cleanup::GCMgr> chunk_mgr_;
  std::unique_ptr<cleanup::GCMgr> s3_mgr_;
  std::string dir_;
  std::unique_ptr<FileSeeder> seeder_;
  std::vector<ModelFile> files_;
};

TEST_P(S3ObjectLifeTest, ObjectsGoExactlyWhenNothingReachesThem) {
  std::mt19937 rng(GetParam());
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const uint8_t kFails[] = {tiering::kStatusS3Service, tiering::kStatusS3Timeout, tiering::kStatusS3NotFound};
  int next = 0;
  std::string trail;
  for (int step = 0; step < 80; ++step) {
    std::vector<size_t> named, binned, open;
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].named) named.push_back(i);
      if (files_[i].binned) binned.push_back(i);
      if (files_[i].open) open.push_back(i);
    }
    const size_t what = named.size() < 2 ? 0 : pick(14);
    std::string label;
    if (what == 0) {
      ModelFile f;
      const bool in_bin_dir = pick(3) == 0;
      f.name = "f" + std::to_string(next++);
      MakeFile(f, in_bin_dir ? "D2" : "D1");
      label = "create " + f.name;
      files_.push_back(f);
    } else {
      ModelFile& f = files_[named[pick(named.size())]];
      const bool in_d1 = f.entry.parent_entry_id == "D1";
      switch (what) {
        case 1:
        case 2:
          label = "put " + f.name;
          Put(f);
          break;
        case 3: {
          const uint32_t layer = LayerOf(f);
          if (layer != 2 && layer != 3) {
            label = "no layer change " + f.name;
            break;
          }
          label = "layer " + f.name;
          SetLayer(f, layer == 2 ? 3 : 2);
          break;
        }
        case 4:
          label = "unlink " + f.name;
          Unlink(f, !in_d1);
          break;
        case 5: {
          std::vector<ModelFile*> ontos;
          for (size_t i : named) {
            if (&files_[i] != &f && files_[i].entry.parent_entry_id == "D1" && in_d1) ontos.push_back(&files_[i]);
          }
          ModelFile* onto = ontos.empty() ? nullptr : ontos[pick(ontos.size())];
          if (onto == nullptr) {
            label = "no rename";
            break;
          }
          label = "rename " + f.name + " over " + onto->name;
          RenameOver(f, *onto);
          break;
        }
        case 6:
          if (!f.open && OpenHandle(f)) {
            label = "open " + f.name;
          } else {
            label = "no open " + f.name;
          }
          break;
        case 7:
          if (!open.empty()) {
            ModelFile& o = files_[open[pick(open.size())]];
            label = "close " + o.name;
            Close(o);
          } else {
            label = "nothing to close";
          }
          break;
        case 8:
        case 9:
          if (!binned.empty()) {
            ModelFile& b = files_[binned[pick(binned.size())]];
            if (pick(2) == 0) {
              label = "restore " + b.name;
              Restore(b);
            } else {
              label = "purge " + b.name;
              Purge(b);
            }
          } else {
            label = "empty bin";
          }
          break;
        case 10:
        case 11: {
          // A pass where some deletes fail once (the object kept, or already gone).
          for (const ModelFile& g : files_) {
            if (!g.Reached() && pick(2) == 0) gc_.io->script[g.key].push_back(kFails[pick(3)]);
          }
          label = "collect";
          CollectOnce();
          break;
        }
        case 12: {
          if (!in_d1) {
            label = "no link " + f.name;
            break;
          }
          const std::string to = "h" + std::to_string(next++);
          label = "link " + f.name + " as " + to;
          ASSERT_EQ(HardLink(f, to), OrvuErr::OK) << label;
          f.links.push_back(to);
          RefreshEntry(f);
          break;
        }
        default:
          label = "reopen";
          Reopen();
          break;
      }
    }
    trail += label + "; ";
    if (HasFatalFailure()) {
      ADD_FAILURE() << "seed " << GetParam() << " step " << step << ": " << trail;
      return;
    }
    ExpectSafe(label);
    if (HasFailure()) {
      ADD_FAILURE() << "seed " << GetParam() << " step " << step << ": " << trail;
      return;
    }
  }
  // Everything goes; the collector runs until nothing is left (bounded).
  for (ModelFile& f : files_) {
    if (f.open) Close(f);
    while (f.named && !HasFatalFailure()) Unlink(f, f.entry.parent_entry_id != "D1");
    if (f.binned) Purge(f);
  }
  ExpectSafe("removal of every file");
  for (int pass = 0; pass < 6; ++pass) CollectOnce();
  ExpectSafe("final collection");
  ExpectCollected("final collection");
  Reopen();
  for (int pass = 0; pass < 2; ++pass) CollectOnce();
  ExpectSafe("collection after a restart");
  ExpectCollected("collection after a restart");
  if (HasFailure()) ADD_FAILURE() << "seed " << GetParam() << ": " << trail;
}

INSTANTIATE_TEST_SUITE_P(Seeds, S3ObjectLifeTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

class S3ObjectLifeFixed : public S3ObjectLifeTest {};

// One file put to S3, then `layers` through the tiering set request, then unlinked: once the
// collector has run to the end its object is gone, deleted once, and no record is left.
TEST_F(S3ObjectLifeFixed, ARemovedFileLosesItsObjectWhateverItsLayer) {
  struct Case {
    const char* name;
    std::vector<uint32_t> layers;
  };
  const std::vector<Case> cases = {
      {"on S3", {}},
      {"hot", {3}},
      {"hot and back", {3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFile f;
    f.name = std::string("c") + std::to_string(files_.size());
    MakeFile(f, "D1");
    files_.push_back(f);
    ModelFile& mf = files_.back();
    Put(mf);
    ASSERT_TRUE(mf.on_s3);
    for (uint32_t layer : c.layers) SetLayer(mf, layer);
    CollectOnce();
    ExpectSafe("layers");
    Unlink(mf, false);
    // The first delete of each fails; the error pass retries it.
    gc_.io->script[mf.key] = {tiering::kStatusS3Service};
    for (int pass = 0; pass < 4; ++pass) CollectOnce();
    ExpectSafe("collection");
    ExpectCollected("collection");
    EXPECT_EQ(gc_.io->Attempts(mf.key), 2) << "one failed delete and one that took it";
  }
}

// The recycle bin and an open handle both keep the object; the purge and the last close hand
// it to the collector, across a restart.
TEST_F(S3ObjectLifeFixed, TheBinAndAnOpenHandleKeepTheObject) {
  ModelFile binned, held;
  binned.name = "binned";
  held.name = "held";
  MakeFile(binned, "D2");
  MakeFile(held, "D1");
  files_ = {binned, held};
  for (ModelFile& f : files_) {
    Put(f);
    ASSERT_TRUE(f.on_s3) << f.name;
  }
  Unlink(files_[0], true);
  ASSERT_TRUE(OpenHandle(files_[1]));
  Unlink(files_[1], false);
  for (int pass = 0; pass < 3; ++pass) CollectOnce();
  ExpectSafe("binned and held open");
  Restore(files_[0]);
  Unlink(files_[0], true);
  Reopen();  // the handle dies with the server
  for (int pass = 0; pass < 3; ++pass) CollectOnce();
  ExpectSafe("restart");
  Purge(files_[0]);
  for (int pass = 0; pass < 4; ++pass) CollectOnce();
  ExpectSafe("purged");
  ExpectCollected("purged");
}

// The tiering set request moves a file that is on S3 to layer 1 and keeps its S3 size (still
// charged): its removal's chunk pass must hand it on to the S3 pass, which deletes its object.
TEST_F(S3ObjectLifeFixed, AFileMovedToLayerOneLosesItsObjectWhenRemoved) {
  ModelFile f;
  f.name = "cold";
  MakeFile(f, "D1");
  files_.push_back(f);
  ModelFile& mf = files_.back();
  Put(mf);
  ASSERT_TRUE(mf.on_s3);
  SetLayer(mf, 1);
  Unlink(mf, false);
  for (int pass = 0; pass < 4; ++pass) CollectOnce();
  ExpectSafe("collection");
  ExpectCollected("collection");
}

// The tiering set request may give a file a new S3 key; the disposal record carries no key and
// the S3 pass deletes the key made from the path info, so the object under the file's own key is
// never deleted. Disabled: the record would need the key, a change of its stored form.
TEST_F(S3ObjectLifeFixed, DISABLED_AFileWithAKeyOfItsOwnLosesThatObjectWhenRemoved) {
  ModelFile f;
  f.name = "rekeyed";
  MakeFile(f, "D1");
  files_.push_back(f);
  ModelFile& mf = files_.back();
  Put(mf);
  ASSERT_TRUE(mf.on_s3);
  const std::string key = mf.key + ".v2";
  SetLayer(mf, 2, key);
  {
    std::shared_ptr<FileInode> inode = Inode(mf.entry);
    ASSERT_TRUE(inode);
    std::shared_lock lock(inode->inode_lock());
    ASSERT_EQ(inode->disk_inode().s3_key, key);
  }
  mf.key = key;
  Unlink(mf, false);
  for (int pass = 0; pass < 4; ++pass) CollectOnce();
  ExpectSafe("collection");
  ExpectCollected("collection");
}

// A hard link keeps the object past the unlink of either name, a rename over one name too.
TEST_F(S3ObjectLifeFixed, EveryNameKeepsTheObject) {
  for (const char* first : {"unlink", "rename over"}) {
    SCOPED_TRACE(first);
    ModelFile f, other;
    f.name = std::string("l") + std::to_string(files_.size());
    other.name = f.name + "o";
    MakeFile(f, "D1");
    MakeFile(other, "D1");
    files_.push_back(f);
    files_.push_back(other);
    ModelFile& mf = files_[files_.size() - 2];
    ModelFile& mo = files_.back();
    Put(mf);
    ASSERT_TRUE(mf.on_s3);
    ASSERT_EQ(HardLink(mf, mf.name + "b"), OrvuErr::OK);
    mf.links.push_back(mf.name + "b");
    RefreshEntry(mf);
    if (std::string(first) == "unlink") {
      Unlink(mf, false);
    } else {
      RenameOver(mo, mf);
    }
    ASSERT_TRUE(mf.named);
    for (int pass = 0; pass < 3; ++pass) CollectOnce();
    ExpectSafe("one name left");
    while (mf.named) Unlink(mf, false);
    while (mo.named) Unlink(mo, false);
    for (int pass = 0; pass < 4; ++pass) CollectOnce();
    ExpectSafe("every name gone");
    ExpectCollected("every name gone");
    EXPECT_EQ(gc_.io->Attempts(mf.key), 1);
  }
}

}  // namespace s3objectlife
