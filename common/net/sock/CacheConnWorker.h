// An in-process connection worker over one named local stream socket ("CacheConnWorker<id>"),
// created by a local pool that was given a socket name. The socket is neither bound nor
// connected here; whoever attaches it to its peer does so through client_endpoint(), which is the
// named socket itself.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "common/net/sock/NicAddress.h"
#include "common/net/sock/UnixConnWorker.h"

class NamedSocket;

class CacheConnWorker : public UnixConnWorker {
 public:
  // Throws ModuleInitException with the socket error's text.
  CacheConnWorker(const std::string& id, const std::string& socketName, const std::list<NicAddress>& nics);
  ~CacheConnWorker() override;

  StandardSocket* client_endpoint() override;

 protected:
  StandardSocket* worker_socket() override;
  int refusal_log_level() const override;
  bool in_process() const override { return false; }
  std::string FailedToHandleText(const std::string& msgName, const std::string& peer) const override;
  void AfterRunLoop() override;

 private:
  std::unique_ptr<NamedSocket> named_socket_;
};
