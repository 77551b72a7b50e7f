// The S3 space figures per tiering id (cf_s3_space "<id>:o" and "<id>:c") against a model, over a
// seeded metadata store. The figures are what the statistics scan of a tiering id last stored:
// the sum of the sizes its S3 file log records for the files whose status says their data is in
// S3 (2, or 3 on S3 and hot). Files of three tiering ids (7 and 77 share a leading digit, so a
// prefix that is not cut at the colon shows) and bucket-link files (logged under their link, never
// counted) go through the real paths: open and close (the whole entry), the put work, the
// upload-done update (repeated too), the tiering set request's layer changes, writes that move an
// S3 file to the mixed layer, unlinks, reopening the store. Scans run between the steps over
// batches of ten entries; a scan stopped before it starts stores nothing. After every step each
// id's stored figures and the statistics request's reply equal the model, nothing is negative;
// removing a tiering root takes its figures and no other's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/config/MetaConfig.h"
#include "common/net/message/MsgSink.h"
#include "common/net/message/TieringSetMsgs.h"
#include "common/net/message/TieringStatsMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/threading/Thread.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/TieringEnv.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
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
#include "tests/mds/net/handlers/tiering/TierTestApp.h"

namespace s3spacemodel {

using testsupport::FileSeeder;
using tiering::TieringFileFSM;

using tiertest::kBucket;
using tiertest::kIp;
using tiertest::kOssNode;
const std::vector<uint32_t> kTids = {7, 77, 8};
constexpr uint32_t kLink = 7;  // a bucket link whose id is also a tiering id

// Every tiering id here uses the one bucket, and so does the bucket link kLink.
class TierApp : public tiertest::TierApp, public testsupport::KvHandlerAppDefaults {
 public:
  MetaKV* meta_kv() override { return kv; }
  bool GetBucketInfo(uint32_t, S3BucketInfo& out) override {
    out = S3BucketInfo{kBucket, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
    return true;
  }
  bool GetLinkBucketID(uint32_t linkId, uint32_t* bucketId) override {
    if (linkId != kLink) return false;
    *bucketId = kBucket;
    return true;
  }
};

class Sink : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.insert(sent.end(), static_cast<const char*>(buf), static_cast<const char*>(buf) + len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "test-conn"; }
  std::vector<char> sent;
};

// Runs a scan on a module thread that was asked to stop before it began.
class StoppedScan : public Thread {
 public:
  explicit StoppedScan(std::function<void()> scan) : Thread("scan"), scan_(std::move(scan)) {}
  void Run() override {
    TerminateSelf();
    scan_();
  }

 private:
  std::function<void()> scan_;
};

// What the model knows of one file and of what its S3 file log entry says.
struct ModelFile {
  std::string name;
  std::string dir;
  EntryInfo entry;
  uint32_t tid = 0;   // 0: a bucket-link file
  int64_t size = 0;   // stat size
  uint32_t layer = 0;
  bool logged = false;  // the entry is in the file log
  int64_t log_size = 0;
  uint32_t log_status = 0;
  bool gone = false;
};

class S3SpaceModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.maps = &maps_;
    app_.node_id = 1;
    maps_.AddNode({NodeType::kOss, kOssNode, kIp, oss_.port(), 0});
    for (uint16_t id = 101; id <= 104; ++id) maps_.AddTarget({id, kOssNode});
    S3BucketCfg bucket;
    bucket.bucket_id = kBucket;
    bucket.bucket_name = "bk";
    app_.s3.AddS3BucketCfg(kBucket, bucket);
    for (uint32_t tid : kTids) {
      S3TieringCfg rule;
      rule.tid = tid;
      rule.buckets = S3BucketInfo{kBucket, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
      app_.s3.AddS3TieringCfg(tid, rule);
    }
    // Ten entries per scan batch: a tiering id of more than ten files spans batches.
    config_.scan_batch_size.value = 1;
    std::string tmpl = ::testing::TempDir() + "s3spacemodel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    Open();
    ASSERT_EQ(seeder_->MakeDir({"root", "", ""}), OrvuErr::OK);
    for (uint32_t tid : kTids) ASSERT_EQ(seeder_->MakeDir({DirOf(tid), "root", DirName(tid)}), OrvuErr::OK);
    ASSERT_EQ(seeder_->MakeDir({DirOf(0), "root", DirName(0)}), OrvuErr::OK);
    Thread::SetCurrentApp(&app_);
    app_.StartWorkers(2);
  }
  void TearDown() override {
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
    app_.kv->SetS3Env(&tiering_env_, &config_);
  }
  void Reopen() {
    app_.StopWorkers();
    app_.store = nullptr;
    app_.kv = nullptr;
    seeder_.reset();
    Open();
    Thread::SetCurrentApp(&app_);
    app_.StartWorkers(2);
  }

