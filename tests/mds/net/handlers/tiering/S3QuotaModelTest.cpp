// The per-project S3 usage (cf_s3_quota "<id>:p") against a model, over a seeded metadata store:
// the put work that moves a file to S3, the secondary's upload-done update (repeated, with a
// changed size), the project-id change through the server's factory, the tiering set request's
// layer changes, unlink and rename over a name (the disposal record carries what the collector
// gives back), and reopening the store. Fixed sequences cover the recycle bin (a binned file
// stays charged until its purge is collected), a layer change that zeroes the S3 size, the
// project-id change of a file on layer 1 and the removal of a project's root directory.
// After every step each project counter equals the model's sum of the bytes it says are counted;
// the collector's release of every disposal record brings every counter back to 0. The group
// and user counters have no writer in this server: they must stay absent.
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

namespace s3quotamodel {

using testsupport::FileSeeder;
using tiering::TieringFileFSM;

using tiertest::kBucket;
using tiertest::kIp;
using tiertest::kOssNode;
using tiertest::kTid;
using tiertest::Sink;
const std::vector<uint64_t> kProjects = {5, 6, 7};
constexpr uint64_t kUnknown = ~uint64_t{0};

// meta_kv() answers both the tiering and the database handlers' interface.
class TierApp : public tiertest::TierApp, public testsupport::KvHandlerAppDefaults {
 public:
  MetaKV* meta_kv() override { return kv; }
};

// What the model knows of one file.
struct ModelFile {
  std::string name;
  std::string dir = "D1";  // the parent directory's entry id
  EntryInfo entry;
  uint64_t project = 0;
  int64_t size = 0;       // stat size
  uint32_t layer = 0;     // 0 not yet tiered, 2 on S3, 3 on S3 and hot
  uint64_t s3 = kUnknown;  // the inode's S3 size: what the project is charged for
  bool gone = false;
  bool collected = false;
};

int64_t Charged(const ModelFile& f) {
  return f.s3 == kUnknown ? 0 : static_cast<int64_t>(f.s3);
}

class S3QuotaModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tiertest::SetUpCluster(app_, maps_, oss_.port());
    std::string tmpl = ::testing::TempDir() + "s3quotamodel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    Open();
    ASSERT_EQ(seeder_->MakeDir({"root", "", ""}), OrvuErr::OK);
    ASSERT_EQ(seeder_->MakeDir({"D1", "root", "d1"}), OrvuErr::OK);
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
  }
  // The store closed and opened again, as a restart does.
  void Reopen() {
    app_.StopWorkers();
    app_.store = nullptr;
    app_.kv = nullptr;
    seeder_.reset();
    Open();
    Thread::SetCurrentApp(&app_);  // the seeder's open installs its own
    app_.StartWorkers(2);
  }

  std::shared_ptr<FileInode> Inode(EntryInfo entry) {
    FileRefOut ref = app_.store->RefFile(&entry, false, false, true, false, false);
    return ref.file;
  }
  void MakeFile(ModelFile& f) {
    testsupport::FileSeed seed;
    seed.dir_id = f.dir;
    seed.name = f.name;
    seed.targets = {101, 102};
    seed.size = f.size;
    seed.chunk_size = 1 << 20;
    auto [err, entry] = seeder_->MakeFile(seed);
    ASSERT_EQ(err, OrvuErr::OK);
    f.entry = entry;
    std::shared_ptr<FileInode> inode = Inode(entry);
    ASSERT_TRUE(inode);
    std::unique_lock lock(inode->inode_lock());
    inode->disk_inode().tiering_id = kTid;
    inode->disk_inode().project_id = f.project;
    inode->disk_inode().tiering_layer = 0;
    ASSERT_EQ(inode->SaveToDisk(&f.entry, true), OrvuErr::OK);
    f.s3 = inode->disk_inode().s3_size;
  }

  // The put work of one file, as a scan of the rule runs it.
  void Put(const ModelFile& f) {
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
  }

  uint32_t LayerOf(const ModelFile& f) {
    std::shared_ptr<FileInode> inode = Inode(f.entry);
    if (!inode) return ~0u;
    std::shared_lock lock(inode->inode_lock());
    return inode->disk_inode().tiering_layer;
  }

  // in_process: as the server's own connection carries it (the tiering setters serve only the
  // management node and the metadata servers).
  testpeers::ClientReply Run(NetMessage& req, uint16_t features = 0, bool in_process = false) {
    return tiertest::Run(req, features, in_process);
  }

  // The stored counter; absent counts 0. A value of another size is reported apart.
  int64_t Stored(const std::string& key, bool* odd = nullptr) {
    std::string v;
    const OrvuErr err = app_.kv->Get(kv::kCfS3Quota, key, &v);
    if (err == OrvuErr::DontExist) return 0;
    EXPECT_EQ(err, OrvuErr::OK) << key;
    if (v.size() != 8) {
      if (odd != nullptr) *odd = true;
      ADD_FAILURE() << key << " holds " << v.size() << " bytes";
      return 0;
    }
    int64_t n = 0;
    std::memcpy(&n, v.data(), 8);
    return n;
  }

  // Every file is charged its S3 size until the collector gives it back, removed ones included.
  int64_t Expected(uint64_t project) const {
    int64_t n = 0;
    for (const ModelFile& f : files_) {
      if (f.project == project && !f.collected) n += Charged(f);
    }
    return n;
  }
  // The S3 usage per project as the quota request reports it to the management node.
  std::map<uint64_t, int64_t> Reported() {
    GetProjectQuotaDataMsg req;
    req.project_ids = {kProjects.begin(), kProjects.end()};
    testpeers::ClientReply reply = Run(req, ProjectQuotaDataUsed::kFmtDirFileS3);
    const auto* resp = reply.As<GetProjectQuotaDataRespMsg>();
    std::map<uint64_t, int64_t> out;
    EXPECT_NE(resp, nullptr) << reply.ToStr();
    if (resp == nullptr) return out;
    EXPECT_EQ(resp->result, 0);
    for (const ProjectQuotaDataUsed& r : resp->records) out[r.project_id] += r.s3_size_used;
    return out;
  }
  void ExpectCounters(const std::string& step) {
    std::map<uint64_t, int64_t> reported = Reported();
    for (uint64_t p : kProjects) {
      EXPECT_EQ(Stored(std::to_string(p) + ":p"), Expected(p)) << "project " << p << " after " << step;
      EXPECT_EQ(reported[p], Expected(p)) << "reported, project " << p << " after " << step;
    }
    EXPECT_EQ(Stored("0:p"), 0) << step;
    for (uint32_t id : {0u, 1000u, 1001u}) {
      EXPECT_EQ(Stored(std::to_string(id) + ":u"), 0) << step;
      EXPECT_EQ(Stored(std::to_string(id) + ":g"), 0) << step;
    }
  }
  // The record of a removed file must carry its project and S3 size: the collector gives back
  // what it names.
  void ExpectDisposal(const ModelFile& f) {
    DisposalEntry rec;
    ASSERT_TRUE(Disposal(f.entry.entry_id, &rec)) << f.name;
    EXPECT_EQ(rec.project, f.project) << f.name;
    EXPECT_EQ(rec.s3_size, f.s3) << f.name;
  }
  bool Disposal(const std::string& eid, DisposalEntry* rec) {
    std::string v;
    if (app_.kv->Get(kv::kCfDisposal, eid, &v) != OrvuErr::OK) return false;
    Decoder dec(v.data(), v.size());
    DisposalEntry::Encode(rec, dec);
    return true;
  }
  // The release of every record through the batch the collector uses, by the collector's rule
  // (GCWork): a size not known (all ones) charged nothing and gives nothing back.
  void Collect() {
    for (ModelFile& f : files_) {
      if (!f.gone || f.collected) continue;
      DisposalEntry rec;
      ASSERT_TRUE(Disposal(f.entry.entry_id, &rec)) << f.name;
      const bool release = rec.project != 0 && rec.s3_size != 0 && rec.s3_size != kUnknown;
      ASSERT_EQ(app_.kv->DisposalDeleteReleasingS3(kv::kCfDisposal, f.entry.entry_id, release ? rec.project : 0,
                                                   static_cast<int64_t>(rec.s3_size), false),
                OrvuErr::OK);
      f.collected = true;
    }
  }

  void SetProject(ModelFile& f, uint64_t project) {
    SetProjectIDMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.set_user_id(0);
    req.parent_entry_info = EntryInfo(1, "root", f.dir, DirName(f.dir), DirEntryType::kDirectory, 0);
    req.filename = f.name;
    req.file_eid = f.entry.entry_id;
    req.file_type_id = static_cast<uint8_t>(DirEntryType::kRegularFile);
    req.projid = project;
    req.ignore_existing = true;
    testpeers::ClientReply reply = Run(req);
    const auto* resp = reply.As<SetProjectIDRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr();
    ASSERT_EQ(resp->result, OrvuErr::OK) << f.name;
    f.project = project;
  }

  void Unlink(ModelFile& f) {
    DirRefOut ref = app_.store->RefDir(f.dir, false, true, false);
    ASSERT_TRUE(ref.dir);
    MetaStore::UnlinkContext ctx(ref.dir, f.name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true, 0, 1);
    ctx.save_disposal = true;
    ASSERT_EQ(app_.store->UnlinkFile(ctx), OrvuErr::OK) << f.name;
    f.gone = true;
    ExpectDisposal(f);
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
    onto.gone = true;
    from.name = onto.name;
    ExpectDisposal(onto);
  }

  // The name of a directory made by the fixture: its id in lower case.
  static std::string DirName(const std::string& id) {
    std::string name = id;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }
  // A directory under the root that is the root of a project.
  void MakeProjectDir(const std::string& id, uint64_t project) {
    testsupport::DirSeed seed{id, "root", DirName(id)};
    seed.project_id = project;
    ASSERT_EQ(seeder_->MakeDir(seed), OrvuErr::OK);
  }

  uint64_t S3SizeOf(const ModelFile& f) {
    std::shared_ptr<FileInode> inode = Inode(f.entry);
    if (!inode) return 0;
    std::shared_lock lock(inode->inode_lock());
    return inode->disk_inode().s3_size;
  }

  // The tiering set request as a metadata server sends it for one file: the new layer, ETag and
  // key kept. The model takes the S3 size the file's record now holds: it is what the collector
  // gives back once the file goes, so the counter must say the same.
  void SetLayer(ModelFile& f, uint32_t layer) {
    SetFileS3InfoMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = f.entry;
    req.layer = layer;
    testpeers::ClientReply reply = Run(req, 0, true);
    const auto* resp = reply.As<SetFileS3InfoRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr();
    ASSERT_EQ(static_cast<OrvuErr>(static_cast<int32_t>(resp->value())), OrvuErr::OK) << f.name;
    ASSERT_EQ(LayerOf(f), layer) << f.name;
    f.layer = layer;
    f.s3 = S3SizeOf(f);
  }

  // The removal of an empty directory under the root through the request, as the management
  // tool sends it for a project's root: the project's quota records go with it.
  void RmDir(const std::string& id, uint64_t project) {
    RmDirMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.pei = EntryInfo(1, "", "root", "", DirEntryType::kDirectory, 0);
    req.name = DirName(id);
    req.project_value = project;
    testpeers::ClientReply reply = Run(req, RmDirMsg::kFlagProjectValue);
    const auto* resp = reply.As<RmDirRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr();
    ASSERT_EQ(static_cast<OrvuErr>(static_cast<int32_t>(resp->value())), OrvuErr::OK) << id;
  }

  TierApp app_;
  testsupport::ClusterMapFixture maps_{1};
  testpeers::TestOss oss_{kIp};
  std::string dir_;
  std::unique_ptr<FileSeeder> seeder_;
  std::vector<ModelFile> files_;
};

