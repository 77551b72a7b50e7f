// The client's rename (RenameMsg, 2023; reply RenameRespMsg, 2024), run on the server that owns
// the source directory. The ids and names are checked before anything else; then the rename's
// entry locks (RenameLockTk.h) are taken, on the primary of a mirrored source directory by the
// framework and for an unmirrored one by Process, and held until after the answer. ExecuteLocal
// checks the bucket link and the owner and chooses the road by the request's type (an entry
// stored with the other type is refused, never re-typed): within one directory here; a
// directory moved to another directory (below); a file moved to another directory by inserting
// it whole, its record and attributes, at the destination's owner (2041, this server's own
// connection when it owns the destination) and then removing it here without its data; a file that
// cannot move whole (open, held, hard-linked, or already a renamed-open entry), for a client that
// accepts it (0x200), by moving its dentry alone (2061) and keeping the inode here in the
// renamed-open area.
//
// A directory moved to another directory, on the primary of its source (the source owns the
// move's outcome; every step on another server is idempotent):
//   0. walk from the destination to the root; meeting the moved directory refuses (20).
//   1. write the move record (DirMoveIntent.h), synced.          [dir-move-recorded]
//   2. set the moved directory's parent to the destination (2081) at its owner.
//                                                                 [dir-move-parent-set]
//   3. walk again: a crossing move whose pointer was published first is met now, so of two
//      moves that would cut a subtree off the root at least one refuses (20) and undoes 2.
//   4. insert the dentry at the destination's owner (2043); the owner has it and stores it,
//      then answers.                       [dir-insert-received] [dir-insert-before-reply]
//                                                                 [dir-move-inserted]
//   5. remove the source dentry, the commit point.               [dir-move-unlinked]
//   6. remove the record and answer 0.                           [dir-move-record-removed]
// A failure before 5 undoes what may have landed (a probe insert tells whether the new name
// holds this directory; then 2057 withdraws it; 2081 sets the old parent back) and answers the
// error; a step that finds no peer leaves the record, fixed to its undo. The record of a crash or of a peer that
// did not answer is resolved at start-up and then on the rename timer until it goes: the source
// name still there means undo, the source name gone means finish (2081 to the destination). So
// after any crash the directory has exactly one name, its parent pointer follows, and a success
// was answered only after the commit. No server-wide lock is held: a move waits only for the
// peers it needs.
//
// A mirrored source directory: the record belongs to the group, not to one member. Its master
// copies every change of it to the secondary (SyncRedoLogMsg with its move-record bit; the
// MoveIntentStore's copier) before going on: the write of step 1 before step 2, an update, a
// removal, and the recovery's move to the done ones. A secondary that does not take a copy marks
// the pair as needing a resync (it may not take over then), as for every mirrored change it
// misses; a mark that fails fails the move before its first remote step. The secondary, applying
// the forwarded rename (the master forwards after its step 5 or the file road's step 3), removes
// the source name and moves its copy to the done ones itself: the master's own move to the done
// ones is not copied, so a secondary whose source name is still there keeps the record open.
// Only the master resolves records of a mirrored source; the member that becomes master
// resolves its copies at once (and a client's retry there settles the record of its name
// first). Crash of the master, the secondary taking over:
//   - before step 1 is copied, or after it and before step 2 (dir-move-recorded): nothing
//     far happened; the copy, if there, is undone (nothing to take back).
//   - between steps 2 and 5 (dir-move-parent-set, dir-move-inserted; file-move-inserted),
//     and after 5 before the forward came (dir-move-unlinked, file-move-unlinked): the new
//     master still holds the source name and undoes the far half; the client had no answer,
//     and its retry moves the entry anew.
//   - after the secondary applied the forward (move-forwarded): its copy is among the done ones,
//     the source name gone and the parent pointer set since step 2: nothing is left to do, and
//     a retry is answered as the move was.
// A record the master decided committed whose removal the new master never got: the recovery
// removes the source name there too.
//
// A file moved whole to a directory of this server keeps the store's own intent instead
// (kv::StoreIntent, kMove): intent, target name, source name, intent goes
// [move_target_made] [move_source_removed]; start-up keeps the move whose target name came
// and removes its source, else keeps the source (MetaStore::RecoverIntents).
//
// Only a file moved whole to a directory of another server writes the move record, on the
// primary of its source (kind kFileMove, the same recovery; the insert is idempotent, and a
// repeat of one that landed answers OK):
//   1. write the move record, synced.                           [file-move-recorded]
//   2. insert the file, its inode and attributes, at the destination's owner (2041); the owner
//      has it and stores it, then answers.
//                                    [file-insert-received] [file-insert-before-reply]
//                                                                 [file-move-inserted]
//   3. remove the source name without the data, the commit point. [file-move-unlinked]
//   4. remove the record and answer 0.                          [file-move-record-removed]
// A refused insert left nothing there. An insert without an answer may have landed, over a file
// of that name too, which taking the name back would lose: the far end decides. The source asks
// it (a stat of the file under its new name, asked again for up to 10 s within the peer budget
// while the far end refuses at once, as a killed one does until it is back): held, the move goes
// on to its commit; not held, the error is answered; no answer, the record stays marked so
// (kFateAtFarEnd) and RpcSendFailed is answered (not known whether the move happened; the client
// retries). A source name that could
// not go is withdrawn by the file's id (2057 with the expected id, so a name that holds another
// entry stays). A mirrored source, whose secondary follows only this request, withdraws the
// far name on a missing answer too. The recovery: a record marked so finishes the move (the
// source name goes, without the data) once the far name holds the file, else drops it; an
// unmarked one, after a crash, is marked at the recovery's first look while its source name
// holds the file, else it committed. So after any crash the file has one name, a success was answered only
// after the commit, and a retry hears the move's end.
//
// A file's dentry moved alone (the open-file road) to a directory of another server writes the
// same record (kFileMove with kOpenRoad) before its insert (2061):
//   1. write the move record, synced.                           [open-move-recorded]
//   2. insert the dentry at the destination's owner, which stores it (a mirrored one forwards
//      it), then answers.                                       [open-insert-before-reply]
//   3. remove the source name (the inode stays), the commit point. [open-move-unlinked]
//   4. make the inode a renamed-open inode here, move the record to the done ones, answer.
// An unanswered insert is settled as the whole file's, the far end asked whether the name holds
// the file's id (a lookup: the far end holds no inode of it); the recovery's finish removes the
// source name and makes the inode a renamed-open inode, and does the second half alone for a
// record whose source name went before a crash. So after any crash the file has one name and
// the count kept here covers the names it has.
//
// Every exchange with another server ends within mirror_rpc_timeout_ms, retries included
// (rename_dir::BoundByPeerBudget), so a stopped or dead peer fails only the moves that need it,
// with an error the client retries, and holds their entry locks no longer. A receiver drops an
// insert whose sender closed its connection before the insert ran (it gave up waiting), so a
// request that waited in a stopped server does not land after the sender's recovery looked.
// While a record of a move of (source directory, name) is open, a rename or an unlink of that
// name, a rename over it and an rmdir of a moved directory's name first try to end it and answer
// TryAgain while they cannot: what they would make of the name must not decide the open move's
// end. The destination keeps a note of each file that arrived so (MoveArrival.h) and asks the
// source before a change of the new name, which answers TryAgain while the old name is there.
// A record whose move failed before its commit is fixed to its undo (kDecidedUndo) before the
// failure is answered; a record a crash left is fixed at the recovery's first look, which a
// rename or an unlink of its name waits for.
//
// The bracketed names are kill points of test builds (ORVU_KILL_POINT, or ORVU_TEST_KILL_AT for
// the points of this folder), each between two durable steps.
//
// The primary decides the operation time, the recycle bin of a replaced entry and both sets of
// times and forwards them (feature bits 0x482); it ignores whatever a client sent under the bits
// that only a forwarded copy may carry. A request object belongs to the worker that runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/RenameMsg.h"
#include "common/nodes/AbstractNodeMap.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/LockSets.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/handlers/create/LinkFarTk.h"
#include "mds/net/handlers/rename/DirMoveIntent.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class DirInode;
namespace rename_dir {
struct DirAt;
}

