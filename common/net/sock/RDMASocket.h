// Base of the RDMA endpoints and home of the static checks of the local RDMA devices. This
// build has no verbs layer yet: every check answers "no RDMA device" (RDMADevicesExist is false,
// a port is never active), so every connection runs over TCP. The endpoint operations the
// accept thread needs are declared here and supplied by the RDMA transport.
#pragma once

#include <netinet/in.h>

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

  // True when data is waiting on the connection (a stream listener reads the next request at once);
  // throws SocketException when the connection broke.
  virtual bool NonblockingRecvCheck() = 0;
  // True while the listening endpoint has a connection event waiting.
  virtual bool CheckDelayedEvents() = 0;
  // The local IPv4 address and port of a connected endpoint.
  virtual struct sockaddr_in GetLocalAddr() = 0;
  // The verbs device context of the bound endpoint, or null.
  virtual void* GetIbvDevice() = 0;
};