// After an upload-done update the file is charged the uploaded size, whatever it was before.
void UploadDone(ModelFile& f, int64_t uploaded) {
  f.layer = 2;
  f.s3 = static_cast<uint64_t>(uploaded);
}

class S3QuotaModelSeeds : public S3QuotaModelTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(S3QuotaModelSeeds, CountersFollowTheFilesOnS3) {
  std::mt19937 rng(GetParam());
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int next_name = 0;
  std::string trail;  // the steps so far, for the failure message
  bool moved_charged = false;
  bool layered_charged = false;
  for (int step = 0; step < 60; ++step) {
    std::vector<size_t> live;
    for (size_t i = 0; i < files_.size(); ++i) {
      if (!files_[i].gone) live.push_back(i);
    }
    const size_t what = live.empty() ? 0 : pick(9);
    std::string label;
    if (what == 0 || live.size() < 2) {
      ModelFile f;
      f.name = "f" + std::to_string(next_name++);
      f.size = 1 + static_cast<int64_t>(rng() % (3 << 20));
      f.project = pick(4) == 0 ? 0 : kProjects[pick(kProjects.size())];
      MakeFile(f);
      files_.push_back(f);
      label = "create " + f.name;
    } else {
      const size_t at = pick(live.size());
      ModelFile& f = files_[live[at]];
      switch (what) {
        case 1:
        case 2: {
          // The put work: a file already on S3 is left as it is.
          label = "put " + f.name;
          Put(f);
          // A put that did not finish (deferred, failed) must have charged nothing.
          if (f.layer != 2 && LayerOf(f) == 2) UploadDone(f, f.size);
          break;
        }
        case 3: {
          // The secondary's upload-done update, as its master sends it: the charged size before,
          // the uploaded size now (the same again, or one that changed meanwhile).
          const int64_t uploaded = pick(2) == 0 ? f.size : 1 + static_cast<int64_t>(rng() % (3 << 20));
          label = "upload-done " + f.name + " " + std::to_string(uploaded);
          std::shared_ptr<FileInode> inode = Inode(f.entry);
          ASSERT_TRUE(inode);
          ASSERT_EQ(TieringFileFSM::UpdateInodeAndS3Stat(inode, f.entry, 2, static_cast<unsigned>(f.project),
                                                         static_cast<long>(f.s3), uploaded),
                    OrvuErr::OK);
          UploadDone(f, uploaded);
          break;
        }
        case 4: {
          const uint64_t p = pick(4) == 0 ? 0 : kProjects[pick(kProjects.size())];
          label = "project " + f.name + " -> " + std::to_string(p);
          if (Charged(f) != 0 && p != f.project) moved_charged = true;
          SetProject(f, p);
          break;
        }
        case 5:
          label = "unlink " + f.name;
          Unlink(f);
          break;
        case 6: {
          ModelFile& onto = files_[live[(at + 1) % live.size()]];
          label = "rename " + f.name + " over " + onto.name;
          RenameOver(f, onto);
          break;
        }
        case 7: {
          // The tiering set request between the two layers with data on S3 (the way through
          // layer 1 is ALayerChangeThatZeroesTheS3SizeGivesTheChargeBack).
          if (f.layer != 2 && f.layer != 3) {
            label = "no layer change " + f.name;
            break;
          }
          const uint32_t layer = f.layer == 2 ? 3 : 2;
          label = "layer " + f.name + " -> " + std::to_string(layer);
          const uint64_t before = f.s3;
          if (Charged(f) != 0) layered_charged = true;
          SetLayer(f, layer);
          EXPECT_EQ(f.s3, before) << "a file on S3 keeps its S3 size";
          break;
        }
        default:
          label = "reopen";
          Reopen();
          break;
      }
    }
    trail += label + "; ";
    if (HasFatalFailure()) return;
    ExpectCounters(label);
    if (HasFailure()) {
      ADD_FAILURE() << "seed " << GetParam() << " step " << step << ": " << trail;
      return;
    }
  }
  for (ModelFile& f : files_) {
    if (!f.gone) Unlink(f);
  }
  EXPECT_TRUE(moved_charged) << "the seed never moved a charged file between projects";
  EXPECT_TRUE(layered_charged) << "the seed never changed the layer of a charged file";
  ExpectCounters("unlink of every file");
  Collect();
  Reopen();
  for (uint64_t p : kProjects) EXPECT_EQ(Stored(std::to_string(p) + ":p"), 0) << "project " << p;
}

