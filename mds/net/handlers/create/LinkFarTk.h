// The far road of a hard link: a new name in a directory of another server for a file whose
// inode stays here, in the rof area. This server (the one that holds the file and took the
// client's request) owns the outcome through a store intent (kv::StoreIntent::Op::kLinkFar);
// the far server's steps are idempotent: the insert keeps an existing name (2061, bit 0x01) and
// the withdraw removes the name only while it holds this entry (2057, expected id).
//
//   1. the intent, synced (with the link count now).               [link-far-recorded]
//   2. the inode moves to the rof area, when not there yet.        [link-far-rof-made]
//   3. the link count rises: it covers the far name before that can exist, so a crash never
//      leaves the count short of the names (the next unlink would take the data from a name).
//                                                                  [link-far-counted]
//   4. the insert at the far server, within the peer budget (rename_dir::BoundByPeerBudget) as
//      the other steps across servers, so a stopped far server fails only the links into it;
//      its answer OK is the commit.                                [link-far-inserted]
//   5. the intent goes and the far name's ledger entry comes, in one synced batch; the client
//      is answered 0.
// A refusal by the far server (it answered) left nothing there: the count goes back down, the
// intent goes and the refusal is answered. No answer: the far name is withdrawn, then the count
// goes back down and the transport error is answered; a withdraw without an answer leaves the
// intent (marked kCounted) for the resolver below, and the error is answered all the same.
// Start-up (MetaStore::RecoverIntents, before anything serves): an intent with the count as it
// was sent nothing and goes; one with the count raised is marked kCounted and left to the
// resolver, which runs at start and then on the rename timer until none is left: it withdraws
// the far name and lowers the count (at the last link the inode goes as any rof inode does). A
// removal of the far name meanwhile (2063 from the far server) takes the raise with it and the
// intent goes (FallForFarName). So after any crash the file has either the far name, answered
// 0, or not, and its count equals its names.
//
// The ledger ("far_link/<eid>/<far dir>/<name>", here) lists the far names the count covers,
// so that the count falls once per far name however often its removal is told (2063). Its value
// is "1", a NUL byte and the far server's id (decimal), the one server whose 2063 for that name
// is taken; a bare "1" (written before the id was kept) names no one.
//
// The removal of a far name, on the server that holds the name (this file's far server):
//   1. the owed fall ("far_fall/<dir>/<name>", with the keeper's id and a fall token), synced.
//   2. 2063 to the keeper with the token as its op time, which (a) drops the name's ledger
//      entry (or its open intent), puts the fall's trace ("far_fell/<eid>/<dir>/<name>", the
//      token) and a guard, in one synced batch, (b) lowers the count, (c) drops the guard:
//      start-up finishes a guard (kRofNameGone) by lowering a count still at its value then,
//      once. A name it finds in neither (made by an older run, or by another road) falls the
//      same way. A trace with the request's token means the fall was carried out: nothing
//      changes. A request whose sender gave up waiting is answered TryAgain, unchanged.
//      A guard found at start-up whose fall has a trace is a far server's request, which comes
//      again (with the bin its unlink named): the trace goes instead, and the repeat lowers it.
//                                                       [keeper: far-fall-guarded (after a),
//                                                        far-fall-before-reply]
//                                                       [name's server: far-fall-asked]
//   3. the name goes; 4. the owed fall goes.
// A refusal by the keeper (it answered) leaves the name and drops the record. No answer: the
// name goes all the same (the keeper may have lowered the count), the record is kept and the
// resolver asks again with 2063 flag kFlagOnce and the same token: a repeat after a lost answer
// finds the trace and changes nothing, one whose first request never got through lowers the
// count. Start-up (before anything serves) takes away a name whose record is still open: the
// unlink rolls forward. The traces of an inode go with it (the last fall); a record written
// before tokens were kept is asked without one, and then lowers only against a ledger entry or
// an open intent, as then.
//
// A far name renamed or inserted over (MetaStore::RenameInSameDir, RenameFromRemote) owes the
// same fall, by the same record (kOverwrite; an insert, which takes the old name before the new
// one comes, keeps the old name's record beside it, kRelink): the record, synced; the rename
// [rename_over_done], or the old name's removal [insert_over_name_removed] and the new name
// [insert_over_name_made]; 2063 to the keeper; an answer drops the record, none marks it
// kCounted for the resolver. Start-up (before anything serves): a name still holding the old
// entry means nothing happened, and the record goes; a missing one is made again from the kept
// record (the insert did not happen); a new name there leaves the fall owed.
//
// A far name renamed within its directory before the resolver reached it leaves a trail at its
// server (rename_dir::NoteFarRename, FarNameTrail.h), by which the withdraw finds and removes it
// under its new name, so the count never goes down under a name that stays.
// A renamed far name is not in the ledger under its new name (its old entry stays behind): its
// removal falls by its token as any name the ledger never knew. A mirrored name renamed within
// its directory leaves no trail. A mirrored keeper keeps no ledger, but its falls take
// the token: its primary traces the fall and forwards the token (2063 bit kFlagFallToken), its
// secondary traces it as well, so the repeat after a switch finds the trace at the new master
// when the fall reached it, and lowers the count when it did not.  [keeper: far-fall-forwarded]
//
// The unlink of a mirrored name whose inode another server or group keeps: the owed fall's
// record is the group's (its `mirrored` set) and reaches the secondary before the keeper is
// asked, so that a master killed after the keeper's fall and before the unlink's forward leaves
// its successor the record beside the name:
//   1. the record, synced, then its copy at the secondary (SyncRedoLogMsg, bit
//      kSyncRedoLogFarIntent, key "far_fall/<dir>/<name>"); a secondary that does not take it
//      marks the pair as needing a resync.                    [far-fall-copied]
//   2. 2063 with the token; 3. the name goes; 4. the unlink's forward; 5. an answered fall drops
//      the record here, then the copy at the secondary.
// A record found for the same name and entry reuses its token, so that a client's retry at a new
// master lowers nothing twice. Only the group's master resolves the group's records: one left
// open (the unlink under way when a master died) rolls forward, the name going while it holds
// the entry (the pair then needs a resync, the secondary may still list the name), then the
// keeper is asked once with the token. Start-up leaves them to that resolver.
//
// A mirrored name of such an inode renamed or inserted over (GroupFallOver): the same record,
// marked kOverwrite, and its copy before the name goes; the keeper is asked only once the
// change's forward is done, so that a successor still holding the old name knows the keeper was
// never asked (the change never reached it):
//   1. the record, synced, and its copy at the secondary.     [rename-fall-copied]
//   2. the rename or insert here; 3. its forward, on which the secondary marks its copy
//      kCounted (the name went there too).                    [rename-fall-forwarded]
//   4. 2063 with the token; an answer drops the record here and the copy there, none marks the
//      record kCounted and leaves it to the resolver.
// The group's master resolves an open kOverwrite record by its tree: the name still holding the
// entry means the change never happened and the record goes; else the fall is owed and asked once
// with the token (the keeper's trace tells a repeat). A change that is not forwarded (it failed
// after the name went) asks at once. A client's retry at a new master takes the record's token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/net/handlers/rename/DentryInsertTk.h"

