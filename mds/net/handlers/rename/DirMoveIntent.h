// The source server's durable record of a move to another directory (of a directory, or of a
// file on the file road: kFileMove), kept from before the move's first remote step until every
// server agrees on its outcome, so that a crash or an unreachable peer never leaves the entry
// under two names or a directory with a parent pointer that disagrees with its name. One file per
// move in "<meta dir>/rename-intents", written whole to a temporary name, synced and renamed into
// place; removed (and the folder synced) once resolved.
//
// Record layout (little endian): magic "ORMI" u32 version (1), then u32 length + bytes of each of
// moved_id, from_id, old_name, to_id, new_name, then u32 moved_owner, u32 from_owner, u32
// to_owner, u32 flags (kMovedMirrored, kFromMirrored, kToMirrored, kFileMove, kDecidedUndo,
// kDecidedCommit, kFateAtFarEnd, kOpenRoad). A file's
// moved_owner is the source directory's owner (its inode travels inside the insert). A record
// that does not parse is left where it is and logged: it is never guessed at.
//
// The record of a committed move is not removed but moved to "<meta dir>/rename-done" (a
// rename, synced), where it answers a client's retry of the same move as the move was answered
// (the source name is gone by then); the newest kDoneKept records younger than kDoneKeepSec are
// kept there, older ones go whenever another one comes.
//
// The records of moves from a mirrored directory are copied to the group's secondary as they
// change (the Copier, installed at start-up): a put, an update, a removal and, from the
// recovery, a move to the done ones, each before the call returns. The handler's own move to
// the done ones is not copied: the secondary makes it when it applies the forwarded rename's
// removal of the source name, so a secondary whose name is still there keeps the record open.
// The secondary keeps what it is sent through the same store, without copying it on.
//
// Each folder's open records are also held in memory by the name they move from (OpenOf), so
// that an unlink or a rename of a name finds the moves of it without reading the folder: an empty
// answer costs nothing and the cost does not grow with the number of open records. The index is
// built from the folder at its first use and again at start-up (ReloadIndex), and kept by every
// change of the folder made through this store: a record is in it before its file can be listed
// and leaves it once the file is gone, so it may name a record that went (the file is read and
// checked) but never misses one. Only the server writes the folder while it runs.
//
// Copies are not sent while a resync job runs: its end copies the records of the group's
// mirrored directories whole (PutResynced, DropUnsent on the secondary), and every change here
// holds resync::MoveRecordGate shared from its write through its copy, so it is in that whole
// copy or copied after the job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/toolkit/OrvuErr.h"

namespace rename_dir {

struct MoveIntent {
  static constexpr uint32_t kMovedMirrored = 0x1;
  static constexpr uint32_t kFromMirrored = 0x2;
  static constexpr uint32_t kToMirrored = 0x4;
  // The moved entry is a file: no parent pointer to set, the far name is taken back by its id.
  static constexpr uint32_t kFileMove = 0x8;
  // The end the move must reach, fixed once the source name may change under other requests:
  // by the handler that answered a failure with the record still open (the move never
  // committed), or by the recovery's first look from the source name (RenameDirTk.h, DecideOne).
  static constexpr uint32_t kDecidedUndo = 0x10;
  static constexpr uint32_t kDecidedCommit = 0x20;
  // A file's insert went unanswered (its fate unknown) from a source that is not mirrored: the
  // far end decides. A far name that holds the file finishes the move (the source name goes),
  // none undoes it; an insert that replaced a file there is never taken back, which would lose
  // the replaced file.
  static constexpr uint32_t kFateAtFarEnd = 0x40;
  // A file's dentry alone moved (the open-file road): the inode stays on the source's server,
  // where finishing the move makes it a renamed-open inode, and the far name is asked about
  // by its entry id (it holds no inode there).
  static constexpr uint32_t kOpenRoad = 0x80;
  // A record with another bit, or with kOpenRoad on a directory's move, is refused.
  static constexpr uint32_t kKnownFlags = 0xFF;
  // Far longer than any id or name the checks let through.
  static constexpr uint32_t kMaxField = 4096;

  std::string moved_id;
  uint32_t moved_owner = 0;
  std::string from_id;  // the source directory, on this server
  uint32_t from_owner = 0;
  std::string old_name;
  std::string to_id;
  uint32_t to_owner = 0;
  std::string new_name;
  uint32_t flags = 0;

