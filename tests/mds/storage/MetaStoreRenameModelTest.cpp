// Random creates, unlinks and renames of names in two directories of one server, within a
// directory and between the two, onto free and onto taken names, each step checked against a
// model of which file each name holds: the directories' names and counts, each file's record
// and link count, and what a replaced or unlinked file leaves for the collector.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "MetaStoreTestUtil.h"
#include "mds/kv/StoreIntent.h"

namespace renamemodel {

constexpr uint64_t kOpTime = 1700000000123;
constexpr int kDirs = 2;
constexpr int kNames = 4;
constexpr const char* kSubDir = "sub";  // a subdirectory's name in the first directory

struct File {
  EntryInfo entry;  // as its name gives it now
  bool separate = false;
  bool gone = false;
  int last_dir = 0;  // where it was named last: its disposal record names that parent
  bool checked_gone = false;
};

using Key = std::pair<int, std::string>;  // (directory, name)

class MetaStoreRenameModelTest : public storetest::MetaStoreTest {
 protected:
  std::string Dentries(int d) { return dirs_[d]->dentry_cache().dentries_path(); }
  std::string NamePath(int d, const std::string& name) { return Dentries(d) + "/" + name; }
  std::string EidFile(int d, const std::string& eid) { return PersistFS::CalcDentryEidPath(Dentries(d), eid); }

  // The file a name holds in the model, or -1.
  int Held(int d, const std::string& name) const {
    auto it = names_.find({d, name});
    return it == names_.end() ? -1 : static_cast<int>(it->second);
  }
  bool IsSubDir(int d, const std::string& name) const { return d == 0 && name == sub_name_; }

  void Create(int d, const std::string& name, bool separate) {
    CreateFileInfo info = FileInfo(name);
    EntryInfo e;
    const OrvuErr err = store_->MakeFile(dirs_[d], &info, Raid0(1 << 20), &e, nullptr);
    if (Held(d, name) >= 0 || IsSubDir(d, name)) {
      EXPECT_EQ(err, OrvuErr::AlreadyExist) << "a taken name";
      return;
    }
    ASSERT_EQ(err, OrvuErr::OK);
    // The inode tree's hash directories are start-up's; a separate inode lives there.
    MakeParents(PersistFS::CalcInodePath(e.entry_id, false));
    File f;
    f.entry = e;
    f.separate = separate;
    f.last_dir = d;
    if (separate) Separate(dirs_[d], f.entry);
    names_[{d, name}] = files_.size();
    files_.push_back(f);
  }

  // As the unlink handler: the name's dentry and the entry it gives.
  void Unlink(int d, const std::string& name) {
    const int file = Held(d, name);
    auto [found, dentry] = dirs_[d]->GetDentry(name);
    MetaStore::UnlinkContext u(dirs_[d], name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true, 0, kOpTime);
    u.save_disposal = true;
    u.check_recycle = true;
    if (file < 0) {
      if (IsSubDir(d, name)) return;  // a directory goes by rmdir
      EXPECT_EQ(found, OrvuErr::DontExist);
      EXPECT_EQ(store_->UnlinkFile(u), OrvuErr::DontExist);
      return;
    }
    ASSERT_EQ(found, OrvuErr::OK);
    EntryInfo own = dentry->FetchEi(dir_ids_[d]);
    ASSERT_EQ(own.entry_id, files_[file].entry.entry_id);
    u.dentry = dentry;
    u.entry = &own;
    ASSERT_EQ(store_->UnlinkFile(u), OrvuErr::OK);
    EXPECT_TRUE(u.inode_freed) << "a closed file's only name went";
    names_.erase({d, name});
    files_[file].gone = true;
    gone_.insert(files_[file].entry.entry_id);
  }

