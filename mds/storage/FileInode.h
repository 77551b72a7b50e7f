// One regular file's inode in memory on the server that owns its parent directory: the record,
// one chunk report per stripe target, the open state and the share-access counts. The inode
// caches share it by reference-counted pointer.
//
// The record lives in one of three places: inlined in the dentry (the parent's entry-id file),
// as a separate record in the inode tree, or in the rof area for a file renamed or unlinked while
// open. Lock order: tiering lock, inode lock, then the state lock or the S3 lock (those two are
// held only for a few field accesses). lockHeld arguments mean the caller holds the inode lock
// exclusively.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/session/LockEngines.h"
#include "mds/session/LockState.h"
#include "mds/storage/ChunkFileInfo.h"
#include "mds/storage/DiskDentryAndFileInode.h"
#include "mds/storage/DiskFileInode.h"
#include "mds/storage/SettableFileAttribs.h"
#include "mds/storage/XattrTk.h"

struct DynamicFileAttribs;
struct MirroredTimestamps;
class SessionFile;
class StripePattern;
struct NameRecord;

// The lock members are the embedded LockState; the lock engines and the session store images
// reach them through lock_state().
class FileInode : protected LockState {
 public:
  using FlagsMap = std::map<uint32_t, uint32_t>;
  static constexpr uint32_t kInodeBufLen = 8192;
  static constexpr uint32_t kDentryBufLen = 4096;
  static constexpr uint32_t kEntryFlagInlined = 0x1;
  static constexpr uint32_t kEntryFlagPendingUnlink = DiskDentry::kFlagPendingUnlink;

  // Open counters and flags, under their own lock.
  struct State {
    uint32_t nr_reads = 0;   // read-only handles
    uint32_t nr_writes = 0;  // handles with any other access
    bool resync = false;
    bool tiering = false;
    bool pending_unlink = false;  // unlinked while open; goes at the last close
    bool unlinking = false;
    // A migration of the file's chunk files runs; interrupt asks it to give up (meaningless
    // while migrating is clear).
    bool migrating = false;
    bool migrate_interrupt = false;
    std::string ToStr() const;
  };

  // From a record the caller decoded (an inlined inode); entryFlags as the dentry carries them.
  FileInode(std::string entryId, const DiskFileInode* record, DirEntryType type, unsigned entryFlags);
  // Its waiting lock requests leave the count of their clients' waiters.
  ~FileInode();
  FileInode(const FileInode&) = delete;
  FileInode& operator=(const FileInode&) = delete;

  // Loads the inode of an entry: from the rof area with fromRof, else from the dentry or the
  // separate record as the entry's flags say, falling back to the other unless noFallback. The
  // caller owns a returned inode; none on failure.
  static std::pair<OrvuErr, FileInode*> CreateFromEi(EntryInfo* entry, bool noFallback, bool fromRof);
  // The inlined inode of a record read through the file's name (the caller owns it), as
  // CreateFromEi builds it from the entry-id twin.
  static FileInode* FromNameRecord(const NameRecord& record, const EntryInfo& entry);

  // Decodes a dentry or file-inode record into this object; used (may be null) receives the
  // bytes the record took.
  // `failed`, when given, names what made a refused record fail (DentryDecodeResult::failed).
  OrvuErr DecodeToSelf(const char* buf, unsigned len, uint32_t* used = nullptr, const char** failed = nullptr);
  // Appends one chunk report per stripe target, derived from the record.
  void InitChunkInfos();
  void SetIsInlined(bool inlined);
  std::pair<OrvuErr, uint32_t> EncodeSelf(char* buf, unsigned size, bool lockHeld, bool asDentry);
  // Stores the record where it lives: the dentry's entry-id file, the inode file or the rof file.
  OrvuErr SaveToDisk(EntryInfo* entry, bool lockHeld);