INSTANTIATE_TEST_SUITE_P(Seeds, S3QuotaModelSeeds, ::testing::Values(1u, 2u, 3u, 4u));

// The put work holds the inode while the file loses its last name: the upload that finishes
// after the unlink must not charge bytes that the file's disposal record will never give back.
TEST_F(S3QuotaModelTest, AnUploadDoneAfterTheUnlinkLeavesNothingCharged) {
  ModelFile f;
  f.name = "late";
  f.size = 8192;
  f.project = 7;
  MakeFile(f);
  std::shared_ptr<FileInode> held = Inode(f.entry);
  ASSERT_TRUE(held);
  files_.push_back(f);
  Unlink(files_[0]);
  const OrvuErr err = TieringFileFSM::UpdateInodeAndS3Stat(held, f.entry, 2, 7, -1, f.size);
  held.reset();
  DisposalEntry rec;
  ASSERT_TRUE(Disposal(f.entry.entry_id, &rec));
  const int64_t releases = rec.project != 0 && rec.s3_size != 0 && rec.s3_size != kUnknown
                               ? static_cast<int64_t>(rec.s3_size)
                               : 0;
  // Whatever the late update answered, the record and the counter must agree.
  EXPECT_EQ(Stored("7:p"), releases) << "update answered " << OrvuErrToStr(err);
}