  // As the rename handler within one directory.
  void RenameSame(int d, const std::string& from, const std::string& to) {
    MetaStore::RenameContext ctx;
    ctx.dir = dirs_[d];
    ctx.to_dir = dirs_[d];
    ctx.from_name = from;
    ctx.to_name = to;
    ctx.dir_path = "/d";
    ctx.op_time_ms = kOpTime;
    const OrvuErr err = store_->RenameInSameDir(ctx);
    EXPECT_EQ(ctx.to_entry, nullptr);
    const int src = Held(d, from);
    const int dst = Held(d, to);
    const bool srcDir = IsSubDir(d, from);
    const bool dstDir = IsSubDir(d, to);
    if (src < 0 && !srcDir) {
      EXPECT_EQ(err, OrvuErr::DontExist) << "renamed a missing name";
      return;
    }
    if (from == to) {
      EXPECT_EQ(err, OrvuErr::OK);
      EXPECT_TRUE(ctx.same_file);
      return;
    }
    if ((srcDir && dst >= 0) || dstDir) {
      EXPECT_EQ(err, OrvuErr::AlreadyExist) << "a directory on one side";
      return;
    }
    ASSERT_EQ(err, OrvuErr::OK);
    EXPECT_FALSE(ctx.same_file);
    if (dst >= 0) {
      EXPECT_EQ(ctx.unlink_result, OrvuErr::OK);
      EXPECT_TRUE(ctx.inode_freed) << "the replaced file was closed";
      EXPECT_EQ(ctx.to_inlined, !files_[dst].separate);
      files_[dst].gone = true;
      gone_.insert(files_[dst].entry.entry_id);
      files_[dst].last_dir = d;
    }
    if (srcDir) {
      sub_name_ = to;
      return;
    }
    names_.erase({d, from});
    names_[{d, to}] = static_cast<size_t>(src);
    files_[src].entry.file_name = to;
  }

  // As the rename handler moves a file to another directory of this server: the move's intent,
  // the insert of the file's record under the new name (over a file there, which goes), the
  // source name and twin without the data, the intent goes.
  void Move(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    const int src = Held(from_dir, from);
    const int dst = Held(to_dir, to);
    auto [found, dentry] = dirs_[from_dir]->GetDentry(from);
    if (src < 0) {
      if (IsSubDir(from_dir, from)) return;  // a directory moves by its own road
      EXPECT_EQ(found, OrvuErr::DontExist) << "a missing name is there";
      return;
    }
    ASSERT_EQ(found, OrvuErr::OK);
    EntryInfo file = dentry->FetchEi(dir_ids_[from_dir]);
    ASSERT_EQ(file.entry_id, files_[src].entry.entry_id);
    std::string record(FileInode::kInodeBufLen, '\0');
    {
      FileRefOut ref = store_->RefFile(dirs_[from_dir], &file, true, false);
      ASSERT_NE(ref.file, nullptr) << OrvuErrToStr(ref.err);
      {
        std::unique_lock lock(ref.file->inode_lock());
        DiskFileInode& rec = ref.file->disk_inode();
        if ((rec.feature_flags & DiskFileInode::kFlagOrigPeid) == 0) {
          rec.orig_peid = dir_ids_[from_dir];
          rec.feature_flags |= DiskFileInode::kFlagOrigPeid;
        }
      }
      auto [encoded, len] = ref.file->EncodeSelf(record.data(), static_cast<unsigned>(record.size()), false, false);
      ASSERT_EQ(encoded, OrvuErr::OK);
      record.resize(len);
    }
    kv::StoreIntent intent;
    intent.op = kv::StoreIntent::Op::kMove;
    intent.peid = dir_ids_[from_dir];
    intent.name = from;
    intent.eid = file.entry_id;
    intent.mirrored = false;
    intent.to_peid = dir_ids_[to_dir];
    intent.to_name = to;
    ASSERT_EQ(kv::PutStoreIntent(*kv_, intent, false), OrvuErr::OK);

    MetaStore::RenameFromRemoteContext ins;
    EntryInfo source = file;
    ins.src_entry = &source;
    ins.dir = dirs_[to_dir];
    ins.name = to;
    ins.buf = record.data();
    ins.buf_len = static_cast<uint32_t>(record.size());
    ins.dir_path = "/d";
    ins.op_time_ms = kOpTime;
    const std::vector<std::string> no_names;
    const std::vector<std::vector<char>> no_values;
    ins.xattr_names = &no_names;
    ins.xattr_values = &no_values;
    const OrvuErr inserted = store_->RenameFromRemote(ins);
    EXPECT_EQ(ins.overwritten_entry, nullptr);
    if (IsSubDir(to_dir, to)) {
      EXPECT_EQ(inserted, OrvuErr::AlreadyExist) << "a file moved over a directory";
      ASSERT_EQ(kv::DeleteStoreIntent(*kv_, intent), OrvuErr::OK);
      return;
    }
    ASSERT_EQ(inserted, OrvuErr::OK);
    EXPECT_FALSE(ins.same_file);
    EXPECT_TRUE(ins.created);
    EXPECT_EQ(ins.new_entry.entry_id, file.entry_id);
    EXPECT_EQ(ins.new_entry.parent_entry_id, dir_ids_[to_dir]);
    EXPECT_EQ(ins.inode_freed, dst >= 0) << "the replaced file was closed";

    MetaStore::UnlinkContext u(dirs_[from_dir], from, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, false, 0,
                               kOpTime);
    u.save_disposal = false;
    u.check_recycle = false;
    u.dentry = dentry;
    u.entry = &file;
    ASSERT_EQ(store_->UnlinkFile(u), OrvuErr::OK);
    ASSERT_EQ(kv::DeleteStoreIntent(*kv_, intent), OrvuErr::OK);

    if (dst >= 0) {
      files_[dst].gone = true;
      gone_.insert(files_[dst].entry.entry_id);
      files_[dst].last_dir = to_dir;
    }
    names_.erase({from_dir, from});
    names_[{to_dir, to}] = static_cast<size_t>(src);
    File& f = files_[src];
    f.entry = ins.new_entry;
    f.separate = false;  // the insert makes it an inlined file of its new directory
    f.last_dir = to_dir;
  }

