/*
 * Serves requests from one local stream connection, one after another, on the worker's own thread.
 * Run allocates the buffers, then RunLoop waits for data and hands each request to HandleNewData,
 * which reads it into the input buffer, builds the message and processes it with the output buffer
 * for the reply. A false result means the connection has been shut down, so the loop ends and
 * AfterRunLoop follows.
 */
#include "common/net/sock/UnixConnWorker.h"

#include <unistd.h>

#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/NetMessage.h"
#include "common/net/message/OpCodes.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/StandardSocket.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/HighResolutionStats.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/Time.h"

UnixConnWorker::UnixConnWorker(const std::string& threadName) : Thread(threadName) {
  // Looked up here and not in Run, since the answer depends on the calling thread and Run executes
  // on the new one.
  NetApp* app = NetApp::OfCurrentThread();
  factory_ = app != nullptr ? app->net_msg_factory() : nullptr;
}

void UnixConnWorker::Run() {
  try {
    RegSignalHandler();
    InitBuffers();
    RunLoop();
    AfterRunLoop();
  } catch (std::exception& e) {
    // Failed buffer allocation arrives here, as does a non-socket exception from a handler;
    // AfterRunLoop is then skipped.
    if (app() != nullptr) app()->HandleModuleException(e);
  }
}

void UnixConnWorker::InitBuffers() {
  long page = sysconf(_SC_PAGESIZE);
  // Falls back to 4096 when sysconf fails with -1. aligned_alloc wants a size that is a multiple
  // of the alignment: kBufLen is 1024 pages of 4096.
  size_t align = page > 0 ? static_cast<size_t>(page) : 4096;
  buf_in_.reset(static_cast<char*>(std::aligned_alloc(align, kBufLen)));
  buf_out_.reset(static_cast<char*>(std::aligned_alloc(align, kBufLen)));
  if (buf_in_ == nullptr || buf_out_ == nullptr) {
    throw ModuleInitException("Failed to allocate the buffers of in-process connection worker " + name());
  }
}

void UnixConnWorker::SetSocketOptions(StandardSocket* sock) {
  try {
    sock->SetSoKeepAlive(true);
  } catch (SocketException&) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to enable SoKeepAlive");
  }
}

void UnixConnWorker::InvalidateConnection() {
  try {
    // Swallowing the error matters for calls made inside HandleNewData's try block, whose handlers
    // would otherwise shut the connection down a second time.
    worker_socket()->ShutdownAndRecvDisconnect(kInvalidateWaitMs);
  } catch (SocketException&) {
    // the worker ends either way
  }
}

void UnixConnWorker::RunLoop() {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Ready (thread_id={})", static_cast<long>(gettid()));
  StandardSocket* sock = worker_socket();
  while (!IsTerminating()) {
    try {
      // A wait without data returns to the loop condition, which is how a stop request gets
      // noticed on a quiet connection.
      if (!sock->WaitForIncomingData(wait_ms_)) continue;
      if (!HandleNewData(buf_in_.get(), kBufLen, buf_out_.get(), kBufLen)) return;
    } catch (SocketInterruptedPollException&) {
      continue;
    } catch (SocketException& e) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Error occurred on the workerEndpoint socket. err={}", e.what());
      return;
    }
  }
}

bool UnixConnWorker::HandleNewData(char* in, uint32_t inLen, char* out, uint32_t outLen) {
  StandardSocket* sock = worker_socket();
  // In-process requests are counted nowhere: a zeroed record of this call.
  HighResolutionStats stats;
  NetMessage::RespCtx ctx(sock, nullptr, out, outLen, nullptr, 0, &stats, in_process());
  std::unique_ptr<NetMessage> msg;
  try {
    sock->RecvExactT(in, kMsgHeaderLen, 0, kRecvTimeoutMs);
    const uint32_t msgLen = NetMessageHeader::Parse(in, kMsgHeaderLen).msg_len;
    // Tested before the rest is read, so a length from the peer cannot run past the buffer:
    // 4194304 passes, 4194305 is refused.
    if (inLen < msgLen) {
      ORVU_LOG(LogTopic::kGeneral, refusal_log_level(),
               "Received a msg that is too large. Disconnecting to node. peer={}", sock->peer_name_);
      InvalidateConnection();
      return false;
    }
    // Shorter than its own header: no payload length to read.
    if (msgLen < kMsgHeaderLen) {
      ORVU_LOG(LogTopic::kGeneral, refusal_log_level(), "Received an invalid msg. Disconnecting to node. peer={}",
               sock->peer_name_);
      InvalidateConnection();
      return false;
    }
    // The checks above keep this subtraction from wrapping; a message that is all header skips the
    // read.
    if (msgLen > kMsgHeaderLen) sock->RecvExactT(in + kMsgHeaderLen, msgLen - kMsgHeaderLen, 0, kRecvTimeoutMs);

    if (factory_ != nullptr) msg = factory_->CreateMessage(static_cast<const char*>(in), static_cast<size_t>(msgLen));
    // Without a factory msg is still null, so the request is refused here after its bytes were
    // read.
    if (msg == nullptr || msg->msg_type() == 0) {
      ORVU_LOG(LogTopic::kGeneral, refusal_log_level(), "Received an invalid msg. Disconnecting to node. peer={}",
               sock->peer_name_);
      InvalidateConnection();
      return false;
    }

    Time started;
    const bool ok = msg->Process(ctx);
    const uint32_t usedMs = started.ElapsedMS();
    // Covers the handler alone, not the receive, and failed handlers too; exactly 1000 ms is not
    // logged.
    if (usedMs > 1000) {
      ORVU_LOG(LogTopic::kWorkqueues, kLogInfo, "Processed used={}ms msg={}", usedMs, OpCodes::ToStr(msg->msg_type()));
    }
    // The one path that keeps the connection; a failed handler falls through to the shutdown
    // below, like the caught socket errors.
    if (ok) return true;
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "{}", FailedToHandleText(OpCodes::ToStr(msg->msg_type()), sock->peer_name_));
  } catch (SocketTimeoutException&) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Connection timed out. peer={}", sock->peer_name_);
  } catch (SocketDisconnectException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "err={}", e.what());
  } catch (SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Connection error. peer={}, err={}", sock->peer_name_, e.what());
  }
  InvalidateConnection();
  return false;
}