// The master repeats its upload-done update when it lost the answer: the secondary gets the same
// (charged before, uploaded) pair twice and must charge the project once. The table also covers
// an update whose "before" is stale against the inode (the file grew and was charged meanwhile).
TEST_F(S3QuotaModelTest, ARepeatedUploadDoneChargesOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<long, long>> updates;  // (charged before as sent, uploaded)
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"same message twice", {{-1, 100}, {-1, 100}}, 100},
      {"stale before", {{-1, 100}, {-1, 300}}, 300},
      {"in order", {{-1, 100}, {100, 300}}, 300},
  };
  uint64_t project = 5;
  for (const Case& c : cases) {
    ModelFile f;
    f.name = c.name;
    f.size = 1;
    f.project = project;
    MakeFile(f);
    for (const auto& [before, uploaded] : c.updates) {
      std::shared_ptr<FileInode> inode = Inode(f.entry);
      ASSERT_TRUE(inode);
      ASSERT_EQ(TieringFileFSM::UpdateInodeAndS3Stat(inode, f.entry, 2, static_cast<unsigned>(project), before,
                                                     uploaded),
                OrvuErr::OK);
    }
    std::shared_ptr<FileInode> inode = Inode(f.entry);
    uint64_t s3 = 0;
    {
      std::shared_lock lock(inode->inode_lock());
      s3 = inode->disk_inode().s3_size;
    }
    EXPECT_EQ(static_cast<int64_t>(s3), c.want) << c.name;
    EXPECT_EQ(Stored(std::to_string(project) + ":p"), c.want) << c.name << ": the project and the inode disagree";
    ++project;
  }
}

