/*
 * Carries the resync streams that a derived thread starts from its syncLoop. ResyncAt sends the
 * request for one directory and lets the caller's callback write the packets; that callback can
 * use StreamInode, which sends a file's packet and xattrs and then waits for the acknowledgement.
 * The packet allocator and the acknowledgement wait are process-wide atomics, shared by all
 * streams. The running and idle flags are guarded by the mutex, while the base path has no lock
 * and belongs to the streaming thread.
 */
#include "mds/resync/SyncSlaveBase.h"

#include <atomic>
#include <exception>

#include "common/cluster/MsgRoutes.h"
#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/ResyncRawInodesMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/MsgLib.h"
#include "common/threading/AbstractApp.h"
#include "mds/resync/ResyncApp.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/storage/StreamXattrState.h"
#include "mds/storage/XattrTk.h"

namespace resyncpkt {

namespace {

// The non-throwing form reports exhausted memory as null, which the packet writers turn into
// OutOfMemory instead of an exception.
char* DefaultAlloc(size_t len) { return new (std::nothrow) char[len]; }

std::atomic<PacketAllocFn> packet_alloc{&DefaultAlloc};
std::atomic<int> ack_wait_ms{kAckWaitMs};

}  // namespace

// Returns the former value so that a caller can put it back afterwards.
int SetAckWaitMs(int ms) { return ack_wait_ms.exchange(ms); }
int AckWaitMs() { return ack_wait_ms.load(); }

// Null selects the default again, so AllocPacket never calls through a null pointer.
PacketAllocFn SetPacketAllocator(PacketAllocFn fn) { return packet_alloc.exchange(fn ? fn : &DefaultAlloc); }

char* AllocPacket(size_t len) { return packet_alloc.load()(len); }

}  // namespace resyncpkt

namespace {

const char* const kReplicaDir = "replica";

// The result of a received reply of type respType; InternalError for an empty buffer,
// RpcSendFailed for any other type (a control reply included).
OrvuErr RecvAckOfType(Socket& sock, unsigned respType) {
  // The wait is read anew for each acknowledgement, so a changed value takes effect from the next
  // one, even within a running stream.
  MsgLib::RecvBuf buf = MsgLib::RecvMsgBuf(&sock, RpcTimeoutCfg::Exact(resyncpkt::AckWaitMs()));
  // Fewer bytes than a message header cannot be parsed, so they are treated like no reply.
  if (!buf.buf || buf.len < kMsgHeaderLen) return OrvuErr::InternalError;
  // The factory that decodes the reply hangs on the calling thread's app; on a thread without one
  // the reply cannot be read and the result is InternalError.
  NetApp* app = NetApp::OfCurrentThread();
  AbstractNetMessageFactory* factory = app ? app->net_msg_factory() : nullptr;
  if (factory == nullptr) return OrvuErr::InternalError;
  std::unique_ptr<NetMessage> msg = factory->CreateMessage(buf.buf.get(), buf.len);
  // The type is compared before the cast below, because the cast alone could accept an integer
  // message that answers something else.
  if (!msg || msg->msg_type() != respType) return OrvuErr::RpcSendFailed;
  auto* reply = dynamic_cast<SimpleIntMsg*>(msg.get());
  if (reply == nullptr) return OrvuErr::RpcSendFailed;
  return static_cast<OrvuErr>(static_cast<int32_t>(reply->value()));
}

}  // namespace

namespace resyncpkt {

// Opens the file-local receiver to other streams with their own reply type, such as the client
// list push.
OrvuErr RecvIntAck(Socket& sock, unsigned respType) { return RecvAckOfType(sock, respType); }

}  // namespace resyncpkt

SyncSlaveBase::SyncSlaveBase(std::string name, uint32_t secondaryNodeId)
    : Thread(std::move(name)), secondary_node_id_(secondaryNodeId) {}

SyncSlaveBase::~SyncSlaveBase() = default;

// Counterpart of kFlagJoinStream in ResyncAt, which holds the request back. For a socket that is
// not a StandardSocket this does nothing.
void SyncSlaveBase::SendHeldRequest(Socket& sock) {
  if (auto* tcp = dynamic_cast<StandardSocket*>(&sock)) tcp->FlushHeldOutput();
}

OrvuErr SyncSlaveBase::SendEndOfStream(Socket& sock) {
  // A length word of 0 cannot be mistaken for a file packet, whose fields take at least 11 bytes.
  const uint32_t end = 0;
  sock.Send(&end, sizeof(end), 0);
  return OrvuErr::OK;
}

uint32_t SyncSlaveBase::ConvertToResyncFlag(TreeDirType t) {
  switch (t) {
    case TreeDirType::kInodesHash:
      return ResyncRawInodesMsg::kFlagInodesHash;
    case TreeDirType::kDentriesHash:
      return ResyncRawInodesMsg::kFlagDentriesHash;
    case TreeDirType::kContent:
      return ResyncRawInodesMsg::kFlagDentriesDir;
  }
  // Reached only for a value outside the three enumerators; the request then carries no directory
  // kind.
  return 0;
}

