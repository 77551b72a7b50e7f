// The metadata store: the facade through which the request handlers reach directory and file
// inodes. It keeps the directory-inode cache and the two file-inode caches of the pseudo parents
// "disposal" (files whose names are gone while their inode is kept) and "rof" (inodes kept outside
// their directory); the files of an ordinary directory are cached by that directory itself.
//
// One store per process, made by the application before any request is served. It holds no lock
// of its own: the caches lock their shards and the inodes themselves, and the callers hold the
// entry locks of their request. References are shared pointers inside DirRefOut and FileRefOut;
// they keep the inodes alive independently of the store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/StatData.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/storage/DirInodeCache.h"
#include "mds/storage/FileInodeCache.h"

class Dentry;
class DirInode;
class FileInode;
class StripePattern;
struct DiskFileInode;

// The result of a directory reference: empty dir on failure.
struct DirRefOut {
  std::shared_ptr<DirInode> dir;
  OrvuErr err = OrvuErr::OK;
};

// The result of a file reference. dir is the parent of a directory-road reference (kept also
// when the file itself could not be referenced); empty for the rof and disposal roads. in_use:
// the inode's use counter went above 1 with this reference. Destroying it releases file first.
struct FileRefOut {
  std::shared_ptr<DirInode> dir;
  std::shared_ptr<FileInode> file;
  OrvuErr err = OrvuErr::OK;
  bool in_use = false;

  FileRefOut() = default;
  FileRefOut(FileRefOut&&) = default;
  FileRefOut& operator=(FileRefOut&& other) {
    file = std::move(other.file);
    dir = std::move(other.dir);
    err = other.err;
    in_use = other.in_use;
    return *this;
  }
  // Members go in reverse order: file before dir.
};

// The description of a new non-directory entry, filled by the creating handler.
struct CreateFileInfo {
  std::string name;
  std::string eid;  // empty: MakeFile makes a new one
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t mode = 0;  // with the type bits; MakeFile may clear permission bits (umask or ACL)
  uint32_t umask = 0;
  StatTime create_time{-1, 0};  // seconds -1: now
  std::string link_key;         // object key in the bucket link; empty: none
  uint32_t link_id = 0;         // bucket link of the file; 0: none named
  uint64_t link_file_size = 0;
  std::string etag;
  bool link_preload = false;  // layer 3, and recorded for the link's preload
  uint8_t link_mixed = 0;     // 1: layer 3 without the preload record
  std::string path;           // as the client gave it; only for the large-directory statistics
  int64_t s3_size = -1;
};

class MetaStore {
 public:
  static constexpr uint32_t kDisposalShards = 4;
  static constexpr uint32_t kRofShards = 128;
  static constexpr const char* kDisposalParent = "disposal";
  static constexpr const char* kRofParent = "rof";
  // The chunk size a file of a bucket link or a tiered directory needs at least, and the bound
  // the refusal names.
  static constexpr uint32_t kMinS3ChunkSize = 0x500000;
  static constexpr uint64_t kMaxS3ChunkSize = 5368709120;
  // Largest default ACL read from a parent directory.
  static constexpr size_t kMaxAclSize = 65536;
  static constexpr uint32_t kLayerLocal = 1;
  static constexpr uint32_t kLayerS3 = 2;
  static constexpr uint32_t kLayerMixed = 3;

  // Arguments and results of one UnlinkFile. The constructor's arguments and save_disposal,
  // check_recycle, recycle_id, dir_path and recycle_id_given are the caller's; file, dentry and
  // entry may be passed in filled to save work; the rest is the call's answer.
  struct UnlinkContext {
    UnlinkContext(std::shared_ptr<DirInode> dir, std::string name, uint32_t unlink_flags, bool drop_s3_record,
                  uint32_t client_id, uint64_t op_time_ms);

    std::shared_ptr<DirInode> dir;
    std::string name;
    uint32_t unlink_flags = 0;  // kUnlinkEidFile, kUnlinkName
    bool drop_s3_record = false;
    bool save_disposal = false;
    bool check_recycle = false;
    uint32_t recycle_id = 0;  // in and out; 0: none
    std::string dir_path;
    bool recycle_id_given = false;  // decided already (the mirror secondary): no lookup
    uint64_t op_time_ms = 0;
    std::shared_ptr<FileInode> file;
    bool inode_freed = false;        // out: the inode went with this unlink
    bool last_inlined_link = false;  // out: the last name of an inlined inode went
    std::shared_ptr<Dentry> dentry;
    EntryInfo* entry = nullptr;  // not owned; null: built for the call only
    bool inlined = true;         // out: the dentry held the inode
    uint32_t client_id = 0;
  };
  static constexpr uint32_t kUnlinkEidFile = 1;
  static constexpr uint32_t kUnlinkName = 2;

