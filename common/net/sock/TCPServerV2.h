// A stream listener: a module thread that watches accepted TCP and RDMA connections and turns
// each request arriving on one into an IncomingPreprocessedMsgWork on the queue its type selects.
// On a stream connection it reads the whole message without waiting (header and payload, up to
// kMaxBufferedPayload) under one deadline from its first byte, so a slow or silent peer never
// holds a worker; a peer that has not authenticated while channel authentication is on is closed
// once its header is in, unless the header is a small authentication request within the count
// allowed before authentication. What all listeners buffer is capped (ListenerBuffer): a payload
// that would go beyond the cap waits unread until bytes are free, or its deadline ends it. A
// connection that waits in the poll list without a request for longer than the idle time-out is
// closed. An RDMA request, and a payload beyond kMaxBufferedPayload, is read by the work under a
// total deadline. The work runs the handler and gives the connection back through some
// listener's sock return pipe.
//
// Ownership: a connection in the poll list belongs to the listener. When a message has arrived the
// connection leaves the poll list and passes, with the message, to the work. The accept thread and
// the works hand connections (back) to the listener through the pipe (16-byte records, see
// SockHandoverPipe.h); whoever reads a record owns its socket. Everything but the pipe is touched
// by the listener's thread only. The application object and the queues must outlive the thread.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/net/message/NetMessageHeader.h"
#include "common/net/sock/ListenerBuffer.h"
#include "common/net/sock/PollList.h"
#include "common/net/sock/SockHandoverPipe.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Time.h"

class AbstractApp;
class EpollWake;
class FileDescriptor;
class RDMASocket;
class Socket;
class TCPServerWorkQueue;

class TCPServerV2 : public Thread, public StreamListenerEndpoint {
 public:
  static constexpr int kMaxEvents = 512;
  static constexpr int kWaitMs = 3000;
  // From the first byte of a message to its last one (msg_recv_timeout_ms where the app names it).
  static constexpr int kHeaderRecvTimeoutMs = 5000;
  // Payloads up to this size are read here; bytes are buffered only as they arrive.
  static constexpr uint32_t kMaxBufferedPayload = 4u << 20;
  // What one receive of a new request takes at most.
  static constexpr size_t kFirstReceive = 4096;
  static constexpr uint32_t kRdmaIdleCheckMs = 1800000;
  static constexpr int kBusyRoundsBeforeIdleCheck = 7200;
  static constexpr uint32_t kEpollConnEvents = EPOLLIN | EPOLLONESHOT | EPOLLET;
  // How often a request waiting for buffer bytes tries again, and how often idle connections
  // are looked for.
  static constexpr int kBufferRetryMs = 20;
  static constexpr uint32_t kIdleSweepMs = 1000;

  // What the listeners of the process have refused or closed, for the statistics.
  struct Counters {
    std::atomic<uint64_t> idle_closed{0};
    std::atomic<uint64_t> buffer_waits{0};
    std::atomic<uint64_t> unauth_refused{0};
  };
  static Counters& counters();

  // Creates the epoll instance and the sock return pipe; throws ModuleInitException
  // "Error during epoll_create(): <error>" or "Unable to initialize sock return pipe".
  TCPServerV2(const std::string& name, AbstractApp* app, TCPServerWorkQueue* ownQueue);
  ~TCPServerV2() override;

  void Run() override;
  // Also ends the current wait.
  void TerminateSelf() override;
  SockHandoverPipe* accepted_sock_pipe() override { return sock_pipe_.get(); }
  // False once the listen loop has ended (stop or failure): no connection is to be handed over.
  bool accepts_connections() override { return serving_.load(std::memory_order_acquire); }

  // Queue getters. A getter that answers null sends the work to work_queue() instead; a listener
  // built without its own queue overrides work_queue().
  virtual TCPServerWorkQueue* work_queue(uint16_t targetId);
  virtual TCPServerWorkQueue* unlink_work_queue(uint16_t targetId);
  virtual TCPServerWorkQueue* close_work_queue();
  virtual TCPServerWorkQueue* s3_normal_req_queue(uint16_t targetId);
  virtual TCPServerWorkQueue* s3_get_queue(uint16_t targetId);
  virtual TCPServerWorkQueue* s3_put_queue(uint16_t targetId);
  virtual TCPServerWorkQueue* control_queue();
  virtual TCPServerWorkQueue* migrate_work_queue();
  // Has the queues whose workers keep connections let go of those a busy worker holds (the
  // listener never parks nor blocks, unlike any worker); answers within how many ms to call
  // again, -1 when not needed.
  virtual int ReleaseStalledHolds();

