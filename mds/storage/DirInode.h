// One directory this server owns, in memory: its record, the binding of its dentries directory
// and the operations that load, change and save the record. The directory-inode cache creates,
// finds and drops these objects and shares them by std::shared_ptr; request handlers call them
// while they hold a reference.
//
// Where it lives: the record is the "user.orvu" attribute of the inode file
// (PersistFS::CalcInodePath of the id and the mirror flag); the directory's own extended
// attributes (its ACLs included) are on its dentries directory, a child's on the child's entry-id
// file there. The mirror flag (0x10) decides the tree of every path. Size and link count are
// derived from the entry counters, never stored.
//
// Locking: one reader-writer lock, not recursive, over every member. Operations named Unlocked,
// and SetParentInfo, UpdateTimeToNow and the constructors' callers, expect the caller to hold it
// exclusively or to own an object nobody else sees. Lock order: this lock, then a file inode's,
// then the capacity pools' and the EC group map's.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/StatData.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/storage/DentryCache.h"
#include "mds/storage/DiskDirInode.h"
#include "mds/storage/DiskFileInode.h"
#include "mds/storage/FileInodeCache.h"
#include "mds/storage/XattrTk.h"

class Dentry;
class FileInode;
class StripePattern;
struct MirroredTimestamps;
struct NameRecord;
struct SettableFileAttribs;

// The operation names of the large-directory statistics.
struct LastLargeDirLogArgs {
  static constexpr const char* kOpCreate = "create";
  static constexpr const char* kOpDelete = "delete";
};

// What a listing of a directory asks for.
struct ListInArgs {
  int64_t offset = 0;        // the last_offset of an earlier listing; 0 or less: from the start
  uint32_t max_entries = 0;  // stop after this many listed entries
  uint32_t entry_type = 0;   // DirEntryType filter; 0: every type
  bool filter_dots = false;  // skip "." and ".."
  bool invert_type = false;  // with a type filter: the entries of any other type
  int64_t min_hot_size = -1;  // regular files of a smaller hot size are skipped; -1: off
  int32_t cold_seconds = -1;  // above 0: regular files used in the last that many seconds are skipped
};

// The answer of a listing: parallel lists, one element per listed entry; a null list is not
// asked for (names always is). Not owned.
struct ListOutArgs {
  std::vector<std::string>* names = nullptr;
  std::vector<uint8_t>* entry_types = nullptr;
  std::vector<std::string>* entry_ids = nullptr;
  std::vector<uint32_t>* owners = nullptr;
  std::vector<uint32_t>* entry_flags = nullptr;  // EntryInfo flags "i" and "m"
  std::vector<int64_t>* sizes = nullptr;         // regular files; -1 otherwise
  std::vector<int64_t>* hot_sizes = nullptr;     // regular files; -1 otherwise
  std::vector<int64_t>* offsets = nullptr;       // the resume position after each entry
  int64_t* last_offset = nullptr;  // the position after the last entry read, listed or skipped
};

// The migration filter of a listing: regular files of layer 1 at least this large and idle.
struct MigratePolicyArgs {
  int64_t min_size = 0;
  int64_t min_idle_seconds = 0;
};

class DirInode {
 public:
  // Records are encoded and decoded in a buffer of this size; a larger one cannot be stored.
  static constexpr uint32_t kInodeBufLen = 8192;
  static constexpr uint32_t kMaxNewFileTargets = 256;
  static constexpr uint32_t kMinChunkSize = 65536;
  static constexpr uint32_t kFileCacheShards = 4;

  // A new directory, loaded, ready for CreateOnDisk: feature flags 0x6a (plus mirror, s3seek and
  // casefold as asked), link count 2, the four times one reading of the realtime clock.
  DirInode(std::string id, int mode, uint32_t uid, uint32_t gid, uint32_t ownerMds, uint32_t tieringId,
           uint32_t s3linkId, const StripePattern& pattern, bool mirrored, bool s3seek, bool casefold,
           uint64_t projectId);
  // A directory the cache is about to load: not loaded, no pattern.
  DirInode(std::string id, bool mirrored);
  DirInode(const DirInode&) = delete;
  DirInode& operator=(const DirInode&) = delete;

  // Both dentries directories and the inode file with its record. An existing inode file keeps
  // its record (OK). The object must not be shared yet.
  OrvuErr CreateOnDisk();
  // Then a non-empty default ACL, then a non-empty access ACL, as the directory's attributes.
  OrvuErr CreateOnDisk(const std::vector<char>& defaultAcl, const std::vector<char>& accessAcl);

