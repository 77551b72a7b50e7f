// Random creates, opens, closes, unlinks, renames over names, collector passes and restarts of
// one metadata store, checked after every step against a model of which files have a name, which
// are open and which are gone, while two test storage servers answer the collector's chunk
// deletes per target with success, an error, "not found", late or not at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/StripePattern.h"
#include "common/net/message/UnlinkLocalFileMsg.h"
#include "common/threading/Worker.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/cleanup/GCMgr.h"
#include "mds/kv/DisposalEnv.h"
#include "mds/kv/KvConstants.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/MetaStoreFileOps.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/cleanup/GcTestApp.h"
#include "tests/peers/TestOss.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/DisposalEnvDefaults.h"

namespace gcmodel {

using cleanup::GCMgr;
using testpeers::OssAnswer;
using testpeers::TestOss;

constexpr const char* kIp = "127.0.0.1";
constexpr uint16_t kUnlink = UnlinkLocalFileMsg::kMsgType;
constexpr uint16_t kTargets[] = {101, 102, 103, 104};
constexpr uint32_t kOssNodes[] = {10, 11};  // 101 and 102 on the first, 103 and 104 on the second
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kOpTime = 1700000000123;
constexpr int kRpcTimeoutMs = 80;
constexpr int kSlowMs = 15;   // answered well within the time-out
constexpr int kLateMs = 130;  // deleted, but answered after the time-out
constexpr uint32_t kNoShareCheck = 1;
constexpr int kNames = 5;

// How a target answers the deletes of one pass.
enum class Reply { kOk, kError, kNotFound, kSilent, kSlow, kLate };

const char* ReplyName(Reply r) {
  switch (r) {
    case Reply::kOk: return "ok";
    case Reply::kError: return "error";
    case Reply::kNotFound: return "not-found";
    case Reply::kSilent: return "silent";
    case Reply::kSlow: return "slow";
    case Reply::kLate: return "late";
  }
  return "?";
}

// Whether the collector gets to learn that the target's chunk is gone.
bool Confirms(Reply r) { return r == Reply::kOk || r == Reply::kNotFound || r == Reply::kSlow; }

OssAnswer AnswerOf(Reply r) {
  switch (r) {
    case Reply::kOk: return OssAnswer::Result(OrvuErr::OK);
    case Reply::kError: return OssAnswer::Result(OrvuErr::IoError);
    case Reply::kNotFound: return OssAnswer::Result(OrvuErr::DontExist);
    case Reply::kSilent: return OssAnswer::Silence();
    case Reply::kSlow: return OssAnswer::ChunkOp(OrvuErr::OK, {}, {}, kSlowMs);
    case Reply::kLate: return OssAnswer::ChunkOp(OrvuErr::OK, {}, {}, kLateMs);
  }
  return {};
}

// Where a file's disposal record is.
enum class Record { kNone, kPending, kDisposal, kErr };

// One file as created under a name; a re-created name is a file of its own.
struct File {
  std::string name;
  std::string eid;
  std::vector<uint16_t> targets;
  bool named = true;
  Record record = Record::kNone;
  bool collected = false;  // every target confirmed and the record went
};

// A client's handle: the entry it opened and the reference the open gave.
struct Handle {
  size_t file = 0;
  uint32_t access = 0;
  EntryInfo entry;
  std::shared_ptr<FileInode> inode;
};

// The pending sweep's view of the store, as the server gives it: a reference and its holders.
class StoreRefs final : public kv::DisposalMetaStore {
 public:
  MetaStore* store = nullptr;
  std::unique_ptr<kv::DisposalFileRef> RefFile(EntryInfo* entry, bool count_use, bool disposal, bool warn_missing_dir,
                                               bool dentry_only, bool rof) override {
    FileRefOut ref = store->RefFile(entry, count_use, disposal, warn_missing_dir, dentry_only, rof);
    if (!ref.file) return nullptr;
    return std::make_unique<Ref>(std::move(ref));
  }