  // The management and monitoring types served by the control queue.
  static bool IsControlType(uint16_t type);
  // The types QueueWork gives work_queue() (the rest have queues of their own).
  static bool RoutedToWorkQueue(uint16_t type);

  // Written by the run-time configuration pass while the listener's own thread reads it.
  void set_polling_mode(bool on) { polling_mode_.exchange(on); }
  bool polling_mode() const { return polling_mode_.load(); }
  // Connections the listener watches now (not those held by works).
  size_t poll_list_size() const { return poll_list_.size(); }

 protected:
  void ListenLoop();
  void HandleAcceptedSock();
  void HandleNewData(Socket* sock);
  bool IsFalseAlarm(RDMASocket* sock);
  void CheckRDMAConnIdle();
  void DeleteAllConns();
  // Queues one request work by the header's type; payloadRead: payload holds the whole payload.
  void QueueWork(Socket* sock, const NetMessageHeader& header, std::vector<char> payload, bool payloadRead,
                 ListenerBuffer::Reservation share = {});
  // Closes the connections whose message did not complete within the receive time-out of its
  // first byte; answers how long until the next such deadline (-1: none).
  int ExpirePartialHeaders();
  // Gives the requests that wait for buffer bytes what is free now, re-arming those that got
  // it; true while any still waits.
  bool RetryBufferWaits();
  // Closes the connections idle in the poll list beyond conn_idle_timeout_sec (at most once per
  // kIdleSweepMs; one log line for all of a sweep).
  void CloseIdleConns();
  int epoll_fd() const { return epoll_fd_; }
  bool ReturnConnection(Socket* sock) override;

  // Tests shorten the header receive time-out and the idle wait.
  void set_header_recv_timeout_ms(int ms) { header_recv_timeout_ms_ = ms; }
  void set_wait_ms(int ms) { wait_ms_ = ms; }

  AbstractApp* app_;
  TCPServerWorkQueue* own_queue_;

 private:
  // A message being received: its bytes so far and when the first arrived.
  struct PartialMsg {
    char buf[40];
    size_t have = 0;
    NetMessageHeader header{};
    // Payload bytes to read here (0 once the header asks for none or for more than is buffered).
    uint32_t payload_want = 0;
    bool payload_read = false;
    std::vector<char> payload;
    size_t payload_have = 0;
    ListenerBuffer::Reservation share;
    // Waits, unread and not armed, for buffer bytes (RetryBufferWaits).
    bool waits_for_buffer = false;
    Time first_byte;
  };

  bool InitAcceptedSockPipe();
  // Makes room for the next part of the payload within the listeners' cap; false when the cap
  // leaves none now.
  bool GrowPayload(PartialMsg* msg);
  // Into the poll list (registered already), noting when it arrived for the idle check.
  void AddToPollList(Socket* sock);
  // Reads what has arrived of the message without waiting. True when it is whole in *out;
  // false when the socket waits for more (re-armed) or was closed.
  bool ReadMsgNonBlocking(Socket* sock, PartialMsg* out);
  // After the header: how much of the payload to read here; false when the connection was closed
  // (an unauthenticated peer).
  bool PlanPayload(Socket* sock, PartialMsg* msg);
  // The header of an RDMA request; false when the connection failed and was closed.
  bool ReadRdmaHeader(Socket* sock, char* buf);
  void CloseConnection(Socket* sock);
  // EPOLL_CTL_ADD or EPOLL_CTL_MOD of a connection; false with errno set.
  bool EpollCtl(int op, Socket* sock);
  void DisposeOfFailedRegistration(Socket* sock, const char* what);
  // Lists the connections workers returned since the last call.
  void TakeReturned();

  int epoll_fd_ = -1;
  std::unique_ptr<EpollWake> wake_;
  PollList poll_list_;
  std::unique_ptr<SockHandoverPipe> sock_pipe_;
  std::unique_ptr<FileDescriptor> pipe_read_end_;
  Time last_idle_check_;
  int busy_rounds_ = 0;
  std::atomic<bool> polling_mode_{false};
  int header_recv_timeout_ms_ = kHeaderRecvTimeoutMs;
  int wait_ms_ = kWaitMs;
  std::unordered_map<Socket*, PartialMsg> partial_;
  Time last_idle_sweep_;
  std::atomic<bool> serving_{true};
  // Connections workers re-armed themselves (ReturnConnection), listed here until the loop
  // takes them into its poll list. Each is listed and armed under the mutex, and the loop takes
  // the list (under it) after every wait that follows a return, so a connection is listed before
  // its event is handled and its worker is done with it before the loop may close it. The count
  // spares the loop the mutex while none is listed.
  std::mutex returned_mutex_;
  std::vector<Socket*> returned_;
  std::atomic<size_t> returned_count_{0};
  bool takes_returns_ = true;
};
