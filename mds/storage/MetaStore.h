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
#include "common/net/message/FileS3Info.h"
#include "common/net/message/StatData.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/storage/DirInodeCache.h"
#include "mds/storage/FileInodeCache.h"
#include "mds/storage/TwinChecks.h"

class Dentry;
struct NameRecord;
class DirInode;
class FileInode;
class StripePattern;
struct DiskFileInode;
struct MirroredTimestamps;
namespace kv {
struct StoreIntent;
}
struct SettableFileAttribs;
namespace DFS {
struct FileInfo;
}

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
  // On the mirror secondary, the directory's four times as the primary left them: the create
  // saves the directory once with them instead of once with its own time and once more with
  // the primary's. Null: the directory takes the time of now. Not owned.
  const MirroredTimestamps* dir_times = nullptr;
};

// The in/out values of one MetaStore::OpenFile. The references it takes stay until the context
// is destroyed, also after a failed open; file goes before dir.
struct OpenContext {
  OpenContext() = default;
  OpenContext(const OpenContext&) = delete;
  OpenContext& operator=(const OpenContext&) = delete;
  ~OpenContext();

  // in: the file; out: its inlined bit is refreshed when an open is undone after counting.
  EntryInfo* entry = nullptr;  // not owned
  uint32_t aux = 0;            // the callers' own; 0 by default, not read by the store
  uint32_t access_flags = 0;   // 1 counts as a reader, anything else as a writer
  uint32_t share_access = 1;   // Windows-style share access; 1 when the request gives none
  uint32_t user_id = 0;
  // Carried for the callers: the request's flag bit 0, a flag of their own, and whether the
  // request executes on the mirror secondary.
  bool request_flag = false;
  bool caller_flag = false;
  bool on_secondary = false;
  bool dentry_only = false;
  // The client understands S3 information; without it a file with S3 data cannot be opened.
  bool s3_capable = false;
  // Also look for an inode kept for disposal after its name went.
  bool search_disposal = false;
  FileS3Info s3_info = FileS3Info::Empty();  // out
  std::shared_ptr<DirInode> dir;             // out: the parent when found through it
  std::shared_ptr<FileInode> file;           // out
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
    bool far_unanswered = false;  // out: the keeper of a far rof inode did not answer
    uint64_t far_token = 0;       // the owed fall's token, sent to the keeper; 0: none
    bool far_fall_later = false;  // the caller asks the keeper of a far rof inode (its fall recorded)
    // The inlined dentry was read before the file's lock, with this record (not owned): it is the
    // file's record still unless the file was in memory since; AttrOutdated (nothing done) when
    // the record under the lock says the file left its directory since.
    const NameRecord* name_record = nullptr;
  };
  static constexpr uint32_t kUnlinkEidFile = 1;
  static constexpr uint32_t kUnlinkName = 2;

  // Arguments and results of one RenameInSameDir: the first group is the caller's, the rest the
  // call's answer. to_entry points into the call and is cleared before it returns.
  struct RenameContext {
    std::shared_ptr<DirInode> dir;
    std::shared_ptr<DirInode> to_dir;  // the same directory for RenameInSameDir
    std::string from_name;
    std::string to_name;
    std::string dir_path;
    uint32_t recycle_id = 0;  // for an overwritten target; in and out
    bool recycle_id_given = false;
    uint64_t op_time_ms = 0;
    std::shared_ptr<FileInode> file;  // out: the overwritten target's inode
    bool same_file = false;           // out: to_name names the same entry id; nothing done
    bool inode_freed = false;         // out: the overwritten target's inode is gone
    EntryInfo* to_entry = nullptr;    // out, during the call only
    bool to_inlined = true;           // out: the overwritten target's inode was in its dentry
    OrvuErr unlink_result = OrvuErr::OK;  // out: the removal of the overwritten target
    uint32_t client_id = 0;
    bool far_fall_later = false;  // the caller asks the keeper of a far rof target (UnlinkContext)
  };

  // Arguments and results of RenameFromRemote and RenameOpenFileFromRemote (the target-side
  // inserts of a move). buf is not owned and must outlive the call; overwritten_entry points
  // into the call and is cleared before it returns.
  struct RenameFromRemoteContext {
    EntryInfo* src_entry = nullptr;  // the moved entry: entry id, type, owner (and parent id)
    std::shared_ptr<DirInode> dir;
    std::string name;
    const char* buf = nullptr;
    uint32_t buf_len = 0;
    bool bucket_link_add = false;
    std::string dir_path;
    uint32_t recycle_id = 0;  // for an overwritten target; in and out
    bool recycle_id_given = false;
    uint64_t op_time_ms = 0;
    std::shared_ptr<FileInode> file;  // out: the overwritten target's inode
    EntryInfo new_entry;              // out (RenameFromRemote)
    bool same_file = false;           // out: the name names the same entry id; nothing done
    bool inode_freed = false;         // out: the overwritten target's inode is gone
    uint32_t used_len = 0;            // out: bytes of buf the file-inode record took
    EntryInfo* overwritten_entry = nullptr;  // out, during the call only
    bool created = false;             // out: the new dentry was read back (RenameFromRemote)
    uint32_t client_id = 0;
    bool far_fall_later = false;  // the caller asks the keeper of a far rof target (UnlinkContext)
    // A hard link: an entry already under the name is kept and the insert answers AlreadyExist.
    bool no_replace = false;
    // Attributes the new file carries (RenameFromRemote): on its record before its name exists.
    const std::vector<std::string>* xattr_names = nullptr;
    const std::vector<std::vector<char>>* xattr_values = nullptr;
  };

  // Arguments of one ReMkFileFromRecycling; name may be extended by the call.
  struct ReMkFileFromRecyclingContext {
    EntryInfo* entry = nullptr;  // the recycled file: parent id, entry id, flags
    std::string name;
    const char* buf = nullptr;  // its dentry-and-file-inode record; not owned
    uint32_t buf_len = 0;
    uint64_t del_time = 0;  // from its recycle record
    std::string dir_path;
    // Its user attributes (names without the prefix), set on the record before its name comes;
    // both or neither, not owned.
    const std::vector<std::string>* xattr_names = nullptr;
    const std::vector<std::vector<char>>* xattr_values = nullptr;
    // Out: the name was made now (else it was back already, from an earlier run of the restore).
    bool made = false;
  };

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
                     bool rof, const NameRecord* name_record = nullptr, bool named = false);
  // Through dir for an open: a file without names is not loaded there (FileRefContext::named).
  FileRefOut RefNamedFile(std::shared_ptr<DirInode>& dir, EntryInfo* entry, bool dentry_only);
  // By entry; a DontExist without disposal is retried once on the other road (rof inverted).
  FileRefOut RefFile(EntryInfo* entry, bool count_use, bool disposal, bool warn_missing_dir, bool dentry_only,
                     bool rof);
  // With name_record, the file's record as read through its name before the caller's lock, taken
  // when it is still the one stored (FileInodeCache::FileRefContext::name_record).
  FileRefOut RefFile(std::shared_ptr<DirInode>& dir, EntryInfo* entry, bool count_use, bool dentry_only,
                     const NameRecord* name_record = nullptr);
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
  // With `intent`, the intent goes into the record's batch, and the batch is synced.
  OrvuErr DisposalSave(std::shared_ptr<FileInode>& file, const std::string& peid, bool pending,
                       uint32_t default_bucket, uint32_t backup_bucket, const kv::StoreIntent* intent = nullptr);
  // The file's recycle-bin records (one batch); dir may be empty (the parent id kept in the
  // inode is used then). Non-zero when nothing was stored.
  OrvuErr RecycleSave(std::shared_ptr<FileInode>& file, std::shared_ptr<DirInode> dir, const std::string& dir_path,
                      uint32_t recycle_id, uint64_t del_time_ms, bool busy,
                      const kv::StoreIntent* intent = nullptr);
  // Finishes the changes that the previous run left under way (kv::StoreIntent) and drops their
  // intents; runs at start-up before the server serves or collects. Returns how many it found.
  size_t RecoverIntents();
  // Ends one mkdir's intent (kv::StoreIntent::Op::kMkDir) as start-up does: a directory whose
  // name does not hold it loses its inode, and the intent goes. For a mkdir that failed or was
  // undone, and for one a mirror master never finished on its secondary.
  OrvuErr SettleMkDir(const kv::StoreIntent& intent);
  // Whether the name a far directory's intent (kv::StoreIntent::Op::kMkDirFar, or its copy on a
  // mirror secondary) names in its parent here holds the new entry: the mkdir came, and the
  // inode at its owner is a named directory's, never to be taken back. *parent, when given,
  // receives the referenced parent. A parent or a name that is not there holds nothing; a name
  // whose record cannot be read is an error (the take-back waits).
  OrvuErr FarDirNamed(const kv::StoreIntent& intent, bool* named,
                      std::shared_ptr<DirInode>* parent = nullptr);
  // A move within this server (kv::StoreIntent::kMove) settled as start-up settles it: done
  // when the target name came, else the source stays. Also run by a member that becomes master
  // for its copies of the moves (the caller holds the rename's locks).
  OrvuErr FinishMove(const kv::StoreIntent& intent);
  // Whether the name of a restore from the bin (kv::StoreIntent::Op::kRestore, here) holds its
  // entry: the name asked for, or that name extended by the deletion time.
  OrvuErr RestoreNamed(const kv::StoreIntent& intent, uint64_t del_time, bool* named);
  // A directory whose names a finishing step changed counts them again (DirInode::RefreshDentNr)
  // at once; during RecoverIntents once for all its intents, after the last of them and before
  // any of them goes, since a recount reads every name of the directory.
  OrvuErr RecountAfterStep(DirInode& dir);
  // Whether a load error means the record is there but cannot be read.
  static bool IsDamaged(OrvuErr err) {
    return err == OrvuErr::InternalError || err == OrvuErr::NotSupported || err == OrvuErr::NumericalValueOutOfRange;
  }
  // Removes the name `name` of dir whose record is damaged: the name file and its entry-id twin
  // move into PersistFS::kDamagedArea (one log line each) and the directory is recounted; a file
  // whose chunks the record still names gets its disposal record first. The directory a name
  // without twin names goes aside with it, whole when it holds names (its files' disposal
  // records first, one line with what it held). A name without twin whose directory cannot be
  // read is matched to the directories of dir that no readable name names; while there are more
  // of those than damaged names, the name stays (NotEmpty).
  OrvuErr SetAsideDamaged(DirInode& dir, const std::string& name);
  // The name `name` of dir names a directory that cannot be read from it or is not there: the
  // directories of dir that no readable name names go aside whole (as SetAsideDamaged), unless
  // there are more of them than such names (NotEmpty, the name stays).
  OrvuErr SetAsideUnnamedDirs(DirInode& dir, const std::string& name);
  // Whether a directory's dentries folder holds a name or an entry-id file; one that cannot be
  // read counts as holding (a removal must not orphan what it cannot see).
  static bool DentriesHoldNames(const std::string& dentries);
  // Directory dir_id, whose inode record is damaged, moves into the damaged area: the inode file
  // alone while its dentries folder is empty, else the whole subtree as above.
  OrvuErr SetAsideDamagedDir(const std::string& dir_id, bool mirrored);
  // Whether the name `name` of dir is linked to an entry-id file other than the one of eid (its
  // record names a wrong id): logged as a damaged record. False for a name without twin.
  // trust_known: a name this store linked to eid's file itself, or found so, is taken as linked
  // without looking (TwinChecks); a caller that met the name inconsistent looks on disk.
  bool NameMissesItsTwin(DirInode& dir, const std::string& name, const std::string& eid, bool trust_known = false);
  // Drops an empty directory from the cache and from disk; project_id receives its project id,
  // read before the removal, also when the removal is refused.
  OrvuErr RemoveDir(const std::string& dir_id, bool mirrored, uint64_t& project_id);

  // ---- renamed-open-file inodes and hard links (MetaStoreRof.cpp) ----

  // Moves the inode of a file of dir into the rof area and from dir's file cache into rof_files,
  // under both shard locks (the directory's first). A failed move changes nothing.
  OrvuErr TransferToRofFiles(std::shared_ptr<DirInode>& dir, std::shared_ptr<FileInode>& file, EntryInfo& entry);
  // The save of a transfer that a kill cut short after the move (start-up, for the changes whose
  // steps include one): the record in the rof area still said inlined, so the names sharing it
  // lacked their entry-id twin and were refused as damaged. Nothing to do without such a file.
  OrvuErr FinishRofTransfer(const std::string& eid, bool mirrored);
  // new_name becomes a hard link of existing_name in dir; NotSupported for an inode that is not
  // inlined. The caller raises the link count.
  OrvuErr LinkInSameDir(std::shared_ptr<DirInode>& dir, EntryInfo* entry, const std::string& existing_name,
                        const std::string& new_name, const std::string& dir_path);
  // The same two for an inode referenced through rof_files.
  OrvuErr LinkRofFileInode(EntryInfo* entry);
  OrvuErr LinkRofInSameDir(std::shared_ptr<DirInode>& dir, EntryInfo* entry, const std::string& existing_name,
                           const std::string& new_name, const std::string& dir_path);
  // Drops one link of a rof inode of this server; at the last link the inode goes with a
  // disposal record, waits for its last close with a pending one, or moves into the recycle bin.
  // removed (may be null) tells whether the inode record itself went now.
  OrvuErr UnlinkRofFileInode(EntryInfo* entry, uint32_t recycle_id, std::string dir_path, uint64_t op_time_ms,
                             bool* removed = nullptr);
  // Asks the server named by ctx.dentry's owner to drop one link of its rof inode (request
  // 2063); nothing is sent on the mirror secondary (recycle_id_given). The owner's answer.
  OrvuErr UnlinkRemoteRofFileInode(UnlinkContext& ctx);
  // Whether the rof inode ctx.dentry names is kept here under the directory's own mirroring (a
  // mirrored name of this group's inode, or a plain name of this server's): then every member
  // that runs the name's change drops its own link (UnlinkKeptRofName).
  bool KeepsRofOf(const UnlinkContext& ctx);
  // Drops the link of such a name here: sets inode_freed, and file while the inode was found.
  OrvuErr UnlinkKeptRofName(UnlinkContext& ctx);

  // ---- rename, inserts and restores (MetaStoreRename.cpp) ----

  // Renames from_name to to_name inside ctx.dir; an existing target file loses its inode the way
  // an unlink does (its result only in ctx.unlink_result).
  OrvuErr RenameInSameDir(RenameContext& ctx);
  // Inserts a moved file whose inode record travels in ctx.buf as an inlined file of ctx.dir.
  OrvuErr RenameFromRemote(RenameFromRemoteContext& ctx);
  // Inserts a dentry (record in ctx.buf) whose inode stays a rof inode on its owner.
  OrvuErr RenameOpenFileFromRemote(RenameFromRemoteContext& ctx);
  // Puts a recycled file back into its parent directory, its inode inlined.
  OrvuErr ReMkFileFromRecycling(ReMkFileFromRecyclingContext& ctx);

  // ---- open, close and attributes (MetaStoreOpen.cpp) ----

  // Finds the file (its directory, the rof area, with search_disposal the disposal area), checks
  // and counts the share access and the open, and loads the file's S3 information. A refusal
  // leaves every count as it was: ShareViolation, DontExist for a file being unlinked, or the S3
  // information's refusal (a file in layer 2 is then in layer 3).
  OrvuErr OpenFile(OpenContext& ctx);
  // Ends one open: the reader or writer count, layer 2 becomes 3, and the S3 file log gets the
  // file's times and size unless skip_s3_log. share_access and flag are not used here. A failed
  // save of the inode is returned and logs nothing to the S3 file log.
  OrvuErr CloseFile(std::shared_ptr<FileInode>& file, EntryInfo* entry, uint32_t access_flags, uint32_t share_access,
                    bool flag, bool skip_s3_log);
  // Applies the attributes named by validAttribs to a directory or (rof area first) a file.
  OrvuErr SetAttr(EntryInfo* entry, int validAttribs, SettableFileAttribs* attribs);
  // Sets a file's ctime to now and saves its inode (an extended attribute of it changed); the
  // error of the reference or of the save.
  OrvuErr RenewFileCtime(EntryInfo* entry);
  // Directory inodes cached, read without locks.
  size_t GetCacheStats();
  void UpdateDirCacheStat();

  // ---- S3 information of files (MetaStoreS3Info.cpp) ----

  // Fills ctx.s3_info for an open: OK; NotSupported for a client that is not S3-capable, or when
  // the file's rule or link is gone while its data is (also) on S3; RpcSendFailed when the S3
  // configuration of an unknown rule cannot be downloaded. A file without S3 ids keeps the preset.
  OrvuErr LoadS3Info(std::shared_ptr<FileInode> file, OpenContext& ctx);
  // The S3 information of a bucket-link file; always OK, what is amiss is only logged.
  OrvuErr LoadBucketlinkInfoFromInode(std::shared_ptr<FileInode> file, FileS3Info& info);
  // The file as the internal file-system client needs it; an empty key gives the tiering key
  // "ec/" and the chunk path. A pattern out held before is destroyed.
  void FillDfsFileInfo(std::shared_ptr<FileInode>& file, uint32_t bucketId, DFS::FileInfo& out,
                       const EntryInfo& entry, std::string key);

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
  // The rest of an unlink a kill cut short (MetaStoreIntents.cpp).
  OrvuErr FinishUnlink(const kv::StoreIntent& intent);
  OrvuErr FinishCreate(const kv::StoreIntent& intent);
  OrvuErr FinishMkDir(const kv::StoreIntent& intent);
  // The parent a mkdir's intent names.
  DirRefOut RefMkDirParent(const kv::StoreIntent& intent);
  OrvuErr FinishLinkCount(const kv::StoreIntent& intent);
  OrvuErr FinishLinkAdd(const kv::StoreIntent& intent);
  // *keep: the intent waits for the far server (marked kCounted), not for another start.
  OrvuErr FinishLinkFar(const kv::StoreIntent& intent, bool* keep);
  // A new directory's intent whose inode is at another server: kept (*keep) for the resolver,
  // marked kCounted, unless the name holds the entry.
  OrvuErr FinishMkDirFar(const kv::StoreIntent& intent, bool* keep);
  OrvuErr FinishRestore(const kv::StoreIntent& intent, bool* keep);
  OrvuErr FinishRofNameGone(const kv::StoreIntent& intent);
  // Gives the rof inode intent.eid its name intent.name in dir again.
  OrvuErr RelinkRofName(std::shared_ptr<DirInode>& dir, const kv::StoreIntent& intent);
  OrvuErr FinishPeerRemove(const kv::StoreIntent& intent);
  // The inode a peer's removal of an open file's last name left in the inode area for its last
  // close, which a restart cut off: it goes unless a record of a later removal keeps it.
  OrvuErr DropBusyTwin(const kv::StoreIntent& intent);
  // The inode the removal of a rof inode's last name moved to the inode tree (on its way into a
  // recycle bin) when a kill came before its record: with no record of any kind nothing would
  // ever reach it, so it goes the way of an open file's removal, and from there to the collector.
  OrvuErr DisposeLeftInode(const kv::StoreIntent& intent);
  // The same inode when the removal was a far name's fall, which the far server repeats with the
  // bin: back into the rof area, its fall's trace gone. DontExist when that is not the case.
  OrvuErr ReturnFarFall(const kv::StoreIntent& intent);
  // FileInode::AddNrHardlinks(-1), a failure only logged.
  void DropOneLink(UnlinkContext& ctx);
  // Removes the inode of a target whose name another entry took over (rename and inserts).
  OrvuErr UnlinkOverwritten(UnlinkContext& ctx);
  // The old target of an insert of a moved name, looked up once and removed in two steps.
  struct InsertTarget {
    std::shared_ptr<Dentry> existing;
    EntryInfo old_entry;
    bool name_removed = false;  // the name went from the directory (not found gone already)
    bool far_fall = false;      // a far rof inode's name: its fall is owed to the keeper
    uint64_t far_token = 0;     // and that fall's token (kv::NewFarFallToken)
  };
  // Looks the target name up. False with *err set when the insert ends here (same file, a
  // directory on either side, a failed lookup); ctx.overwritten_entry points into t while set.
  bool FindInsertTarget(RenameFromRemoteContext& ctx, const std::string& dir_eid, InsertTarget& t, OrvuErr* err);
  // Takes the old target's name away; an error other than DontExist ends the insert.
  OrvuErr UnlinkInsertTargetName(RenameFromRemoteContext& ctx, const char* fn, const std::string& dir_eid,
                                 InsertTarget& t);
  // Removes the old target's inode once the new name is in place.
  void FinishInsertTarget(RenameFromRemoteContext& ctx, const char* fn, const char* fail_fmt,
                          const std::string& dir_eid, InsertTarget& t);
  // The new name could not be created: the old target gets its name back, so the failed insert
  // leaves the directory as it was; only a name that cannot come back lets the old file go
  // (FinishInsertTarget), so that it is never left without a name.
  void RestoreInsertTarget(RenameFromRemoteContext& ctx, const char* fn, const char* fail_fmt,
                           const std::string& dir_eid, InsertTarget& t);
  // The S3 tiering record of a file, when it has a tiering id or recycle_id is set.
  static void DropRofS3Record(FileInode& file, const std::string& eid, uint32_t recycle_id);
  // The bucket of a bucket link, 0 when none; an unknown link is logged.
  static uint32_t GetLinkBucket(uint32_t linkId);
  // The tiering layer, read once a running tiering of the file has ended.
  static uint32_t ReadLayerAfterTiering(FileInode& file);

  // Set while RecoverIntents runs (single-threaded, before serving): the directories whose
  // recount waits for the end of the recovery.
  struct RecountSet;
  RecountSet* recounts_ = nullptr;

  FileInodeCache disposal_files_{kDisposalShards};
  FileInodeCache rof_files_{kRofShards};
  DirInodeCache dir_inodes_;
  TwinChecks twin_checks_;
};