  // The cache's load: a directory known as mirrored is never loaded from the plain tree when
  // checkMirrored is set (the request is corrected and logged). Loads once when two threads race.
  OrvuErr LoadFromDisk(bool checkMirrored, bool mirrored);
  OrvuErr LoadFromDisk();
  // DontExist once removed; OK without reading when loaded.
  OrvuErr LoadFromDiskUnlocked();
  // InternalError, and nothing written, while not loaded.
  OrvuErr SaveUpdatedUnlocked();
  // Removes the dentries directories, then the inode file; the object stays as it is.
  OrvuErr UnlinkSelf(const std::string& id, bool mirrored);
  // The directory-inode cache's reuse of an object nobody else holds: it becomes the not yet
  // loaded directory id, with no record fields, counters or cached files of the one before.
  void ReuseFor(const std::string& id, bool mirrored);

  // The descriptor of the entry whose entry-id file in this directory is eid (no name).
  std::pair<OrvuErr, EntryInfo> GetEntryInfoByEid(const std::string& eid);

  // ---- entries (DirInodeDentries.cpp). path is the entry's path as the request names it; it
  // only feeds the large-directory statistics. A counter never goes below 0.
  //
  // The dentry of a name, read from disk (DentryCache::Get).
  std::pair<OrvuErr, std::shared_ptr<Dentry>> GetDentry(const std::string& name);
  // The record of `name` with its counters and this directory's inode-cache departure count
  // taken before the read (all but out.dir, which the caller sets).
  OrvuErr ReadNameRecord(const std::string& name, NameRecord& out);
  // The descriptor of the child name (parent id this directory's): the dentry's owner, id,
  // type, inlined and mirrored bits. A failed read gives its error with an empty descriptor.
  std::pair<OrvuErr, EntryInfo> GetEntryInfo(const std::string& name);
  // The entry of a name with a copy of its dentry's inlined inode, and its renamed-open-file
  // mark in rof. AttrOutdated for a file or link whose inode is held in memory here (the copy may
  // be behind); otherwise, when a file left the cache while the name was read, the dentry is read
  // once more and that answer counts (else the first read is the answer). A failed read
  // gives its error with an empty entry and image.
  std::tuple<OrvuErr, EntryInfo, DiskFileInode> GetEiAndDfi(std::string name, bool& rof);
  // Under the exclusive lock: InternalError for an entry type outside 1..7, NoSpaceLeft at the
  // threshold (nothing written), else the dentry's files (Dentry::CreateSelf with rof) and, on
  // success, the counter, the times (the time of now, or `times` where given: a mirror
  // secondary's copy of the primary's) and the statistics. The write's result is the answer.
  OrvuErr CreateDentry(Dentry& dentry, const std::string& path, bool rof, const MirroredTimestamps* times = nullptr);
  // Removes the files unlinkFlags names (Dentry::UnlinkSelf) without the lock; with the name
  // (kUnlinkName) also the counter, the times and the statistics. A failed save is only logged.
  OrvuErr UnlinkSubFile(std::shared_ptr<Dentry>& dentry, uint32_t unlinkFlags, const std::string& path);
  // The same for an open file (Dentry::RemoveBusyFile: the entry-id file moves to the inode
  // tree); here a failed save answers InternalError.
  OrvuErr UnlinkBusyFile(std::shared_ptr<Dentry>& dentry, uint32_t unlinkFlags, const std::string& path);
  // Under the exclusive lock: links the name of a file whose name alone was removed
  // (UnlinkSubFile with kUnlinkName) to its entry-id file again, counted as a file. For undoing
  // a move whose later step failed; no threshold check, the entry was counted before.
  OrvuErr RelinkSubFile(Dentry& dentry, const std::string& path);
  // Under the exclusive lock: NoSpaceLeft at the threshold, else toName becomes a second hard
  // link of fromName (PersistFS::LinkDentryNames), counted as a file.
  OrvuErr LinkFiles(const std::string& fromName, const std::string& toName, const std::string& path);
  // Under the exclusive lock: renames fromName to toName; replaced says toName existed (a
  // directory when replacedIsDir) and its counter goes down. A mirrored directory also reports
  // both names. OK once the name moved.
  OrvuErr RenameDentry(const std::string& fromName, const std::string& toName, bool replaced, bool replacedIsDir,
                       const std::string& path);
  // Removes the name of a subdirectory (DontExist for any other type) without the lock and
  // answers the subdirectory's descriptor with the removal's result.
  std::pair<OrvuErr, EntryInfo> UnlinkSubDir(const std::string& name, const std::string& path);
  // Under the exclusive lock: the name of an entry of type 1..7 (InternalError otherwise).
  OrvuErr DeleteDentry(Dentry& dentry);
  // The file's entry-id file moves into the rof area.
  OrvuErr MoveInodeToRof(std::shared_ptr<FileInode> inode);

