#include "mds/resync/LogSyncer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/cluster/MsgRoutes.h"
#include "common/net/message/ResyncKVLogMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/nodes/IoctlTk.h"
#include "common/nodes/MsgLib.h"
#include "mds/resync/ResyncApp.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/resync/ResyncJobCtl.h"
#include "mds/resync/ReplicaDir.h"
#include "mds/resync/TreeSyncer.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StreamXattrState.h"
#include "mds/storage/XattrTk.h"

namespace {

const char* const kReplicaDir = "replica";
// Every logged file-op path is relative to the metadata directory and starts with this.
const std::string kReplicaPrefix = "replica/";
constexpr uint8_t kMaxLogType = static_cast<uint8_t>(kv::LogType::kExportLinkOp);

uint32_t QueueCapacity() {
  ResyncApp* app = ResyncApp::OfCurrentThread();
  const int size = app ? app->resync_oplog_worker_queue_size() : 10000;
  return size < 0 ? 0u : static_cast<uint32_t>(size);
}

bool XattrsEnabled() {
  ResyncApp* app = ResyncApp::OfCurrentThread();
  return app == nullptr || app->enable_client_xattr();
}

// The dentry path of the packets: the directory joined with the name (the name alone for the
// top of the tree).
std::string DentryPacketPath(const Path& dir, const std::string& name) { return (dir / Path(name)).str(); }

void SleepFor(unsigned ms) {
  // Not cut short by anything: the pause is a debugging aid and always runs to its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

LogSyncer::LogSyncer(uint8_t index, const uint32_t& secondaryNodeId, ResyncJobCtl* job)
    : SyncSlaveBase(kThreadPrefix + std::to_string(index), secondaryNodeId),
      index_(index),
      queue_capacity_(QueueCapacity()),
      job_(job),
      sleep_(&SleepFor) {}

LogSyncer::~LogSyncer() = default;

unsigned LogSyncer::GetNewSize() {
  ResyncApp* app = ResyncApp::OfCurrentThread();
  const unsigned n = app ? app->nr_threads_logsync() : 0;
  return n > 1 ? n : 1;
}

void LogSyncer::pushOpJournal(const kv::LogEntry& entry) {
  {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    while (queue_.size() > queue_capacity_ && !IsTerminating()) {
      not_full_.wait_for(lock, std::chrono::milliseconds(kProducerWaitSliceMs));
    }
    queue_.push_back(entry);
  }
  not_empty_.notify_all();
}

void LogSyncer::ClearQueue() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.clear();
  }
  not_full_.notify_all();
}

size_t LogSyncer::queue_size() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size();
}

void LogSyncer::TerminateSelf() {
  SyncSlaveBase::TerminateSelf();
  // Under the queue mutex: a waiter that read the flag before it was set is waiting by now.
  std::lock_guard<std::mutex> lock(queue_mutex_);
  not_full_.notify_all();
  not_empty_.notify_all();
}

void LogSyncer::syncLoop() {
  for (;;) {
    const OrvuErr result = ResyncStart();
    if (result != OrvuErr::OK) {
      errors_ += 1;
      if (job_) job_->Abort();
      ORVU_LOG(LogTopic::kMirroring, kLogInfo, "LogSyncer aborted");
      break;
    }
    // A stream ended for idleness is opened again by the next entry.
    if (!ended_idle_ || !WaitForEntry()) break;
  }
  ORVU_LOG(LogTopic::kMirroring, kLogCtx, "log_synced={} err={}", synced_.load(), errors_.load());
}

bool LogSyncer::WaitForEntry() {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  while (queue_.empty() && !IsTerminating()) {
    not_empty_.wait_for(lock, std::chrono::milliseconds(kConsumerWaitSliceMs));
  }
  if (queue_.empty()) return false;
  // Asked to stop at the next entry boundary: what is queued stays, as within a stream.
  return !IsTerminating() || only_terminate_if_idle();
}

