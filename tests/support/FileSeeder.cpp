/*
 * Seeds and reads a metadata directory by standing in for the server that owns it. Open brings up
 * the database, enters the directory, installs a small application on the calling thread and then
 * creates the store; the destructor undoes this, store first. MakeDir and MakeFile write through
 * that store, and ReadFile goes back from name to dentry to inode. The store gets its database and
 * ids from the thread's current application, so calls belong on the thread that ran Open.
 */
#include "tests/support/FileSeeder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "common/threading/AbstractApp.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "tests/support/StoreAppDefaults.h"

namespace testsupport {

namespace {

constexpr const char* kMetaDbName = "meta.db";

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// What the store asks of the server: the database, the directory and the local ids.
class FileSeeder::App : public AbstractApp, public testsupport::StoreAppDefaults {
 public:
  void Run() override {}
  void StopModules() override {}
  MetaKV* meta_kv() override { return kv; }
  MetaStore* store_meta_store() override { return store; }
  std::string meta_dir() override { return dir; }
  uint32_t local_node_id() override { return node_id; }
  uint16_t own_mirror_group_id() override { return group_id; }

  // Neither pointer is owned. Both stay null until Open has made the store, and the destructor
  // clears them before the database goes.
  MetaKV* kv = nullptr;
  MetaStore* store = nullptr;
  std::string dir;
  uint32_t node_id = 0;
  uint16_t group_id = 0;
};

std::string FileSeeder::MakeTrees(const std::string& meta_dir) {
  if (!IsDir(meta_dir)) return "metadata directory " + meta_dir + " does not exist";
  const uint32_t mode = StorageTk::kDefaultDirMode;
  for (const char* tree : {"dentries", "replica/dentries", "inodes", "replica/inodes", "replica/rof"}) {
    Path path(meta_dir + "/" + tree);
    if (!StorageTk::CreatePathOnDisk(path, false, &mode)) return "cannot create " + path.str();
  }
  return {};
}

// A failure after the seeder exists returns null and runs its destructor on a half-built object,
// which is why the steps there cope with parts not set up yet.
std::unique_ptr<FileSeeder> FileSeeder::Open(const std::string& meta_dir, uint32_t node_id, uint16_t group_id,
                                             std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return nullptr;
  };
  if (!IsDir(meta_dir)) return fail("metadata directory " + meta_dir + " does not exist");
  for (const char* tree : {"dentries", "inodes"}) {
    if (!IsDir(meta_dir + "/" + tree)) return fail(meta_dir + " is no metadata directory: no \"" + tree + "\" tree");
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return fail("no working directory");

  std::unique_ptr<FileSeeder> seeder(new FileSeeder());
  seeder->meta_dir_ = meta_dir;
  seeder->old_cwd_ = cwd;
  seeder->app_ = std::make_unique<App>();
  seeder->app_->dir = meta_dir;
  seeder->app_->node_id = node_id;
  seeder->app_->group_id = group_id;
  seeder->kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{meta_dir, {}});
  try {
    // Init runs before chdir so that a relative meta_dir still resolves against the caller's
    // working directory.
    seeder->kv_->Init(meta_dir + "/" + kMetaDbName);
  } catch (const std::exception& e) {
    return fail("cannot open " + meta_dir + "/" + kMetaDbName + ": " + e.what());
  }
  if (chdir(meta_dir.c_str()) != 0) return fail("cannot enter " + meta_dir);
  // The previous application is kept for the destructor. The seeder's own is current before
  // MetaStore is constructed; its kv and store answers are filled in only afterwards.
  seeder->old_app_ = Thread::CurrentApp();
  Thread::SetCurrentApp(seeder->app_.get());
  seeder->store_ = std::make_unique<MetaStore>(1024);
  seeder->app_->kv = seeder->kv_.get();
  seeder->app_->store = seeder->store_.get();
  if (error) error->clear();
  return seeder;
}

FileSeeder::~FileSeeder() {
  // References into the store go before the database, the database before the application.
  store_.reset();
  if (app_) {
    app_->store = nullptr;
    app_->kv = nullptr;
  }
  kv_.reset();
  // A test may have installed its own application since Open; only the seeder's is replaced, so
  // the test's stays.
  if (app_ && Thread::CurrentApp() == app_.get()) Thread::SetCurrentApp(old_app_);
  if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
    // Nothing better to do in a destructor: the next relative path fails loudly.
  }
}