// One file charged on S3 (put to its project), then the tiering set requests of `layers`; after each
// the counter must say what the file's record says, and once the file is unlinked and collected
// nothing is left.
struct LayerCase {
  const char* name;
  std::vector<uint32_t> layers;
  bool put = true;  // charged on S3 before the first request
};

class S3QuotaLayerTest : public S3QuotaModelTest {
 protected:
  void RunCase(const LayerCase& c, uint64_t project) {
    SCOPED_TRACE(c.name);
    ModelFile f;
    f.name = c.name;
    f.size = 40960;
    f.project = project;
    MakeFile(f);
    files_.push_back(f);
    ModelFile& mf = files_.back();
    if (c.put) {
      Put(mf);
      ASSERT_EQ(LayerOf(mf), 2u);
      UploadDone(mf, mf.size);
      ExpectCounters("put");
    }
    std::string trail;
    for (uint32_t layer : c.layers) {
      trail += " -> " + std::to_string(layer);
      SetLayer(mf, layer);
      ExpectCounters("layer" + trail);
    }
    Unlink(mf);
    Collect();
    ExpectCounters("collect");
    EXPECT_EQ(Stored(std::to_string(project) + ":p"), 0) << "layers" << trail;
  }
};

TEST_F(S3QuotaLayerTest, LayerChangesOnS3KeepTheCharge) {
  const std::vector<LayerCase> cases = {
      {"hot and back", {3, 2}},
      {"again on S3", {2, 2}},
      {"hot, stays", {3}},
      {"never charged comes onto S3", {1, 2}, false},
  };
  // Each case ends at 0 (checked), so the projects may be shared.
  for (size_t i = 0; i < cases.size(); ++i) {
    RunCase(cases[i], kProjects[i % kProjects.size()]);
    if (HasFailure()) return;
  }
}