class RenameMsgEx : public MirroredMessage<RenameMsg, RenameLocks> {
 public:
  static constexpr uint16_t kFlagLinkAware = 0x20;
  static constexpr uint16_t kFlagOpenFileRoad = 0x100;
  static constexpr uint16_t kFlagAcceptsOpenFileRoad = 0x200;
  // What only the primary may set: cleared from a client's request before it runs.
  static constexpr uint16_t kPrimaryOnlyFlags =
      kFlagTimestampsNs | kFlagInode | kFlagSessionMap | kFlagRecycleId | kFlagOpenFileRoad | kFlagOpTimestamps;
  // Reply feature bit: the renamed file's inode stayed behind as a renamed-open file.
  static constexpr uint16_t kReplyFlagRofFile = 0x1;

  RenameMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

#ifdef ORVU_TEST_HOOKS
  // Replaces the source dentry's removal of a directory move when it answers other than OK.
  static inline std::function<OrvuErr()> dir_unlink_hook;
  // Replaces the source unlink of a file move when it answers other than OK.
  static inline std::function<OrvuErr()> file_unlink_hook;
  // Stands in for the source-name removal of an open-file move when it answers other than OK
  // (file_unlink_hook), and for its transfer into the rof area (rof_transfer_hook).
  static inline std::function<OrvuErr()> rof_transfer_hook;
  // Replaces the timer queue on which recorded directory moves are resolved.
  static inline std::function<bool(uint64_t, std::function<void()>)> retry_scheduler_hook;
#endif

