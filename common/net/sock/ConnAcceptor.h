// The module thread "connac" through which every TCP and RDMA connection comes in. It listens on
// one port on the wildcard address (TCP always, dual stack; RDMA as well when the local NIC list
// holds an RDMA entry), tags each new connection with the client network of its local address,
// sets its TCP options and hands it to the stream listener the application names, through that
// listener's pipe. After the hand-over the listener owns the socket.
// A terminate request ends the thread's wait at once (EpollWake); kWaitMs only bounds a wait. A failing epoll wait ends the thread
// with an exception, which the application's module-failure path turns into a server stop.
// Each TCP connection holds one descriptor. Connections may hold all but a reserve of the
// descriptor limit (kFdReserveMin, or 1/kFdReserveShare of the limit when more); a new connection
// beyond that is closed at once, also at the limit itself through a spare descriptor kept for
// that, with one WARN line per kFdLimitLineMs giving the count.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "common/net/sock/EpollWake.h"
#include "common/net/sock/NicAddress.h"
#include "common/threading/Thread.h"

class NetApp;
class RDMASocket;
class Socket;
class StandardSocket;

class ConnAcceptor : public Thread {
 public:
  static constexpr int kWaitMs = 3000;
  static constexpr int kMaxEvents = 8;
  static constexpr uint64_t kFdReserveMin = 64;
  static constexpr uint64_t kFdReserveShare = 8;
  static constexpr int64_t kFdLimitLineMs = 5000;
  // The pause after a wake-up at the descriptor limit that could close nothing.
  static constexpr int kFdLimitPauseMs = 20;

  // Makes a listening RDMA endpoint over the local NIC list; throws SocketException.
  using RdmaListenerFactory = std::function<std::unique_ptr<RDMASocket>(const std::list<NicAddress>&)>;

  // Binds and listens; throws ModuleInitException when it can't. `app` must outlive the thread.
  // Without a factory of its own the RDMA endpoint is an RDMASocketImpl over the verbs the
  // application names (RdmaSettings), the system's when it names none.
  ConnAcceptor(NetApp* app, std::list<NicAddress>& nics, unsigned short port, RdmaListenerFactory rdma = {});
  ~ConnAcceptor() override;

  void Run() override;
  // Also ends the current wait.
  void TerminateSelf() override;

 protected:
  // One wait on the epoll set (test builds shorten or fail it).
  virtual int WaitForEvents(struct epoll_event* events, int maxEvents, int timeoutMs);

 private:
  bool InitSocks(unsigned short port, NicListCapabilities* caps);
  void ReleaseSocks();
  void SetSocketOptions(StandardSocket* sock);
  void HandleNewStandardConnection(StandardSocket* listen);
  void HandleNewRDMAConnection(RDMASocket* listen);
  void ListenLoop();
  void HandOver(std::unique_ptr<Socket> sock);
  void CloseAtFdLimit(StandardSocket* listen);
  void NoteFdLimitClosures();

  NetApp* app_;
  StandardSocket* tcp_listen_sock_ = nullptr;
  RDMASocket* rdma_listen_sock_ = nullptr;
  int epoll_fd_ = -1;
  std::unique_ptr<EpollWake> wake_;
  RdmaListenerFactory rdma_factory_;
  int spare_fd_ = -1;
  uint64_t fd_limit_closed_ = 0;  // since the last line
  int64_t fd_limit_line_ms_ = -1;
};
