// The parts of the mirrored-request framework (MirroredMessage.h) that do not depend on the
// request class: the role checks, the sender check of forwarded requests, the session lookup,
// the control replies, the local disk-failure report and the secondary's state check and
// needs-resync marks of SendToSlave. All read the calling thread's application through
// MirrorCommEnv; none keeps a reference to its arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/net/message/NetMessage.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/OrvuErr.h"

class MirrorCommEnv;
class MirroredMsgOutcome;
class Session;
class SessionStore;

namespace mirror_tk {

// The calling thread's environment; an environment of defaults when there is none.
MirrorCommEnv& Env();

// Sends the control reply (SpecialRespMsg) with code and text.
void Refuse(NetMessage::RespCtx& ctx, uint32_t code, const char* text);

// Whether the connection of ctx comes from the current mirror buddy: one of the buddy's
// registered addresses and, while channel authentication is on, an authenticated channel.
bool IsFromMirrorBuddy(NetMessage::RespCtx& ctx);

// Whether the local node is the secondary of its mirror group and the connection of ctx comes
// from that group's master: the sender check of the requests a master sends its secondary only.
bool IsFromOwnMaster(NetMessage::RespCtx& ctx);

// Whether the connection of ctx may carry a server-to-server namespace request: the server's own
// in-process connection, or one of a registered metadata server's addresses (and, while channel
// authentication is on, an authenticated channel).
bool IsFromMetaServer(NetMessage::RespCtx& ctx);

// Who may change what another server holds. Each request below first passes IsFromMetaServer
// (a mirrored secondary runs what its master checked and forwarded). Where the request and the
// receiver's own records name the server that holds the name, the handler then asks
// IsFromNameHolder of that server and refuses anyone else with PermissionDenied and one
// LogNotNameHolder line; where they do not, the list says so:
// - MkLocalDirMsg (2037): the holder of the new directory's name (the request's parent_mds).
// - RmLocalDirMsg (2039): the holder recorded in the directory inode (its parent_mds); the
//   root, which has no name, nobody. Without a readable inode (none, or a damaged record) no
//   record names the holder: any metadata server while the dentries folder holds no names (its
//   repeat clears leftovers), else nobody but this server itself.
// - UpdateDirParentMsg (2081): the holder recorded (a move's source publishes the new parent
//   before its insert), or the holder of the parent the last change replaced, putting it back
//   (a failed move's source, as the receiver's note of that parent records); the root nobody; a
//   repeat that changes nothing any metadata server.
// - RmDirEntryMsg (2057): a renamed-open or far name, the keeper of its inode (the dentry's
//   owner); a file or directory moved here, the source its arrival note names, while the note
//   stands; any other name nobody (a client's rmdir or unlink of it runs here).
// - RmRofFileInodeMsg (2063): the far name's server, as the keeper's ledger entry or open link
//   intent records it. A name that left no record (made by an older run, or an open file
//   renamed away): any metadata server, since the request names only the far name.
// - MovingFileInsertMsg (2041): the holder of the source it names (from_ei's owner), which its
//   arrival note then records. MovingDentryInsertMsg (2061): the inode's keeper (from_ei's
//   owner, which the new name records). MovingDirInsertMsg (2043): the holder of the source it
//   names (from_dir's owner), which its arrival note then records; one that names no source
//   nobody, since only the note lets its sender take the name back. The destination itself is
//   anyone's to move into.
// - SetDentryMsg (2049): any metadata server, since the bucket-link operation that sends it runs
//   on whichever server took the request and finds the directory by path (no record names that
//   server); and only for a directory's name, since a link ties a directory.
// - MkFileWithPatternMsg (2053) and ReMkFileFromRecyclingMsg (2197, the receiving side): any
//   metadata server, as a new name is anyone's to make (a name that is there is never replaced).
//   MigrateFileMsg (2181): any metadata server, as it keeps the file's data and names.
// - UpdateInodeDiskDataMsg (2141): in place of all this, only this node's own mirror master
//   (IsFromOwnMaster); SyncRedoLogMsg (1180) only the mirror buddy, and only records of moves
//   out of, and rmdirs in, the group's mirrored directories.
//
// Whether the connection of ctx comes from the holder of a directory's name, as a directory
// inode records it (its parent_mds: a node id, or a mirror group id when the parent is
// mirrored): the server's own in-process connection, node holder itself, a member of mirror
// group holder, or the mirror buddy of node holder (which takes over its names); each at its
// registered addresses and, while channel authentication is on, over an authenticated channel.
// Holder 0 (the root's record) is nobody's.
bool IsFromNameHolder(NetMessage::RespCtx& ctx, uint32_t holder);
// The one WARN line of a refusal by IsFromNameHolder: the request, the directory id and the
// sender.
void LogNotNameHolder(const char* what, const std::string& dir_id, NetMessage::RespCtx& ctx);

// While one lives, requests this server sends itself (in process) pass the gate that holds
// every request of a promoted secondary until its switch settles ran: the settles may take a
// step of their own at this server (a directory move of the group undone). The thread that runs
// the settles holds one around those steps. Another in-process request in that time passes too:
// it comes from this server's own work, never straight from a client.
class OwnSettleRequests {
 public:
  OwnSettleRequests();
  ~OwnSettleRequests();
  OwnSettleRequests(const OwnSettleRequests&) = delete;
  OwnSettleRequests& operator=(const OwnSettleRequests&) = delete;
};

// Lives while a forward of the buddy runs here, from before its last role check to its end. A
// member that took over settles, and answers as master, only once its last master's forwards
// ended (AwaitForwardsUnderWay): asked whether the group holds a name before, it would answer
// from before the forward made it, and the last master would take its change back.
class ForwardUnderWay {
 public:
  ForwardUnderWay();
  ~ForwardUnderWay();
  ForwardUnderWay(const ForwardUnderWay&) = delete;
  ForwardUnderWay& operator=(const ForwardUnderWay&) = delete;
};

// Waits until no forward of the buddy runs here, at most max_ms: false when some still do. A
// member that took over settles what its last master left only once its forwards ended.
bool AwaitForwardsUnderWay(uint32_t max_ms);

// A forward from the buddy reaching a node that is its group's master: the buddy still takes
// itself for the master (frozen or cut off through the switch). Refused (code 1, so that the
// buddy does not retry it), or two masters would change the group's tree at once, the forward
// beside this master's own requests and without their entry locks; the buddy's needs-resync
// report then meets the mgr's refusal, and the buddy refuses its requester. True when refused.
bool RefuseForwardAsMaster(NetMessage::RespCtx& ctx, uint16_t msg_type);
// For a forward that reads a payload of its own after that check: a master that stopped
// part-way through sending it may have lost the group to this node meanwhile, whose switch then
// settled without it (its wait for the last master's forwards is bounded). The refusal (as a
// forward that reaches a master, never kept) when this node is the group's master now, logged;
// null otherwise.
std::unique_ptr<MirroredMsgOutcome> RefusalOfPayloadAtMaster(NetMessage::RespCtx& ctx, uint16_t msg_type);
// That refusal's text, by which the forwarding member learns that its buddy is master.
inline constexpr const char* kTextForwardedToMaster = "Forwarded to the master";

// Whether this node is still its group's master (or in no group), asked by a master's request
// just before a step at another server: a master stopped through its group's switch (a long
// pause, a frozen VM) goes on with the request once it resumes, and a far step sent then would
// change that server for a member whose successor never heard of it. Its view of the group is
// the one the gate read; a resumed member refreshes it within moments, and until then (a view
// older than two state periods) the mgr is asked (MirrorCommEnv::ConfirmStillMaster): a request
// met right on the resume would otherwise go on before the refresh.
bool StillGroupMaster();
// This member's report on its buddy is written but not yet acknowledged by the mgr: waits a
// while for a report under way (another request's, or the heartbeat's), then tries once itself. The mgr's refusal
// turns this member dirty. True when the pair's mark stands: acknowledged, and this member clean
// (its buddy then waits for a resync from here and cannot take over meanwhile).
bool AwaitMarkVerdict();

// The role checks of a request of which this node is to be the primary: master of its group,
// local state clean, needs-resync report acknowledged. On failure the refusal is sent and false
// returned.
bool CheckPrimaryRole(NetMessage::RespCtx& ctx, uint16_t msg_type);

// The connection's peer as the peer-information request recorded it (kInvalid, 0 otherwise).
void ConnPeer(NetMessage::RespCtx& ctx, NodeType* type, uint32_t* id);

// Key of the session of a metadata server acting for a client: the origin's mirror group in
// bits 48..63, bit 32 for RmRofFileInode (2063), the client id in bits 0..31.
uint64_t MdsSessionKey(uint16_t group, uint16_t msg_type, uint32_t client_id);

// The session of the origin in store, created when absent, with one reference; null when the
// origin is a metadata server and the request class cannot name the client it acts for.
Session* RefOriginSession(SessionStore* store, NodeType origin_type, uint32_t origin_id, uint16_t msg_type,
                          bool supports_client_id, uint32_t client_id);
void UnrefSession(SessionStore* store, Session* session);

// lock_timeout_ms of the running configuration (3000 without one).
uint64_t LockTimeoutMs();

// An insert of dir/name sent by another server (a move's, a far link's) under way here, from
// before it checks that its sender still waits until it stored the name or dropped it. Another
// server's question whether dir/name holds what it moved or linked (a stat, a plain lookup, a
// withdraw) waits for such inserts (AwaitInserts) instead of being answered from a tree one is
// about to change: an insert that a pause held past its sender's budget would otherwise store
// after the sender was told the name was free, a second name for the entry. Only inserts are
// waited for, not the name's entry lock, which a rename here may hold while it waits for the
// very server that asks.
// A mirrored insert stays under way through its forward: until the secondary has it, the name
// is this member's alone.
class InsertUnderWay {
 public:
  InsertUnderWay(const std::string& dir_id, const std::string& name);
  ~InsertUnderWay();
  InsertUnderWay(const InsertUnderWay&) = delete;
  InsertUnderWay& operator=(const InsertUnderWay&) = delete;
  // The forward met a new master, or went unanswered once this member had lost its group: the
  // name here is one the successor may not keep (a member whose view still says master would
  // answer for it), so questions about it stay unanswered here until ForgetUnkeptInserts.
  void Unkept() { unkept_ = true; }