TEST_F(S3QuotaLayerTest, ALayerChangeThatZeroesTheS3SizeGivesTheChargeBack) {
  const std::vector<LayerCase> cases = {
      {"back to chunks and onto S3 again", {1, 2}},
      {"layer 0 and onto S3 again", {0, 2}},
      {"back to chunks and hot", {1, 3}},
  };
  // A project of its own per case, so that a case's leftover does not show in the next.
  ASSERT_LE(cases.size(), kProjects.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    RunCase(cases[i], kProjects[i]);
    if (HasFatalFailure()) return;
  }
}

TEST_F(S3QuotaModelTest, AProjectChangeOnLayerOneMovesItsCharge) {
  ModelFile f;
  f.name = "cold";
  f.size = 40960;
  f.project = 5;
  MakeFile(f);
  files_.push_back(f);
  ModelFile& mf = files_.back();
  Put(mf);
  ASSERT_EQ(LayerOf(mf), 2u);
  UploadDone(mf, mf.size);
  SetLayer(mf, 1);
  ASSERT_EQ(Charged(mf), mf.size) << "a change from layer 2 keeps the S3 size";
  ExpectCounters("layer 1");
  SetProject(mf, 6);
  ExpectCounters("project 5 -> 6");
  Unlink(mf);
  Collect();
  ExpectCounters("collect");
}

TEST_F(S3QuotaModelTest, RemovingAProjectRootLeavesWhatItsRecordsGiveBack) {
  MakeProjectDir("P7", 7);
  ModelFile f;
  f.name = "gone";
  f.dir = "P7";
  f.size = 40960;
  f.project = 7;
  MakeFile(f);
  files_.push_back(f);
  ModelFile& mf = files_.back();
  Put(mf);
  ASSERT_EQ(LayerOf(mf), 2u);
  UploadDone(mf, mf.size);
  Unlink(mf);
  ExpectCounters("unlink");
  RmDir("P7", 7);
  ExpectCounters("rmdir of the project root");
  Collect();
  ExpectCounters("collect");
  EXPECT_GE(Stored("7:p"), 0) << "a release after the removal drove the counter negative";
}

// The recycle bin keeps a removed file's inode and so its S3 data: the file stays charged while
// binned and after a restore, and only the purge hands its S3 size to a disposal record, which
// the collector gives back once.
class S3QuotaRecycleTest : public S3QuotaModelTest {
 protected:
  static constexpr uint32_t kBin = 7;

  void SetUp() override {
    S3QuotaModelTest::SetUp();
    if (HasFatalFailure()) return;
    app_.recycle_bins["/d1"] = kBin;
    files_env_.files = std::make_unique<MetaStoreRecycleFiles>(app_.store);
    app_.kv->set_recycle_env(&files_env_);
  }
  void TearDown() override {
    if (app_.kv != nullptr) app_.kv->set_recycle_env(nullptr);
    S3QuotaModelTest::TearDown();
  }