OrvuErr SyncSlaveBase::ResyncAt(TreeDirType dirType, const Path& dir, bool wholeDir, bool isCasefold,
                                StreamFn streamFn, void* arg) {
  // Must be set before the request is sent, since streamFn runs during SendReqToNode and
  // StreamInode joins its names to this path. For dir "a/b" it becomes "replica/a/b", while the
  // request carries "a/b" without the prefix.
  base_path_ = Path(kReplicaDir) / dir;
  ResyncApp* app = ResyncApp::OfCurrentThread();

  ResyncRawInodesMsg req;
  req.base_path = dir.str();
  // Without an app xattrs count as enabled. StreamInode decides by the same rule, and the two must
  // agree: has_xattrs announces an xattr stream behind the file packets, and a mismatch would
  // leave the secondary reading the wrong bytes.
  req.has_xattrs = app ? app->enable_client_xattr() : true;
  req.whole_dir = wholeDir;
  req.is_casefold = isCasefold;
  // kFlagCasefold is set whatever isCasefold says; the actual value travels in the is_casefold
  // field.
  req.set_feature_flags(static_cast<uint16_t>(ConvertToResyncFlag(dirType) | ResyncRawInodesMsg::kFlagCasefold));

  ReqRespArgs args(nullptr, &req, ResyncRawInodesMsg::kRespMsgType, RpcTimeoutCfg::Min(-1));
  // A full resync makes one request per hash directory, tens of thousands, most of them empty:
  // the request leaves with the stream's first bytes (mostly just its end marker) in one send,
  // and after the end marker the secondary sends the request's reply and nothing else, which one
  // receive takes (where a receive that found nothing, a poll and two more calls did).
  args.flags |= ReqRespArgs::kFlagJoinStream | ReqRespArgs::kFlagLoneReply;
  args.stream_fn = streamFn;
  args.stream_ctx = arg;
  ReqRespNode target;
  target.id = secondary_node_id_;
  target.node_store = app ? app->mds_nodes() : nullptr;
  OrvuErr err = MsgLib::SendReqToNode(&target, &args);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to rpc err={}", OrvuErrToStr(err));
    return err;
  }
  auto* reply = dynamic_cast<SimpleIntMsg*>(args.resp_msg);
  // The exchange itself succeeded here, so this is the secondary's verdict on the whole stream;
  // without a usable reply it is RpcSendFailed.
  OrvuErr result = reply ? static_cast<OrvuErr>(static_cast<int32_t>(reply->value())) : OrvuErr::RpcSendFailed;
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to resync dir={} err={}", dir.str(), OrvuErrToStr(result));
  }
  return result;
}

OrvuErr SyncSlaveBase::StreamInode(Socket& sock, std::string name, bool isDir) {
  const Path full = base_path_ / Path(name);
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Will stream f={} isdir={}", full.str(), isDir);

  // Stays empty for a directory, whose packet carries only its kind and name.
  std::vector<char> content;
  kv::FileType packType = kv::FileType::kDirectory;
  if (!isDir) {
    packType = kv::FileType::kEntryIdOrInode;
    OrvuErr err = ResyncHelper::GetRaw(full, content);
    // Removed or emptied since it was listed: nothing to copy.
    if (err == OrvuErr::DontExist || err == OrvuErr::NoDataAvailable) return OrvuErr::OK;
    if (err != OrvuErr::OK) return err;
  }

  // The name may be moved because full was built from it above. These four field types match the
  // shortcut in MeasureFields: 1 byte of kind, 5 around the name, 4 before the content and 1 flag
  // make 11. A 5-byte name with 100 bytes of content thus measures 116, and 120 bytes are sent
  // with the length word.
  OrvuErr err = SendResyncPacket(sock, std::make_tuple(packType, std::move(name), std::move(content), false));
  if (err != OrvuErr::OK) return err;

  ResyncApp* app = ResyncApp::OfCurrentThread();
  if (app == nullptr || app->enable_client_xattr()) {
    xattr::StreamXattrState state;
    state.path = full.str();
    xattr::ListResult listed = xattr::ListUserXattrs(state.path);
    // The file vanished after its packet went out. The names stay empty, but the xattr stream
    // below is still written, because the request has announced one.
    if (listed.err == OrvuErr::DontExist) {
      ORVU_LOG(LogTopic::kMirroring, kLogDbg, "List xattrs for a deleted path={}", state.path);
    } else if (listed.err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to list xattrs full_path={} err={}", state.path,
               OrvuErrToStr(listed.err));
      return OrvuErr::InternalError;
    } else {
      state.names = std::move(listed.names);
    }
    OrvuErr sent = xattr::StreamXattrState::StreamXattrFn(&sock, &state);
    if (sent != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to send xattrs full_path={} err={}", state.path,
               OrvuErrToStr(sent));
      // A file or xattr that disappeared meanwhile is tolerated and the acknowledgement is still
      // collected; any other error ends the stream.
      if (sent != OrvuErr::DontExist && sent != OrvuErr::NoDataAvailable) return OrvuErr::InternalError;
    }
  }
  // Waits only after the xattrs, since one acknowledgement covers the packet and the xattr stream
  // together.
  return RecvAck(sock);
}

OrvuErr SyncSlaveBase::RecvAck(Socket& sock) { return RecvAckOfType(sock, ResyncRawInodesMsg::kRespMsgType); }

void SyncSlaveBase::Run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
  }
  cond_.notify_all();
  try {
    ORVU_LOG(LogTopic::kMirroring, kLogDbg, "Module started");
    Thread::RegSignalHandler();
    syncLoop();
    ORVU_LOG(LogTopic::kMirroring, kLogDbg, "Module stopped");
  } catch (std::exception& e) {
    // A std::exception that escapes syncLoop ends the loop for good: it is handed to the app, if
    // there is one, and the thread runs out.
    if (AbstractApp* a = app()) a->HandleModuleException(e);
  }
  {
    // Placed after the catch block, so the flag is also cleared when syncLoop ended by such an
    // exception.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  cond_.notify_all();
}

bool SyncSlaveBase::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

// Only stores the wish; the thread is not woken, and a loop that honours it sees the new value
// when it next asks.
void SyncSlaveBase::set_only_terminate_if_idle(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  only_terminate_if_idle_ = on;
}

bool SyncSlaveBase::only_terminate_if_idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return only_terminate_if_idle_;
}
