// Tiering files of a rule to S3 over a seeded metadata store, against a model of where each
// file's data lives. Random steps with fixed seeds: files are made and written (their chunk data
// held by the test storage server), passes of the rule run one put work per file of its S3 file
// log, the storage servers that do the S3 put refuse it, answer slowly, cut the connection or
// lose the reply, or answer that a target is not clean, and they refuse or cut the chunk-file
// removal afterwards; between passes and while a put is on the wire files are written (which
// moves an S3 file to the mixed layer), renamed, held open or unlinked.
// The model: a file's local chunks, the object its last successful put left in the bucket (the
// data version it was made from), its layer, S3 size and S3 file-log status. After every step:
// no file is on S3 or lost its chunks unless the bucket holds its current data; a failed put is
// counted failed and leaves layer, key, status and chunks as they were; a file changed after its
// upload is put again before it is on S3 once more; the run counters, the project's S3 usage and
// the file log agree with the model; an unlinked file keeps no file-log record.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/TieringFileMsgs.h"
#include "common/net/message/TieringRecord.h"
#include "common/threading/Thread.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/tiering/S3ScanWork.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/S3Work.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/TieringEngine.h"
#include "mds/tiering/TieringRecorder.h"
#include "tests/mds/chunks/ChunkTestApp.h"
#include "tests/peers/TestOss.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/FileUses.h"
#include "tests/support/LogCapture.h"
#include "tests/mds/net/handlers/tiering/TierTestApp.h"