  // The entries from in.offset in the order of the local directory, with the filters of in and
  // of policy (may be null). Dentries are read only when more than the names is asked for;
  // unreadable ones list as "<invalid>" of type 0, while I/O and read-only errors stop the
  // listing (what was listed stays). List takes the shared lock, ListInternal expects it held.
  OrvuErr List(const ListInArgs& in, ListOutArgs& out, MigratePolicyArgs* policy);
  OrvuErr ListInternal(const ListInArgs& in, ListOutArgs& out, MigratePolicyArgs* policy);
  // Recounts nr_subdirs and nr_subfiles from the dentries, 128 names at a time; the counters
  // stay on failure. RefreshDentNr takes the exclusive lock and saves.
  OrvuErr RefreshDentNr();
  OrvuErr RefreshDentNrUnlocked();
  // Moves the directory and its inlined files into the mirrored tree or out of it, under the
  // exclusive lock for the whole run; the caller has put the new dentries directory in place.
  // The record is saved last: a conversion stopped halfway leaves it with the old flag.
  OrvuErr SetIsMirrored(bool mirrored);

  // The "large_dir_stats" line at every full per cent of "dir_threshold" from 80 % on, once per
  // level in 10 seconds. The caller holds the lock exclusively.
  void UpdateLastLargeDirLevel(const std::string& path, const std::string& op);

  // parentEid must be given with parentMds.
  void Stat(StatData& out, uint32_t* parentMds, std::string* parentEid);
  // The stat of directory id read from disk in a private object; the cache is left alone. A
  // failed load answers IoError, ReadonlyFilesystem or DontExist.
  static OrvuErr Stat(std::string id, bool mirrored, StatData& out, uint32_t* parentMds, std::string* parentEid);
  uint32_t GetOwnerMds();
  // False when the directory cannot be loaded or saved (the old owner stays).
  bool SetOwnerMds(uint32_t ownerMds);
  void GetParentInfo(std::string* peid, uint32_t* parentMds);
  // Not saved: for a new object before CreateOnDisk.
  void SetParentInfo(const std::string& peid, uint32_t parentMds);
  // peid and parent_mds stay changed in memory when the save fails.
  OrvuErr SetParentMdsAndUpdateTime(EntryInfo* info, uint32_t parentMds);
  // The same with the given ctime in place of now (a move that failed puts back what it changed).
  OrvuErr SetParentMdsAndCtime(EntryInfo* info, uint32_t parentMds, const StatTime& ctime);

  // Sets ctime, then the fields of mask (SettableFileAttribs bits), and saves; a failed save puts
  // the fields back, ctime excepted. err is the save's result; true when it succeeded.
  bool SetAttr(int mask, SettableFileAttribs* attribs, OrvuErr& err);
  bool SetAttrUnlocked(int mask, SettableFileAttribs* attribs, OrvuErr& err);
  // The times the mirror primary chose; kept in memory when the save fails.
  OrvuErr SetTimestamps(const MirroredTimestamps& times);
  OrvuErr SetTimestampsUnlocked(const MirroredTimestamps& times);
  OrvuErr UpdateTimeToNow();

  // uid 0 replaces the pattern; the directory's owner changes only the target count and the
  // chunk size; anyone else gets PermissionDenied. A failed save keeps the old pattern.
  OrvuErr SetStripePattern(const StripePattern& pattern, uint32_t uid);
  // A copy owned by the caller; null while the directory has none.
  std::unique_ptr<StripePattern> GetStripePatternClone();
  // The pattern of a new file in this directory, with targets chosen from the pool's capacity
  // layers; 0 arguments take the directory pattern's values. None for an invalid chunk size or an
  // unknown pool (err untouched), too few targets (NoSpaceLeft), or an EC choice without an EC
  // group (InternalError).
  std::unique_ptr<StripePattern> CreateFileStripePattern(const std::list<uint16_t>* preferredTargets,
                                                         uint32_t numTargets, uint32_t chunkSize, uint16_t poolId,
                                                         OrvuErr& err);

  OrvuErr SetS3Info(uint32_t tieringId, uint32_t s3linkId, bool clear);
  bool IsSupportS3Seek();
  // The directory counts as one 'd' entry of its project. NotEmpty when another project id is set
  // and expectedProjectId neither names it nor force is set.
  OrvuErr SetProjectID(uint64_t projectId, uint64_t expectedProjectId, bool force);
  // Only for an empty directory (err NotEmpty otherwise).
  bool SetCaseFold(bool casefold, OrvuErr& err);
  // Moves every later path to the other tree; nothing is saved.
  void SetIsMirroredFlag(bool mirrored);
  void SetIsMirroredFlagUnlocked(bool mirrored);