class Dentry;
class DirInode;
class MetaKV;
class MetaStore;

namespace kv {
struct StoreIntent;
}

namespace link_far {

// The kill points of the road (test builds; ORVU_KILL_POINT).
inline constexpr const char* kRecorded = "link-far-recorded";
inline constexpr const char* kRofMade = "link-far-rof-made";
inline constexpr const char* kCounted = "link-far-counted";
inline constexpr const char* kInserted = "link-far-inserted";
// The removal's: on the keeper after the count fell, before its answer; on the name's server
// after the answer, before the name goes.
inline constexpr const char* kFellBeforeReply = "far-fall-before-reply";
// On the keeper after the fall's trace and guard, before the count falls.
inline constexpr const char* kFellGuarded = "far-fall-guarded";
inline constexpr const char* kFallAsked = "far-fall-asked";
// A mirrored keeper's primary after its forward of a fall, before its answer.
inline constexpr const char* kFellForwarded = "far-fall-forwarded";

// The ledger entry of a far name of a rof inode of this server.
std::string LedgerKey(const std::string& eid, const std::string& far_dir, const std::string& name);

// A ledger entry's value for a far name held by server holder, and the holder a value names (0:
// none, or a value that does not parse).
std::string LedgerValue(uint32_t holder);
uint32_t LedgerHolder(const std::string& value);
// The server holding far_name (its directory's owner) as this keeper recorded it when the link
// was made, from the ledger entry or the still open intent; 0 when nothing here recorded it.
uint32_t RecordedFarNameHolder(MetaKV& kv, const EntryInfo& far_name);

// Ends the far link of a committed intent: the intent goes and the ledger entry comes (synced),
// under the file's lock; none comes when a removal of the far name took the intent meanwhile.
OrvuErr Commit(MetaKV& kv, const kv::StoreIntent& intent);

// What the far server made of an insert: *answered is false when no answer came within the peer
// budget (the result is then the transport error).
// Insert sets no_replace whatever the request says: a far link never replaces a name.
using InsertReq = dentry_insert::Request;
OrvuErr Insert(const InsertReq& req, bool* answered);

// The far server answered the insert AlreadyExist. The request client sends a request again
// when the first attempt's answer was lost (MsgLib::SendReqToNode), and that repeat finds the
// name the first one made: a name holding intent.eid that no committed far link of the file
// lists (the ledger) is this intent's, and the insert is done (OK). AlreadyExist for any other
// name; no answer to the lookup: *answered false and the transport error.
OrvuErr ClaimTakenName(MetaKV* kv, const kv::StoreIntent& intent, bool* answered);

// Takes the far name back (only while it holds intent.eid): OK when it is gone or holds another
// entry, else the error (no answer).
OrvuErr Withdraw(const kv::StoreIntent& intent);

// Lowers the link count of the intent's rof inode by one (the last link removes the inode as
// an unlink does). The caller holds the file's id lock or runs before anything serves.
OrvuErr LowerCount(MetaStore& store, const kv::StoreIntent& intent);

// Resolves every kCounted far-link intent, every owed fall whose removal ended and every
// kCounted far directory's intent (its inode taken back); the number left (peers that did not
// answer).
unsigned ResolvePending();

// Runs ResolvePending on the rename timer now (now) or after the first retry delay, and again
// while intents are left. One chain of retries at a time: without now a pending chain is left to
// its back-off; now (start-up, a peer reachable again) runs a pass at once.
void Schedule(bool now);
// Whether intents wait for a retry.
bool Pending();
#ifdef ORVU_TEST_HOOKS
// Forgets the chain of retries (a test dropped the tasks of its timer).
void ResetSchedule();
#endif

// The keeper's side of 2063 for the far name far_name (its directory and name, the entry id of
// the inode), token the removal's fall token (0: the sender sent none): the count falls once per
// removal. A fall traced here with the same token is a repeat and changes nothing; else it falls
// against the name's ledger entry or open intent, and without either (a name the ledger never
// knew) when the request has a token or is not a repeat (!once). *removed as
// MetaStore::UnlinkRofFileInode. The caller holds the file's id lock.
OrvuErr FallForFarName(MetaStore& store, EntryInfo& far_name, bool once, uint64_t token, uint32_t recycle_id,
                       const std::string& path, uint64_t op_time_ms, bool* removed);

// The far name's server: what the removal of a name of a rof inode kept by another server (or
// mirror group: keeper_mirrored, keeper a group id) needs. Records the owed fall (synced) with its
// token (kv::NewFarFallToken) before the keeper is asked.
// bin: the recycle bin (and the path) the removal asks the keeper to put the file into; the
// resolver asks with the same, so a file unlinked into a bin stays there when the answer is owed.
struct FallBin {
  uint32_t recycle_id = 0;
  std::string path;
};
OrvuErr RecordFall(MetaKV& kv, const std::string& dir, const std::string& name, const std::string& eid,
                   uint32_t keeper, uint64_t token, bool keeper_mirrored = false, const FallBin& bin = FallBin());
// The keeper answered (or was not asked): the record goes.
void DropFall(MetaKV& kv, const std::string& dir, const std::string& name);
// No answer: the record waits for the resolver (the name goes all the same).
// group: the record is the mirror group's (its name in a mirrored directory).
void KeepFall(MetaKV& kv, const std::string& dir, const std::string& name, const std::string& eid,
              uint32_t keeper, uint64_t token, bool keeper_mirrored = false, bool group = false,
              const FallBin& bin = FallBin());
// The unlink of the mirrored name (dir, name) of the rof inode eid kept by keeper (a group id
// with keeper_mirrored): the token of a record already here for that name and entry, else a
// new one; the record and its copy at the secondary, as above. OK when both are kept (or the
// pair is marked as needing a resync).
// overwrite: the name is renamed or inserted over (kOverwrite; the copy's kill point
// kRenameFallCopied).
OrvuErr RecordGroupFall(MetaKV& kv, const std::string& dir, const std::string& name, const std::string& eid,
                        uint32_t keeper, bool keeper_mirrored, uint64_t* token, bool overwrite = false,
                        const FallBin& bin = FallBin());
// The secondary's copy of the group's record of (dir, name) goes (the keeper answered and the
// unlink's forward came, or the keeper refused).
void DropFallCopy(const std::string& dir, const std::string& name);
inline constexpr const char* kFallCopied = "far-fall-copied";
inline constexpr const char* kRenameFallCopied = "rename-fall-copied";
// The master of a rename or insert over the name after its forward, before the keeper is asked.
inline constexpr const char* kRenameFallForwarded = "rename-fall-forwarded";

// The owed fall of a name in a mirrored directory whose rof inode another server or group keeps,
// when a rename or a moved name's insert replaces the name (the order above). One per request;
// the caller holds the name's locks from Before to Settle.
class GroupFallOver {
 public:
  // Before the change: when name holds such an inode, the master records the fall and copies it
  // (an error ends the request, nothing changed); the secondary notes the entry. path and client
  // go to the keeper as the unlink of the name sends them.
  OrvuErr Before(DirInode& dir, const std::string& name, bool secondary, const std::string& path,
                 uint32_t client);
  // The store must leave the keeper alone: this asks it (Settle).
  bool deferred() const { return recorded_; }
  // After the store's change: the name still holding the entry means nothing is owed (the master
  // drops the record and the copy); else the fall is owed, and the secondary marks its copy so.
  void After(DirInode& dir);
  // The master, once the forward is done (or at once when none follows): asks the keeper with the
  // token and settles the record. Nothing when nothing is owed. ask false: this member lost its
  // group with the forward refused or unanswered; the new master, which holds the record's copy,
  // asks when the change reached it and drops the copy when its name still holds the entry.
  void Settle(bool ask = true);

