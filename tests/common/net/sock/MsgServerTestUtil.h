// Doubles shared by the stream-listener, request-work and in-process-worker tests: an application
// with a message factory of test requests, listener endpoints that record hand-overs, queues that
// record works, and helpers that write and read requests on a connection.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/sock/IncomingPreprocessedMsgWork.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/SockHandoverPipe.h"
#include "common/net/sock/StandardSocket.h"
#include "common/net/sock/StreamListenerRing.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/TCPServerWorkQueue.h"
#include "common/threading/Thread.h"
#include "common/threading/Worker.h"
#include "common/toolkit/ThreadName.h"
#include "common/toolkit/Time.h"

namespace msgsrv_test {

constexpr uint16_t kEchoType = 7001;      // answers kEchoType + 1 with the value plus one
constexpr uint16_t kFailType = 7003;      // handler fails
constexpr uint16_t kQuietType = 7005;     // IgnoreWarning; answers like echo
constexpr uint16_t kSlowType = 7007;      // advances the fake clock while it runs; answers like echo
constexpr uint16_t kTakeOverType = 7009;  // hands the connection back itself
constexpr uint16_t kContextType = 7011;   // records its reply context; answers like echo
constexpr uint16_t kBlockType = 7013;     // waits (at most 10 s) for BlockRelease; answers like echo
constexpr uint16_t kLendType = 7015;      // lends the worker's other held connections, naps; answers like echo

// The fake clock's offset in nanoseconds, added to the real clocks while installed.
inline std::atomic<int64_t>& FakeClockOffsetNs() {
  static std::atomic<int64_t> offset{0};
  return offset;
}
inline void FakeClock(clockid_t id, struct timespec* ts) {
  clock_gettime(id, ts);
  int64_t ns = int64_t(ts->tv_sec) * 1000000000 + ts->tv_nsec + FakeClockOffsetNs().load();
  ts->tv_sec = ns / 1000000000;
  ts->tv_nsec = ns % 1000000000;
}

// What the handlers saw, for the test to read.
struct HandlerLog {
  std::mutex mutex;
  std::vector<std::string> threads;
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    threads.push_back(name);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads;
  }
};
inline HandlerLog& Handled() {
  static HandlerLog log;
  return log;
}

class EchoMsg : public SimpleIntMsg {
 public:
  explicit EchoMsg(uint16_t type = kEchoType, uint32_t value = 0) : SimpleIntMsg(type, value) {}
  bool Process(RespCtx& ctx) override {
    const char* name = thread_name::Current();
    Handled().Add(name ? name : "");
    if (msg_type() == kSlowType) FakeClockOffsetNs() += slow_by_us * 1000;
    ctx.SendResponse(SimpleIntMsg(static_cast<uint16_t>(kEchoType + 1), value() + 1));
    return true;
  }
  std::string ToStr() const override { return text; }
  bool IgnoreWarning() override { return msg_type() == kQuietType; }

  static inline std::string text = "v";
  static inline int64_t slow_by_us = 0;
};

// Set by a test to let every kBlockType handler answer; BlockEntered once one waits.
inline std::atomic<bool>& BlockRelease() {
  static std::atomic<bool> release{false};
  return release;
}
inline std::atomic<bool>& BlockEntered() {
  static std::atomic<bool> entered{false};
  return entered;
}