OrvuErr LogSyncer::ResyncStart() {
  ResyncApp* app = ResyncApp::OfCurrentThread();
  ResyncKVLogMsg req;
  req.has_xattrs = XattrsEnabled();
  req.set_feature_flags(ResyncKVLogMsg::kFlagOpLog | ResyncKVLogMsg::kFlagCasefold);

  stream_entered_ = false;
  ReqRespArgs args(nullptr, &req, ResyncKVLogMsg::kRespMsgType, RpcTimeoutCfg::Min(-1));
  args.stream_fn = &LogSyncer::StreamLogFn;
  args.stream_ctx = this;
  ReqRespNode target;
  target.id = secondary_node_id();
  target.node_store = app ? app->mds_nodes() : nullptr;
  const OrvuErr err = MsgLib::SendReqToNode(&target, &args);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to rpc with slave err={}", OrvuErrToStr(err));
    return err;
  }
  auto* reply = dynamic_cast<SimpleIntMsg*>(args.resp_msg);
  const OrvuErr result =
      reply ? static_cast<OrvuErr>(static_cast<int32_t>(reply->value())) : OrvuErr::RpcSendFailed;
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to resync log err={}", OrvuErrToStr(result));
  }
  return result;
}

OrvuErr LogSyncer::StreamLogFn(Socket* sock, void* self) { return static_cast<LogSyncer*>(self)->StreamLog(*sock); }

OrvuErr LogSyncer::StreamLog(Socket& sock) {
  if (stream_entered_) {
    // The request client retries a broken exchange on a new connection. The entry in flight
    // when the first one broke is lost, so the replay must not go on as if nothing happened:
    // end the new stream at once and fail.
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Log stream to slave was cut, not resumed node={}", secondary_node_id());
    SendEndOfStream(sock);
    return OrvuErr::RpcSendFailed;
  }
  stream_entered_ = true;
  ended_idle_ = false;
  OrvuErr result = OrvuErr::OK;
  for (;;) {
    if (IsTerminating() && !only_terminate_if_idle()) break;
    kv::LogEntry entry;
    bool got = false;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      const auto idle_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_stream_end_ms_);
      while (queue_.empty() && !IsTerminating()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= idle_end) {
          ended_idle_ = true;
          break;
        }
        not_empty_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                      idle_end - now, std::chrono::milliseconds(kConsumerWaitSliceMs)));
      }
      if (!queue_.empty()) {
        entry = std::move(queue_.front());
        queue_.pop_front();
        got = true;
      }
    }
    if (!got) {
      // Terminating with an empty queue, or idle: the secondary would drop the silent stream.
      if (ended_idle_) {
        ORVU_LOG(LogTopic::kMirroring, kLogDbg, "Ended an idle log stream node={} idle_ms={}", secondary_node_id(),
                 idle_stream_end_ms_);
      }
      break;
    }
    not_full_.notify_all();

    result = ResyncLog(sock, entry);
    if (result != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to sync log type={} err={}", static_cast<unsigned>(entry.type),
               OrvuErrToStr(result));
      errors_ += 1;
      if (job_) job_->Abort();
      break;
    }
    synced_ += 1;
  }
  // The end marker goes also after a failure; the request client then ends the exchange.
  std::unique_ptr<char[]> end(resyncpkt::AllocPacket(sizeof(uint32_t)));
  if (!end) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to allocate memory for resync packet");
    return result;
  }
  std::memset(end.get(), 0, sizeof(uint32_t));
  sock.Send(end.get(), sizeof(uint32_t), 0);
  return result;
}

OrvuErr LogSyncer::ResyncLog(Socket& sock, kv::LogEntry& entry) {
  if (job_ == nullptr || !job_->workers_stopped()) {
    ResyncApp* app = ResyncApp::OfCurrentThread();
    const unsigned ms = app ? app->debug_resync_oplog_rpc_sleep_ms() : 0;
    if (ms != 0 && sleep_) sleep_(ms);
  }
  if (static_cast<uint8_t>(entry.type) > kMaxLogType) return OrvuErr::InvalidArgument;

  OrvuErr err = OrvuErr::OK;
  switch (entry.type) {
    case kv::LogType::kFileOp:
      return ResyncLogForFileOp(sock, entry.file_op, entry.type);
    case kv::LogType::kTieringOp: {
      const kv::TieringOp& op = entry.tiering_op;
      err = SendResyncPacket(sock, std::make_tuple(entry.type, op.op, op.key, op.value));
      break;
    }
    case kv::LogType::kDisposalOp: {
      const kv::DisposalOp& op = entry.disposal_op;
      err = SendResyncPacket(sock, std::make_tuple(entry.type, op.op, op.key, op.entry));
      break;
    }
    case kv::LogType::kRedoLogOp: {
      const kv::RedoLogOp& op = entry.redo_log_op;
      err = SendResyncPacket(sock, std::make_tuple(entry.type, op.op, op.key, op.value));
      break;
    }
    case kv::LogType::kRecycleOp: {
      const kv::RecycleOp& op = entry.recycle_op;
      err = SendResyncPacket(sock, std::make_tuple(entry.type, op.op, op.key, op.kv));
      break;
    }
    case kv::LogType::kExportLinkOp: {
      const kv::ExportLinkOp& op = entry.export_link_op;
      err = SendResyncPacket(sock, std::make_tuple(entry.type, op.op, op.key, op.value));
      break;
    }
  }
  if (err != OrvuErr::OK) return err;
  return RecvAck(sock);
}

