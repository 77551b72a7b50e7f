// The in-process connection worker of the running server ("localconnw<id>"): a connected pair of
// AF_UNIX stream sockets, the worker reading one end and the pool lending out the other.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "common/net/sock/NicAddress.h"
#include "common/net/sock/UnixConnWorker.h"

class LocalConnWorker : public UnixConnWorker {
 public:
  // Creates the pair (not started); throws ModuleInitException with the socket error's text.
  LocalConnWorker(const std::string& id, const std::list<NicAddress>& nics);
  ~LocalConnWorker() override;

  StandardSocket* client_endpoint() override { return client_socket_.get(); }

 protected:
  StandardSocket* worker_socket() override { return worker_socket_.get(); }
  int refusal_log_level() const override;
  bool in_process() const override { return true; }
  std::string FailedToHandleText(const std::string& msgName, const std::string& peer) const override;

 private:
  std::unique_ptr<StandardSocket> worker_socket_;
  std::unique_ptr<StandardSocket> client_socket_;
};