 private:
  struct Ref final : kv::DisposalFileRef {
    explicit Ref(FileRefOut r) : ref(std::move(r)) {}
    long use_count() const override { return FileInodeCache::Plain(ref.file).use_count() - 1; }
    FileRefOut ref;
  };
};

class ModelDisposalEnv final : public testsupport::DisposalEnvDefaults {
 public:
  size_t GcQueueLength(bool s3) override { return app->gc_queue_length(s3); }
  kv::DisposalMetaStore* meta_store() override { return &refs; }
  gctest::GcTestApp* app = nullptr;
  StoreRefs refs;
};

// The collector's application with a metadata directory and the stop flag a shutdown raises, so
// that the references a stopping server drops do not finish unlinks.
class ModelApp final : public gctest::GcTestApp {
 public:
  bool IsAppStopped() override { return stopped; }
  std::string meta_dir() override { return dir_path; }
  bool stopped = false;
  std::string dir_path;
};

class GcModelTest : public ::testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    char tmpl[] = "/tmp/gcmodel-meta-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    meta_dir_ = tmpl;
    ASSERT_EQ(chdir(meta_dir_.c_str()), 0);
    app_.dir_path = meta_dir_;

    app_.maps = &maps_;
    for (size_t i = 0; i < 2; ++i) {
      oss_[i] = std::make_unique<TestOss>(kIp);
      maps_.AddNode({NodeType::kOss, kOssNodes[i], kIp, oss_[i]->port(), 0});
    }
    for (size_t i = 0; i < 4; ++i) maps_.AddTarget({kTargets[i], kOssNodes[i / 2]});
    app_.timeout = RpcTimeoutCfg::Exact(kRpcTimeoutMs);
    app_.delay_ms = 0;
    app_.err_interval = 0;  // every second pass walks the failed records
    app_.StartUnlinkWorkers(3);
    for (int i = 0; i < 3; ++i) {
      auto w = std::make_unique<Worker>("gcw" + std::to_string(i + 1), app_.chunk_queue, QueueWorkType::kNormal);
      w->Start();
      gc_workers_.push_back(std::move(w));
    }
    denv_.app = &app_;
    app_.db->set_disposal_env(&denv_);
    OpenStore();
    std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    DirInode d(dir_id_, 040755, 1000, 100, app_.node_id, 0, 0, *p, false, false, false, 0);
    d.SetParentInfo("root", app_.node_id);
    MakeParents(PersistFS::CalcDirDentriesPath(dir_id_, false));
    MakeParents(PersistFS::CalcInodePath(dir_id_, false));
    ASSERT_EQ(store_->MakeDir(d), OrvuErr::OK);
    RefDir();
  }

  void TearDown() override {
    for (auto& w : gc_workers_) {
      w->TerminateSelf();
      auto* wake = new DummyWork();
      wake->set_timing(false);
      w->AddPersonalWork(wake);
      w->Join();
    }
    gc_workers_.clear();
    app_.StopUnlinkWorkers();
    mgr_.reset();
    CloseStore();
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    std::error_code ec;
    std::filesystem::remove_all(meta_dir_, ec);
  }

  static void MakeParents(const std::string& path) {
    ASSERT_TRUE(StorageTk::CreatePathOnDisk(Path(path), true)) << path;
  }
  void RefDir() {
    DirRefOut ref = store_->RefDir(dir_id_, false, true, false);
    ASSERT_NE(ref.dir, nullptr) << OrvuErrToStr(ref.err);
    dir_ = ref.dir;
  }
  void OpenStore() {
    store_ = std::make_unique<MetaStore>(1024000);
    app_.store = store_.get();
    denv_.refs.store = store_.get();
    ops_.Attach(store_.get());
    mgr_ = std::make_unique<GCMgr>(false, "gcmgrw", &app_);
    mgr_->BeginLoop();
  }
  // As a stopping server: the flag first, so the dropped references finish nothing.
  void CloseStore() {
    app_.stopped = true;
    for (Handle& h : handles_) h.inode.reset();
    dir_.reset();
    mgr_.reset();
    ops_.Attach(nullptr);
    denv_.refs.store = nullptr;
    app_.store = nullptr;
    store_.reset();
    app_.stopped = false;
  }

  // A restart: store and database go and come back from disk, the saved sessions' handles are
  // re-opened as start-up does, and a new collector waits for its first pass.
  void Restart() {
    CloseStore();
    app_.kv = nullptr;
    app_.db.reset();
    app_.db = std::make_unique<MetaKV>(kv::MetaKVOptions{app_.dir.path(), {}}, &app_.mirror);
    app_.db->Init(app_.dir.path() + "/meta.db");
    app_.db->set_disposal_env(&denv_);
    app_.kv = app_.db.get();
    OpenStore();
    RefDir();
    for (Handle& h : handles_) {
      SessionFileOps::OpenContext ctx;
      ctx.entry = &h.entry;
      ctx.accessFlags = h.access;
      ctx.shareAccess = kNoShareCheck;
      ctx.allowSecondLookup = true;
      const OrvuErr err = ops_.OpenFile(ctx);
      ASSERT_EQ(err, OrvuErr::OK) << "the handle on " << files_[h.file].eid << " is lost at restart";
      h.inode = std::move(ctx.inode);
    }
  }

  TestOss& OssOf(uint16_t target) { return *oss_[target <= 102 ? 0 : 1]; }
  bool Has(kv::MdsCf cf, const std::string& eid) {
    std::string v;
    return app_.db->Get(cf, eid, &v) == OrvuErr::OK;
  }
  size_t CountKeys(kv::MdsCf cf) {
    std::string start;
    bool more = false;
    LocalKV::KeyValueList out;
    EXPECT_EQ(app_.db->GetBatch(cf, 100000, start, more, out, ""), OrvuErr::OK);
    return out.size();
  }
  int Named(const std::string& name) const {
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].named && files_[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
  int FileOf(const std::string& eid) const {
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].eid == eid) return static_cast<int>(i);
    }
    return -1;
  }
  bool IsOpen(size_t file) const {
    for (const Handle& h : handles_) {
      if (h.file == file) return true;
    }
    return false;
  }
  // A name that went: the file is the collector's now, or once its last handle closes.
  void NameGone(size_t file) {
    files_[file].named = false;
    files_[file].record = IsOpen(file) ? Record::kPending : Record::kDisposal;
  }

  void Create(const std::string& name, std::vector<uint16_t> targets) {
    CreateFileInfo info;
    info.name = name;
    info.uid = 1000;
    info.gid = 100;
    info.mode = 0100644;
    info.umask = 0;
    info.create_time = StatTime{1700000000, 5};
    std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    p->MutableStripeOsds() = targets;
    EntryInfo entry;
    const OrvuErr err = store_->MakeFile(dir_, &info, std::move(p), &entry, nullptr);
    if (Named(name) >= 0) {
      EXPECT_NE(err, OrvuErr::OK) << "a taken name was given again";
      return;
    }
    ASSERT_EQ(err, OrvuErr::OK);
    // The inode tree's hash directories are start-up's; an open file's unlink moves its inode there.
    MakeParents(PersistFS::CalcInodePath(entry.entry_id, false));
    for (uint16_t t : targets) OssOf(t).store().Put(entry.entry_id, t, testpeers::OssChunk{});
    File f;
    f.name = name;
    f.eid = entry.entry_id;
    f.targets = std::move(targets);
    files_.push_back(std::move(f));
  }

  void Open(size_t file, uint32_t access) {
    auto [found, dentry] = dir_->GetDentry(files_[file].name);
    ASSERT_EQ(found, OrvuErr::OK);
    Handle h;
    h.file = file;
    h.access = access;
    h.entry = dentry->FetchEi(dir_id_);
    OpenContext ctx;
    ctx.entry = &h.entry;
    ctx.access_flags = access;
    ctx.share_access = kNoShareCheck;
    ctx.s3_capable = true;
    ASSERT_EQ(store_->OpenFile(ctx), OrvuErr::OK);
    h.inode = std::move(ctx.file);
    handles_.push_back(std::move(h));
  }

  // As the session's close: the share access is withdrawn, the open ends, the reference goes.
  void Close(size_t index) {
    Handle h = std::move(handles_[index]);
    handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(index));
    {
      std::unique_lock lock(h.inode->inode_lock());
      h.inode->UpdateAccess(h.access, kNoShareCheck, false);
    }
    EXPECT_EQ(ops_.CloseFile(h.inode, &h.entry, h.access, kNoShareCheck, false, false), OrvuErr::OK);
    h.inode.reset();
    File& f = files_[h.file];
    if (!f.named && !IsOpen(h.file)) f.record = Record::kDisposal;
  }

  // As the unlink handler.
  void Unlink(size_t file) {
    const std::string name = files_[file].name;
    auto [found, dentry] = dir_->GetDentry(name);
    ASSERT_EQ(found, OrvuErr::OK);
    EntryInfo own = dentry->FetchEi(dir_id_);
    ASSERT_EQ(own.entry_id, files_[file].eid);
    MetaStore::UnlinkContext u(dir_, name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true, 1, kOpTime);
    u.save_disposal = true;
    u.check_recycle = true;
    u.dentry = dentry;
    u.entry = &own;
    ASSERT_EQ(store_->UnlinkFile(u), OrvuErr::OK);
    EXPECT_EQ(u.inode_freed, !IsOpen(file));
    NameGone(file);
  }

  // As the rename handler within one directory, onto a free or a taken name.
  void Rename(size_t file, const std::string& to) {
    MetaStore::RenameContext ctx;
    ctx.dir = dir_;
    ctx.to_dir = dir_;
    ctx.from_name = files_[file].name;
    ctx.to_name = to;
    ctx.dir_path = "/d";
    ctx.op_time_ms = kOpTime;
    const int replaced = Named(to);
    ASSERT_EQ(store_->RenameInSameDir(ctx), OrvuErr::OK);
    if (replaced >= 0) {
      EXPECT_EQ(ctx.unlink_result, OrvuErr::OK);
      EXPECT_EQ(ctx.inode_freed, !IsOpen(static_cast<size_t>(replaced)));
      NameGone(static_cast<size_t>(replaced));
    }
    files_[file].name = to;
  }

  // The maintenance sweep: every pending record belongs to a file a handle still holds, so
  // nothing may move (Check says so).
  void Sweep() { EXPECT_EQ(app_.db->MvUnrefPendingToDisposal(), OrvuErr::OK); }

  // One collector pass with the given answers per target; then what the storage servers were
  // asked is held against the model, and the model moves on as the answers say.
  void Pass(const std::map<uint16_t, Reply>& replies) {
    for (auto& o : oss_) {
      o->ClearAnswers();
      o->ClearRecords();
    }
    for (const auto& [t, r] : replies) {
      if (r != Reply::kOk) OssOf(t).SetAnswer(kUnlink, t, AnswerOf(r));
    }
    app_.now_ns += kMs;
    const GCMgr::Pass p = mgr_->RunPass();
    ASSERT_TRUE(p == GCMgr::Pass::kScanned || p == GCMgr::Pass::kErrScanned) << static_cast<int>(p);
    const bool errPass = p == GCMgr::Pass::kErrScanned;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((mgr_->InflightCount() != 0 || app_.chunk_queue->indirect_work_list_size() != 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(mgr_->InflightCount(), 0u) << "the collector's works stall";

    // Requests per (entry, target).
    std::map<std::pair<std::string, uint16_t>, int> asked;
    for (auto& o : oss_) {
      for (const testpeers::OssRecord& rec : o->records(kUnlink)) {
        const std::pair<std::string, uint16_t> key{rec.entry_id, rec.target()};
        ++asked[key];
        // A chunk the storage server answered "not found" for is one it had lost already.
        if (rec.answered == OssAnswer::kReply && rec.result == OrvuErr::DontExist) {
          (void)o->store().Remove(rec.entry_id, rec.target());
        }
      }
    }
    const Record worked = errPass ? Record::kErr : Record::kDisposal;
    for (const auto& [key, n] : asked) {
      const int file = FileOf(key.first);
      ASSERT_GE(file, 0) << "a delete for an entry no file had: " << key.first;
      const File& f = files_[static_cast<size_t>(file)];
      EXPECT_FALSE(f.named) << "the chunks of named file " << f.name << " (" << f.eid << ") were asked to go";
      EXPECT_FALSE(IsOpen(static_cast<size_t>(file))) << "the chunks of open file " << f.eid << " were asked to go";
      EXPECT_FALSE(f.collected) << "a delete after the record of " << f.eid << " went";
      EXPECT_EQ(f.record, worked) << "a delete for " << f.eid << " whose record this pass does not walk";
      EXPECT_NE(std::find(f.targets.begin(), f.targets.end(), key.second), f.targets.end())
          << "a delete for " << f.eid << " on target " << key.second << " it never had";
    }
    for (File& f : files_) {
      if (f.record != worked || f.collected) continue;
      bool all = true;
      for (uint16_t t : f.targets) {
        const Reply r = replies.at(t);
        const auto it = asked.find({f.eid, t});
        const int n = it == asked.end() ? 0 : it->second;
        // A target that answers is asked once; a silent or late one also gets the one retry.
        if (Confirms(r)) {
          EXPECT_EQ(n, 1) << f.eid << " on " << t << " answering " << ReplyName(r);
        } else {
          EXPECT_GE(n, 1) << f.eid << " on " << t << " answering " << ReplyName(r);
          EXPECT_LE(n, 2) << f.eid << " on " << t << " answering " << ReplyName(r);
        }
        all = all && Confirms(r);
      }
      if (all) {
        f.collected = true;
        f.record = Record::kNone;
      } else {
        f.record = Record::kErr;
      }
    }
  }

  // What the database and the storage servers hold, against the model.
  void Check() {
    for (size_t i = 0; i < files_.size(); ++i) {
      const File& f = files_[i];
      SCOPED_TRACE("file " + f.name + " eid=" + f.eid + (f.named ? " named" : "") + (IsOpen(i) ? " open" : "") +
                   (f.collected ? " collected" : ""));
      EXPECT_EQ(Has(kv::kCfPendingDisposal, f.eid), f.record == Record::kPending);
      EXPECT_EQ(Has(kv::kCfDisposal, f.eid), f.record == Record::kDisposal);
      EXPECT_EQ(Has(kv::kCfErrDisposal, f.eid), f.record == Record::kErr);
      for (uint16_t t : f.targets) {
        const bool present = OssOf(t).store().Get(f.eid, t).has_value();
        if (f.named || IsOpen(i)) {
          EXPECT_TRUE(present) << "lost the chunk on " << t << " of a file in use";
        }
        if (f.collected) {
          EXPECT_FALSE(present) << "the record went, the chunk on " << t << " stayed";
        }
      }
    }
  }

  std::vector<uint16_t> RandomTargets(std::mt19937_64& rng) {
    std::vector<uint16_t> all(std::begin(kTargets), std::end(kTargets));
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(1 + rng() % 3);
    return all;
  }
  std::map<uint16_t, Reply> RandomReplies(std::mt19937_64& rng) {
    std::map<uint16_t, Reply> out;
    for (uint16_t t : kTargets) {
      const unsigned roll = static_cast<unsigned>(rng() % 100);
      out[t] = roll < 45   ? Reply::kOk
               : roll < 60 ? Reply::kError
               : roll < 72 ? Reply::kNotFound
               : roll < 82 ? Reply::kSlow
               : roll < 92 ? Reply::kSilent
                           : Reply::kLate;
    }
    return out;
  }
  static std::string Text(const std::map<uint16_t, Reply>& replies) {
    std::string s;
    for (const auto& [t, r] : replies) s += " " + std::to_string(t) + "=" + ReplyName(r);
    return s;
  }
  static std::map<uint16_t, Reply> AllOk() {
    std::map<uint16_t, Reply> out;
    for (uint16_t t : kTargets) out[t] = Reply::kOk;
    return out;
  }

  // Every handle closes and every name goes, then passes with healthy storage servers until the
  // model has nothing left to collect: no record may stay and no chunk of a gone file.
  void Settle() {
    while (!handles_.empty() && !HasFailure()) Close(handles_.size() - 1);
    for (size_t i = 0; i < files_.size() && !HasFailure(); ++i) {
      if (files_[i].named) Unlink(i);
    }
    Check();
    for (int pass = 0; pass < 4 && !HasFailure(); ++pass) {
      SCOPED_TRACE("settling pass " + std::to_string(pass));
      Pass(AllOk());
      Check();
    }
    for (const File& f : files_) EXPECT_TRUE(f.collected) << f.eid << " was never collected";
    EXPECT_EQ(CountKeys(kv::kCfPendingDisposal), 0u);
    EXPECT_EQ(CountKeys(kv::kCfDisposal), 0u);
    EXPECT_EQ(CountKeys(kv::kCfErrDisposal), 0u);
    for (auto& o : oss_) EXPECT_EQ(o->store().size(), 0u) << "chunks of gone files stayed";
  }

  void Run(uint64_t seed, int steps) {
    std::mt19937_64 rng(seed);
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    for (int n = 0; n < 3; ++n) Create("f" + std::to_string(n), RandomTargets(rng));
    for (int step = 0; step < steps && !HasFailure(); ++step) {
      const std::string name = "f" + std::to_string(pick(kNames));
      const int file = Named(name);
      const size_t roll = pick(100);
      std::string what;
      if (roll < 14) {
        // Mostly a free name; now and then a taken one, which must be refused.
        if (file >= 0 && pick(4) != 0) continue;
        std::vector<uint16_t> targets = RandomTargets(rng);
        what = "create " + name + " on" + [&] {
          std::string s;
          for (uint16_t t : targets) s += " " + std::to_string(t);
          return s;
        }();
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Create(name, std::move(targets));
      } else if (roll < 30) {
        if (file < 0) continue;
        what = "open " + name;
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Open(static_cast<size_t>(file), pick(2) == 0 ? 1u : 2u);
      } else if (roll < 44) {
        if (handles_.empty()) continue;
        const size_t h = pick(handles_.size());
        what = "close a handle on " + files_[handles_[h].file].eid;
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Close(h);
      } else if (roll < 60) {
        if (file < 0) continue;
        what = "unlink " + name + (IsOpen(static_cast<size_t>(file)) ? " (open)" : "");
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Unlink(static_cast<size_t>(file));
      } else if (roll < 71) {
        const std::string to = "f" + std::to_string(pick(kNames));
        if (file < 0 || to == name) continue;
        const int over = Named(to);
        what = "rename " + name + " to " + to +
               (over < 0 ? "" : IsOpen(static_cast<size_t>(over)) ? " over an open file" : " over a file");
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Rename(static_cast<size_t>(file), to);
      } else if (roll < 89) {
        const std::map<uint16_t, Reply> replies = RandomReplies(rng);
        what = "collector pass" + Text(replies);
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Pass(replies);
      } else if (roll < 95) {
        what = "restart";
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Restart();
      } else {
        what = "pending sweep";
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Sweep();
      }
      SCOPED_TRACE("after step " + std::to_string(step) + ": " + what);
      Check();
    }
    if (!HasFailure()) Settle();
  }

  // One scripted step: "create NAME T,T..", "open NAME", "close" (the oldest handle), "unlink NAME",
  // "rename FROM TO", "pass [T=REPLY ..]" (unlisted targets answer ok), "restart" or "sweep".
  void Script(const std::string& step) {
    std::istringstream in(step);
    std::string op, a, b;
    in >> op >> a;
    SCOPED_TRACE(step);
    if (op == "create") {
      std::vector<uint16_t> targets;
      std::istringstream list(in.str().substr(in.str().find(a) + a.size()));
      for (std::string t; std::getline(list >> std::ws, t, ',');) targets.push_back(static_cast<uint16_t>(std::stoi(t)));
      Create(a, targets);
    } else if (op == "open") {
      ASSERT_GE(Named(a), 0);
      Open(static_cast<size_t>(Named(a)), 2);
    } else if (op == "close") {
      ASSERT_FALSE(handles_.empty());
      Close(0);
    } else if (op == "unlink") {
      ASSERT_GE(Named(a), 0);
      Unlink(static_cast<size_t>(Named(a)));
    } else if (op == "rename") {
      in >> b;
      ASSERT_GE(Named(a), 0);
      Rename(static_cast<size_t>(Named(a)), b);
    } else if (op == "pass") {
      std::map<uint16_t, Reply> replies = AllOk();
      for (std::string item = a; !item.empty(); item.clear(), in >> item) {
        const size_t eq = item.find('=');
        const std::string r = item.substr(eq + 1);
        const Reply reply = r == "error" ? Reply::kError : r == "not-found" ? Reply::kNotFound
                            : r == "silent" ? Reply::kSilent : r == "slow" ? Reply::kSlow
                            : r == "late" ? Reply::kLate : Reply::kOk;
        replies[static_cast<uint16_t>(std::stoi(item.substr(0, eq)))] = reply;
      }
      Pass(replies);
    } else if (op == "restart") {
      Restart();
    } else if (op == "sweep") {
      Sweep();
    } else {
      FAIL() << "unknown step";
    }
    Check();
  }

  LogCapture log_;
  ModelApp app_;
  testsupport::ClusterMapFixture maps_{1};
  std::unique_ptr<TestOss> oss_[2];
  ModelDisposalEnv denv_;
  MetaStoreFileOps ops_;
  std::unique_ptr<MetaStore> store_;
  std::unique_ptr<GCMgr> mgr_;
  std::vector<std::unique_ptr<Worker>> gc_workers_;
  std::string dir_id_ = "D-1";
  std::shared_ptr<DirInode> dir_;
  std::vector<File> files_;
  std::vector<Handle> handles_;
  std::string old_cwd_;
  std::string meta_dir_;
};

// Parameter 0 stands for ORVU_GC_MODEL_SEED, or a random seed when it is unset.
uint64_t SeedOf(uint64_t param) {
  if (param != 0) return param;
  const char* v = std::getenv("ORVU_GC_MODEL_SEED");
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : static_cast<uint64_t>(std::random_device{}());
}

TEST_P(GcModelTest, CollectorDeletesOnlyGoneClosedFilesAndKeepsEveryRecordUntilEachTargetConfirmed) {
  const uint64_t seed = SeedOf(GetParam());
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with ORVU_GC_MODEL_SEED)");
  Run(seed, 100);
}

