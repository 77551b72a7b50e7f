/*
 * Answers device queries through the system's verbs, handling a null device before the verbs layer
 * is asked.
 */
#include "common/net/sock/RDMASocket.h"

#include <string>

#include "common/net/sock/rdma/IBVSocket.h"

bool RDMASocket::RDMADevicesExist() { return ibvsock_rdma_devs_exist(&rdma::Verbs::System()); }

void RDMASocket::RDMAForkInitOnce() { ibvsock_fork_init_once(&rdma::Verbs::System()); }

int RDMASocket::QueryHcaState(void* device) {
  if (device == nullptr) return 1;
  return is_hca_state_up(&rdma::Verbs::System(), device) ? 0 : 1;
}

int RDMASocket::QueryHcaLinkLayer(void* device) {
  if (device == nullptr) return 0;
  return is_hca_link_layer_eth(&rdma::Verbs::System(), device) ? 2 : 1;
}

// Fails for every address; an endpoint that can bind has to override it.
void RDMASocket::BindToAddr(uint32_t ipv4, uint16_t port) {
  (void)ipv4;
  throw SocketException("RDMASocket unable to bind to port: " + std::to_string(port));
}
