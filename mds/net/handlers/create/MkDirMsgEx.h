// The client's directory creation (MkDirMsg, 2001; reply MkDirRespMsg, 2002) on the server that
// owns the parent. The master chooses the new inode's owner by capacity (a metadata server, or a
// mirror group for a directory under a mirrored parent), the mode and the ACLs, has the inode made
// there with MkLocalDirMsg (2037, also when the owner is this server), then creates the dentry
// here; a dentry that cannot be made takes the inode away again (RmLocalDirMsg). The forwarded
// copy only creates the same dentry on the secondary, with the master's entry and parent times.
//
// An inode made at another server for an unmirrored parent is owned by an intent here
// (kv::StoreIntent::Op::kMkDirFar), so that a crash of either server or a lost answer never
// leaves a directory inode that no name reaches:
//   1. the intent, synced.                                             [mkdir-far-recorded]
//   2. the inode at its owner (2037), within the peer budget (rename_dir::BoundByPeerBudget);
//      the owner drops a request whose sender gave up waiting, under the new id's lock, so a
//      late one never lands after the take-back below.     [owner: mkdir-far-before-reply]
//                                                                     [mkdir-far-inode-made]
//   3. the name here.                                                   [mkdir-far-name-made]
//   4. the intent goes; the client is answered 0.
// A refusal by the owner (it answered) made nothing: the intent goes and the refusal is
// answered. No answer, or a name that could not be made: the inode is taken back (2039; gone
// already counts) before the error is answered; when that finds no answer either, the intent
// is marked kCounted and the far-link resolver (link_far::ResolvePending) takes the inode back
// later. Start-up (MetaStore::RecoverIntents, before anything serves) drops an intent whose name
// holds the new entry and marks the others kCounted. Under a mirrored parent the master copies
// the intent to its secondary after step 1 (link_far::CopyToSecondary), the forward of the name
// drops the copy there, and a secondary that becomes master with the copy still there takes the
// inode back (the name never reached it, and the client was never answered), unless its name
// there holds the inode (it died between the forwarded name and the copy's drop).
//
// An inode held here (kv::StoreIntent::Op::kMkDir): under a mirrored parent the inode's own
// forward (2037) reaches the secondary before the name's, so the secondary keeps the same intent
// from the inode until the name's forward; start-up and the switch to master
// (SettleUnnamedMirroredDirs) take away an inode whose name never came. A master whose name's
// forward leaves the pair out of step (the needs-resync mark failed too) takes the directory back
// before it refuses the request (UndoUnforwarded; a far inode is taken back at its owner as a
// name that could not be made is), and an inode request that failed has its
// inode removed here: an error answer leaves nothing made. That request waits at most
// mirror_rpc_timeout_ms, retries included: a group whose needs-resync report the mgr has not
// acknowledged refuses it meanwhile, and the parent's locks would be held as long.
//
// Locks (master of a mirrored parent only): the parent's DirIDLock and the (parent, name) lock,
// then, around the dentry, the new entry's FileIDLock in the unmirrored sessions' lock store. A
// request object belongs to the worker that runs it.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class DirInode;

namespace mkdir_far {
// The kill points of the road above (test builds; ORVU_KILL_POINT).
inline constexpr const char* kRecorded = "mkdir-far-recorded";
inline constexpr const char* kBeforeReply = "mkdir-far-before-reply";
inline constexpr const char* kInodeMade = "mkdir-far-inode-made";
inline constexpr const char* kNameMade = "mkdir-far-name-made";
}  // namespace mkdir_far

class MkDirMsgEx : public MirroredMessage<MkDirMsg, std::tuple<HashDirLock, DirIDLock, ParentNameLock>> {
 public:
  using Locks = std::tuple<HashDirLock, DirIDLock, ParentNameLock>;
  using Outcome = ErrorAndEntryInfoOutcome<MkDirMsg::kMsgType>;

  static constexpr uint16_t kFlagUnmirrored = 0x1;  // under a mirrored parent: an unmirrored directory
  static constexpr uint16_t kFlagKnowsLinks = 0x40;
  static constexpr uint16_t kFlagFromParent = 0x80;  // owner and mode of the parent
  // Kill point (test builds) of the secondary: the forwarded name made, not yet answered.
  static constexpr const char* kKillNameApplied = "mkdir-forward-applied";

  MkDirMsgEx();
  bool Process(NetMessage::RespCtx& ctx) override;
  // A member that becomes master: the mkdirs under its group's directories that the last master
  // began (their inodes forwarded here) and never finished here lose their inodes, as start-up
  // does it. The number settled.
  static size_t SettleUnnamedMirroredDirs();

 protected:
  Locks Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return pei.IsMirrored(); }
  bool UndoUnforwarded(NetMessage::RespCtx& ctx) override;

 private:
  std::unique_ptr<Outcome> mkDirMaster(NetMessage::RespCtx& ctx);
  std::unique_ptr<Outcome> mkDirSlave();
  // answered, when given: the request goes within the peer budget, and *answered tells whether
  // the owner answered (false: the inode may or may not have been made).
  OrvuErr mkRemoteDirInode(NetMessage::RespCtx& ctx, std::shared_ptr<DirInode>& parent, const std::string& dirName,
                           EntryInfo* newDir, const std::vector<char>& defaultAcl, const std::vector<char>& accessAcl,
                           bool* answered = nullptr);
  OrvuErr mkDirDentry(std::shared_ptr<DirInode>& parent, const std::string& dirName, const EntryInfo* newDir,
                      bool newDirMirrored);
  OrvuErr mkRemoteDirCompensate(NetMessage::RespCtx& ctx, EntryInfo* newDir);
  // Mode and ACLs of the new directory from the parent's default ACL; m and umask change in place.
  OrvuErr ApplyAcls(DirInode& parent, std::vector<char>* defaultAcl, std::vector<char>* accessAcl);

  // The intent's road settled here: a failed mkdir's inode goes, or the intent stays.
  static void SettleHere(const kv::StoreIntent& intent);

  static constexpr uint64_t kMaxSettled = 100000;
  std::string entry_id_;
  // Sent by a handler of this process, which holds the entry locks it needs (Process takes them
  // for every other unmirrored request).
  bool in_process_ = false;
  EntryInfo new_entry_;
  // The inode is held here, under intent_ (the road of an inode of this server).
  bool guarded_ = false;
  kv::StoreIntent intent_;
  // The inode is at another server (or group), under far_intent_.
  bool far_ = false;
  kv::StoreIntent far_intent_;
};