// A handler that blocks its worker, as one waiting for a peer or a barrier does; answers the
// value plus one once released, or 0 when it gave up after 10 s.
class BlockMsg : public SimpleIntMsg {
 public:
  BlockMsg() : SimpleIntMsg(kBlockType) {}
  bool Process(RespCtx& ctx) override {
    BlockEntered() = true;
    int waited = 0;
    for (; waited < 1000 && !BlockRelease().load(); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const uint32_t answer = BlockRelease().load() ? value() + 1 : 0;
    ctx.SendResponse(SimpleIntMsg(static_cast<uint16_t>(kEchoType + 1), answer));
    return true;
  }
};

class FailMsg : public SimpleIntMsg {
 public:
  FailMsg() : SimpleIntMsg(kFailType) {}
  bool Process(RespCtx&) override { return false; }
};

class TakeOverMsg : public SimpleIntMsg {
 public:
  TakeOverMsg() : SimpleIntMsg(kTakeOverType) {}
  bool Process(RespCtx& ctx) override {
    Socket* sock = dynamic_cast<Socket*>(ctx.sock());
    IncomingPreprocessedMsgWork::ReleaseSocket(&sock, this);
    return false;  // ignored: the connection is no longer the work's
  }
};

// What the last kContextType handler saw of its reply context.
struct SeenContext {
  char* extra_buf = nullptr;
  uint32_t extra_buf_len = 0;
  HighResolutionStats* stats = nullptr;
  HighResolutionStats* sock_stats = nullptr;
  bool in_process = false;
};
inline SeenContext& LastContext() {
  static SeenContext seen;
  return seen;
}

class ContextMsg : public SimpleIntMsg {
 public:
  ContextMsg() : SimpleIntMsg(kContextType) {}
  bool Process(RespCtx& ctx) override {
    SeenContext& seen = LastContext();
    seen.extra_buf = ctx.extra_buf();
    seen.extra_buf_len = ctx.extra_buf_len();
    seen.stats = ctx.stats();
    auto* sock = dynamic_cast<Socket*>(ctx.sock());
    seen.sock_stats = sock != nullptr ? sock->stats_ : nullptr;
    seen.in_process = ctx.in_process();
    ctx.SendResponse(SimpleIntMsg(static_cast<uint16_t>(kEchoType + 1), value() + 1));
    return true;
  }
};

// A request that waits for a peer, as a forward to the mirror buddy does: the worker lends the
// other connections it holds first, then naps 100 us for each of the value's low four bits, plus one.
class LendMsg : public SimpleIntMsg {
 public:
  LendMsg() : SimpleIntMsg(kLendType) {}
  bool Process(RespCtx& ctx) override {
    Worker::LendHeldConnections();
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (1 + (value() & 0xf))));
    ctx.SendResponse(SimpleIntMsg(static_cast<uint16_t>(kEchoType + 1), value() + 1));
    return true;
  }
};

class TestFactory : public AbstractNetMessageFactory {
 public:
  using AbstractNetMessageFactory::CreateMessage;
  std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override {
    switch (type) {
      case kFailType: return std::make_unique<FailMsg>();
      case kTakeOverType: return std::make_unique<TakeOverMsg>();
      case kContextType: return std::make_unique<ContextMsg>();
      case kBlockType: return std::make_unique<BlockMsg>();
      case kLendType: return std::make_unique<LendMsg>();
      case kEchoType:
      case kQuietType:
      case kSlowType:
      case IncomingPreprocessedMsgWork::kAuthChannelType:
        return std::make_unique<EchoMsg>(type);
      default: return std::make_unique<SimpleMsg>(0);
    }
  }
};

// A listener endpoint whose records the test reads.
class RecordingEndpoint : public StreamListenerEndpoint {
 public:
  SockHandoverPipe* accepted_sock_pipe() override { return &pipe_; }
  // The next record within 5 s, or false.
  bool Next(SockHandoverPipe::Record* rec) {
    struct pollfd pfd {};
    pfd.fd = pipe_.read_fd();
    pfd.events = POLLIN;
    return poll(&pfd, 1, 5000) == 1 && pipe_.Receive(rec);
  }

 private:
  SockHandoverPipe pipe_{true};
};

// The application of the calling thread while the test runs. Listeners named by the ring take the
// connections works give back.
class MsgTestApp : public AbstractApp, public NetApp, public MsgServerApp {
 public:
  MsgTestApp() { Thread::SetCurrentApp(this); }
  ~MsgTestApp() override { Thread::SetCurrentApp(nullptr); }

