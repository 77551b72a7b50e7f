// A stream listener: a module thread that watches accepted TCP and RDMA connections and turns
// each request arriving on one into an IncomingPreprocessedMsgWork on the queue its type selects.
// It reads only the 40-byte header; the work reads the rest, runs the handler and gives the
// connection back through some listener's sock return pipe.
//
// Ownership: a connection in the poll list belongs to the listener. When a header has arrived the
// connection leaves the poll list and passes, with the header, to the work. The accept thread and
// the works hand connections (back) to the listener through the pipe (16-byte records, see
// SockHandoverPipe.h); whoever reads a record owns its socket. Everything but the pipe is touched
// by the listener's thread only. The application object and the queues must outlive the thread.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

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
struct NetMessageHeader;

class TCPServerV2 : public Thread, public StreamListenerEndpoint {
 public:
  static constexpr int kMaxEvents = 512;
  static constexpr int kWaitMs = 3000;
  static constexpr int kHeaderRecvTimeoutMs = 5000;
  static constexpr uint32_t kRdmaIdleCheckMs = 1800000;
  static constexpr int kBusyRoundsBeforeIdleCheck = 7200;
  static constexpr uint32_t kEpollConnEvents = EPOLLIN | EPOLLONESHOT | EPOLLET;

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

  // The management and monitoring types served by the control queue.
  static bool IsControlType(uint16_t type);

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
  // Queues one request work by the header's type.
  void QueueWork(Socket* sock, const NetMessageHeader& header);
  // Closes the connections whose header did not complete within the receive time-out of its
  // first byte; answers how long until the next such deadline (-1: none).
  int ExpirePartialHeaders();
  int epoll_fd() const { return epoll_fd_; }

  // Tests shorten the header receive time-out and the idle wait.
  void set_header_recv_timeout_ms(int ms) { header_recv_timeout_ms_ = ms; }
  void set_wait_ms(int ms) { wait_ms_ = ms; }

  AbstractApp* app_;
  TCPServerWorkQueue* own_queue_;

 private:
  // A header being received: its bytes so far and when the first arrived.
  struct PartialHeader {
    char buf[40];
    size_t have = 0;
    Time first_byte;
  };

  bool InitAcceptedSockPipe();
  // Reads what has arrived of the header without waiting. True when all 40 bytes are in buf;
  // false when the socket waits for more (re-armed) or was closed.
  bool ReadHeaderNonBlocking(Socket* sock, char* buf);
  // The header of an RDMA request; false when the connection failed and was closed.
  bool ReadRdmaHeader(Socket* sock, char* buf);
  void CloseConnection(Socket* sock);
  // EPOLL_CTL_ADD or EPOLL_CTL_MOD of a connection; false with errno set.
  bool EpollCtl(int op, Socket* sock);
  void DisposeOfFailedRegistration(Socket* sock, const char* what);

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
  std::unordered_map<Socket*, PartialHeader> partial_;
  std::atomic<bool> serving_{true};
};