  // Open state. Access flags 1 count as a reader, any other value as a writer. A file counts as
  // unlinked when it is being unlinked, or when it waits for its last close and has none open.
  bool MarkOpen(unsigned accessFlags);
  // Uncounts one handle and saves the inode in every case.
  OrvuErr MarkClose(EntryInfo* entry, unsigned accessFlags);
  bool MarkTiering(bool tiering);
  // OK and marks the file unlinking; DontExist while another thread owns it, InUse while open.
  // lockHeld: the caller holds the inode lock, shared at least.
  OrvuErr IsUnlinkable(bool lockHeld);
  bool IsUnlinked();
  void SetPendingUnlink(bool lockHeld);
  // Takes (the caller's own id) or releases (0) the exclusive ownership; false while another
  // thread owns the file.
  bool SetExclusiveTid(unsigned long tid);
  uint64_t exclusive_tid() const { return exclusive_tid_; }
  OrvuErr UnlinkInodeFile(std::string entryId, bool mirrored);
  // Removes the rof record of a closed file; an open one moves back into the inode tree
  // (setAside, may be null, tells which).
  OrvuErr UnlinkRofInode(EntryInfo* entry, bool mirrored, bool* setAside = nullptr);
  // Clears the unlinking mark of IsUnlinkable once the unlink kept the inode (other links remain),
  // so that it can be opened again.
  void EndUnlinking();
  OrvuErr UnlinkBusyRofInode(EntryInfo* entry, bool mirrored, bool lockHeld);
  // Moves the entry-id file from the parent's dentries directory into the rof area.
  OrvuErr RenameRofFile(std::string dirDentriesPath);

  // Attributes. Changing operations hold the inode lock exclusively, save before they return
  // and answer the save's result.
  //
  // The stat data refreshed from the chunk reports; AttrOutdated (with the same copy) while the
  // file has writers or the last merge was incomplete.
  std::pair<OrvuErr, StatData> GetStat(bool lockHeld);
  // Merges the storage targets' reports (in target order); false when the counts differ or a
  // report failed or was in use. Not saved until the next save. Reports asked for at times_asked
  // (TimesSetCount before the requests went out) that times set since then by SetAttr outdate
  // bring no times: they are cleared in the reports too, so that a copy forwarded to a mirror
  // secondary merges the same.
  static constexpr uint64_t kAnyTimes = ~uint64_t{0};
  bool SetDynAttribs(std::vector<DynamicFileAttribs>& reports, bool touchS3Atime, uint64_t times_asked = kAnyTimes);
  // Rises with every SetAttr that sets the atime or mtime.
  uint64_t TimesSetCount();
  OrvuErr SetAttr(EntryInfo* entry, int mask, SettableFileAttribs* attrs);
  OrvuErr SetCtime(EntryInfo* entry);
  OrvuErr AddNrHardlinks(EntryInfo* entry, int delta);
  // The same with the change time set to `ctime` instead of now: the undo of a count that did
  // not stand puts back the time it took away. The change time before it, in *ctime_before.
  OrvuErr AddNrHardlinks(EntryInfo* entry, int delta, const StatTime* ctime, StatTime* ctime_before = nullptr);
  // Replaces the project id only when the file has none, the caller names the one it expects
  // (deletingId) or forces it; NotEmpty otherwise.
  OrvuErr SetProjectId(EntryInfo* entry, unsigned long newId, unsigned long deletingId, bool force);
  // The project id (0: none), read under the inode lock.
  uint64_t ProjectId();
  OrvuErr SetTieringLayer(EntryInfo* entry, unsigned layer);
  // The tiering lock: a tiering of the file holds it exclusively; readers of the layer that must
  // wait for a running tiering take it shared. UnlockTiering(false) ends a shared hold;
  // UnlockTiering(true) ends the tiering's exclusive hold and clears the state's tiering flag
  // (kept, with the refusal line, once the file counts as unlinked).
  void LockTieringShared();
  void UnlockTiering(bool clearTiering);
  // Takes the tiering lock exclusively without waiting (false while it is held) and marks the
  // state tiering; the lock is kept also when the flag is refused for an unlinked file.
  bool LockForDoTiering();
  // Replaces the target ids of the pattern position by position with pattern's, keeping every
  // other parameter, and saves. InUse with onlyIfSole while another counted reference is held;
  // InvalidArgument (nothing saved) when the two lists differ in length or there is no pattern.
  OrvuErr UpdatePattern(EntryInfo* entry, StripePattern* pattern, bool onlyIfSole);
  // The migration marks, under the state lock.
  void SetMigrationMarks(bool migrating, bool interrupt);
  bool IsMigrationInterrupted() const;
  // Asks a running migration to give up; false (nothing changed) when none runs.
  bool InterruptMigration();
  OrvuErr UpdateEtagAndSize(long size, const std::string& etag, EntryInfo* entry);
  OrvuErr SetMirroredTimestamps(const MirroredTimestamps& times, EntryInfo* entry);

