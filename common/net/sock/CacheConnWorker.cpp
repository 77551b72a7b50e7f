/*
 * Makes the worker's one named socket, gives it the base class's socket options and answers both
 * endpoint queries with that same object.
 */
#include "common/net/sock/CacheConnWorker.h"

#include <fmt/format.h>

#include "common/net/sock/NamedSocket.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"

CacheConnWorker::CacheConnWorker(const std::string& id, const std::string& socketName,
                                 const std::list<NicAddress>& nics)
    : UnixConnWorker("CacheConnWorker" + id) {
  try {
    named_socket_ = std::make_unique<NamedSocket>(socketName, nics);
  } catch (SocketException& e) {
    // Creation and option errors part here: only a failure to make the socket is turned into a
    // module failure.
    throw ModuleInitException(e.what());
  }
  SetSocketOptions(named_socket_.get());
}

// Defined here because the header only forward-declares NamedSocket, whose full type the
// unique_ptr needs for deletion.
CacheConnWorker::~CacheConnWorker() = default;

StandardSocket* CacheConnWorker::client_endpoint() { return named_socket_.get(); }
StandardSocket* CacheConnWorker::worker_socket() { return named_socket_.get(); }

int CacheConnWorker::refusal_log_level() const { return kLogInfo; }

std::string CacheConnWorker::FailedToHandleText(const std::string& msgName, const std::string& peer) const {
  return fmt::format("Failed to handle msg={}. Disconnect peer={}", msgName, peer);
}

void CacheConnWorker::AfterRunLoop() { ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Module stopped"); }
