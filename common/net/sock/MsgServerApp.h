// The settings the stream path reads at every request, beyond what NetApp answers: the channel-
// authentication value and the RDMA send-notify mode. The application implements it next to
// NetApp; listeners and request works find it through their application object (Of), and every
// answer has the default of a server without configuration.
#pragma once

#include <cstdint>

#include "common/toolkit/IpAddr.h"

class AbstractApp;

class MsgServerApp {
 public:
  virtual ~MsgServerApp() = default;

  // The interface of an application object, or null when it does not implement it.
  static MsgServerApp* Of(AbstractApp* app);

  // Derived from conn_auth_file; 0 turns channel authentication off.
  virtual uint64_t conn_auth_hash() { return 0; }
  // enable_rdma_send_notify_mode (dynamic).
  virtual bool enable_rdma_send_notify_mode() { return false; }
  // Whether an address is one of a known management node: of cluster_addr or of a registered
  // mgr node. Used by SenderCheck.
  virtual bool IsKnownMgrAddr(const IpAddr& addr) {
    (void)addr;
    return false;
  }
};