  // Whether a new entry must be refused: the server is full, or the entries reached
  // "dir_threshold". lockHeld: the caller holds the lock (either way).
  bool ReachDirThreshold(bool lockHeld);

  // Extended attributes of a child (entry given) or of the directory itself (entry null).
  xattr::ListResult ListXattr(const EntryInfo* entry);
  xattr::ValueResult GetXattr(const EntryInfo* entry, const std::string& name, size_t size);
  // updateTime renews the ctime of the child or ctime and mtime of the directory after success.
  OrvuErr SetXattr(EntryInfo* entry, const std::string& name, const std::vector<char>& value, int flags,
                   bool updateTime);
  OrvuErr RemoveXattr(EntryInfo* entry, const std::string& name);
  // The directory's default ACL (up to size bytes), NoDataAvailable without one. A read that
  // found none is remembered until an attribute of any directory changes here (SetXattr,
  // RemoveXattr) or beneath the store (ForgetXattrReads), or this one is invalidated, so a
  // create in a directory without one reads nothing.
  xattr::ValueResult GetDefaultAcl(size_t size);
  // For writers of directory attributes that bypass DirInode (resync streams): every remembered
  // read is forgotten.
  static void ForgetXattrReads();

  std::shared_mutex& lock() { return lock_; }
  // Caller holds the lock (exclusively to change).
  bool is_loaded() const { return is_loaded_; }
  bool is_removed() const { return is_removed_; }
  // The cache's invalidation of a mirrored directory; the caller holds the lock exclusively.
  void set_is_loaded(bool loaded) {
    is_loaded_ = loaded;
    if (!loaded) no_default_acl_at_.store(0, std::memory_order_release);
  }
  // The cache's mark, set under the exclusive lock just before UnlinkSelf.
  void set_is_removed(bool removed) { is_removed_ = removed; }
  DiskDirInode& disk_inode() { return disk_inode_; }
  DentryCache& dentry_cache() { return dentry_cache_; }
  // The files of this directory in use; its own lock, taken after this directory's.
  FileInodeCache& file_inode_cache() { return file_inode_cache_; }
  bool IsMirrored() const { return (disk_inode_.feature_flags & DiskDirInode::kFlagMirror) != 0; }
  // Raised by the S3 works around their lookups of a file of this directory.
  std::atomic<int64_t>& nr_s3_put_works() { return nr_s3_put_works_; }
  int32_t last_large_dir_level() const { return last_large_dir_level_; }
  void set_last_large_dir_level(int32_t level, StatTime when) {
    last_large_dir_level_ = level;
    last_large_dir_level_time_ = when;
  }
  StatTime last_large_dir_level_time() const { return last_large_dir_level_time_; }

 private:
  // The inode file of a mirrored directory, once more to the operation log.
  void LogInodeFile(const std::string& eid);
  // After a change of a mirrored directory: a successful save of its inode (SaveUpdatedUnlocked)
  // reported the file already, so only a failed or skipped save leaves it to be reported here.
  // The caller holds the lock.
  void LogInodeFileUnlessSaved(OrvuErr saved) {
    if (IsMirrored() && saved != OrvuErr::OK) LogInodeFile(disk_inode_.eid);
  }
  // The path of the attributes of entry (or of the directory); InvalidArgument for a bad id.
  OrvuErr XattrPath(const EntryInfo* entry, std::string* path, bool* mirrored);
  void LogXattrChange(const EntryInfo* entry, const std::string& path, bool mirrored);
  OrvuErr AfterXattrChange(EntryInfo* entry, OrvuErr result, bool updateTime);

  // Lowers the counter of an entry of that type, never below 0; the caller holds the lock.
  void DecreaseEntryCount(DirEntryType type);

  std::shared_mutex lock_;
  bool is_loaded_ = false;
  bool is_removed_ = false;
  DentryCache dentry_cache_;
  FileInodeCache file_inode_cache_{kFileCacheShards};
  DiskDirInode disk_inode_;
  std::atomic<int64_t> nr_s3_put_works_{0};
  // 1 + the value of xattr_epoch_ when a read of the default ACL that found none began; 0: none
  // remembered. It holds while the epoch stays.
  std::atomic<uint64_t> no_default_acl_at_{0};
  static std::atomic<uint64_t> xattr_epoch_;
  int32_t last_large_dir_level_ = -1;
  StatTime last_large_dir_level_time_;
};
