// The destination's side of a file move (MovingFileInsertMsg, 2041; reply 2042): creates the moved
// file's dentry, its inode inlined, under the new name in the destination directory, replacing a
// file of that name, and carries the file's open sessions, lock states and extended attributes
// over. Behind the message the sender streams a session block of session_len bytes and the
// attribute stream (StreamXattrState.h); the handler reads both before anything else, and a
// connection whose extra data stayed unread, or could not be read whole, is closed after the
// answer.
//
// Only metadata servers (or this server's in-process connection) may send it. A mirrored
// primary takes timed locks on the moved and the replaced file, the directory and the new name;
// over the in-process connection none, since the sending rename on this server holds them. A
// failure after the insert withdraws it again (an unlink that keeps the file's data), except
// when the insert replaced a file: then losing an attribute is better than losing both files.
//
// A request object belongs to the worker that runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/net/message/RenameMsg.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/handlers/create/LinkFarTk.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"
#include "mds/storage/StreamXattrState.h"

class DirInode;
class FileInode;
class MetaKV;
class Socket;

class MovingFileInsertMsgEx
    : public MirroredMessage<MovingFileInsertMsg,
                             std::tuple<FileIDTimedLock, FileIDTimedLock, DirIDTimedLock, ParentNameTimedLock>> {
 public:
  using Locks = std::tuple<FileIDTimedLock, FileIDTimedLock, DirIDTimedLock, ParentNameTimedLock>;
  // Caps of the attribute stream: more attributes answer ArgumentListTooLong, more bytes of
  // names and values ArgumentTooLarge.
  static constexpr uint32_t kMaxXattrs = 1024;
  static constexpr uint64_t kMaxXattrBytes = 16u << 20;
  // A session block is never longer than one message may be.
  static constexpr uint32_t kMaxSessionLen = 128u << 20;

  MovingFileInsertMsgEx();
  ~MovingFileInsertMsgEx() override;
  bool Process(NetMessage::RespCtx& ctx) override;

  // The extra data of the forwarded copy: the session block as received, then the attributes
  // as the inserted file now holds them. msg is the MovingFileInsertMsgEx.
  static OrvuErr StreamToSocketFn(Socket* sock, void* msg);

  // A member that became master: the moves within the group whose insert its last master
  // forwarded and whose rename it never did are settled as start-up settles the master's own
  // (MetaStore::FinishMove: done when the target name came, else the source stays), each under
  // the rename's locks, so that exactly one name holds the file before a request can reach
  // either. Returns how many it settled.
  static size_t SettleGroupMoves();

#ifdef ORVU_TEST_HOOKS
  // Replaces the result of the first attribute set when it answers other than OK.
  static inline std::function<OrvuErr()> set_xattr_hook;
#endif

 protected:
  Locks TimedLock(EntryLockStore& store, uint64_t timeout_ms, bool& acquired) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  void PrepareSlaveRequestArgs(ReqRespArgs& args, bool notify) override;
  bool IsMirrored() override { return to_dir.IsMirrored(); }
  bool IsAcrossMds() override { return true; }
  uint32_t GetClientId() override { return client; }

 private:
  OrvuErr RecvExtraData(Socket* sock);
  bool DecodeFileInode();
  OrvuErr Insert(NetMessage::RespCtx& ctx, bool is_secondary, bool* with_sessions);
  // Withdraws the inserted file without touching its data.
  void UndoInsert(std::shared_ptr<DirInode>& dir, uint32_t peer);
  OrvuErr IoWarn(NetMessage::RespCtx& ctx, OrvuErr err);

  std::unique_ptr<FileInode> inode_;
  std::vector<std::string> xattr_names_;
  std::vector<std::vector<char>> xattr_values_;
  std::unique_ptr<char[]> session_buf_;
  EntryInfo inserted_;
  xattr::StreamXattrState forward_xattrs_;
  bool extra_read_ = false;
  bool read_failed_ = false;
  bool in_process_ = false;
  // From the sender check until the forward ended: other servers' questions about the name wait.
  std::optional<mirror_tk::InsertUnderWay> under_way_;
  // The secondary's intent of a move within the group (written by Insert; null: none).
  MetaKV* move_kv_ = nullptr;
  kv::StoreIntent move_intent_;
  // A mirrored name of a far rof inode this insert replaced: its keeper is asked after the forward.
  link_far::GroupFallOver group_fall_;
};