 private:
  bool recorded_ = false;
  bool noted_ = false;
  bool owed_ = false;
  std::string dir_;
  std::string name_;
  EntryInfo far_;
  uint64_t token_ = 0;
  std::string path_;
  uint32_t recycle_id_ = 0;
  uint32_t client_ = 0;
};

// The removal of the name (dir, name) of a rof inode another server or group keeps (far, its
// owner the keeper): the owed fall recorded (group: the mirror group's record, copied to the
// secondary), the keeper asked, the name gone, the record settled. *drop_copy: the secondary's
// copy goes after the forward (the caller's). The keeper's refusal leaves the name.
OrvuErr RemoveFarName(DirInode& dir, std::shared_ptr<Dentry>& dentry, const EntryInfo& far, bool group,
                      const std::string& path, uint32_t* recycle_id, uint32_t client, bool* drop_copy);
// Asks the keeper for the fall (2063); once: kFlagOnce; a token (not 0) goes as the op time
// (bit 0x1), the same in every repeat. *answered as for Insert.
OrvuErr AskFall(const EntryInfo& far_name, uint32_t keeper, bool once, uint64_t token, const std::string& path,
                uint32_t recycle_id, uint32_t client, bool* answered);

// A new directory's inode at another server (kv::StoreIntent::Op::kMkDirFar, MkDirMsgEx.h):
// takes it back at its owner (2039, within the peer budget): OK when it is gone, also when it
// never came; the error when no answer came or the owner kept it.
OrvuErr WithdrawFarDir(const kv::StoreIntent& intent);
// Ends the road's intent: without take_back (the name came, or the owner refused and made
// nothing) it goes, synced; with it the inode is taken back first, and when that fails the
// intent is marked kCounted (synced) and the resolver scheduled. True when the intent went.
bool SettleFarDir(MetaKV& kv, const kv::StoreIntent& intent, bool take_back);

// Start-up, before anything serves: names whose removal a crash cut short after its record go
// now, and their records wait for the resolver. The number of records found.
size_t RecoverFalls(MetaStore& store, MetaKV& kv);

// A mirrored keeper's far step (a far link of a mirrored file, kLinkFar; a directory of a
// mirrored parent made at another server, kMkDirFar) outlives its master: the master copies its
// intent to the secondary (SyncRedoLogMsg, bit kSyncRedoLogFarIntent) after the intent and
// before the far step, and drops the copy when it drops the intent without a forward. The
// forward of the change drops the copy on the secondary. A copy still there when the secondary
// becomes master belongs to a change it never got, whose client was never answered: the
// resolver undoes the far step (the far name is withdrawn while it holds the entry, the
// directory's inode taken back at its owner); nothing here was changed for it. A directory
// whose name here holds the inode after all (a crash of this member between the forwarded name
// and the copy's drop) keeps it: only the copy goes. So does one of a counted intent: a take-back
// always looks at the name first, under its lock, as start-up does (MetaStore::FarDirNamed). A secondary
// resolves neither its copies nor its own mirrored intents (an ex-master's, which the new
// master's tree replaces); a resync start's rebuilt database holds neither.
//   master:  intent [link-far-recorded | mkdir-far-recorded], copy [far-intent-copied], far step
//   secondary: the forward drops the copy.
// A restore from the group's bin into another server's directory (kRestore, kInodeMirrored) is
// copied the same way before its far name is made, but kept at the secondary as the intent
// itself, not undone: it keeps the member's bin from handing the file's data to the collector
// while the far name may hold it, until a repeated restore ends it (the forward drops it).
//   master:  intent, copy [restore-intent-copied], far name [restore_name_made]
inline constexpr const char* kIntentCopied = "far-intent-copied";
inline constexpr const char* kRestoreCopied = "restore-intent-copied";
inline const std::string kCopyPrefix = "far_copy/";
// The master: the copy (put) or its removal goes to the secondary. A secondary that does not
// answer OK marks the pair as needing a resync (then OK, as every mirrored change does). No put
// goes while this master's resync job runs: the job's end carries the open records.
OrvuErr CopyToSecondary(bool put, const kv::StoreIntent& intent);
// The secondary: keeps (op 1) or drops (op 2) the copy `value` under key (the intent's key, or
// the group's owed fall "far_fall/<dir>/<name>", kept as the record itself), after checking it
// as hostile input; InvalidArgument for one that does not pass.
OrvuErr KeepCopy(MetaKV& kv, int32_t op, const std::string& key, const std::string& value);
// The secondary: the forward of the change came, the copy goes (synced).
void DropCopy(MetaKV& kv, const kv::StoreIntent& intent);
// The master, before a far step of its own for the same key: a copy left by its predecessor is
// settled first (the far name withdrawn). OK when none is left, else TryAgain. The caller holds
// the file's id lock.
OrvuErr SettleCopy(MetaKV& kv, const kv::StoreIntent& intent);

}  // namespace link_far
