// The connection pool of the local node: the same interface as any node's pool, served by
// in-process connection workers ("localconnw<n>") instead of network connections. Each
// connection is a worker thread holding one end of a local stream pair; the pool lends out the
// other end (the worker's client endpoint). It keeps at most "nr_conn_socks_pernode" connections
// and owns the workers; it does not use the base class's socket list, counters or locks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/nodes/NodeConnPool.h"

class UnixConnWorker;

class LocalNodeConnPool : public NodeConnPool {
 public:
  LocalNodeConnPool(Node& node, const std::list<NicAddress>& nics);
  // Over a named local stream socket "localhost:<name>".
  LocalNodeConnPool(Node& node, std::string name);
  ~LocalNodeConnPool() override;

  // Null only when the limit is reached and wait is false; SocketConnectException when a
  // worker cannot be set up. Any other exception (also from sending the peer information)
  // passes through; the slot is given back either way.
  Socket* AcquireSocket(const Node* node, const std::list<NicAddress>& nics, bool wait) override;
  // A socket that is not handed out (unknown, or released already) is logged and changes nothing.
  void ReleaseSocket(Socket* sock) override;
  void InvalidateSock(Socket* sock) override;
  std::list<NicAddress> nic_list() override;
  // The in-process workers; a named socket's peer is another process.
  bool AnswersInProcess() const override { return local_name_.empty(); }

  uint32_t conn_count();
  uint32_t avail_count();

 protected:
  // A new, not yet started worker; ModuleInitException when it cannot be set up.
  virtual std::unique_ptr<UnixConnWorker> CreateWorker(const std::string& id, const std::list<NicAddress>& nics);

 private:
  // Terminate, shut the client end down, join; a socket error is logged.
  static void StopWorker(UnixConnWorker& worker);

  std::list<NicAddress> local_nics_;
  std::list<std::unique_ptr<UnixConnWorker>> conns_;
  uint32_t avail_count_ = 0;
  uint32_t conn_count_ = 0;
  std::string local_name_;
  uint32_t conn_seq_ = 0;
  std::mutex conns_mutex_;
  std::condition_variable conns_cond_;
};
