// Restore of a file from the recycle bin (ReMkFileFromRecyclingMsg, 2197; reply 2198). On the
// server that holds the file's recycle record and its separate inode file, the file's dentry is
// made again, its inode inlined, in its former parent directory: here when this server's mirror
// group owns the parent (node_id), else on the parent's owner, which gets the encoded inode in
// the request (from_remote) and the file's extended attributes streamed behind it on the same
// connection. Then the separate inode file and the recycle records go. Nothing is rolled back: a
// repeated request finds what an earlier one did and completes it. An intent (kRestore) stands
// from before the name is made until the records are gone, so the bin never hands a restored
// file's data to the collector, and start-up finishes a restore cut short here. A mirror group's
// master restoring into another server's directory copies the intent to its secondary before the
// far name is made (link_far::CopyToSecondary), since a master dead before its forward leaves
// the secondary's bin copy holding the same data; the forward, or a repeated restore, ends it.
//
// A request with from_remote (the receiving side) only creates the dentry and sets the streamed
// attributes; only metadata servers (or this server's own in-process connection) may send it.
// A mirrored primary locks the parent directory. A connection whose attribute stream could not
// be read whole, or stayed unread, is closed after the answer. A request object belongs to the
// worker that runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mds/kv/StoreIntent.h"

#include "common/net/message/ReMkFileFromRecyclingMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"
#include "mds/storage/StreamXattrState.h"

class Socket;
struct FileRefOut;

class ReMkFileFromRecyclingMsgEx : public MirroredMessage<ReMkFileFromRecyclingMsg, DirIDLock> {
 public:
  using Outcome = ErrCodeOutcome<ReMkFileFromRecyclingRespMsg, ReMkFileFromRecyclingMsg::kMsgType>;
  // Caps of a received attribute stream: more attributes answer ArgumentListTooLong, more bytes
  // of names and values ArgumentTooLarge (a file cannot hold more anyway).
  static constexpr uint32_t kMaxXattrs = 1024;
  static constexpr uint64_t kMaxXattrBytes = 16u << 20;
  static constexpr size_t kMaxValueLen = 65536;

  ReMkFileFromRecyclingMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

  // The stream callback of the exchange: the attributes of state (a xattr::StreamXattrState).
  // Always OK, so that the receiver's answer is read: a value that cannot be read is told to the
  // receiver inside the stream.
  static OrvuErr StreamToSocketFn(Socket* sock, void* state);

#ifdef ORVU_TEST_HOOKS
  // Answers in place of the removal of the separate inode file when it gives other than OK.
  static inline std::function<OrvuErr()> unlink_inode_hook;
#endif

 protected:
  DirIDLock Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  // The entry's flag; also a restore of a file a mirror group kept (its inode file in the pair's
  // tree) into another server's directory: the secondary's bin copy must go with the master's.
  bool IsMirrored() override;
  void PrepareSlaveRequestArgs(ReqRespArgs& args, bool notify) override;

 private:
  OrvuErr RecvExtraData(Socket* sock);
  OrvuErr Restore(bool is_secondary);
  OrvuErr LocalMkDentryAndInode(FileRefOut& ref);
  // *answered: the directory's server answered (it is done with the request, whatever it said).
  OrvuErr RemoteMkDentryAndInode(FileRefOut& ref, bool* answered);
  // After an answered failure at the directory's server: whether its directory may hold the
  // restored name (also as <name>.<deletion time>); true unless it told that neither holds it.
  bool FarNameMayStand();
  OrvuErr InsertFileFromRemote();
  // The intent of this restore, the name made at `owner` (a group id for a mirrored parent).
  kv::StoreIntent RestoreIntent(uint32_t owner, bool inode_mirrored) const;
  // The record of the recycled inode; empty with *err set when it cannot be encoded.
  std::vector<char> EncodeInode(FileRefOut& ref, OrvuErr* err);
  std::optional<bool> mirrored_;
  // The restored file as its dentry in the parent names it (the name may have been extended).
  EntryInfo RestoredEntry(const std::string& name);
  // The attributes set on restored_ one by one, as a change of the file.
  OrvuErr SetRestoredXattrs(const std::vector<std::string>& names, const std::vector<std::vector<char>>& values);
  bool HasStream() const { return IsFeatureFlagSet(kFlagXattrsFollow); }

  std::vector<std::string> xattr_names_;
  std::vector<std::vector<char>> xattr_values_;
  xattr::StreamXattrState stream_;
  EntryInfo restored_;  // what the forwarded stream reads the attributes back from
  bool recv_failed_ = false;
  bool extra_read_ = false;
};