// Makes the inode if this server owns it, then the dentry if there is a name. A mirrored directory
// is owned by a group, a plain one by a node: with node 1 and group 5, a mirrored seed with owner
// 0 or 5 is local, while owner 6 yields only a dentry naming 6. If the dentry step fails, an inode
// already made stays.
OrvuErr FileSeeder::MakeDir(const DirSeed& seed) {
  const uint32_t local = seed.mirrored ? app_->group_id : app_->node_id;
  const uint32_t owner = seed.owner != 0 ? seed.owner : local;
  if (owner == local) {
    std::unique_ptr<StripePattern> pattern = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    DirInode dir(seed.id, static_cast<int>(seed.mode), seed.uid, seed.gid, owner, 0, 0, *pattern, seed.mirrored,
                 false, false, seed.project_id);
    dir.SetParentInfo(seed.parent_id, seed.parent_owner != 0 ? seed.parent_owner : owner);
    for (const std::string& path :
         {PersistFS::CalcDirDentriesPath(seed.id, seed.mirrored), PersistFS::CalcInodePath(seed.id, seed.mirrored)}) {
      // Start-up makes all hash directories of a tree; the seeder makes only those it uses.
      if (!StorageTk::CreatePathOnDisk(Path(path), true)) return OrvuErr::IoError;
    }
    OrvuErr err = store_->MakeDir(dir);
    if (err != OrvuErr::OK || seed.name.empty()) return err;
  } else if (seed.name.empty()) {
    // A foreign owner without a name leaves nothing to write here, neither inode nor dentry.
    return OrvuErr::InvalidArgument;
  }

  DirRefOut parent = store_->RefDir(seed.parent_id, seed.mirrored, true, false);
  // An empty reference with an OK code becomes DontExist, so a missing parent cannot pass for
  // success.
  if (!parent.dir) return parent.err == OrvuErr::OK ? OrvuErr::DontExist : parent.err;
  Dentry dentry(DirEntryType::kDirectory, seed.name, seed.id, owner);
  if (seed.mirrored) dentry.set_feature_flags(dentry.feature_flags() | DiskDentry::kFlagMirrored);
  return parent.dir->CreateDentry(dentry, "", false);
}