namespace {

using testpeers::OssAnswer;
using testpeers::TestOss;
using testsupport::FileSeeder;

using tiertest::kBucket;
using tiertest::kIp;
using tiertest::kOssNode;
using tiertest::kTid;
using tiertest::TierApp;
constexpr uint64_t kProject = 5;
constexpr uint32_t kChunk = 1 << 16;
constexpr uint16_t kCheck = 2137;   // the tiering check: the target puts its chunks to S3
constexpr uint16_t kUnlink = 2011;  // chunk-file removal
constexpr uint64_t kOpTime = 1700000000000;

// What the storage servers do to one pass's requests; target is the one that misbehaves.
enum class Fault { kNone, kSlow, kRefused, kCut, kLostReply, kNotClean, kRemovalRefused, kRemovalCut };

struct ModelFile {
  std::string name;
  EntryInfo e;
  std::vector<uint16_t> targets;
  int64_t size = 0;
  uint64_t version = 0;  // rises with every write
  uint32_t layer = 0;
  bool alive = true;
  // The data version and size the bucket's object was made from; none before the first put.
  std::optional<std::pair<uint64_t, int64_t>> object;
  int64_t s3_size = -1;
  std::string status;         // the file-log status record; empty: none yet
  std::vector<uint16_t> kept;  // targets whose chunk file outlived a put (removal failed)
};

class TieringModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tiertest::SetUpCluster(app_, maps_, oss_.port());
    S3TieringCfg rule;
    rule.tid = kTid;
    rule.buckets = S3BucketInfo{kBucket, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
    app_.s3.AddS3TieringCfg(kTid, rule);
    std::string tmpl = ::testing::TempDir() + "tieringmodel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    std::string error;
    seeder_ = FileSeeder::Open(dir_, 1, 0, &error);
    ASSERT_NE(seeder_, nullptr) << error;
    ASSERT_EQ(seeder_->MakeDir({"root", "", ""}), OrvuErr::OK);
    ASSERT_EQ(seeder_->MakeDir({"D1", "root", "d1"}), OrvuErr::OK);
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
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

  std::shared_ptr<FileInode> Inode(EntryInfo entry) {
    FileRefOut ref = app_.store->RefFile(&entry, false, false, true, false, false);
    return ref.file;
  }
  static kv::S3FileId Id(const ModelFile& f) { return kv::S3FileId(f.e.entry_id, kTid, 0); }
  std::optional<std::string> LogRecord(const std::string& key) {
    std::string v;
    if (app_.kv->Get(kv::kCfS3File, key, &v) != OrvuErr::OK) return std::nullopt;
    return v;
  }
  int64_t ProjectS3Used() {
    std::list<uint64_t> ids = {kProject};
    std::vector<std::string> keys, values;
    EXPECT_EQ(app_.kv->GetS3ProjectQuotaData(ids, keys, values), OrvuErr::OK);
    int64_t v = 0;
    if (!values.empty() && values[0].size() >= 8) std::memcpy(&v, values[0].data(), 8);
    return v;
  }
  // The distinct targets asked to put the file since the records were cleared.
  std::vector<uint16_t> AskedTargets(const std::string& eid) {
    std::vector<uint16_t> out;
    for (const auto& r : oss_.records(kCheck)) {
      const auto* m = r.As<TieringCheckCleanMsg>();
      if (m != nullptr && m->info.entry_id == eid) out.push_back(m->target);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  // The targets that hold data of a file of size bytes, in stripe order.
  static std::vector<uint16_t> DataTargets(const ModelFile& f) {
    const size_t chunks = static_cast<size_t>((f.size + kChunk - 1) / kChunk);
    return {f.targets.begin(), f.targets.begin() + static_cast<std::ptrdiff_t>(std::min(chunks, f.targets.size()))};
  }

  // A client's write: the file is opened, its chunk files at the storage server rewritten with
  // the new version's bytes, the size the storage servers report kept in the inode, and closed
  // (which records the file in the rule's S3 file log, and moves an S3 file to the mixed layer).
  void Write(ModelFile& f, int64_t size) {
    EntryInfo ei = f.e;
    OpenContext open;
    open.entry = &ei;
    open.access_flags = 1;
    open.s3_capable = true;
    ASSERT_EQ(app_.store->OpenFile(open), OrvuErr::OK) << f.name;
    f.version++;
    f.size = size;
    for (uint16_t t : f.targets) (void)oss_.store().Remove(f.e.entry_id, t);
    for (size_t i = 0; i < static_cast<size_t>((size + kChunk - 1) / kChunk); ++i) {
      const uint16_t t = f.targets[i % f.targets.size()];
      const uint64_t local = (i / f.targets.size()) * kChunk;
      const int64_t len = std::min<int64_t>(kChunk, size - static_cast<int64_t>(i) * kChunk);
      ASSERT_TRUE(oss_.store().Write(f.e.entry_id, t, local,
                                     std::vector<char>(static_cast<size_t>(len), static_cast<char>('a' + f.version % 26))));
    }
    f.kept.clear();
    {
      std::unique_lock lock(open.file->inode_lock());
      open.file->disk_inode().stat.size = size;
      ASSERT_EQ(open.file->SaveToDisk(&ei, true), OrvuErr::OK);
    }
    ASSERT_EQ(app_.store->CloseFile(open.file, &ei, 1, 1, false, false), OrvuErr::OK);
    if (f.layer == 2) f.layer = 3;
    f.status = std::to_string(f.layer);
  }

  ModelFile& Create(std::mt19937& rng) {
    ModelFile f;
    f.name = "f" + std::to_string(files_.size());
    std::vector<uint16_t> all = {101, 102, 103, 104};
    std::shuffle(all.begin(), all.end(), rng);
    f.targets.assign(all.begin(), all.begin() + 1 + static_cast<std::ptrdiff_t>(rng() % 3));
    testsupport::FileSeed seed;
    seed.dir_id = "D1";
    seed.name = f.name;
    seed.targets = f.targets;
    seed.chunk_size = kChunk;
    auto [err, entry] = seeder_->MakeFile(seed);
    EXPECT_EQ(err, OrvuErr::OK);
    f.e = entry;
    if (std::shared_ptr<FileInode> inode = Inode(entry)) {
      std::unique_lock lock(inode->inode_lock());
      inode->disk_inode().tiering_id = kTid;
      inode->disk_inode().project_id = kProject;
      inode->disk_inode().tiering_layer = 0;
      EXPECT_EQ(inode->SaveToDisk(&f.e, true), OrvuErr::OK);
    }
    files_.push_back(f);
    Write(files_.back(), 1 + static_cast<int64_t>(rng() % (3 * kChunk)));
    return files_.back();
  }

  void Unlink(ModelFile& f) {
    DirRefOut ref = seeder_->RefDir("D1", false);
    ASSERT_TRUE(ref.dir);
    auto [found, dentry] = ref.dir->GetDentry(f.name);
    ASSERT_EQ(found, OrvuErr::OK) << f.name;
    EntryInfo own = dentry->FetchEi("D1");
    MetaStore::UnlinkContext u(ref.dir, f.name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true, 1, kOpTime);
    u.save_disposal = true;
    u.dentry = dentry;
    u.entry = &own;
    ASSERT_EQ(app_.store->UnlinkFile(u), OrvuErr::OK) << f.name;
    f.alive = false;
  }

  void Rename(ModelFile& f) {
    DirRefOut ref = seeder_->RefDir("D1", false);
    ASSERT_TRUE(ref.dir);
    MetaStore::RenameContext ctx;
    ctx.dir = ref.dir;
    ctx.to_dir = ref.dir;
    ctx.from_name = f.name;
    ctx.to_name = f.name + "r";
    ctx.dir_path = "/d1";
    ctx.op_time_ms = kOpTime;
    ASSERT_EQ(app_.store->RenameInSameDir(ctx), OrvuErr::OK) << f.name;
    f.name = ctx.to_name;
    f.e.file_name = f.name;
  }

  // A pass of the rule as the engine's flush sets it up: a run record, the scan's pools, one put
  // work per entry of the file log. Works run on the calling thread unless run aside.
  struct Pass {
    std::unique_ptr<tiering::S3ScanWork> scan;
    std::shared_ptr<TieringRecord> record;
  };
  Pass BeginPass() {
    Pass p;
    p.scan = std::make_unique<tiering::S3ScanWork>(app_.engine.get());
    S3TieringCfg rule;
    EXPECT_TRUE(app_.s3.GetS3TieringCfg(kTid, rule));
    p.scan->SetTieringCfg(rule);
    app_.engine->recorder()->AddTieringRecord(kTid, ++history_);
    EXPECT_TRUE(p.scan->PrepareQueueAndWorkers());
    EXPECT_TRUE(p.scan->BeginRecord());
    p.record = p.scan->record();
    EXPECT_NE(p.record, nullptr);
    return p;
  }
  static void PutWork(Pass& p, const ModelFile& f) {
    kv::S3FileLogEntry entry;
    entry.s3f = Id(f);
    entry.peid = "D1";
    tiering::S3Work work(p.scan.get(), entry);
    work.Process(nullptr, 0, nullptr, 0);
  }
  struct Counts {
    uint64_t done = 0, deferred = 0, failed = 0, skipped = 0;
  };
  static void ExpectCounts(const Pass& p, const Counts& c) {
    EXPECT_EQ(p.record->nr_done.load(), c.done);
    EXPECT_EQ(p.record->nr_deferred.load(), c.deferred);
    EXPECT_EQ(p.record->nr_failed.load(), c.failed);
    EXPECT_EQ(p.record->nr_skipped.load(), c.skipped);
  }

  // The model's side of a put that the storage servers acknowledged.
  static void Tiered(ModelFile& f) {
    f.object = std::make_pair(f.version, f.size);
    f.layer = 2;
    f.s3_size = f.size;
    f.status = "2";
  }

  // A pass over every file of the model (an unlinked one stands for an entry queued before its
  // unlink) with one storage-server fault.
  void RunPass(Fault fault, uint16_t target) {
    oss_.ClearAnswers();
    oss_.ClearRecords();
    switch (fault) {
      case Fault::kNone: break;
      case Fault::kSlow: oss_.SetAnswer(kCheck, target, [] { auto a = OssAnswer::Tiering(OrvuErr::OK, true); a.delay_ms = 60; return a; }()); break;
      case Fault::kRefused: oss_.SetAnswer(kCheck, target, OssAnswer::Tiering(OrvuErr::S3Error, true)); break;
      case Fault::kCut: oss_.SetAnswer(kCheck, target, OssAnswer::Drop()); break;
      case Fault::kLostReply: {
        // The target did its put; only the answer never came.
        OssAnswer a = OssAnswer::Drop();
        a.delay_ms = 40;
        oss_.SetAnswer(kCheck, target, a);
        break;
      }
      case Fault::kNotClean: oss_.SetAnswer(kCheck, target, OssAnswer::Tiering(OrvuErr::OK, false)); break;
      case Fault::kRemovalRefused: oss_.SetAnswer(kUnlink, target, OssAnswer::Result(OrvuErr::IoError)); break;
      case Fault::kRemovalCut: oss_.SetAnswer(kUnlink, target, OssAnswer::Drop()); break;
    }
    const bool put_fails = fault == Fault::kRefused || fault == Fault::kCut || fault == Fault::kLostReply ||
                           fault == Fault::kNotClean;
    const bool removal_fails = fault == Fault::kRemovalRefused || fault == Fault::kRemovalCut;
    Pass p = BeginPass();
    Counts want;
    for (ModelFile& f : files_) {
      SCOPED_TRACE(f.name);
      // A mixed file that was not written since its put has no chunk files to keep.
      const bool had_chunk = oss_.store().Get(f.e.entry_id, target).has_value();
      PutWork(p, f);
      const size_t asked = AskedTargets(f.e.entry_id).size();
      if (!f.alive) {
        want.skipped++;
        EXPECT_EQ(asked, 0u);
        continue;
      }
      if (f.layer == 2) {
        want.done++;  // already on S3: nothing put
        EXPECT_EQ(asked, 0u);
        continue;
      }
      // Every target of the file is asked (a cut connection is asked again), also one without
      // data of the file.
      std::vector<uint16_t> all = f.targets;
      std::sort(all.begin(), all.end());
      EXPECT_EQ(AskedTargets(f.e.entry_id), all);
      if (put_fails && std::find(f.targets.begin(), f.targets.end(), target) != f.targets.end()) {
        want.failed++;
        continue;
      }
      want.done++;
      Tiered(f);
      f.kept.clear();
      if (removal_fails && had_chunk) {
        f.kept.push_back(target);
      }
    }
    ExpectCounts(p, want);
    oss_.ClearAnswers();
  }

  // One put work of file f run aside while its targets hold their answers; change runs once the
  // put is on the wire. Returns the run record.
  template <class Change>
  std::shared_ptr<TieringRecord> PutWhile(ModelFile& f, Change change) {
    oss_.ClearAnswers();
    oss_.ClearRecords();
    OssAnswer slow = OssAnswer::Tiering(OrvuErr::OK, true);
    slow.delay_ms = 150;
    oss_.SetAnswer(kCheck, TestOss::kAnyTarget, slow);
    Pass p = BeginPass();
    std::thread aside([&] {
      Thread::SetCurrentApp(&app_);
      PutWork(p, f);
    });
    const bool on_wire = oss_.WaitFor(kCheck, 1, 3000);
    change();
    aside.join();
    oss_.ClearAnswers();
    EXPECT_TRUE(on_wire);
    return p.record;
  }

  // Every file against the model.
  void Check() {
    int64_t s3_used = 0;
    for (const ModelFile& f : files_) {
      SCOPED_TRACE(f.name);
      if (f.s3_size > 0) s3_used += f.s3_size;
      const kv::S3FileId id = Id(f);
      if (!f.alive) {
        // No record of the log outlives its file.
        EXPECT_EQ(LogRecord(MetaKV::GenS3FileStatusKey(id)), std::nullopt);
        EXPECT_EQ(LogRecord(MetaKV::GenS3FileSizeKey(id)), std::nullopt);
        continue;
      }
      std::shared_ptr<FileInode> inode = Inode(f.e);
      ASSERT_TRUE(inode);
      uint32_t layer = 0;
      int64_t size = 0;
      uint64_t s3_size = 0;
      std::string key;
      {
        std::shared_lock lock(inode->inode_lock());
        layer = inode->disk_inode().tiering_layer;
        size = inode->disk_inode().stat.size;
        s3_size = inode->disk_inode().s3_size;
        key = inode->disk_inode().s3_key;
      }
      EXPECT_EQ(layer, f.layer);
      EXPECT_EQ(size, f.size);
      std::vector<uint16_t> missing;
      for (uint16_t t : DataTargets(f)) {
        if (!oss_.store().Get(f.e.entry_id, t)) missing.push_back(t);
      }
      if (layer == 2) {
        // On S3 only while the bucket holds the file's current data.
        ASSERT_TRUE(f.object.has_value());
        EXPECT_EQ(*f.object, std::make_pair(f.version, f.size)) << "on S3 with an object of older data";
        EXPECT_EQ(static_cast<int64_t>(s3_size), f.size);
        EXPECT_EQ(key.rfind("ec/", 0), 0u) << key;
        for (uint16_t t : f.kept) EXPECT_TRUE(oss_.store().Get(f.e.entry_id, t).has_value()) << t;
        EXPECT_EQ(missing.size() + f.kept.size(), DataTargets(f).size()) << "chunks outlived a successful put";
      } else {
        // Local data is dropped only once the bucket holds it: a mixed file that was not written
        // since reads its data from the object.
        const bool object_current = f.object && *f.object == std::make_pair(f.version, f.size);
        if (!object_current) {
          EXPECT_TRUE(missing.empty()) << "local chunk lost at layer " << layer;
        }
        if (f.object) {
          EXPECT_EQ(static_cast<int64_t>(s3_size), f.s3_size);
        }
      }
      EXPECT_EQ(LogRecord(MetaKV::GenS3FileStatusKey(id)), std::optional<std::string>(f.status));
      EXPECT_EQ(LogRecord(MetaKV::GenS3FileSizeKey(id)), std::optional<std::string>(std::to_string(f.size)));
    }
    EXPECT_EQ(ProjectS3Used(), s3_used);
  }

  ModelFile* Pick(std::mt19937& rng, bool (*ok)(const ModelFile&)) {
    std::vector<ModelFile*> c;
    for (ModelFile& f : files_) {
      if (ok(f)) c.push_back(&f);
    }
    return c.empty() ? nullptr : c[rng() % c.size()];
  }

  LogCapture log_{kLogWarn};
  TierApp app_;
  testsupport::ClusterMapFixture maps_{1};
  TestOss oss_{kIp};
  std::string dir_;
  std::unique_ptr<FileSeeder> seeder_;
  std::vector<ModelFile> files_;
  uint32_t history_ = 0;
};

bool Alive(const ModelFile& f) { return f.alive; }
bool Local(const ModelFile& f) { return f.alive && f.layer != 2; }

class TieringModelSeeds : public TieringModelTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(TieringModelSeeds, DataLeavesItsChunksOnlyForAnObjectOfItsCurrentData) {
  const uint32_t seed = GetParam();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  constexpr Fault kFaults[] = {Fault::kNone,     Fault::kNone,     Fault::kSlow,           Fault::kRefused,
                               Fault::kCut,      Fault::kLostReply, Fault::kNotClean,      Fault::kRemovalRefused,
                               Fault::kRemovalCut};
  Create(rng);
  for (int step = 0; step < 24 && !HasFatalFailure(); ++step) {
    const uint32_t op = rng() % 10;
    std::string what;
    if (op == 0 && files_.size() < 6) {
      what = "create " + Create(rng).name;
    } else if (op <= 3) {
      const Fault fault = kFaults[rng() % std::size(kFaults)];
      const uint16_t target = static_cast<uint16_t>(101 + rng() % 4);
      what = "pass fault " + std::to_string(static_cast<int>(fault)) + " at " + std::to_string(target);
      RunPass(fault, target);
    } else if (ModelFile* f = Pick(rng, Alive); f && op <= 5) {
      const int64_t size = 1 + static_cast<int64_t>(rng() % (3 * kChunk));
      what = "write " + f->name + " to " + std::to_string(size);
      Write(*f, size);
    } else if (ModelFile* l = Pick(rng, Local); l && op == 6) {
      // Held open across the put: left for a later run, nothing changes.
      what = "put while open " + l->name;
      std::optional<testsupport::OpenUse> open;
      std::shared_ptr<TieringRecord> r = PutWhile(*l, [&] { open.emplace(*app_.store, l->e); });
      ASSERT_EQ(open->err(), OrvuErr::OK);
      EXPECT_EQ(r->nr_deferred.load(), 1u) << what;
      EXPECT_EQ(r->nr_done.load(), 0u) << what;
      EXPECT_EQ(oss_.Count(kUnlink), 0u) << what;
    } else if (ModelFile* r = Pick(rng, Local); r && op == 7) {
      what = "put while renamed " + r->name;
      std::shared_ptr<TieringRecord> rec = PutWhile(*r, [&] { Rename(*r); });
      EXPECT_EQ(rec->nr_done.load(), 1u) << what;
      Tiered(*r);
    } else if (ModelFile* u = Pick(rng, Alive); u && op == 8) {
      what = "unlink " + u->name;
      Unlink(*u);
    } else if (ModelFile* g = Pick(rng, Alive); g) {
      // Opened and closed without a write: an S3 file turns mixed and must be put again.
      what = "open-close " + g->name;
      testsupport::OpenCloseSetTwice(*app_.store, g->e);
      if (g->layer == 2) g->layer = 3;
      // That close does not touch the file log.
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
    Check();
  }
}

INSTANTIATE_TEST_SUITE_P(Fixed, TieringModelSeeds, testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

// A file unlinked while its put is on the wire: the put cannot record it (counted failed, never
// done), and no record of the file log is left for a file that is gone.
TEST_F(TieringModelTest, UnlinkDuringThePutLeavesNoFileLogRecord) {
  std::mt19937 rng(11);
  ModelFile& f = Create(rng);
  std::shared_ptr<TieringRecord> r = PutWhile(f, [&] { Unlink(f); });
  EXPECT_EQ(r->nr_done.load(), 0u);
  EXPECT_EQ(r->nr_failed.load() + r->nr_skipped.load(), 1u);
  Check();
}

}  // namespace