  std::vector<char> Encode() const;
  // False on a short, long or foreign record.
  bool Decode(const std::vector<char>& bytes);
};

// What the store sends the secondary of a mirrored source directory. Op: what happened to the
// record id. OK when the secondary holds it so, when no copy is needed (an unmirrored source,
// not the master, no buddy, a resync under way) or when the pair was marked as needing a resync
// instead; an error when none of these holds.
enum class CopyOp { kPut = 1, kRemove = 2, kDone = 3 };
using Copier = std::function<OrvuErr(CopyOp op, const std::string& id, const MoveIntent& intent)>;

// Whether id can name a record (hex digits, bounded): ids are parts of paths.
bool IsRecordId(const std::string& id);
// The longest entry id a peer's record may name; the ids the servers make are far shorter.
inline constexpr size_t kMaxPeerIdLen = 64;
// Whether a record a peer sent names only entries and names: its ids (letters, digits, '-' and
// '_', at most kMaxPeerIdLen) and names become parts of paths when the recovery reads it.
bool IsSoundPeerRecord(const MoveIntent& intent);
// The one check of a move record that a mirror master sends its secondary, live (the redo-log
// copy with the move-record bit) or in a resync's whole copy: id names a record, and the record
// is sound (above) and of a move out of a mirrored directory of group, the receiver's own. The
// recovery of a secondary that takes over acts on what it keeps, at other servers too.
bool IsGroupPeerRecord(const std::string& id, const MoveIntent& intent, uint32_t group);

// The records of one server's store folder. Ids are handed out by Write and name the files.
class MoveIntentStore {
 public:
  // The process's copier (none: nothing is copied). Set once at start-up, before requests.
  static void SetCopier(Copier copier);
  static constexpr size_t kDoneKept = 1024;
  static constexpr uint64_t kDoneKeepSec = 600;
  explicit MoveIntentStore(std::string meta_dir);
  // Durable when it returns OK. `before`, when given, runs with the new id before the record
  // can be listed (a handler marks its move live there, so the recovery never claims it).
  // A record from a mirrored directory is on the secondary too when it returns OK; a failed copy
  // takes the local record back and answers the copy's error.
  OrvuErr Write(const MoveIntent& intent, std::string* id,
                const std::function<void(const std::string&)>& before = nullptr);
  OrvuErr Remove(const std::string& id);
  // Replaces the open record id whole (temporary file, synced, renamed over it); durable when OK.
  OrvuErr Update(const std::string& id, const MoveIntent& intent);
  // Keeps the record of a move that committed among the done ones (see above); the record is
  // out of the list of open ones when it returns OK. kept: how many done records stay. copy:
  // the secondary is told too (the recovery's end; the handler's end reaches it with the
  // forwarded rename).
  OrvuErr MarkDone(const std::string& id, size_t kept = kDoneKept, bool copy = false);
  // The secondary's side of a copy: applies op to record id (intent: the record as the master
  // holds it) without copying it on. A done record not open here is written among the done ones.
  OrvuErr ApplyCopy(CopyOp op, const std::string& id, const MoveIntent& intent);
  // The secondary's side of a resync's copy: record id as the master holds it, among the open
  // ones or (done) the done ones; a copy of id in the other folder goes after it is written.
  OrvuErr PutResynced(const std::string& id, bool done, const MoveIntent& intent);
  // The end of that copy: the records of moves out of group's mirrored directories that the
  // master did not send (open ones not in open, done ones not in done) go. The records of this
  // server's own directories and those that do not parse stay. An unreadable folder fails it
  // before anything goes.
  OrvuErr DropUnsent(uint32_t group, const std::set<std::string>& open, const std::set<std::string>& done);
  struct Kept {
    std::string id;
    bool done = false;
    MoveIntent intent;
  };
  // The records that pick takes, the open ones first, each folder oldest first; records that do
  // not parse are left out (logged). An unreadable folder fails it.
  OrvuErr Collect(const std::function<bool(const MoveIntent&)>& pick, std::vector<Kept>* out) const;
  // The open record of a move of like's kind and ends (moved_id included); its id in *id.
  bool FindOpen(const MoveIntent& like, std::string* id) const;
  // Whether a committed move of `like`'s kind from (from_id, old_name) to (to_id, new_name) is
  // kept; the moved id is set in *moved_id.
  bool FindDone(const MoveIntent& like, std::string* moved_id) const;
  // The ids on disk, oldest first.
  std::vector<std::string> List() const;
  // The ids of the open records of moves from (from_id, old_name), oldest first, from the
  // in-memory index; an id may name a record that has gone or changed since, never one left out.
  std::vector<std::string> OpenOf(const std::string& from_id, const std::string& old_name) const;
  // Builds the index of this folder again from what is on disk (start-up).
  void ReloadIndex() const;
  // Removes the temporary files of writes a crash cut short; only before the server serves.
  void DropUnfinishedWrites() const;
  OrvuErr Read(const std::string& id, MoveIntent* intent) const;
  const std::string& dir() const { return dir_; }

 private:
  OrvuErr Put(const std::string& id, const MoveIntent& intent);
  OrvuErr PutIn(const std::string& dir, const std::string& id, const MoveIntent& intent);
  OrvuErr MoveToDone(const std::string& id, size_t kept);
  static OrvuErr Copy(CopyOp op, const std::string& id, const MoveIntent& intent);
  static std::vector<std::string> Names(const std::string& dir);
  // As Names, with the folder's error (a missing folder holds none).
  static OrvuErr ReadNames(const std::string& dir, std::vector<std::string>* ids);
  static OrvuErr ReadFrom(const std::string& dir, const std::string& id, MoveIntent* intent);

  // The open record id went from the folder (or never reached it).
  void Forget(const std::string& id) const;

  std::string dir_;
  std::string done_dir_;
  class OpenIndex;
  OpenIndex* index_;
};

}  // namespace rename_dir