  static std::string DirOf(uint32_t tid) { return "T" + std::to_string(tid); }
  static std::string DirName(uint32_t tid) { return "t" + std::to_string(tid); }

  std::shared_ptr<FileInode> Inode(EntryInfo entry) {
    FileRefOut ref = app_.store->RefFile(&entry, false, false, true, false, false);
    return ref.file;
  }
  uint32_t LayerOf(const ModelFile& f) {
    std::shared_ptr<FileInode> inode = Inode(f.entry);
    if (!inode) return ~0u;
    std::shared_lock lock(inode->inode_lock());
    return inode->disk_inode().tiering_layer;
  }

  // A client's open and close with the file at `size`: the close records the whole entry with the
  // stat size, and moves a file on S3 to the mixed layer.
  void Write(ModelFile& f, int64_t size) {
    EntryInfo ei = f.entry;
    OpenContext open;
    open.entry = &ei;
    open.access_flags = 1;
    open.s3_capable = true;
    ASSERT_EQ(app_.store->OpenFile(open), OrvuErr::OK) << f.name;
    {
      std::unique_lock lock(open.file->inode_lock());
      open.file->disk_inode().stat.size = size;
      ASSERT_EQ(open.file->SaveToDisk(&ei, true), OrvuErr::OK);
    }
    ASSERT_EQ(app_.store->CloseFile(open.file, &ei, 1, 1, false, false), OrvuErr::OK);
    f.size = size;
    if (f.layer == 2) f.layer = 3;
    f.logged = true;
    f.log_size = size;
    f.log_status = f.layer;
  }

  void Create(ModelFile& f) {
    testsupport::FileSeed seed;
    seed.dir_id = f.dir;
    seed.name = f.name;
    seed.targets = {101, 102};
    seed.chunk_size = 1 << 20;
    auto [err, entry] = seeder_->MakeFile(seed);
    ASSERT_EQ(err, OrvuErr::OK);
    f.entry = entry;
    std::shared_ptr<FileInode> inode = Inode(entry);
    ASSERT_TRUE(inode);
    {
      std::unique_lock lock(inode->inode_lock());
      inode->disk_inode().tiering_id = f.tid;
      inode->disk_inode().tiering_layer = 0;
      if (f.tid == 0) inode->disk_inode().s3link_id = kLink;
      ASSERT_EQ(inode->SaveToDisk(&f.entry, true), OrvuErr::OK);
    }
    inode.reset();
    Write(f, f.size);
  }

  // The put work of one file, as a pass of its rule runs it.
  void Put(ModelFile& f) {
    auto scan = std::make_unique<tiering::S3ScanWork>(app_.engine.get());
    S3TieringCfg rule;
    ASSERT_TRUE(app_.s3.GetS3TieringCfg(f.tid, rule));
    scan->SetTieringCfg(rule);
    app_.engine->recorder()->AddTieringRecord(f.tid, ++history_);
    ASSERT_TRUE(scan->PrepareQueueAndWorkers());
    ASSERT_TRUE(scan->BeginRecord());
    kv::S3FileLogEntry entry;
    entry.s3f = kv::S3FileId(f.entry.entry_id, f.tid, 0);
    entry.peid = f.entry.parent_entry_id;
    tiering::S3Work work(scan.get(), entry);
    work.Process(nullptr, 0, nullptr, 0);
    if (LayerOf(f) == 2) {
      f.layer = 2;
      f.log_status = 2;
    }
  }

  // The secondary's upload-done update: status 2, the logged size left as the close wrote it.
  void UploadDone(ModelFile& f, int64_t uploaded) {
    std::shared_ptr<FileInode> inode = Inode(f.entry);
    ASSERT_TRUE(inode);
    ASSERT_EQ(TieringFileFSM::UpdateInodeAndS3Stat(inode, f.entry, 2, 0, -1, uploaded), OrvuErr::OK);
    f.layer = 2;
    f.log_status = 2;
  }