  void CheckFile(size_t index) {
    const File& f = files_[index];
    const std::string& eid = f.entry.entry_id;
    SCOPED_TRACE("file eid=" + eid + (f.gone ? " gone" : " named " + dir_ids_[f.last_dir] + "/" + f.entry.file_name));
    const bool pending = Has(kv::kCfPendingDisposal, eid);
    const bool disposal = Has(kv::kCfDisposal, eid);
    EXPECT_FALSE(pending) << "no file is open";
    for (int d = 0; d < kDirs; ++d) {
      const bool here = !f.gone && f.last_dir == d;
      EXPECT_EQ(Exists(EidFile(d, eid)), here) << "entry-id file in " << dir_ids_[d];
    }
    if (f.gone) {
      EXPECT_FALSE(Exists(PersistFS::CalcInodePath(eid, false))) << "the inode of a gone file is left";
      EXPECT_TRUE(disposal) << "no record gives the data to the collector";
      if (disposal) {
        EXPECT_EQ(Disposal(kv::kCfDisposal, eid).peid, dir_ids_[f.last_dir]);
      }
      for (int d = 0; d < kDirs; ++d) EXPECT_FALSE(dirs_[d]->file_inode_cache().Contains(eid));
      EXPECT_FALSE(store_->disposal_files().Contains(eid));
      return;
    }
    EXPECT_FALSE(disposal) << "the collector may take the data of a named file";
    EXPECT_EQ(Exists(PersistFS::CalcInodePath(eid, false)), f.separate);
    const int d = f.last_dir;
    auto [err, dentry] = dirs_[d]->GetDentry(f.entry.file_name);
    ASSERT_EQ(err, OrvuErr::OK);
    EntryInfo e = dentry->FetchEi(dir_ids_[d]);
    EXPECT_EQ(e.entry_id, eid);
    EXPECT_EQ(e.IsInlined(), !f.separate);
    EXPECT_EQ(Nlink(NamePath(d, f.entry.file_name)), 2u) << "the name and its entry-id twin";
    auto [lerr, raw] = FileInode::CreateFromEi(&e, false, false);
    ASSERT_EQ(lerr, OrvuErr::OK);
    std::unique_ptr<FileInode> inode(raw);
    EXPECT_EQ(inode->eid(), eid);
    EXPECT_EQ(inode->disk_inode().stat.nlink, 1u);
  }