  // dir_inodes takes its limit from the application's "meta_dir_cache_limit".
  MetaStore();
  explicit MetaStore(uint32_t dir_cache_limit);
  MetaStore(const MetaStore&) = delete;
  MetaStore& operator=(const MetaStore&) = delete;

  // ---- references (MetaStore.cpp) ----

  // The directory of ctx (DirInodeCache::Get). A cached_only miss answers empty with 0 and logs
  // nothing; any other miss logs "Failed to ref dir={} err={}" (DBG for a missing directory
  // unless warn_missing).
  DirRefOut RefDir(DirInodeCache::DirRefContext& ctx, bool warn_missing);
  DirRefOut RefDir(std::string id, bool mirrored, bool warn_missing, bool cached_only);

  // The form that does the work. With disposal or rof the inode is looked up under that pseudo
  // parent (entry required: the caller's entry is changed during the call and restored), else
  // through its directory, referenced here unless dir is given.
  FileRefOut RefFile(std::shared_ptr<DirInode> dir, EntryInfo* entry, std::string parent_id, std::string eid,
                     bool mirrored, bool count_use, bool disposal, bool dentry_only, bool warn_missing_dir,
                     bool rof);
  // By entry; a DontExist without disposal is retried once on the other road (rof inverted).
  FileRefOut RefFile(EntryInfo* entry, bool count_use, bool disposal, bool warn_missing_dir, bool dentry_only,
                     bool rof);
  FileRefOut RefFile(std::shared_ptr<DirInode>& dir, EntryInfo* entry, bool count_use, bool dentry_only);
  FileRefOut RefFile(std::shared_ptr<DirInode>& dir, const std::string& eid, bool mirrored, bool count_use);
  FileRefOut RefFile(const std::string& parent_id, const std::string& eid, bool mirrored, bool count_use);

  // ---- creation (MetaStoreCreate.cpp) ----

  // Creates the non-directory entry info->name in dir with its inode inlined in the dentry. The
  // caller holds the entry locks of dir and the name. outEntry and outInode may be null; on
  // success outInode takes pattern. info->mode may change.
  OrvuErr MakeFile(std::shared_ptr<DirInode>& dir, CreateFileInfo* info, std::unique_ptr<StripePattern> pattern,
                   EntryInfo* outEntry, DiskFileInode* outInode);
  // The records of a directory object the caller built (DirInode::CreateOnDisk).
  OrvuErr MakeDir(DirInode& dir);
  OrvuErr MakeDir(DirInode& dir, const std::vector<char>& defaultAcl, const std::vector<char>& accessAcl);

  // ---- unlink and disposal (MetaStoreUnlink.cpp) ----

  // Removes one name of a regular file and decides what becomes of its inode: gone with a
  // disposal record, kept busy with a pending one until the last close, moved into a recycle bin,
  // or one link less.
  OrvuErr UnlinkFile(UnlinkContext& ctx);
  // The file's disposal record under its entry id: "cf_pending_disposal" when pending (no op
  // log), else "cf_disposal" (op-logged while the log is in use). Non-zero bucket ids replace the
  // buckets of the file's tiering rule.
  OrvuErr DisposalSave(std::shared_ptr<FileInode>& file, const std::string& peid, bool pending,
                       uint32_t default_bucket, uint32_t backup_bucket);
  // The file's recycle-bin records (one batch); dir may be empty (the parent id kept in the
  // inode is used then). Non-zero when nothing was stored.
  OrvuErr RecycleSave(std::shared_ptr<FileInode>& file, std::shared_ptr<DirInode> dir, const std::string& dir_path,
                      uint32_t recycle_id, uint64_t del_time_ms, bool busy);
  // Drops an empty directory from the cache and from disk; project_id receives its project id,
  // read before the removal, also when the removal is refused.
  OrvuErr RemoveDir(const std::string& dir_id, bool mirrored, uint64_t& project_id);

  FileInodeCache& disposal_files() { return disposal_files_; }
  FileInodeCache& rof_files() { return rof_files_; }
  DirInodeCache& dir_inodes() { return dir_inodes_; }

 private:
  FileRefOut RefPseudoParent(EntryInfo* entry, bool count_use, bool disposal, bool rof);
  // The last steps every successful unlink shares: the S3 tiering record goes when asked.
  void DropS3Record(UnlinkContext& ctx);
  OrvuErr UnlinkRecycled(UnlinkContext& ctx, uint32_t nlink);
  OrvuErr UnlinkInlined(UnlinkContext& ctx, uint32_t nlink);
  OrvuErr UnlinkBusy(UnlinkContext& ctx, uint32_t nlink);
  OrvuErr UnlinkSeparate(UnlinkContext& ctx, uint32_t nlink);
  // FileInode::AddNrHardlinks(-1), a failure only logged.
  void DropOneLink(UnlinkContext& ctx);

  FileInodeCache disposal_files_{kDisposalShards};
  FileInodeCache rof_files_{kRofShards};
  DirInodeCache dir_inodes_;
};