  testpeers::ClientReply Run(NetMessage& req, uint16_t features = 0, bool in_process = false) {
    return tiertest::Run(req, features, in_process);
  }

  // The tiering set request for one file (layer 3 rewrites the whole entry, others the status).
  void SetLayer(ModelFile& f, uint32_t layer) {
    SetFileS3InfoMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = f.entry;
    req.layer = layer;
    testpeers::ClientReply reply = Run(req, 0, true);
    const auto* resp = reply.As<SetFileS3InfoRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr();
    ASSERT_EQ(static_cast<OrvuErr>(static_cast<int32_t>(resp->value())), OrvuErr::OK) << f.name;
    f.layer = layer;
    f.log_status = layer;
    if (layer == 3) f.log_size = f.size;
  }

  void Unlink(ModelFile& f) {
    DirRefOut ref = app_.store->RefDir(f.dir, false, true, false);
    ASSERT_TRUE(ref.dir);
    auto [found, dentry] = ref.dir->GetDentry(f.name);
    ASSERT_EQ(found, OrvuErr::OK) << f.name;
    EntryInfo own = dentry->FetchEi(f.dir);
    MetaStore::UnlinkContext ctx(ref.dir, f.name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true, 0, 1);
    ctx.save_disposal = true;
    ctx.dentry = dentry;
    ctx.entry = &own;
    ASSERT_EQ(app_.store->UnlinkFile(ctx), OrvuErr::OK) << f.name;
    f.gone = true;
    // A tiering file's entry goes with its last name; a link file's is not a tiering record.
    if (f.tid != 0) f.logged = false;
  }

  // A rename within the directory over another file's name: that file goes as an unlink takes it.
  void RenameOver(ModelFile& from, ModelFile& onto) {
    DirRefOut ref = app_.store->RefDir(from.dir, false, true, false);
    ASSERT_TRUE(ref.dir);
    MetaStore::RenameContext ctx;
    ctx.dir = ref.dir;
    ctx.to_dir = ref.dir;
    ctx.from_name = from.name;
    ctx.to_name = onto.name;
    ctx.dir_path = "/" + DirName(from.tid);
    ctx.op_time_ms = 1;
    ASSERT_EQ(app_.store->RenameInSameDir(ctx), OrvuErr::OK);
    ASSERT_EQ(ctx.unlink_result, OrvuErr::OK);
    onto.gone = true;
    if (onto.tid != 0) onto.logged = false;
    from.name = onto.name;
    from.entry.file_name = onto.name;
  }

  // The removal of an empty tiering root through the request, its statistics with it.
  void RmTieringRoot(uint32_t tid) {
    RmDirMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.pei = EntryInfo(1, "", "root", "", DirEntryType::kDirectory, 0);
    req.name = DirName(tid);
    req.tiering = tid;
    testpeers::ClientReply reply = Run(req, RmDirMsg::kFlagTiering);
    const auto* resp = reply.As<RmDirRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr();
    ASSERT_EQ(static_cast<OrvuErr>(static_cast<int32_t>(resp->value())), OrvuErr::OK) << tid;
    scanned_.erase(tid);
  }

  // The sum the statistics scan of `tid` must find now.
  int64_t Held(uint32_t tid) const {
    int64_t n = 0;
    for (const ModelFile& f : files_) {
      if (f.tid == tid && f.logged && (f.log_status == 2 || f.log_status == 3)) n += f.log_size;
    }
    return n;
  }
  void Scan(uint32_t tid) {
    app_.kv->ScanTieringStats(tid);
    scanned_[tid] = Held(tid);
  }
  void StoppedScanOf(uint32_t tid) {
    StoppedScan thread([&] { app_.kv->ScanTieringStats(tid); });
    thread.Start();
    thread.Join();
  }