  void CheckAll() {
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].gone && files_[i].checked_gone) continue;
      CheckFile(i);
      if (files_[i].gone) files_[i].checked_gone = true;
    }
    for (int d = 0; d < kDirs; ++d) {
      SCOPED_TRACE("dir " + dir_ids_[d]);
      std::set<std::string> names = {PersistFS::kEidDirName};
      std::set<std::string> eids;
      if (d == 0) names.insert(sub_name_);
      for (const auto& [key, file] : names_) {
        if (key.first != d) continue;
        names.insert(key.second);
        eids.insert(files_[file].entry.entry_id);
      }
      EXPECT_EQ(List(Dentries(d)), std::vector<std::string>(names.begin(), names.end()));
      EXPECT_EQ(List(Dentries(d) + "/" + PersistFS::kEidDirName), std::vector<std::string>(eids.begin(), eids.end()))
          << "an entry-id file without a name";
      std::shared_lock lock(dirs_[d]->lock());
      EXPECT_EQ(dirs_[d]->disk_inode().nr_subfiles, eids.size());
      EXPECT_EQ(dirs_[d]->disk_inode().nr_subdirs, d == 0 ? 1u : 0u);
    }
  }

  // A listing of the intents walks every deleted one too: run every few steps.
  void CheckIntents() {
    LocalKV::KeyValueList intents;
    ASSERT_EQ(kv::ListStoreIntents(*kv_, 100, intents), OrvuErr::OK);
    for (const auto& [key, value] : intents) {
      kv::StoreIntent in;
      std::string why;
      ASSERT_TRUE(kv::StoreIntent::Decode(value, in, &why)) << key << ": " << why;
      // The intent of a file's create and that of a removed last name go with a later synced
      // batch; any other one must be gone with its change.
      if (in.op == kv::StoreIntent::Op::kCreate) continue;
      if (in.op == kv::StoreIntent::Op::kUnlinkFile && (in.flags & kv::StoreIntent::kOverwrite) == 0 &&
          gone_.count(in.eid) != 0) {
        continue;
      }
      ADD_FAILURE() << "an intent outlived its change: " << key << " op=" << static_cast<uint32_t>(in.op)
                    << " flags=" << in.flags << " peid=" << in.peid;
    }
  }

  void SubDir(int d, const std::string& name) {
    Dentry dentry(DirEntryType::kDirectory, name, "S-" + dir_ids_[d], app_.node_id);
    dentry.set_feature_flags(DiskDentry::kFlagOwner32);
    ASSERT_EQ(dirs_[d]->CreateDentry(dentry, "/d", false), OrvuErr::OK);
  }

  void Run(uint64_t seed, int steps) {
    std::mt19937_64 rng(seed);
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    dirs_.clear();
    dir_ids_.clear();
    for (int d = 0; d < kDirs; ++d) {
      dir_ids_.push_back(std::string(1, static_cast<char>('A' + d)) + "-" + std::to_string(seed));
      dirs_.push_back(NewDir(dir_ids_.back()));
    }
    files_.clear();
    names_.clear();
    sub_name_ = kSubDir;
    ASSERT_NO_FATAL_FAILURE(SubDir(0, sub_name_));
    // Names n0..n3 in each directory; the subdirectory may take one of them by a rename.
    auto name = [&pick] { return "n" + std::to_string(pick(kNames)); };
    for (int d = 0; d < kDirs; ++d) {
      for (int n = 0; n < kNames; n += 2) Create(d, "n" + std::to_string(n), n == 2);
    }
    CheckAll();
    for (int step = 0; step < steps && !HasFailure(); ++step) {
      const int d = static_cast<int>(pick(kDirs));
      const int other = static_cast<int>(pick(kDirs));
      // Now and then the subdirectory's name, wherever it is now.
      const std::string a = d == 0 && pick(10) == 0 ? sub_name_ : name();
      const std::string b = other == 0 && pick(10) == 0 ? sub_name_ : name();
      const size_t roll = pick(100);
      std::string what;
      if (roll < 25) {
        const bool separate = pick(3) == 0;
        what = "create " + dir_ids_[d] + "/" + a + (separate ? " separate" : "");
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Create(d, a, separate);
      } else if (roll < 40) {
        what = "unlink " + dir_ids_[d] + "/" + a;
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Unlink(d, a);
      } else if (other == d) {
        what = "rename " + dir_ids_[d] + "/" + a + " to " + b;
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        RenameSame(d, a, b);
      } else {
        what = "move " + dir_ids_[d] + "/" + a + " to " + dir_ids_[other] + "/" + b;
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Move(d, a, other, b);
      }
      SCOPED_TRACE("after step " + std::to_string(step) + ": " + what);
      CheckAll();
      if (step % 10 == 9) CheckIntents();
    }
    CheckIntents();
  }

  std::vector<std::string> dir_ids_;
  std::vector<std::shared_ptr<DirInode>> dirs_;
  std::vector<File> files_;
  std::map<Key, size_t> names_;
  std::string sub_name_;
  // Of every seed's run: their intents and records stay in the database.
  std::set<std::string> gone_;
};

// Two directories, four names each and a subdirectory: thousands of random creates, unlinks,
// renames within a directory and moves between the two, onto free names, taken names, the
// subdirectory, and from names that are not there.
TEST_F(MetaStoreRenameModelTest, NamesHoldTheModelsFilesAndReplacedFilesGoToTheCollector) {
  std::vector<uint64_t> seeds = {1, 2, 3, std::random_device{}()};
  for (uint64_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Run(seed, 1000);
    if (HasFailure()) break;
  }
}

}  // namespace renamemodel