  // The file's user extended attributes, on its separate inode (or rof) file.
  xattr::ListResult ListXattr();
  xattr::ValueResult GetXattr(std::string name, unsigned long size);
  OrvuErr SetXattr(EntryInfo* entry, std::string name, const std::vector<char>& value, int flags);
  OrvuErr RemoveXattr(EntryInfo* entry, std::string name);

  // Share modes. The caller holds the inode lock exclusively, across the check and the count.
  bool CheckAccess(unsigned accessFlags, unsigned sharedAccess);
  void UpdateAccess(unsigned accessFlags, unsigned sharedAccess, bool add);

  // Advisory locks, each under the inode lock (exclusively, the dumps shared), through the lock
  // engines of mds/session/LockEngines.h. The results carry the waiters a call granted; the
  // caller notifies them after the call, never under the inode lock.
  //
  // Whole-file locks and append locks. An append request for a shared lock (not an unlock, not
  // a cancel) is not granted and changes nothing: the append lock has no shared holders.
  EntryLockResult flockEntry(EntryLockDetails& request);
  EntryLockResult flockAppend(EntryLockDetails& request);
  std::vector<EntryLockDetails> FlockEntryCancelByClientID(uint32_t clientId);
  std::vector<EntryLockDetails> FlockAppendCancelByClientID(uint32_t clientId);
  void flockEntryCancelAllWaiters();
  void flockAppendCancelAllWaiters();
  std::string flockEntryGetAllAsStr();
  std::string flockAppendGetAllAsStr();
  // Byte-range locks. A granted POSIX request's record takes the merged range.
  RangeLockResult flockRange(RangeLockDetails& request);
  RangeLockResult winFlockRange(RangeLockDetails& request);
  std::vector<RangeLockDetails> FlockRangeCancelByClientID(uint32_t clientId);
  std::vector<RangeLockDetails> winFlockRangeCancelByClientID(uint32_t clientId);
  void flockRangeCancelAllWaiters();
  // Also forgets the ids of the granted Windows locks.
  void winFlockRangeCancelAllWaiters();
  std::string flockRangeGetAllAsStr();
  std::string winFlockRangeGetAllAsStr();

  // Byte-range conflict checks; the caller holds the inode lock. maxWaiters: how many exclusive
  // waiters from the head of the queue take part (-1: all). On a conflict it is copied into
  // conflictor.
  bool FlockRangeCheckConflictsEx(RangeLockDetails& lock, int maxWaiters, RangeLockDetails* conflictor);
  bool winFlockRangeCheckConflictsEx(RangeLockDetails& lock, int maxWaiters, RangeLockDetails* conflictor);
  bool FlockRangeCheckConflicts(RangeLockDetails& lock, RangeLockDetails* conflictor);
  bool winFlockRangeCheckConflicts(RangeLockDetails& lock, RangeLockDetails* conflictor);
  // The same under a shared inode lock.
  bool flockRangeGetConflictor(RangeLockDetails& lock, RangeLockDetails* conflictor);
  bool winFlockRangeGetConflictor(RangeLockDetails& lock, RangeLockDetails* conflictor);