  std::optional<int64_t> Stored(const std::string& key) {
    std::string v;
    const OrvuErr err = app_.kv->Get(kv::kCfS3Space, key, &v);
    if (err == OrvuErr::DontExist) return std::nullopt;
    EXPECT_EQ(err, OrvuErr::OK) << key;
    EXPECT_EQ(v.size(), 8u) << key;
    if (v.size() != 8) return std::nullopt;
    int64_t n = 0;
    std::memcpy(&n, v.data(), 8);
    return n;
  }
  std::map<uint32_t, S3TieringStats> Reported(std::list<uint32_t> ids) {
    GetS3TieringStatsMsg req;
    req.tiering_ids = std::move(ids);
    testpeers::ClientReply reply = Run(req);
    const auto* resp = reply.As<GetS3TieringStatsRespMsg>();
    std::map<uint32_t, S3TieringStats> out;
    EXPECT_NE(resp, nullptr) << reply.ToStr();
    if (resp == nullptr) return out;
    EXPECT_EQ(resp->result, 0u);
    for (const S3TieringStats& s : resp->stats.get()) {
      EXPECT_EQ(out.count(s.tiering_id), 0u) << "tiering id " << s.tiering_id << " reported twice";
      out[s.tiering_id] = s;
    }
    return out;
  }
  // Each id's figures are what its last complete scan found; an id never scanned (or whose root
  // went) has none, and the reply leaves it out.
  void ExpectFigures(const std::string& step) {
    std::map<uint32_t, S3TieringStats> reported = Reported({77, 8, 7, 77, 9});
    for (uint32_t tid : {7u, 77u, 8u, 9u}) {
      const std::string id = std::to_string(tid);
      auto it = scanned_.find(tid);
      if (it == scanned_.end()) {
        EXPECT_EQ(Stored(id + ":o"), std::nullopt) << "tiering " << tid << " after " << step;
        EXPECT_EQ(Stored(id + ":c"), std::nullopt) << "tiering " << tid << " after " << step;
        EXPECT_EQ(reported.count(tid), 0u) << "tiering " << tid << " after " << step;
        continue;
      }
      EXPECT_EQ(Stored(id + ":o"), std::optional<int64_t>(it->second)) << "tiering " << tid << " after " << step;
      EXPECT_EQ(Stored(id + ":c"), std::optional<int64_t>(it->second)) << "tiering " << tid << " after " << step;
      EXPECT_GE(it->second, 0);
      auto r = reported.find(tid);
      ASSERT_NE(r, reported.end()) << "tiering " << tid << " not reported after " << step;
      EXPECT_EQ(r->second.orig, it->second) << "reported, tiering " << tid << " after " << step;
      EXPECT_EQ(r->second.compressed, it->second) << "reported, tiering " << tid << " after " << step;
    }
    // The bucket-link files are logged under their link: no tiering id 0 ever gets figures.
    EXPECT_EQ(Stored("0:o"), std::nullopt) << step;
  }

  TierApp app_;
  testsupport::ClusterMapFixture maps_{1};
  testpeers::TestOss oss_{kIp};
  kv::TieringEnv tiering_env_;
  MetaConfig config_;
  std::string dir_;
  std::unique_ptr<FileSeeder> seeder_;
  std::vector<ModelFile> files_;
  std::map<uint32_t, int64_t> scanned_;  // tiering id -> what its last complete scan found
  uint64_t history_ = 0;
};