  void Run() override {}
  void StopModules() override { stops++; }
  AbstractNetMessageFactory* net_msg_factory() override { return factory; }
  StreamListenerEndpoint* GetStatefulMsgSvrByFD(int) override { return ring.Next(); }
  uint64_t conn_auth_hash() override { return auth_hash; }
  uint64_t listener_buffer_bytes() override { return buffer_bytes.load(); }
  uint32_t conn_idle_timeout_sec() override { return idle_sec.load(); }

  TestFactory test_factory;
  AbstractNetMessageFactory* factory = &test_factory;
  StreamListenerRing ring;
  uint64_t auth_hash = 0;
  std::atomic<uint64_t> buffer_bytes{MsgServerApp::kListenerBufferBytes};
  // Set by a test while the listener thread reads it.
  std::atomic<uint32_t> idle_sec{0};
  std::atomic<int> stops{0};
};

// Records queued works; whatever is left is processed at destruction with an input buffer of 0
// bytes, which refuses any request with a payload and closes its connection.
class RecordingQueue : public TCPServerWorkQueue {
 public:
  struct Entry {
    IncomingPreprocessedMsgWork* work;
    bool direct;
  };
  ~RecordingQueue() override { DrainAndClose(); }

  void AddDirectWork(Work* work, unsigned) override { Add(work, true); }
  void AddIndirectWork(Work* work, unsigned) override { Add(work, false); }

  // Waits up to 5 s for at least n works.
  std::vector<Entry> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, std::chrono::seconds(5), [&] { return entries_.size() >= n; });
    return entries_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }
  void DrainAndClose() {
    std::vector<Entry> entries;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entries.swap(entries_);
    }
    // With no room for a payload every work refuses its request and closes the connection (the
    // tests queue requests that carry one).
    for (Entry& e : entries) {
      char buf[8];
      e.work->Process(buf, 0, buf, sizeof(buf));
      delete e.work;
    }
  }

 private:
  void Add(Work* work, bool direct) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({static_cast<IncomingPreprocessedMsgWork*>(work), direct});
    cond_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Entry> entries_;
};

// The wire form of a request.
inline std::string Wire(NetMessage& msg) {
  char buf[256];
  bool ok = false;
  uint32_t len = msg.Serialize(buf, sizeof(buf), &ok);
  return std::string(buf, len);
}

// A header alone: msg_len as given, no payload.
inline std::string HeaderOnly(uint16_t type, uint32_t msgLen, uint16_t features = 0) {
  SimpleMsg msg(type);
  msg.set_feature_flags(features);
  std::string wire = Wire(msg);
  for (int i = 0; i < 4; ++i) wire[i] = static_cast<char>(msgLen >> (8 * i));
  return wire;
}

inline void SendAll(StandardSocket* sock, const std::string& data) { sock->Send(data.data(), data.size(), 0); }

// Reads one reply (header and payload) within 5 s; the value of a SimpleIntMsg reply.
inline uint32_t ReadIntReply(StandardSocket* sock, uint16_t* type = nullptr) {
  char buf[64];
  sock->RecvExactT(buf, kMsgHeaderLen, 0, 5000);
  NetMessageHeader h = NetMessageHeader::Parse(buf, kMsgHeaderLen);
  sock->RecvExactT(buf + kMsgHeaderLen, h.msg_len - kMsgHeaderLen, 0, 5000);
  if (type) *type = h.msg_type;
  uint32_t v = 0;
  std::memcpy(&v, buf + kMsgHeaderLen, 4);
  return v;
}

// True when the peer closed the connection (end of stream within 5 s, nothing else read).
inline bool PeerClosed(StandardSocket* sock) {
  char c;
  try {
    sock->RecvT(&c, 1, 0, 5000);
    return false;
  } catch (SocketDisconnectException&) {
    return true;
  } catch (SocketException&) {
    return false;
  }
}

}  // namespace msgsrv_test