OrvuErr LogSyncer::ResyncLogForFileOp(Socket& sock, kv::FileOp& op, kv::LogType type) {
  if (op.path.compare(0, kReplicaPrefix.size(), kReplicaPrefix) != 0) {
    // Only the mirrored tree is replayed; anything else would name a file outside it.
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refused file_op path={} outside the mirrored tree", op.path);
    return OrvuErr::InvalidArgument;
  }
  const Path path(op.path.substr(kReplicaPrefix.size()));
  const bool removed = op.op == kv::FileOpType::kRemoved;
  switch (op.type) {
    case kv::FileType::kDentryName: {
      const std::string& text = path.str();
      const size_t slash = text.rfind('/');
      std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
      const Path dir(slash == std::string::npos ? std::string() : text.substr(0, slash));
      if (removed) return DeleteDentry(sock, path.dirname(), std::move(name), type);
      return StreamDentry(sock, dir, std::move(name), type);
    }
    case kv::FileType::kEntryIdOrInode:
    case kv::FileType::kDirectory: {
      const bool isDir = op.type == kv::FileType::kDirectory;
      if (removed) return DeleteInode(sock, path, isDir, type);
      return StreamInode(sock, path, isDir, type);
    }
  }
  ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Unknown file_type={} fop={}", static_cast<uint32_t>(op.type), op.path);
  return OrvuErr::InternalError;
}

OrvuErr LogSyncer::StreamInode(Socket& sock, const Path& path, bool isDir, kv::LogType type) {
  const Path full = Path(kReplicaDir) / path;
  std::vector<char> content;
  bool casefold = false;
  kv::FileType fileType = kv::FileType::kEntryIdOrInode;
  if (isDir) {
    fileType = kv::FileType::kDirectory;
    IoctlTk ioctl(full.str());
    if (ioctl.fd() < 0 || !ioctl.GetDirCasefold(casefold)) {
      ORVU_LOG(LogTopic::kStates, kLogInfo, "Failed to get casefold path={} err={}", full.str(), ioctl.error_msg());
      casefold = false;
    }
  } else {
    const OrvuErr err = ResyncHelper::GetRaw(full, content);
    // Gone or emptied since it was logged: its removal follows in the log.
    if (err == OrvuErr::DontExist || err == OrvuErr::NoDataAvailable) return OrvuErr::OK;
    if (err != OrvuErr::OK) return err;
  }

  OrvuErr err = SendResyncPacket(sock, std::make_tuple(type, fileType, path.str(), std::move(content), false, casefold));
  if (err != OrvuErr::OK) return err;

  if (XattrsEnabled()) {
    xattr::StreamXattrState state;
    state.path = full.str();
    xattr::ListResult listed = xattr::ListUserXattrs(state.path);
    if (listed.err == OrvuErr::DontExist) {
      ORVU_LOG(LogTopic::kMirroring, kLogDbg, "List xattrs for a deleted path={}", state.path);
    } else if (listed.err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to list xattrs path={} err={}", state.path,
               OrvuErrToStr(listed.err));
      return OrvuErr::InternalError;
    } else {
      state.names = std::move(listed.names);
    }
    const OrvuErr sent = xattr::StreamXattrState::StreamXattrFn(&sock, &state);
    ORVU_LOG(LogTopic::kGeneral, sent != OrvuErr::OK ? kLogWarn : kLogDbg, "Sent xattrs path={} err={}", state.path,
             OrvuErrToStr(sent));
    if (sent != OrvuErr::OK && sent != OrvuErr::DontExist && sent != OrvuErr::NoDataAvailable) {
      return OrvuErr::InternalError;
    }
  }
  return RecvAck(sock);
}

