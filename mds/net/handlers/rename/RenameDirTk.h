// What the directory road of a rename needs beside the handler: the walk up from the destination
// that keeps a directory from moving below itself, the peers' steps of a move, and the recovery
// of moves recorded in DirMoveIntent.h. The walk asks a ParentLookup for each step, so that a test can give it any tree;
// the production lookup reads local directories from the metadata store and asks other servers
// with a stat (2015, parent info).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/net/handlers/rename/DirMoveIntent.h"

class MetaStore;
class MirrorMapper;
class NodeStoreServers;
struct ReqRespArgs;
class Socket;
class SyncRedoLogMsg;

namespace rename_dir {

class RetryChain;

// A directory as the walk meets it: its id, its owner (a group id when mirrored) and whether
// it is mirrored.
struct DirAt {
  std::string id;
  uint32_t owner = 0;
  bool mirrored = false;
};

class ParentLookup {
 public:
  virtual ~ParentLookup() = default;
  // The parent of dir; an empty parent id for the root.
  virtual OrvuErr Parent(const DirAt& dir, DirAt* parent) = 0;
};

// A chain longer than this is a damaged tree, not a deep one.
constexpr unsigned kMaxWalkSteps = 4096;

// Walks from start up to the root: InvalidArgument when it meets moved_id (start included) or
// a directory twice (a loop that concurrent moves made, which one of them takes back), the
// failed step's error, InternalError (logged) after kMaxWalkSteps; OK at the root.
OrvuErr CheckNotBelow(ParentLookup& lookup, DirAt start, const std::string& moved_id,
                      unsigned max_steps = kMaxWalkSteps);

// Local directories from the store (owner local_id, or local_group when mirrored), the others
// by a stat to their owner; a parent keeps its child's mirrored flag. Pointers must outlive it.
class StoreParentLookup : public ParentLookup {
 public:
  StoreParentLookup(MetaStore* store, uint32_t local_id, uint32_t local_group, NodeStoreServers* nodes,
                    MirrorMapper* groups)
      : store_(store), local_id_(local_id), local_group_(local_group), nodes_(nodes), groups_(groups) {}
  OrvuErr Parent(const DirAt& dir, DirAt* parent) override;

