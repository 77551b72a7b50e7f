/*
 * Builds both ends of an in-process connection in the constructor, so an object either holds a
 * connected pair or was never constructed.
 */
#include "common/net/sock/LocalConnWorker.h"

#include <sys/socket.h>

#include <fmt/format.h>

#include "common/net/sock/StandardSocket.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"

LocalConnWorker::LocalConnWorker(const std::string& id, const std::list<NicAddress>& nics)
    : UnixConnWorker("localconnw" + id) {
  StandardSocket* worker = nullptr;
  StandardSocket* client = nullptr;
  try {
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, nics, &worker, &client);
  } catch (SocketException& e) {
    throw ModuleInitException(e.what());
  }
  // The members take ownership before any option is set: if SetSocketOptions throws, both ends are
  // still deleted.
  worker_socket_.reset(worker);
  client_socket_.reset(client);
  SetSocketOptions(worker_socket_.get());
  SetSocketOptions(client_socket_.get());
}

// Deletes the worker's end first; implicit member destruction would go in reverse declaration
// order and start with the client's.
LocalConnWorker::~LocalConnWorker() {
  worker_socket_.reset();
  client_socket_.reset();
}

int LocalConnWorker::refusal_log_level() const { return kLogWarn; }

std::string LocalConnWorker::FailedToHandleText(const std::string& msgName, const std::string& peer) const {
  return fmt::format("Failed to handle msg={} peer={}", msgName, peer);
}