OrvuErr LogSyncer::DeleteInode(Socket& sock, const Path& path, bool isDir, kv::LogType type) {
  const kv::FileType fileType = isDir ? kv::FileType::kDirectory : kv::FileType::kEntryIdOrInode;
  OrvuErr err = SendResyncPacket(sock, std::make_tuple(type, fileType, path.str(), std::vector<char>(), true, false));
  if (err != OrvuErr::OK) return err;
  return RecvAck(sock);
}

namespace {

// An inlined name without an entry-id twin: a rof inode's own name file.
bool IsStandaloneName(const Dentry& dentry, const std::string& name_path) {
  if (!dentry.IsInlined() || !ReplicaDir::IsComponent(dentry.eid())) return false;
  struct stat st {};
  if (::lstat(name_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  const size_t slash = name_path.rfind('/');
  const std::string twin = name_path.substr(0, slash + 1) + ReplicaDir::kEidDirName + "/" + dentry.eid();
  struct stat ts {};
  return ::lstat(twin.c_str(), &ts) != 0 && errno == ENOENT;
}

}  // namespace

OrvuErr LogSyncer::StreamDentry(Socket& sock, const Path& dir, std::string name, kv::LogType type) {
  Dentry dentry;
  OrvuErr err = dentry.LoadFromDentryName((Path(kReplicaDir) / dir).str(), name);
  // Gone since it was logged: its removal follows in the log.
  if (err == OrvuErr::DontExist) return OrvuErr::OK;
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to open path={} name={} err={}", dir.str(), name,
             OrvuErrToStr(err));
    return OrvuErr::InternalError;
  }
  std::string packetPath = DentryPacketPath(dir, name);
  const std::string namePath = (Path(kReplicaDir) / dir).str() + "/" + name;
  if (IsStandaloneName(dentry, namePath)) {
    // A rof inode's name of its own (a hard link of a rof file): its record is the name file's.
    std::vector<char> raw;
    err = ResyncHelper::GetRaw(Path(namePath), raw);
    if (err == OrvuErr::DontExist || err == OrvuErr::NoDataAvailable) return OrvuErr::OK;
    if (err != OrvuErr::OK) return err;
    err = SendResyncPacket(sock, std::make_tuple(type, kv::FileType::kDentryName, std::move(packetPath), false,
                                                 std::move(raw), false));
  } else if (dentry.IsInlined() || TreeSyncer::IsRofLinked(namePath, dentry.eid())) {
    // The name is a link of the entry-id file, or of the rof inode a far link moved it to: the
    // secondary links it again to whichever of the two it holds.
    if (TreeSyncer::IsRofLinked(namePath, dentry.eid())) {
      // The rof inode's own entry goes to another syncer and may reach the secondary after this
      // name, which would then find nothing to link to and be lost: its record goes first here
      // (the other copy rewrites the same file in place).
      const std::string rof = PersistFS::CalcRofInodePath(dentry.eid());
      if (rof.compare(0, kReplicaPrefix.size(), kReplicaPrefix) != 0) return OrvuErr::InternalError;
      err = StreamInode(sock, Path(rof.substr(kReplicaPrefix.size())), false, type);
      if (err != OrvuErr::OK) return err;
    }
    err = SendResyncPacket(sock, std::make_tuple(type, kv::FileType::kDentryName, std::move(packetPath), true,
                                                 dentry.eid(), false));
  } else {
    std::vector<char> record(kDentryBufLen);
    auto [encoded, len] = dentry.EncodeDentry(record.data(), static_cast<unsigned>(record.size()));
    if (encoded != OrvuErr::OK) return encoded;
    record.resize(len);
    err = SendResyncPacket(sock, std::make_tuple(type, kv::FileType::kDentryName, std::move(packetPath), false,
                                                 std::move(record), false));
  }
  if (err != OrvuErr::OK) return err;
  return RecvAck(sock);
}

OrvuErr LogSyncer::DeleteDentry(Socket& sock, const Path& dir, std::string name, kv::LogType type) {
  OrvuErr err = SendResyncPacket(
      sock, std::make_tuple(type, kv::FileType::kDentryName, DentryPacketPath(dir, name), true, std::string(), true));
  if (err != OrvuErr::OK) return err;
  return RecvAck(sock);
}

OrvuErr LogSyncer::RecvAck(Socket& sock) { return resyncpkt::RecvIntAck(sock, ResyncKVLogMsg::kRespMsgType); }