INSTANTIATE_TEST_SUITE_P(Seeds, GcModelTest, ::testing::Values(1, 2, 3, 4, 0));

// The roads the random runs may take rarely, each as a fixed short sequence: a busy file kept
// through passes, a restart and the pending sweep until its last close; names replaced while
// their file is open and closed; a file on every target whose targets fail, time out and answer
// late or "not found" one after the other.
TEST_F(GcModelTest, ScriptedRoadsOfRemovedFiles) {
  const std::vector<std::vector<std::string>> cases = {
      {"create f0 101,103", "open f0", "unlink f0", "pass", "pass", "restart", "sweep", "pass", "pass",
       "close", "pass 103=silent", "pass 103=late", "pass 101=error", "pass", "pass"},
      {"create f0 101", "create f1 102,104", "create f2 103", "open f1", "rename f0 f1", "rename f2 f1",
       "pass 104=error", "pass", "restart", "pass", "close", "pass 104=not-found", "pass"},
      {"create f0 101,102,103,104", "unlink f0", "pass 101=error 102=not-found 103=slow", "pass 101=silent",
       "pass 101=late 104=error", "pass", "pass", "pass"},
  };
  for (size_t i = 0; i < cases.size() && !HasFailure(); ++i) {
    SCOPED_TRACE("script " + std::to_string(i));
    for (const std::string& step : cases[i]) {
      Script(step);
      if (HasFailure()) break;
    }
    for (const File& f : files_) {
      if (!f.named) {
        EXPECT_TRUE(f.collected) << f.eid << " is not collected at the script's end";
      }
    }
  }
  if (!HasFailure()) Settle();
}

}  // namespace gcmodel