class S3SpaceModelSeeds : public S3SpaceModelTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(S3SpaceModelSeeds, FiguresFollowTheFilesHeldInS3) {
  std::mt19937 rng(GetParam());
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto size = [&] { return 1 + static_cast<int64_t>(rng() % (3 << 20)); };
  std::string trail;
  // A base of eleven files per id, so that every scan of an id reads more than one batch.
  for (uint32_t tid : kTids) {
    for (int i = 0; i < 11; ++i) {
      ModelFile f;
      f.name = "base" + std::to_string(tid) + "_" + std::to_string(i);
      f.tid = tid;
      f.dir = DirOf(tid);
      f.size = size();
      files_.push_back(f);
      ASSERT_NO_FATAL_FAILURE(Create(files_.back()));
      if (pick(2) == 0) {
        ASSERT_NO_FATAL_FAILURE(Put(files_.back()));
      }
    }
  }
  bool counted_many = false;  // some scan saw more than one batch of held files
  for (int step = 0; step < 80; ++step) {
    std::vector<size_t> live;
    for (size_t i = 0; i < files_.size(); ++i) {
      if (!files_[i].gone) live.push_back(i);
    }
    const size_t what = live.size() < 4 ? 0 : pick(12);
    std::string label;
    if (what == 0 || what == 1) {
      ModelFile f;
      f.name = "f" + std::to_string(files_.size());
      f.tid = pick(6) == 0 ? 0 : kTids[pick(kTids.size())];
      f.dir = DirOf(f.tid);
      f.size = size();
      files_.push_back(f);
      label = "create " + f.name + " tid " + std::to_string(f.tid);
      Create(files_.back());
    } else if (what == 10) {
      const uint32_t tid = kTids[pick(kTids.size())];
      int held = 0;
      for (const ModelFile& f : files_) held += f.tid == tid && f.logged ? 1 : 0;
      if (held > 10) counted_many = true;
      label = "scan " + std::to_string(tid);
      Scan(tid);
    } else if (what == 11) {
      label = pick(2) == 0 ? "reopen" : "stopped scan";
      if (label == "reopen") {
        Reopen();
      } else {
        StoppedScanOf(kTids[pick(kTids.size())]);
      }
    } else {
      ModelFile& f = files_[live[pick(live.size())]];
      switch (what) {
        case 2:
        case 3:
          label = "put " + f.name;
          if (f.tid == 0) {
            SetLayer(f, 2);  // a link file comes onto S3 by the tiering set request
          } else {
            Put(f);
          }
          break;
        case 4: {
          if (f.tid == 0) {
            label = "no upload-done " + f.name;
            break;
          }
          const int64_t uploaded = pick(2) == 0 ? f.size : size();
          label = "upload-done " + f.name;
          UploadDone(f, uploaded);
          if (pick(2) == 0) UploadDone(f, uploaded);  // the answer lost, sent again
          break;
        }
        case 5: {
          const uint32_t layer = static_cast<uint32_t>(1 + pick(3));
          label = "layer " + f.name + " -> " + std::to_string(layer);
          SetLayer(f, layer);
          break;
        }
        case 6: {
          const int64_t n = size();
          label = "write " + f.name + " " + std::to_string(n);
          Write(f, n);
          break;
        }
        case 7: {
          ModelFile* onto = nullptr;
          for (size_t i : live) {
            if (&files_[i] != &f && files_[i].dir == f.dir) onto = &files_[i];
          }
          if (onto == nullptr) {
            label = "no rename " + f.name;
            break;
          }
          label = "rename " + f.name + " over " + onto->name;
          RenameOver(f, *onto);
          break;
        }
        default:
          label = "unlink " + f.name;
          Unlink(f);
          break;
      }
    }
    trail += label + "; ";
    if (HasFatalFailure()) return;
    ExpectFigures(label);
    if (HasFailure()) {
      ADD_FAILURE() << "seed " << GetParam() << " step " << step << ": " << trail;
      return;
    }
  }
  for (uint32_t tid : kTids) Scan(tid);
  ExpectFigures("scan of every id");
  EXPECT_TRUE(counted_many) << "no scan of the seed read more than one batch";
  for (ModelFile& f : files_) {
    if (!f.gone) Unlink(f);
  }
  ExpectFigures("unlink of every file");  // the figures wait for the next scan
  Reopen();
  for (uint32_t tid : kTids) Scan(tid);
  ExpectFigures("scan after everything went");
  for (uint32_t tid : kTids) {
    EXPECT_EQ(scanned_[tid], 0) << "tiering " << tid;
  }
  for (uint32_t tid : kTids) RmTieringRoot(tid);
  ExpectFigures("removal of every tiering root");
}

INSTANTIATE_TEST_SUITE_P(Seeds, S3SpaceModelSeeds, ::testing::Values(1u, 2u, 3u, 4u));

// More than one batch of held files in one id, beside a prefix sibling with its own: each scan
// counts every batch once, whatever the other id holds; removing one root leaves the other's.
TEST_F(S3SpaceModelTest, ScansSpanBatchesAndRootRemovalTakesOnlyItsOwn) {
  for (uint32_t tid : {7u, 77u}) {
    for (int i = 0; i < 23; ++i) {
      ModelFile f;
      f.name = "b" + std::to_string(tid) + "_" + std::to_string(i);
      f.tid = tid;
      f.dir = DirOf(tid);
      f.size = 1000 * (i + 1) + tid;
      files_.push_back(f);
      ASSERT_NO_FATAL_FAILURE(Create(files_.back()));
    }
  }
  for (size_t i = 0; i < files_.size(); i += 2) ASSERT_NO_FATAL_FAILURE(Put(files_[i]));
  for (size_t i = 1; i < files_.size(); i += 4) ASSERT_NO_FATAL_FAILURE(SetLayer(files_[i], 3));
  ASSERT_GT(Held(7), 0);
  Scan(7);
  Scan(77);
  ExpectFigures("scan of both");
  Scan(7);  // a second scan replaces, it does not add
  ModelFile& local = files_[27];
  ASSERT_EQ(local.tid, 77u);
  ASSERT_EQ(local.layer, 0u);
  ASSERT_NO_FATAL_FAILURE(SetLayer(local, 2));
  StoppedScanOf(77);  // stopped before it read anything: the figures stay as the last scan left them
  ExpectFigures("scan again and a stopped one");

  for (ModelFile& f : files_) {
    if (f.tid == 7) {
      ASSERT_NO_FATAL_FAILURE(Unlink(f));
    }
  }
  ExpectFigures("unlink of tiering 7");
  RmTieringRoot(7);
  ExpectFigures("removal of the root of 7");
  Reopen();
  ExpectFigures("reopen");
  Scan(77);
  ExpectFigures("scan of 77");
  EXPECT_EQ(Stored("77:o"), std::optional<int64_t>(Held(77)));
  EXPECT_GT(Held(77), 0);
}