  using ExclusiveRangeSet = std::set<RangeLockDetails, RangeLockDetails::ExclusiveCmp>;
  using SharedRangeSet = std::set<RangeLockDetails, RangeLockDetails::SharedCmp>;
  using WinSharedRangeSet = std::set<RangeLockDetails, RangeLockDetails::WinSharedCmp>;
  using RangeWaiters = std::list<RangeLockDetails>;
  ExclusiveRangeSet& exclusive_range_flocks() { return exclusive_range_flocks_; }
  SharedRangeSet& shared_range_flocks() { return shared_range_flocks_; }
  RangeWaiters& exclusive_range_flock_waiters() { return exclusive_range_flock_waiters_; }
  ExclusiveRangeSet& win_exclusive_range_flocks() { return win_exclusive_range_flocks_; }
  WinSharedRangeSet& win_shared_range_flocks() { return win_shared_range_flocks_; }
  RangeWaiters& win_exclusive_range_flock_waiters() { return win_exclusive_range_flock_waiters_; }
  // The lock members; the caller holds the inode lock or no request can reach the inode.
  LockState* lock_state() { return this; }

  bool last_update_failed() const { return last_update_failed_; }

  // The calling thread's id as the owner check compares it.
  static uint64_t CurrentTid();

  const std::string& eid() const { return disk_inode_.eid; }
  DiskFileInode& disk_inode() { return disk_inode_; }
  std::vector<ChunkFileInfo>& chunk_infos() { return chunk_infos_; }
  DirEntryType entry_type() const { return entry_type_; }
  uint32_t entry_flags() const { return entry_flags_; }
  bool is_inlined() const { return is_inlined_; }
  bool is_rof() const { return is_rof_; }
  void set_is_rof(bool rof) { is_rof_ = rof; }
  State state() const;
  FlagsMap& granted_flags_map() { return granted_flags_map_; }
  FlagsMap& shared_flags_map() { return shared_flags_map_; }
  std::shared_mutex& inode_lock() { return inode_lock_; }
  // Guards the bucket-link id, the link key and the etag of the record.
  std::shared_mutex& s3_lock() { return s3_lock_; }
  std::atomic<uint64_t>& nr_counted_refs() { return nr_counted_refs_; }

 protected:
  // Defaults of a file that a record is about to be decoded into.
  FileInode();

  void SetIsInlinedUnlocked(bool inlined);
  bool IsUnlinkedLocked() const {
    return state_.unlinking || (state_.pending_unlink && state_.nr_reads == 0 && state_.nr_writes == 0);
  }
  OrvuErr IsUnlinkableLocked();
  // False (with the INFO line) when another thread owns the file.
  bool CheckOwner(const char* fn);
  void RefreshStat(EntryInfo* entry);
  std::string XattrPath();
  OrvuErr AfterXattrChange(EntryInfo* entry, OrvuErr err, const std::string& path);
  // The dentry part of the record: feature flags with the pending-unlink bit as the state says.
  DiskDentry DentryPart(uint32_t owner, bool rof);
  void InitChunkInfosUnlocked();
  static std::pair<OrvuErr, FileInode*> LoadFromRecord(EntryInfo* entry, bool rof);
  static std::pair<OrvuErr, FileInode*> LoadFromDentry(EntryInfo* entry);
  void MarkInlined();

  std::shared_mutex inode_lock_;
  std::shared_mutex tiering_lock_;
  std::shared_mutex s3_lock_;
  DiskFileInode disk_inode_;
  std::vector<ChunkFileInfo> chunk_infos_;
  DirEntryType entry_type_ = DirEntryType::kRegularFile;
  uint32_t entry_flags_ = 0;
  uint64_t exclusive_tid_ = 0;
  bool last_update_failed_ = false;
  uint64_t times_set_ = 0;  // under inode_lock_
  bool is_inlined_ = true;
  std::atomic<uint64_t> nr_counted_refs_{0};
  bool is_rof_ = false;
  mutable std::shared_mutex state_lock_;
  State state_;
  FlagsMap granted_flags_map_;
  FlagsMap shared_flags_map_;
};

// Withdraws a handle's share-mode access from its inode at most once: under the inode lock
// (exclusive) it tests and sets the session file's sac, so the cleanup request and the purge
// of a vanished client's sessions never both take the counts back. False when sac was already
// set or the handle has no inode.
bool WithdrawShareAccessOnce(SessionFile& file);