  // The unlink as the handler runs it for a directory with a bin: the bin looked up by path.
  void UnlinkIntoBin(ModelFile& f) {
    // Start-up makes every hash directory of the inode area; the seeder only those it uses.
    ASSERT_TRUE(StorageTk::CreatePathOnDisk(Path(PersistFS::CalcInodePath(f.entry.entry_id, false)), true));
    DirRefOut ref = app_.store->RefDir(f.dir, false, true, false);
    ASSERT_TRUE(ref.dir);
    MetaStore::UnlinkContext ctx(ref.dir, f.name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true, 0, 1);
    ctx.save_disposal = true;
    ctx.check_recycle = true;
    ctx.dir_path = "/" + DirName(f.dir);
    ASSERT_EQ(app_.store->UnlinkFile(ctx), OrvuErr::OK) << f.name;
    ASSERT_EQ(ctx.recycle_id, kBin) << f.name;
    recycle::RecycleKv rec;
    EXPECT_EQ(app_.kv->RecycleExist(f.entry.entry_id, rec), OrvuErr::OK) << f.name << " is in the bin";
    DisposalEntry none;
    EXPECT_FALSE(Disposal(f.entry.entry_id, &none)) << f.name << ": a binned file has no disposal record";
  }
  void Restore(const ModelFile& f) {
    ReMkFileFromRecyclingMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.target_node_id = 1;
    req.ei = EntryInfo(1, f.dir, f.entry.entry_id, f.name, DirEntryType::kRegularFile, 0);
    req.file = f.name;
    testpeers::ClientReply reply = Run(req);
    const auto* resp = reply.As<ReMkFileFromRecyclingRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr();
    ASSERT_EQ(static_cast<OrvuErr>(static_cast<int32_t>(resp->value())), OrvuErr::OK) << f.name;
    ASSERT_NE(Inode(f.entry), nullptr) << f.name << " is back under its name";
  }
  OrvuErr Purge(const ModelFile& f) {
    recycle::RecycleDeleteFileMsg req(kBin, f.entry.entry_id);
    req.header().compat_flags = kCompatFlagDefault;
    req.set_user_id(0);
    testpeers::ClientReply reply = Run(req);
    const auto* resp = reply.As<recycle::RecycleDeleteFileRespMsg>();
    EXPECT_NE(resp, nullptr) << reply.ToStr();
    return resp != nullptr ? resp->result : OrvuErr::InternalError;
  }

  struct FilesEnv : testsupport::RecycleEnvDefaults {
    kv::RecycleFileStore* file_store() override { return files.get(); }
    std::unique_ptr<MetaStoreRecycleFiles> files;
  } files_env_;
};

TEST_F(S3QuotaRecycleTest, ABinnedFileStaysChargedUntilItsPurgeIsCollected) {
  for (auto [name, project, size] : {std::tuple{"a", uint64_t{5}, int64_t{40960}}, {"b", uint64_t{6}, int64_t{8192}}}) {
    ModelFile f;
    f.name = name;
    f.project = project;
    f.size = size;
    MakeFile(f);
    files_.push_back(f);
  }
  ModelFile& a = files_[0];
  ModelFile& b = files_[1];
  for (ModelFile* f : {&a, &b}) {
    Put(*f);
    ASSERT_EQ(LayerOf(*f), 2u);
    UploadDone(*f, f->size);
  }
  ExpectCounters("put");

  ASSERT_NO_FATAL_FAILURE(UnlinkIntoBin(a));
  ExpectCounters("a into the bin");
  ASSERT_NO_FATAL_FAILURE(Restore(a));
  ExpectCounters("a restored");
  ASSERT_EQ(S3SizeOf(a), a.s3) << "the restored inode keeps its S3 size";

  ASSERT_NO_FATAL_FAILURE(UnlinkIntoBin(a));
  ASSERT_NO_FATAL_FAILURE(UnlinkIntoBin(b));
  ExpectCounters("a and b into the bin");

  ASSERT_EQ(Purge(a), OrvuErr::OK);
  a.gone = true;
  ASSERT_NO_FATAL_FAILURE(ExpectDisposal(a));
  ExpectCounters("a purged");
  ASSERT_NO_FATAL_FAILURE(Collect());
  ExpectCounters("a collected");

  // A repeated purge (the answer lost) finds nothing in the bin: whatever it answers, no second
  // record, nothing given back twice.
  (void)Purge(a);
  DisposalEntry again;
  EXPECT_FALSE(Disposal(a.entry.entry_id, &again)) << "a second purge made a record";
  ExpectCounters("a purged again");

  ASSERT_EQ(Purge(b), OrvuErr::OK);
  b.gone = true;
  ASSERT_NO_FATAL_FAILURE(ExpectDisposal(b));
  ASSERT_NO_FATAL_FAILURE(Collect());
  ExpectCounters("b purged and collected");
  for (uint64_t p : kProjects) EXPECT_EQ(Stored(std::to_string(p) + ":p"), 0) << "project " << p;
}

}  // namespace s3quotamodel