// Works in two steps: the store creates the file, then the seed's remaining attributes are written
// into its inode and saved. A default seed ends after the first step; size 4096 alone triggers the
// second. An error in the second step returns with the file already created.
std::pair<OrvuErr, EntryInfo> FileSeeder::MakeFile(const FileSeed& seed) {
  DirRefOut dir = store_->RefDir(seed.dir_id, seed.dir_mirrored, true, false);
  if (!dir.dir) return {dir.err == OrvuErr::OK ? OrvuErr::DontExist : dir.err, EntryInfo()};
  std::unique_ptr<StripePattern> pattern =
      StripePattern::Create(seed.pattern, seed.chunk_size, seed.pool, static_cast<unsigned>(seed.targets.size()));
  if (!pattern) return {OrvuErr::InvalidArgument, EntryInfo()};
  pattern->MutableStripeOsds() = seed.targets;
  CreateFileInfo info;
  info.name = seed.name;
  info.eid = seed.eid;
  info.uid = seed.uid;
  info.gid = seed.gid;
  info.mode = seed.mode;
  info.umask = 0;
  info.create_time = StatTime{1700000000, 0};
  EntryInfo entry;
  OrvuErr err = store_->MakeFile(dir.dir, &info, std::move(pattern), &entry, nullptr);
  if (err != OrvuErr::OK) return {err, entry};
  const bool attrs = seed.size != 0 || seed.hot_size != 0 || seed.mtime != 0 || seed.atime != 0 ||
                     !seed.target_blocks.empty() || seed.tiering_layer != 0;
  if (!attrs) return {err, entry};
  FileRefOut ref = store_->RefFile(dir.dir, &entry, false, false);
  if (!ref.file) return {ref.err == OrvuErr::OK ? OrvuErr::DontExist : ref.err, entry};
  {
    std::unique_lock lock(ref.file->inode_lock());
    DiskFileInode& record = ref.file->disk_inode();
    // Zero means not set, so a seed cannot ask for an explicit zero: with size 4096 and mtime 0,
    // the create's mtime stays.
    if (seed.size != 0) record.stat.size = seed.size;
    if (seed.hot_size != 0) record.hot_size = seed.hot_size;
    if (seed.mtime != 0) record.stat.mtime = StatTime{seed.mtime, 0};
    if (seed.atime != 0) record.stat.atime = StatTime{seed.atime, 0};
    if (!seed.target_blocks.empty()) {
      record.stat.flags |= StatData::kFlagSparse;
      record.stat.target_blocks = seed.target_blocks;
    }
    if (seed.tiering_layer != 0) record.tiering_layer = seed.tiering_layer;
  }
  return {ref.file->SaveToDisk(&entry, false), entry};
}

OrvuErr FileSeeder::MakeFileWithId(const std::string& dir_id, bool mirrored, const std::string& name,
                                   const std::string& eid, EntryInfo* out) {
  FileSeed seed;
  seed.dir_id = dir_id;
  seed.dir_mirrored = mirrored;
  seed.name = name;
  seed.eid = eid;
  auto [err, entry] = MakeFile(seed);
  // Written on failure too, so check the returned code before using the entry.
  if (out != nullptr) *out = entry;
  return err;
}

DirRefOut FileSeeder::RefDir(const std::string& id, bool mirrored) { return store_->RefDir(id, mirrored, true, false); }

std::pair<OrvuErr, SeededFile> FileSeeder::ReadFile(const std::string& dir_id, bool dir_mirrored,
                                                    const std::string& name) {
  SeededFile out;
  DirRefOut dir = RefDir(dir_id, dir_mirrored);
  if (!dir.dir) return {dir.err == OrvuErr::OK ? OrvuErr::DontExist : dir.err, out};
  auto [err, dentry] = dir.dir->GetDentry(name);
  if (err != OrvuErr::OK) return {err, out};
  auto [eerr, entry] = dir.dir->GetEntryInfoByEid(dentry->eid());
  if (eerr != OrvuErr::OK) return {eerr, out};
  // The lookup above went by entry id, so the name is set from the caller's argument.
  entry.file_name = name;
  FileRefOut ref = store_->RefFile(dir.dir, &entry, false, false);
  if (!ref.file) return {ref.err == OrvuErr::OK ? OrvuErr::DontExist : ref.err, out};
  out.entry = entry;
  DiskFileInode& record = ref.file->disk_inode();
  // Without a pattern the defaults of SeededFile remain: chunk size 0 and no targets.
  if (record.pattern) {
    out.pattern = record.pattern->type();
    out.chunk_size = record.pattern->chunk_size();
    out.targets = record.pattern->ImmutableStripeOsds();
  }
  // Taken from the inode's own flag, not from dir_mirrored, so a test can tell when the two
  // disagree.
  out.mirrored = (record.feature_flags & DiskFileInode::kFlagMirrored) != 0;
  out.mode = record.stat.mode;
  return {OrvuErr::OK, out};
}

// The entry is taken by value because the store gets a pointer to it; the caller's own stays
// unchanged.
FileRefOut FileSeeder::RefFile(EntryInfo entry) { return store_->RefFile(&entry, false, false, true, false, false); }

}  // namespace testsupport