// A file held open when its last name goes stays until its last close, and its data on S3 goes
// with it: once closed, no scan may count it again.
TEST_F(S3SpaceModelTest, AFileUnlinkedWhileOpenIsNotCountedAfterItsLastClose) {
  ModelFile f;
  f.name = "held";
  f.tid = 7;
  f.dir = DirOf(7);
  f.size = 40960;
  files_.push_back(f);
  ModelFile& mf = files_.back();
  ASSERT_NO_FATAL_FAILURE(Create(mf));
  ASSERT_NO_FATAL_FAILURE(Put(mf));
  ASSERT_EQ(mf.layer, 2u);
  Scan(7);
  ExpectFigures("put");
  ASSERT_EQ(scanned_[7], mf.size);

  EntryInfo ei = mf.entry;
  OpenContext open;
  open.entry = &ei;
  open.access_flags = 1;
  open.s3_capable = true;
  ASSERT_EQ(app_.store->OpenFile(open), OrvuErr::OK);
  // Start-up makes every hash directory of the inode area, where an open file waits unnamed.
  ASSERT_TRUE(StorageTk::CreatePathOnDisk(Path(PersistFS::CalcInodePath(mf.entry.entry_id, false)), true));
  ASSERT_NO_FATAL_FAILURE(Unlink(mf));
  ASSERT_EQ(app_.store->CloseFile(open.file, &ei, 1, 1, false, false), OrvuErr::OK);
  open.file.reset();
  Scan(7);
  ExpectFigures("the last close");
  std::string v;
  EXPECT_EQ(app_.kv->Get(kv::kCfS3File, MetaKV::GenS3FileSizeKey(kv::S3FileId(mf.entry.entry_id, 7, 0)), &v),
            OrvuErr::DontExist)
      << "the file log still holds the removed file";
}

// A damaged size record of one file (a bad disk block, a bad replay) may make that file's bytes
// unknown, but must not take bytes off the other files, wrap the sum or store a negative figure.
TEST_F(S3SpaceModelTest, ADamagedSizeRecordTakesNothingOffTheOthers) {
  for (int i = 0; i < 3; ++i) {
    ModelFile f;
    f.name = "d" + std::to_string(i);
    f.tid = 8;
    f.dir = DirOf(8);
    f.size = 10000 * (i + 1);
    files_.push_back(f);
    ASSERT_NO_FATAL_FAILURE(Create(files_.back()));
    ASSERT_NO_FATAL_FAILURE(Put(files_.back()));
    ASSERT_EQ(files_.back().layer, 2u);
  }
  ModelFile& bad = files_[1];
  const std::string key = MetaKV::GenS3FileSizeKey(kv::S3FileId(bad.entry.entry_id, 8, 0));
  const int64_t good = files_[0].size + files_[2].size;
  for (const char* damage : {"-1000000", "9223372036854775807", "99999999999999999999", "12ab", ""}) {
    SCOPED_TRACE(damage);
    ASSERT_EQ(app_.kv->Put(kv::kCfS3File, key, damage), OrvuErr::OK);
    app_.kv->ScanTieringStats(8);
    const std::optional<int64_t> o = Stored("8:o");
    ASSERT_TRUE(o.has_value());
    EXPECT_GE(*o, 0);
    EXPECT_GE(*o, good) << "the damaged record took bytes off the other files";
  }
}

}  // namespace s3spacemodel