 private:
  MetaStore* store_;
  uint32_t local_id_;
  uint32_t local_group_;
  NodeStoreServers* nodes_;
  MirrorMapper* groups_;
};

// Every exchange of a move with another server, retries included, ends within
// mirror_rpc_timeout_ms (the bound of a server's wait for another server): a hung peer then
// fails the moves that need it with an error the client retries, instead of holding them and
// their entry locks for minutes.
void BoundByPeerBudget(ReqRespArgs& args);

// A record copy (1180) from this master to its group's secondary, within the peer budget: the
// transport's error, else the secondary's answer. *group receives the group it went to.
OrvuErr SendToOwnSecondary(SyncRedoLogMsg& req, uint32_t* group);

// The receiving side of a move: true when the sender of the request read from sock has closed
// its connection already (it gave up waiting and takes the move back or lets the far end
// decide), so a request that waited in a stopped or slow server is not carried out late, after
// the sender's recovery has looked. False while the sender waits, and for a socket this cannot
// tell (null, not a stream socket).
bool SenderGaveUp(Socket* sock);

// Delay before retry number attempt (1 for the first): 1 s, 5 s, 30 s, then each 60 s.
uint64_t RetryDelayMs(unsigned attempt);

// Runs task after delay_ms on some other thread; the production one is the application's timer
// queue. false: it could not be scheduled.
using Scheduler = std::function<bool(uint64_t delay_ms, std::function<void()> task)>;

// The peers' side of a directory move, as the handler and the recovery of recorded moves send
// them. Each is idempotent, so a retry after a crash or a lost answer converges.
class MovePeers {
 public:
  virtual ~MovePeers() = default;
  // Sets the moved directory's parent (2081) at its owner.
  virtual OrvuErr SetParent(const DirAt& moved, const std::string& name, const DirAt& parent) = 0;
  // Inserts the directory's dentry record under name in dir (2043), naming the move's source
  // (from, old_name), by which dir's owner lets only this server take the name back; OK when
  // the name holds it.
  virtual OrvuErr Insert(const DirAt& dir, const std::string& name, const std::vector<char>& record,
                         const DirAt& from, const std::string& old_name) = 0;
  // Removes name from dir (2057), with expect_id only while the name holds that entry; a name
  // already gone, or holding another entry, counts as removed.
  virtual OrvuErr Withdraw(const DirAt& dir, const std::string& name, const std::string& expect_id) = 0;
  // Whether the file id is held in dir under its moved name (a stat of the inlined file at dir's
  // owner): OK with *holds set, or the error that leaves it unknown.
  virtual OrvuErr HoldsFile(const DirAt& dir, const std::string& name, const std::string& id, bool* holds) {
    (void)dir, (void)name, (void)id, (void)holds;
    return OrvuErr::NotSupported;
  }
  // Whether name in dir holds the entry id, of any type (a lookup at dir's owner, which takes no
  // entry lock there): OK with *holds set, or the error that leaves it unknown.
  virtual OrvuErr HoldsName(const DirAt& dir, const std::string& name, const std::string& id, bool* holds) {
    (void)dir, (void)name, (void)id, (void)holds;
    return OrvuErr::NotSupported;
  }
};

// The production peers: the request client over the metadata servers' node store.
class NodeMovePeers : public MovePeers {
 public:
  NodeMovePeers(NodeStoreServers* nodes, MirrorMapper* groups) : nodes_(nodes), groups_(groups) {}
  OrvuErr SetParent(const DirAt& moved, const std::string& name, const DirAt& parent) override;
  OrvuErr Insert(const DirAt& dir, const std::string& name, const std::vector<char>& record, const DirAt& from,
                 const std::string& old_name) override;
  OrvuErr Withdraw(const DirAt& dir, const std::string& name, const std::string& expect_id) override;
  OrvuErr HoldsFile(const DirAt& dir, const std::string& name, const std::string& id, bool* holds) override;
  OrvuErr HoldsName(const DirAt& dir, const std::string& name, const std::string& id, bool* holds) override;

