// A randomized model of the database repair. The metadata store builds a tree: nested mirrored
// and plain directories under tiering rules and bucket links, inlined files with user attributes
// and their own times, hard links, inodes moved into the rof area, files unlinked into disposal
// (closed or still open) and into the recycle bin. The S3 file log gets its entries as the server
// writes them (at a bucket-link create and at a close). Then the log and the tree are damaged at
// random, and the repair runs through the server's starter (DbRepairer over DbRepairJob): first
// reporting only, then cut short from one of its own threads, then whole, then once more.
//
// What the repair promises: every regular file of the mirrored tree whose dentry holds a readable
// inode of exactly one S3 identity ends with a complete entry, rebuilt from that inode when it
// had none; everything else stays as it was found: the tree, every other record of the database,
// complete entries (their values are not judged), and what it cannot read, which it reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/toolkit/StringTk.h"
#include "mds/kv/DbRepairer.h"
#include "mds/repair/DbRepairJob.h"
#include "mds/storage/SettableFileAttribs.h"
#include "mds/storage/XattrTk.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"
#include "tests/support/RecordXattr.h"

namespace {

using storetest::MetaStoreTest;
using KvState = std::map<int, std::map<std::string, std::string>>;
using TreeState = std::map<std::string, std::string>;

constexpr uint64_t kOpTime = 1700000000123;
constexpr uint32_t kRules[] = {5, 6};
constexpr uint32_t kLink = 9;
constexpr uint32_t kBin = 4;
const std::string kFound = "Found a file which exist in local but not in db. eid=";

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct DirModel {
  std::string id;
  std::string name;  // empty for a top directory, which has no name in a parent
  bool mirrored = false;
  uint32_t tiering = 0;
  uint32_t link = 0;
  std::string dentries;
  std::map<std::string, std::string> subdirs;  // name -> id
  bool dentries_gone = false;                  // damage: its dentries directory was removed
};

struct FileModel {
  size_t dir = 0;
  std::vector<std::string> names;  // empty once unlinked
  EntryInfo entry;
  kv::S3FileId id;
  bool inlined = true;
  bool unreadable = false;          // damage: its record garbled or gone, under every name
  std::set<std::string> eio_names;  // damage: reading the record under these names fails
  bool tree_damaged = false;        // any damage of its names or records
  bool closed = false;              // closed after its last change: the store wrote its entry then
  std::map<std::string, std::vector<char>> xattrs;
  DiskFileInode inode;  // the inode as its name's record holds it after the build
};

// Fails the record reads of chosen names with EIO and can stop the job from inside its own
// thread at the n-th read of a dentry record, the way a stop of the server reaches a repair.
struct RepairHook {
  std::set<std::string> eio;  // fixed before a job runs
  std::atomic<long> reads{0};
  std::atomic<long> abort_at{-1};
  DbRepairer* repairer = nullptr;
};

class TreeRepairModelTest : public MetaStoreTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    MetaStoreTest::SetUp();
    app_.group_id = 2;
    hook_.repairer = &repairer_;
  }
  void TearDown() override {
    seam_.reset();
    repairer_.Shutdown();
    holders_.clear();
    MetaStoreTest::TearDown();
  }

  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::shared_ptr<DirInode> Ref(const DirModel& d) {
    DirRefOut ref = store_->RefDir(d.id, d.mirrored, true, false);
    EXPECT_NE(ref.dir, nullptr) << d.id << " " << OrvuErrToStr(ref.err);
    return ref.dir;
  }

  // ---- the tree, through the store ----

  void AddDir(size_t parent, bool mirrored) {
    DirModel d;
    d.id = StorageTk::GenerateEntryID(app_.node_id);
    d.mirrored = parent == SIZE_MAX ? mirrored : dirs_[parent].mirrored;
    switch (Pick(6)) {
      case 0:
      case 1:
        d.tiering = kRules[Pick(2)];
        break;
      case 2:
        d.link = kLink;
        break;
      case 3:  // both: no S3 identity
        d.tiering = kRules[0];
        d.link = kLink;
        break;
      default:
        break;
    }
    const uint32_t owner = app_.LocalOwnerId(d.mirrored);
    std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    DirInode inode(d.id, 040755, 1000, 100, owner, d.tiering, d.link, *p, d.mirrored, false, false, Pick(3));
    inode.SetParentInfo(parent == SIZE_MAX ? "root" : dirs_[parent].id, owner);
    d.dentries = PersistFS::CalcDirDentriesPath(d.id, d.mirrored);
    MakeParents(d.dentries);
    MakeParents(PersistFS::CalcInodePath(d.id, d.mirrored));
    ASSERT_EQ(store_->MakeDir(inode), OrvuErr::OK);
    if (parent != SIZE_MAX) {
      d.name = "d" + std::to_string(dirs_.size());
      Dentry dentry(DirEntryType::kDirectory, d.name, d.id, owner);
      if (d.mirrored) dentry.set_feature_flags(dentry.feature_flags() | DiskDentry::kFlagMirrored);
      std::shared_ptr<DirInode> pd = Ref(dirs_[parent]);
      ASSERT_NE(pd, nullptr);
      ASSERT_EQ(pd->CreateDentry(dentry, "", false), OrvuErr::OK);
      dirs_[parent].subdirs[d.name] = d.id;
    }
    dirs_.push_back(d);
  }

  // The S3 file-log entry as the server writes it at a close: MarkOpen, then the store's close.
  void CloseOnce(std::shared_ptr<DirInode>& dir, EntryInfo& e) {
    FileRefOut ref = store_->RefFile(dir, &e, true, false);
    ASSERT_NE(ref.file, nullptr);
    ASSERT_TRUE(ref.file->MarkOpen(2));
    ASSERT_EQ(store_->CloseFile(ref.file, &e, 2, 1, false, false), OrvuErr::OK);
  }

  void AddFile(size_t di) {
    DirModel& d = dirs_[di];
    std::shared_ptr<DirInode> dir = Ref(d);
    ASSERT_NE(dir, nullptr);
    FileModel f;
    f.dir = di;
    CreateFileInfo info = FileInfo("f" + std::to_string(files_.size()));
    if (d.link != 0 && Chance(0.8)) {
      info.link_id = d.link;
      info.link_key = "objects/" + info.name;
      info.link_file_size = 1 + Pick(1 << 20);
      info.etag = "etag-" + info.name;
      info.link_preload = Chance(0.3);
    }
    ASSERT_EQ(store_->MakeFile(dir, &info, Raid0(MetaStore::kMinS3ChunkSize), &f.entry, nullptr),
              OrvuErr::OK);
    f.names.push_back(info.name);
    f.id = kv::S3FileId(f.entry.entry_id, d.tiering, info.link_id != 0 ? info.link_id : d.link);

    for (size_t i = 0, n = Pick(3); i < n; ++i) {
      std::string value = "v" + std::to_string(Pick(1000000));
      std::vector<char> bytes(value.begin(), value.end());
      const std::string name = "user.k" + std::to_string(i);
      ASSERT_EQ(dir->SetXattr(&f.entry, name, bytes, 0, true), OrvuErr::OK);
      f.xattrs[name] = bytes;
    }
    if (Chance(0.5)) {
      SettableFileAttribs attribs;
      attribs.mtime = StatTime{static_cast<int64_t>(1600000000 + Pick(100000000)), 0};
      attribs.atime = StatTime{static_cast<int64_t>(1600000000 + Pick(100000000)), 0};
      ASSERT_EQ(
          store_->SetAttr(&f.entry, SettableFileAttribs::kMtime | SettableFileAttribs::kAtime, &attribs),
          OrvuErr::OK);
    }
    const bool linked = Chance(0.2);
    if (linked) {
      const std::string second = info.name + "-l";
      ASSERT_EQ(store_->LinkInSameDir(dir, &f.entry, info.name, second, "/" + second), OrvuErr::OK);
      FileRefOut ref = store_->RefFile(dir, &f.entry, true, false);
      ASSERT_NE(ref.file, nullptr);
      ASSERT_EQ(ref.file->AddNrHardlinks(&f.entry, 1), OrvuErr::OK);
      f.names.push_back(second);
    }
    // A file of a tiering rule that was never closed has no entry yet.
    if (f.id.valid() && Chance(0.7)) {
      ASSERT_NO_FATAL_FAILURE(CloseOnce(dir, f.entry));
      f.closed = true;
    }

    if (!linked && Chance(0.15)) {
      MakeParents(PersistFS::CalcRofInodePath(f.entry.entry_id));
      MakeParents(PersistFS::CalcInodePath(f.entry.entry_id, d.mirrored));
      FileRefOut ref = store_->RefFile(dir, &f.entry, true, false);
      ASSERT_NE(ref.file, nullptr);
      ASSERT_EQ(store_->TransferToRofFiles(dir, ref.file, f.entry), OrvuErr::OK);
      f.entry.flags &= ~EntryInfo::kFlagInlined;
      f.inlined = false;
    } else if (!linked && Chance(0.2)) {
      Unlink(dir, f);
    }
    // A name's record carries a copy of the inode also once the inode lives on its own.
    if (!f.names.empty()) {
      Dentry loaded;
      ASSERT_EQ(loaded.LoadFromDentryName(d.dentries, f.names[0]), OrvuErr::OK);
      f.inode = loaded.inode();
    }
    files_.push_back(std::move(f));
  }

  // The last name goes: into disposal (closed or still open) or into the recycle bin.
  void Unlink(std::shared_ptr<DirInode>& dir, FileModel& f) {
    const DirModel& d = dirs_[f.dir];
    MakeParents(PersistFS::CalcInodePath(f.entry.entry_id, d.mirrored));
    MetaStore::UnlinkContext ctx(dir, f.names[0], MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true, 0,
                                 kOpTime);
    ctx.save_disposal = true;
    ctx.check_recycle = true;
    ctx.entry = &f.entry;
    switch (Pick(3)) {
      case 0: {
        FileRefOut open = store_->RefFile(dir, &f.entry, true, false);
        ASSERT_NE(open.file, nullptr);
        ASSERT_TRUE(open.file->MarkOpen(2));
        holders_.push_back(std::move(open));
        break;
      }
      case 1:
        app_.recycle_bins["/bin/" + d.id] = kBin;
        ctx.dir_path = "/bin/" + d.id;
        break;
      default:
        break;
    }
    ASSERT_EQ(store_->UnlinkFile(ctx), OrvuErr::OK);
    f.names.clear();
  }

  // ---- what is stored ----

  KvState Db() {
    KvState out;
    for (int cf = 0; cf < kv::kMdsCfCount; ++cf) {
      std::string start;
      bool more = true;
      for (int page = 0; more && page < 100; ++page) {
        LocalKV::KeyValueList list;
        more = false;
        EXPECT_EQ(kv_->GetBatch(static_cast<kv::MdsCf>(cf), 10000, start, more, list, ""), OrvuErr::OK);
        for (auto& [k, v] : list) out[cf][k] = v;
      }
    }
    return out;
  }
  // Every path of the metadata directory: its kind, size, link count, mode and attributes.
  static TreeState Tree() {
    TreeState out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(".", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string p = it->path().string();
      struct stat st {};
      if (lstat(p.c_str(), &st) != 0) continue;
      std::string desc = std::to_string(st.st_mode) + " n" + std::to_string(st.st_nlink);
      if (S_ISREG(st.st_mode)) desc += " s" + std::to_string(st.st_size);
      char names[8192];
      const ssize_t len = llistxattr(p.c_str(), names, sizeof(names));
      for (ssize_t at = 0; at < len; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        char value[65536];
        const ssize_t n = lgetxattr(p.c_str(), names + at, value, sizeof(value));
        desc += std::string(" ") + (names + at) + "=" +
                (n < 0 ? "?" : std::string(value, static_cast<size_t>(n)));
      }
      out[p] = desc;
    }
    return out;
  }
  static std::map<std::string, std::string> EntryOf(const kv::S3FileId& id, const std::string& peid,
                                                    const DiskFileInode& in) {
    return {{MetaKV::GenS3FileAtimeKey(id), StringTk::UInt64ToStr(static_cast<uint64_t>(in.stat.atime.sec))},
            {MetaKV::GenS3FileCtimeKey(id), StringTk::UInt64ToStr(static_cast<uint64_t>(in.stat.ctime.sec))},
            {MetaKV::GenS3FileMtimeKey(id), StringTk::UInt64ToStr(static_cast<uint64_t>(in.stat.mtime.sec))},
            {MetaKV::GenS3FileParentIDKey(id), peid},
            {MetaKV::GenS3FileStatusKey(id), StringTk::IntToStr(static_cast<int>(in.tiering_layer))},
            {MetaKV::GenS3FileSizeKey(id), StringTk::Int64ToStr(in.stat.size)}};
  }
  // Complete: all six records, or the five of an entry written before sizes were kept.
  static bool Complete(const std::map<std::string, std::string>& s3, const kv::S3FileId& id) {
    int n = 0;
    for (const auto& [k, v] : EntryOf(id, "", DiskFileInode())) n += s3.count(k) ? 1 : 0;
    return n == 6 || (n == 5 && s3.count(MetaKV::GenS3FileSizeKey(id)) == 0);
  }

  // The names of f the repair can read, in a dentries directory the walk finds.
  std::vector<std::string> ReadableNames(const FileModel& f) const {
    std::vector<std::string> out;
    if (dirs_[f.dir].dentries_gone || f.unreadable) return out;
    for (const std::string& n : f.names) {
      if (f.eio_names.count(n) == 0) out.push_back(n);
    }
    return out;
  }
  // Whether the repair finds f's entry incomplete (and reports it) when the log holds s3.
  bool Reported(const FileModel& f, const std::map<std::string, std::string>& s3) const {
    return dirs_[f.dir].mirrored && f.id.valid() && !ReadableNames(f).empty() && !Complete(s3, f.id);
  }
  // Whether it is to write f's entry: from the record where the inode lives, which a rof file's
  // damage (its inode file gone) takes away.
  bool Repairable(const FileModel& f, const std::map<std::string, std::string>& s3) const {
    return Reported(f, s3) && (f.inlined || !f.tree_damaged);
  }

  std::string Describe(const FileModel& f, const std::map<std::string, std::string>& s3) const {
    const DirModel& d = dirs_[f.dir];
    return f.id.ToStr() + " names=" + std::to_string(f.names.size()) +
           " mirrored=" + std::to_string(d.mirrored) + " inlined=" + std::to_string(f.inlined) +
           " readable=" + std::to_string(ReadableNames(f).size()) +
           " complete=" + std::to_string(Complete(s3, f.id)) +
           " dir_gone=" + std::to_string(d.dentries_gone) + " unreadable=" + std::to_string(f.unreadable);
  }

  // ---- damage ----

  void DamageLog(FileModel& f) {
    const std::map<std::string, std::string> six = EntryOf(f.id, "", DiskFileInode());
    switch (Pick(3)) {
      case 0:  // the whole entry
        for (const auto& [k, v] : six) ASSERT_EQ(kv_->Delete(kv::kCfS3File, k, false), OrvuErr::OK);
        break;
      case 1: {  // some of its records
        size_t dropped = 0;
        for (const auto& [k, v] : six) {
          if (Chance(0.5)) {
            ASSERT_EQ(kv_->Delete(kv::kCfS3File, k, false), OrvuErr::OK);
            ++dropped;
          }
        }
        if (dropped == 0) {
          ASSERT_EQ(kv_->Delete(kv::kCfS3File, MetaKV::GenS3FileParentIDKey(f.id), false), OrvuErr::OK);
        }
        break;
      }
      default: {  // a value garbled, every key kept: complete, so not the repair's to judge
        auto it = six.begin();
        std::advance(it, static_cast<long>(Pick(six.size())));
        ASSERT_EQ(kv_->Put(kv::kCfS3File, it->first, "\x7f#garbled"), OrvuErr::OK);
        break;
      }
    }
  }

  void DamageTree(FileModel& f) {
    const DirModel& d = dirs_[f.dir];
    const std::string& name = f.names[Pick(f.names.size())];
    const std::string path = d.dentries + "/" + name;
    f.tree_damaged = true;
    if (!f.inlined) {
      // The rof inode file goes; the names still point at it.
      ASSERT_EQ(unlink(PersistFS::CalcRofInodePath(f.entry.entry_id).c_str()), 0);
      return;
    }
    switch (Pick(5)) {
      case 0:
        ASSERT_TRUE(testsupport::SetRecord(path, "\x01\x04"));
        f.unreadable = true;
        break;
      case 1:
        ASSERT_EQ(removexattr(path.c_str(), PersistFS::kRecordXattr), 0);
        f.unreadable = true;
        break;
      case 2:
        hook_.eio.insert(path);
        f.eio_names.insert(name);
        break;
      case 3:  // the entry-id twin goes: a name without its twin
        ASSERT_EQ(unlink(PersistFS::CalcDentryEidPath(d.dentries, f.entry.entry_id).c_str()), 0);
        break;
      default: {  // a wrong link count in the record
        Dentry loaded;
        ASSERT_EQ(loaded.LoadFromDentryName(d.dentries, name), OrvuErr::OK);
        loaded.mutable_inode().stat.nlink += 3;
        ASSERT_EQ(loaded.Save(d.dentries, false), OrvuErr::OK);
        break;
      }
    }
  }

  void Damage() {
    for (FileModel& f : files_) {
      if (f.id.valid() && Chance(0.5)) {
        ASSERT_NO_FATAL_FAILURE(DamageLog(f));
      }
      if (!f.names.empty() && Chance(0.25)) {
        ASSERT_NO_FATAL_FAILURE(DamageTree(f));
      }
    }
    for (size_t i = 0; i < dirs_.size(); ++i) {
      DirModel& d = dirs_[i];
      if (Chance(0.12)) {
        std::error_code ec;
        std::filesystem::remove_all(d.dentries, ec);
        ASSERT_FALSE(ec) << d.dentries;
        d.dentries_gone = true;
      } else if (Chance(0.15)) {
        std::shared_ptr<DirInode> dir = Ref(d);
        ASSERT_NE(dir, nullptr);
        std::unique_lock lock(dir->lock());
        dir->disk_inode().nr_subfiles += 3;
        // A wrong file count: the repair leaves it, as the tree snapshot shows.
        ASSERT_EQ(dir->SaveUpdatedUnlocked(), OrvuErr::OK);
      }
    }
    // Entries whose file is nowhere: the repair adds, it never removes.
    for (size_t i = 0, n = 1 + Pick(2); i < n; ++i) {
      const kv::S3FileId orphan("0-ORPHAN-" + std::to_string(i), kRules[Pick(2)], 0);
      ASSERT_EQ(kv_->TieringAppend(orphan, "0-GONE", 1, 2, 3, 1, 42), OrvuErr::OK);
    }
  }

  // ---- runs ----

  // One job through the starter; waits for its end, joins it, and hands back what it logged.
  std::string Repair(bool need_repair) {
    const size_t from = log_.Read().size();
    hook_.reads.store(0);
    const OrvuErr err = repairer_.StartRepair(need_repair);
    EXPECT_EQ(err, OrvuErr::OK);
    if (err != OrvuErr::OK) return {};
    DbRepairJob* job = job_;
    for (int i = 0; i < 4000 && job->state() != kv::RepairJob::kFinished; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(job->state(), kv::RepairJob::kFinished);
    repairer_.Shutdown();
    return log_.Read().substr(from);
  }

  // The log as the model says it must be after a complete repair of `damaged`.
  std::map<std::string, std::string> Expected(const std::map<std::string, std::string>& damaged) const {
    std::map<std::string, std::string> out = damaged;
    for (const FileModel& f : files_) {
      if (!Repairable(f, damaged)) continue;
      for (auto& [k, v] : EntryOf(f.id, dirs_[f.dir].id, f.inode)) out[k] = v;
    }
    return out;
  }

  void CheckReports(const std::string& log, const std::map<std::string, std::string>& before,
                    bool need_repair) {
    for (const FileModel& f : files_) {
      const std::string found = kFound + f.entry.entry_id + ",";
      const bool repairable = Repairable(f, before);
      // Reporting only, every readable name reports; a repair writes at the first one (one that
      // cannot leaves the entry incomplete, so every name reports).
      const size_t want =
          !Reported(f, before) ? 0 : need_repair && repairable ? 1 : ReadableNames(f).size();
      EXPECT_EQ(Occurrences(log, found), want) << Describe(f, before);
      EXPECT_EQ(Occurrences(log, "Repair eid=" + f.entry.entry_id + " "), need_repair && repairable ? 1u : 0u);
      // The walk sees the mirrored tree only.
      if (dirs_[f.dir].dentries_gone || !dirs_[f.dir].mirrored) continue;
      for (const std::string& n : f.names) {
        const bool refused = f.unreadable || f.eio_names.count(n) != 0;
        EXPECT_EQ(
            Occurrences(log, "Failed to open dentry. full_path=" + dirs_[f.dir].dentries + "/" + n + "\n"),
            refused ? 1u : 0u)
            << n;
      }
    }
  }

  // Every undamaged file and directory, through a store that starts with empty caches.
  void CheckReachable() {
    holders_.clear();
    app_.store = nullptr;
    store_ = std::make_unique<MetaStore>(1024000);
    app_.store = store_.get();
    for (const DirModel& d : dirs_) {
      if (d.dentries_gone) continue;
      std::shared_ptr<DirInode> dir = Ref(d);
      ASSERT_NE(dir, nullptr);
      for (const auto& [name, id] : d.subdirs) {
        auto [err, dentry] = dir->GetDentry(name);
        ASSERT_EQ(err, OrvuErr::OK) << d.id << "/" << name;
        EXPECT_EQ(dentry->eid(), id);
      }
    }
    for (FileModel& f : files_) {
      if (f.tree_damaged || f.names.empty() || dirs_[f.dir].dentries_gone) continue;
      std::shared_ptr<DirInode> dir = Ref(dirs_[f.dir]);
      ASSERT_NE(dir, nullptr);
      for (const std::string& n : f.names) {
        auto [err, dentry] = dir->GetDentry(n);
        ASSERT_EQ(err, OrvuErr::OK) << n;
        EXPECT_EQ(dentry->eid(), f.entry.entry_id) << n;
        if (!f.inlined) continue;
        const StatData& got = dentry->inode().stat;
        const StatData& want = f.inode.stat;
        EXPECT_EQ(got.mode, want.mode) << n;
        EXPECT_EQ(got.size, want.size) << n;
        EXPECT_EQ(got.nlink, want.nlink) << n;
        EXPECT_EQ(got.uid, want.uid) << n;
        EXPECT_EQ(got.mtime.sec, want.mtime.sec) << n;
        EXPECT_EQ(got.atime.sec, want.atime.sec) << n;
        EXPECT_EQ(got.ctime.sec, want.ctime.sec) << n;
        EXPECT_EQ(dentry->inode().tiering_id, f.inode.tiering_id) << n;
        EXPECT_EQ(dentry->inode().s3link_id, f.inode.s3link_id) << n;
      }
      // A rof inode keeps its attributes on its own file in the rof area.
      const std::string rofPath = PersistFS::CalcRofInodePath(f.entry.entry_id);
      for (const auto& [name, value] : f.xattrs) {
        xattr::ValueResult got = f.inlined ? dir->GetXattr(&f.entry, name, 4096)
                                           : xattr::GetXattr(rofPath, xattr::kUserXattrPrefix + name, 4096);
        EXPECT_EQ(got.err, OrvuErr::OK) << f.names[0] << " " << name;
        EXPECT_EQ(got.value, value) << f.names[0] << " " << name;
      }
    }
  }

  void Walk(uint32_t seed) {
    rng_.seed(seed);
    AddDir(SIZE_MAX, true);
    AddDir(SIZE_MAX, true);
    AddDir(SIZE_MAX, false);
    for (size_t i = 0, n = 6 + Pick(5); i < n; ++i)
      ASSERT_NO_FATAL_FAILURE(AddDir(Pick(dirs_.size()), false));
    for (size_t i = 0; i < dirs_.size(); ++i) {
      for (size_t j = 0, n = 1 + Pick(5); j < n; ++j) ASSERT_NO_FATAL_FAILURE(AddFile(i));
    }
    // The entries the store wrote at a close match the records they were written from.
    {
      const KvState built = Db();
      const auto& s3 =
          built.count(kv::kCfS3File) ? built.at(kv::kCfS3File) : std::map<std::string, std::string>();
      for (const FileModel& f : files_) {
        if (!f.closed || !f.inlined || f.names.empty()) continue;
        for (const auto& [k, v] : EntryOf(f.id, dirs_[f.dir].id, f.inode)) {
          auto it = s3.find(k);
          EXPECT_TRUE(it != s3.end() && it->second == v) << k << " want " << v;
        }
      }
    }

    ASSERT_NO_FATAL_FAILURE(Damage());
    seam_ = std::make_unique<storetest::FaultSeam>([this](storesys::Call call, const std::string& path) {
      if (call != storesys::Call::kGetxattr || path.rfind("replica/dentries/", 0) != 0) return 0;
      const long n = hook_.reads.fetch_add(1) + 1;
      if (n == hook_.abort_at.load()) hook_.repairer->Abort();
      return hook_.eio.count(path) != 0 ? EIO : 0;
    });
    const TreeState tree = Tree();
    const KvState damaged = Db();
    const std::map<std::string, std::string> s3 =
        damaged.count(kv::kCfS3File) ? damaged.at(kv::kCfS3File) : std::map<std::string, std::string>();
    const std::map<std::string, std::string> want = Expected(s3);
    KvState wantDb = damaged;
    wantDb[kv::kCfS3File] = want;
    size_t repairable = 0;
    for (const FileModel& f : files_) repairable += Repairable(f, s3) ? 1 : 0;

    // Reporting only: the same reports, nothing written.
    std::string log = Repair(false);
    CheckReports(log, s3, false);
    EXPECT_EQ(Db(), damaged);
    EXPECT_EQ(Tree(), tree);
    EXPECT_NE(log.find("Repair Db successfully. elapsed_s="), std::string::npos);
    const long reads = hook_.reads.load();

    // Cut short at a random record read: what it wrote is a part of the whole repair. (A tree
    // whose damage left no mirrored name has no read to stop at.)
    const long cutAt = reads > 0 ? 1 + static_cast<long>(Pick(static_cast<size_t>(reads))) : 0;
    KvState cut = damaged;
    if (cutAt > 0) {
      hook_.abort_at.store(cutAt);
      log = Repair(true);
      hook_.abort_at.store(-1);
      EXPECT_EQ(log.find("Repair Db successfully"), std::string::npos);
      cut = Db();
      for (auto& [k, v] : cut[kv::kCfS3File]) {
        auto was = s3.find(k);
        auto full = want.find(k);
        EXPECT_TRUE((was != s3.end() && was->second == v) || (full != want.end() && full->second == v)) << k;
      }
      for (const auto& [k, v] : s3) EXPECT_EQ(cut[kv::kCfS3File].count(k), 1u) << k;
      KvState cutOthers = cut;
      cutOthers[kv::kCfS3File] = want;
      EXPECT_EQ(cutOthers, wantDb);
      EXPECT_EQ(Tree(), tree);
    }

    // Whole: exactly the model's log, and nothing else changed.
    const std::map<std::string, std::string> afterCut = cut[kv::kCfS3File];
    log = Repair(true);
    CheckReports(log, afterCut, true);
    EXPECT_EQ(Db(), wantDb);
    EXPECT_EQ(Tree(), tree);
    EXPECT_NE(log.find("Repair Db successfully. elapsed_s="), std::string::npos);

    // Again: nothing left to find but the entries no record can rebuild.
    size_t stillReported = 0;
    for (const FileModel& f : files_) {
      if (Reported(f, want) && !Repairable(f, want)) stillReported += ReadableNames(f).size();
    }
    log = Repair(true);
    EXPECT_EQ(Occurrences(log, kFound), stillReported);
    EXPECT_EQ(Occurrences(log, "Repair eid="), 0u);
    EXPECT_EQ(Db(), wantDb);
    EXPECT_EQ(Tree(), tree);

    seam_.reset();
    ASSERT_NO_FATAL_FAILURE(CheckReachable());
    std::cout << "seed " << seed << ": " << dirs_.size() << " directories, " << files_.size() << " files, "
              << repairable << " entries to rebuild, cut at record read " << cutAt << " of " << reads << "\n";
  }

  std::mt19937 rng_;
  std::vector<DirModel> dirs_;
  std::vector<FileModel> files_;
  std::vector<FileRefOut> holders_;  // files unlinked while open stay open
  RepairHook hook_;
  std::unique_ptr<storetest::FaultSeam> seam_;
  DbRepairJob* job_ = nullptr;
  // As the application makes it: one job of the server's kind per start.
  DbRepairer repairer_{[this](bool repair) -> std::unique_ptr<kv::RepairJob> {
    auto job = std::make_unique<DbRepairJob>(repair, kv_.get());
    job_ = job.get();
    return job;
  }};
};

TEST_P(TreeRepairModelTest, RepairRebuildsTheLogAndTouchesNothingElse) {
  uint32_t seed = GetParam();
  if (const char* env = std::getenv("ORVU_TREE_REPAIR_MODEL_SEED"); env != nullptr && *env != '\0') {
    seed = static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) + GetParam();
  }
  Walk(seed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TreeRepairModelTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

}  // namespace
