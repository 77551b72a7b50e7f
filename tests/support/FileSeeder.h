// Writes directories and files into the metadata directory of a stopped server through the
// server's own metadata store (MetaStore) and database, and reads them back the same way, so a
// test can start a server on a tree it described, or check offline what a server left behind.
//
// While a seeder lives, the process's working directory is the metadata directory (the store's
// paths are relative to it) and the calling thread's application is the seeder's; both are put
// back when it goes. One seeder at a time per process, used from the thread that opened it, and
// never while a server runs on the same directory (the database allows one opener). A test that
// runs handlers over the seeded store may install its own application after Open, answering
// the store's questions (StoreApp) with store() and kv(); the seeder then leaves it in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/storage/MetaStore.h"

class AbstractApp;
class MetaKV;

namespace testsupport {

// A directory: its id, its parent's id, whether it is buddy-mirrored. With a name it is also
// entered under that name in its parent, which must be seeded already.
struct DirSeed {
  std::string id;
  std::string parent_id = "root";
  std::string name;
  bool mirrored = false;
  uint32_t mode = 040755;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t project_id = 0;
  // Not 0 and not this server (or its group): the directory's inode lives on that server, and
  // only its dentry, naming that owner, is made here.
  uint32_t owner = 0;
  // The holder of the parent's name as the inode records it (its parent_mds): the server or
  // group that may remove the inode. 0: the directory's owner.
  uint32_t parent_owner = 0;
};

// A regular file in a seeded directory; it is mirrored when its directory is. A kMirror pattern
// names mirror groups of storage targets in targets, a kRaid0 pattern the targets themselves.
struct FileSeed {
  std::string dir_id;
  bool dir_mirrored = false;
  std::string name;
  StripePatternType pattern = StripePatternType::kRaid0;
  uint32_t chunk_size = 1 << 20;
  std::vector<uint16_t> targets = {101};
  uint16_t pool = 1;
  int32_t mode = 0100644;
  uint32_t uid = 0;
  uint32_t gid = 0;
  // Attributes written into the inode after the create; 0 (and an empty list) keep the create's.
  int64_t size = 0;
  uint64_t hot_size = 0;
  int64_t mtime = 0;  // seconds
  int64_t atime = 0;
  // Non-empty: the file is sparse with these per-target block counts.
  std::vector<uint64_t> target_blocks = {};
  uint32_t tiering_layer = 0;
  std::string eid = {};  // empty: a new one
};

// What a read-back found of a file.
struct SeededFile {
  EntryInfo entry;
  StripePatternType pattern = StripePatternType::kRaid0;
  uint32_t chunk_size = 0;
  std::vector<uint16_t> targets;
  bool mirrored = false;  // the inode's buddy-mirrored bit
  int32_t mode = 0;
};

class FileSeeder {
 public:
  // Makes the trees that the server's start-up makes in a new metadata directory (dentries,
  // inodes and their mirrored counterparts), for a directory that no server has started on yet;
  // of the hash directories below them, the seeding makes those it uses and start-up the rest.
  // An error text, or empty.
  static std::string MakeTrees(const std::string& meta_dir);

  // Opens the store over meta_dir and its "meta.db" as the server with node_id (and, for
  // mirrored entries, mirror group group_id) would. Null with *error set when the directory is
  // absent, is no metadata directory (no "dentries" or "inodes" tree) or its database cannot be
  // opened.
  static std::unique_ptr<FileSeeder> Open(const std::string& meta_dir, uint32_t node_id, uint16_t group_id,
                                          std::string* error);
  ~FileSeeder();
  FileSeeder(const FileSeeder&) = delete;
  FileSeeder& operator=(const FileSeeder&) = delete;

  // The directory's inode and its dentries directories, as MkDir leaves them on its owner (only
  // the dentry when seed.owner names another server).
  OrvuErr MakeDir(const DirSeed& seed);
  // The file with its inode inlined in the dentry, as a create leaves it; its entry.
  std::pair<OrvuErr, EntryInfo> MakeFile(const FileSeed& seed);
  // A plain file of one stripe on target 101 with a chosen entry id, so that both servers of a
  // pair may hold the same one; out (when given) gets its entry.
  OrvuErr MakeFileWithId(const std::string& dir_id, bool mirrored, const std::string& name, const std::string& eid,
                         EntryInfo* out = nullptr);

  // Read-back through the store: the directory, a file of a directory by name, a file by entry.
  DirRefOut RefDir(const std::string& id, bool mirrored);
  std::pair<OrvuErr, SeededFile> ReadFile(const std::string& dir_id, bool dir_mirrored, const std::string& name);
  FileRefOut RefFile(EntryInfo entry);

  MetaStore& store() { return *store_; }
  // The database under the store, for a test application that serves the store itself.
  MetaKV& kv() { return *kv_; }
  const std::string& meta_dir() const { return meta_dir_; }

 private:
  class App;
  FileSeeder() = default;

  std::string meta_dir_;
  std::string old_cwd_;
  AbstractApp* old_app_ = nullptr;
  std::unique_ptr<App> app_;
  std::unique_ptr<MetaKV> kv_;
  std::unique_ptr<MetaStore> store_;
};

}  // namespace testsupport