 private:
  NodeStoreServers* nodes_;
  MirrorMapper* groups_;
};

// Takes back the far half of a move that did not complete: the insert, only when the name
// still holds the moved directory (probed by repeating the idempotent insert, so a name someone
// else took meanwhile is left alone), and the parent pointer, back to the source directory. OK
// when both ends agree on the old name.
OrvuErr UndoMove(MovePeers& peers, const MoveIntent& intent, const std::vector<char>& record);

// Finishes a file move whose insert's fate was not known (no answer) and which did land: the
// source name goes without the data, as the handler's commit does; also a mirrored one's whose
// master decided the commit and whose secondary then took over. OK when the source name is gone.
OrvuErr FinishFileMove(MetaStore& store, const MoveIntent& intent);

// Takes back the far half of a file move that did not commit: the new name goes only while it
// holds the moved file's id (the insert is idempotent and may or may not have landed; a name that
// holds another entry is left). OK when the file has its old name alone.
OrvuErr UndoFileMove(MovePeers& peers, const MoveIntent& intent);

// Brings a recorded move to its end: the one its record decided (MoveIntent::kDecidedUndo,
// kDecidedCommit), else the one its source directory shows: still holding the old name (the
// move never committed) is undone; the name gone is finished (the parent pointer set to the
// destination; a file has nothing more to do). OK when the record may go; *committed (when
// given) tells whether the move committed.
OrvuErr ResolveMove(MovePeers& peers, MetaStore& store, const MoveIntent& intent, bool* committed = nullptr);

// Fixes the end of the open record id when it has none, from what the source directory shows
// now (purely local; the recovery's first look at a record a crash left, before it asks the
// peers): once the source name changes it no longer tells whether the move committed. A rename
// or an unlink of the name waits for the record (SettleOpenMovesOf), so it looks first. false
// (nothing written) when the source cannot be read or the record not rewritten.
bool DecideOne(MetaStore& store, MoveIntentStore& records, const std::string& id, MoveIntent* intent);

// Moves in flight on this server, whose records the recovery must leave to their handler.
void MarkLive(const std::string& id, bool live);
// Marks id in flight unless it is already; false when it was (another thread resolves it).
bool Claim(const std::string& id);

// Before a rename of (from_id, name) starts, under its entry locks: brings the open records of
// earlier moves of that name to their end first. TryAgain (nothing done) while one cannot be
// resolved now (its peer silent, or another thread resolving it); OK when none is left. A record
// it tried and could not end is handed back to the background resolver (RetryRecordedMovesLater):
// a pass that went by while this request held it left it alone. Costs no read of the records'
// folder: the records of the name come from its index (DirMoveIntent.h). *named (when given) is
// set when the index named any record: the name itself may have changed.
OrvuErr SettleOpenMovesOf(MovePeers& peers, MetaStore& store, const std::string& meta_dir, const std::string& from_id,
                          const std::string& name, bool* named = nullptr);

// Whether this server resolves a record: one of a mirrored source directory belongs to the
// master of its group (its secondary keeps the copy for when it becomes master). kNotKnown: no
// group map says it yet.
enum class Owns { kMine, kNotMine, kNotKnown };
using OwnsRecord = std::function<Owns(const MoveIntent&)>;
// The production answer, from the group map (null: only unmirrored sources are known).
Owns OwnsByGroupMap(const MoveIntent& intent, MirrorMapper* groups, uint32_t local_node_id);
// A promoted secondary's own part of the records: kMine for a directory's move out of a
// directory of its group (own_group) that OwnsByGroupMap gives it and whose target and moved
// directory are its group's or this server's own (every step of its end is asked in process);
// kNotMine for any other record, which the timer resolves.
Owns OwnsWithEveryStepHere(const MoveIntent& intent, MirrorMapper* groups, uint32_t local_node_id,
                           uint32_t own_group);

// Resolves every record in store_dir whose move is not in flight and that owns (null: all)
// gives this server; the number left (peers that did not answer, owners not known yet). Records
// that do not parse are left and counted; those of another owner are left and not counted.
unsigned ResolveRecordedMoves(MovePeers& peers, MetaStore& store, const std::string& meta_dir,
                              const OwnsRecord& owns = nullptr);

// The copier of MoveIntentStore on the metadata server: sends each change of a record of this
// server's mirrored directories to the group's secondary (SyncRedoLogMsg with its move-record
// bit), from the master only; a secondary that does not answer OK marks the pair as needing a
// resync (then OK, as every mirrored change does), or the error when that mark fails.
OrvuErr CopyToSecondary(CopyOp op, const std::string& id, const MoveIntent& intent);

// Test builds: the process dies by SIGKILL here when the environment variable ORVU_TEST_KILL_AT
// names this point; nothing elsewhere.
void KillPoint(const char* name);

// Asks for the background resolver's next try of the recorded moves, on its back-off; whoever
// leaves a record open after an attempt calls it, once its claim is released. Defined with the
// server's chain of retries (RenameMsgEx.cpp).
void RetryRecordedMovesLater();

// Resolves the recorded moves on scheduler now, or after the first RetryDelayMs step unless the
// chain is pending already, then after each further step until none is left. The start-up of the
// server, a move that could not finish and a peer that is reachable again (now) call it.
void ScheduleRecovery(RetryChain& chain, const Scheduler& scheduler, std::function<unsigned()> resolve, bool now);

}  // namespace rename_dir
