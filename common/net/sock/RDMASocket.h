// Base of the RDMA endpoints and home of the static checks of the local RDMA devices. The
// transport itself is RDMASocketImpl (rdma/); the accept thread, the stream listeners, the
// request works and the connection pools see RDMA connections through this interface.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "common/net/sock/Socket.h"

class RDMASocket : public PooledSocket {
 public:
  // True when the RDMA connection manager lists at least one device.
  static bool RDMADevicesExist();
  // Makes the verbs library safe against fork; called once on the main thread at start-up.
  static void RDMAForkInitOnce();
  // 0 when port 1 of the verbs device context is active; 1 otherwise, on a failed query or for null.
  static int QueryHcaState(void* device);
  // 0 for null; 2 when port 1's link layer is Ethernet, 1 for anything else or a failed query.
  static int QueryHcaLinkLayer(void* device);

  using Socket::BindToAddr;
  // Binds to one local IPv4 address (network byte order; 0 = any); throws SocketException (an
  // endpoint without a verbs layer cannot bind).
  virtual void BindToAddr(uint32_t ipv4, uint16_t port);
  // Probes the peer; throws SocketDisconnectException when the connection broke.
  virtual void CheckConnection() {}
  // True when data is waiting on the connection (a stream listener reads the next request at once);
  // throws SocketException when the connection broke.
  virtual bool NonblockingRecvCheck() = 0;
  // True while the listening endpoint has a connection event waiting.
  virtual bool CheckDelayedEvents() = 0;
  // Buffer count and size a later Connect asks for.
  virtual void SetBuffers(uint32_t bufNum, uint32_t bufSize) {
    (void)bufNum;
    (void)bufSize;
  }
  virtual void SetTypeOfService(unsigned char tos) { (void)tos; }
  // The verbs device context of the bound endpoint, or null.
  virtual void* GetIbvDevice() = 0;
  // The local IPv4 address and port of a connected endpoint.
  virtual struct sockaddr_in GetLocalAddr() = 0;
};