 protected:
  RenameLocks Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  // A member that lost its group while the rename ran, its forward refused: the name its move
  // made at another server goes, or it would stand beside the source its successor keeps.
  bool UndoUnforwarded(NetMessage::RespCtx& ctx) override;
  bool IsMirrored() override { return from.IsMirrored(); }

 public:
  // Resolves the directory moves this server recorded and did not finish (DirMoveIntent.h) on
  // the rename timer queue, again until none is left. One chain of retries at a time: without
  // now a pending chain is left to its back-off; now (start-up, a peer reachable again) runs a
  // pass at once.
  static void ScheduleDirMoveRecovery(bool now = false);
  // Whether recorded moves wait for a retry.
  static bool DirMoveRecoveryPending();
  // A promoted secondary, before it answers anybody: resolves at once the recorded directory
  // moves out of its group's directories whose every step is at this server (the target and the
  // moved directory its group's or its own), which it asks in process. The others are left to
  // ScheduleDirMoveRecovery; the number of this pass's records left (a step that failed).
  static unsigned SettleGroupDirMoves();
#ifdef ORVU_TEST_HOOKS
  // Forgets the chain of retries (a test dropped the tasks of its scheduler).
  static void ResetDirMoveRecovery();
#endif

 protected:

 private:
  OrvuErr movingPerform(NetMessage::RespCtx& ctx, std::shared_ptr<DirInode>& fromDir, EntryInfo* fromDirEntry,
                        const std::string& oldName, DirEntryType entryType, EntryInfo* toDirEntry,
                        const std::string& newName, bool isSecondary);
  // A repeat of a move to another directory that committed (its source name gone, its record
  // among the done ones): answered as the move was.
  bool RetriedCommittedMove(DirInode& fromDir, DirEntryType entryType, EntryInfo* toDirEntry);
  // Within one directory; RofFile when the renamed entry is a renamed-open entry.
  OrvuErr RenameInSameDir(std::shared_ptr<DirInode>& dir, const std::string& oldName, const std::string& newName,
                          unsigned clientId);
  // The roads that cross directories.
  OrvuErr renameDir(NetMessage::RespCtx& ctx, std::shared_ptr<DirInode>& fromDir, EntryInfo* fromDirEntry,
                    const std::string& oldName, EntryInfo* toDirEntry, const std::string& newName);
  // The moved directory's dentry record under newName in to, at to's owner (2043), naming the
  // source (from, oldName) for the owner's note of the move; *answered tells whether the owner
  // replied (a transport error leaves the insert's fate open).
  OrvuErr remoteDirInsert(NetMessage::RespCtx& ctx, const rename_dir::DirAt& from, const std::string& oldName,
                          EntryInfo* to, const std::string& newName, const std::vector<char>& record,
                          bool* answered);
  // Withdraws an insert whose source dentry could not be removed (2057); only logged.
  void withdrawDirInsert(EntryInfo* to, const std::string& newName);
  OrvuErr RenameFile(std::shared_ptr<DirInode>& fromDir, EntryInfo* fromDirEntry, const std::string& oldName,
                     DirEntryType entryType, EntryInfo* toDirEntry, const std::string& newName);
  // Sends the moved file's record and attribute names (streamed behind it) to to's owner (2041);
  // *answered tells whether a refusal or a reply settled it (false once the request went out
  // and no reply came: its fate is open).
  OrvuErr remoteFileInsertAndUnlink(EntryInfo* fileInfo, EntryInfo* to, const std::string& newName,
                                    const std::vector<char>& record, std::vector<std::string> xattrNames,
                                    bool destHasFeature14, const std::string& path, bool* answered);
  // The intent of a file's move to a directory of this server, once the move ended either way.
  void DropMoveIntent();
  // Whether dir's name (a directory of this server) holds the entry eid now; an error when the
  // directory could not be read (not there counts as no).
  static OrvuErr NameHoldsEntry(const EntryInfo& dir, const std::string& name, const std::string& eid, bool* holds);
  // Moves only the dentry (2061, or locally into a directory of this mirror group) and keeps the
  // inode here in the renamed-open area.
  OrvuErr RenameOpenFile(std::shared_ptr<DirInode>& fromDir, EntryInfo* fromDirEntry, const std::string& oldName,
                         DirEntryType entryType, EntryInfo* toDirEntry, const std::string& newName);
  OrvuErr CreateDentry(EntryInfo* fileInfo, uint32_t fromLinkId, EntryInfo* to, const std::vector<char>& record,
                       const std::string& newName, bool toIsLocal);
  // *answered tells whether a refusal or a reply settled it (false once the request went out and
  // no reply came: its fate is open).
  OrvuErr RemoteDentryInsert(EntryInfo* fileInfo, uint32_t fromLinkId, EntryInfo* to,
                             const std::string& newName, const std::vector<char>& record,
                             const std::string& path, bool* answered);
  // Withdraws a moved dentry whose source name could not be given up; only logged.
  void withdrawDentryInsert(EntryInfo* to, const std::string& newName, bool toIsLocal);
  // The node that takes an insert into to (its owner, or the group's master) and, with readDone,
  // the last unused sequence number of the client's session; null (logged) when none is known.
  NodeRef InsertTarget(EntryInfo* to, bool readDone, uint64_t* done);

  // The primary's bucket-link admission; OK when the request may go on.
  OrvuErr CheckLink(uint32_t link_id);
  void WriteAudit(NetMessage::RespCtx& ctx, OrvuErr result);
  // The ids and names of a request that can never be renamed here (checked before any lock).
  OrvuErr CheckRequest() const;

  bool is_secondary_ = false;
  bool lock_gave_up_ = false;
  uint32_t peer_id_ = 0;
  // A file's move within this server: its intent, from before the target name to after the
  // source's removal (null database: none kept).
  MetaKV* move_kv_ = nullptr;
  kv::StoreIntent move_intent_;
  // A mirrored name of a far rof inode replaced by this rename: its keeper is asked after the forward.
  link_far::GroupFallOver group_fall_;
  // A mirrored source's move whose name another server now holds, until the forward: what
  // UndoUnforwarded takes back there (a directory's with its record).
  struct FarStep {
    bool made = false;
    bool dir = false;
    rename_dir::MoveIntent intent;
    std::vector<char> record;
  };
  FarStep far_step_;
};