 private:
  std::string key_;
  bool unkept_ = false;
};
// False when an insert of dir/name was still under way after the lock timeout, or one was
// unkept (the answer would not be known).
bool AwaitInserts(const std::string& dir_id, const std::string& name);
// This member's tree is its group's again (it switched to master, or a resync made it clean).
void ForgetUnkeptInserts();

// mirror_rpc_timeout_ms of the running configuration (120000 without one, at least 1): all a
// hung secondary can hold one request's exchange with it, retries included.
uint32_t MirrorRpcTimeoutMs();

// A mirrored request's local execution ended in result: reports a failed local disk when the
// result asks for it (IoError, ReadonlyFilesystem; NoSpaceLeft only on the secondary).
void ReportDiskFailureIfAny(OrvuErr result, bool forwarded);

// The gate of a read-only request: true while the local consistency state is clean; otherwise
// logs the refusal, answers "Inconsistent local state." and returns false.
bool PassReadGate(NetMessage::RespCtx& ctx, uint16_t msg_type);

// A read handler's lookup or stat met err: IoError marks the local node with state 3,
// ReadonlyFilesystem with 1, both with the sync's refresh and disk-failure marks; the disk-state
// flag is cleared only when clear_disk_state is set. False, with nothing done, for any other err.
bool ReportReadDiskError(OrvuErr err, bool clear_disk_state);

// A mirrored request on the master, before it changes anything: during the start-up grace
// (MirrorCommTk) it waits, pinging, for a secondary that has not answered once since this server
// started, unless the pair is marked already, a resync runs or the state store shows the
// secondary down. A change made meanwhile would reach only this side.
void AwaitStartingSecondary();
// The secondary answered a forwarded request: the start-up grace ends.
void NoteSecondaryAnswered();

// SendToSlave before sending: true when the message is to be sent to the secondary of *group.
// Otherwise *result is SendToSlave's answer: true while a resync runs (nothing is sent), else
// the result of marking the pair as needing a resync because the secondary is not up and clean
// or the pair is marked already (a resync will bring the secondary in step, so waiting for it
// again, e.g. a hung one until the next state download, would only hold the request).
bool BeforeSendToSlave(uint16_t req_type, uint16_t* group, bool* result);
// SendToSlave after a failed exchange (err) or a different result of the secondary (received
// against expected); logs, switches the op-log cache to flushing and marks the pair; returns the
// result of the mark.
bool SlaveSendFailed(uint16_t req_type, OrvuErr err);
bool SlaveResultDiffers(uint16_t req_type, OrvuErr expected, OrvuErr received, const std::string& from,
                        const std::string& msg_text);
// A refused request of a group's master changed its tree all the same (a step it cannot take
// back) and sends no forward: as after a failed exchange, the op-log cache switches to flushing,
// so that the change reaches the secondary with its resync, and the pair is marked. No-op on a
// server that is no group's master.
void SecondaryMissesChange(uint16_t req_type, const std::string& what);

}  // namespace mirror_tk
