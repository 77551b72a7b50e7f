// The settings the stream path reads at every request, beyond what NetApp answers: the channel-
// authentication value, the RDMA send-notify mode, the per-request receive deadline and the
// bounds of what connections may make the listeners hold. The application implements it next to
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
  // msg_recv_timeout_ms (dynamic): from a request's first byte to its last; 0 leaves the
  // listener's and the work's own default.
  virtual int msg_recv_timeout_ms() { return 0; }
  // listener_buffer_bytes (dynamic): what all listeners together may hold of requests not yet
  // whole.
  virtual uint64_t listener_buffer_bytes() { return kListenerBufferBytes; }
  // conn_unauth_max_msgs and conn_unauth_msg_max_len (dynamic): what a connection may send
  // before it authenticates, while channel authentication is on.
  virtual uint32_t conn_unauth_max_msgs() { return kUnauthMaxMsgs; }
  virtual uint32_t conn_unauth_msg_max_len() { return kUnauthMsgMaxLen; }
  // conn_idle_timeout_sec (dynamic): 0 keeps idle connections open.
  virtual uint32_t conn_idle_timeout_sec() { return kConnIdleTimeoutSec; }

  static constexpr uint64_t kListenerBufferBytes = 64ull << 20;
  static constexpr uint32_t kUnauthMaxMsgs = 3;
  static constexpr uint32_t kUnauthMsgMaxLen = 256;
  static constexpr uint32_t kConnIdleTimeoutSec = 1800;
  // Whether an address is one of a known management node: of cluster_addr or of a registered
  // mgr node. Used by SenderCheck.
  virtual bool IsKnownMgrAddr(const IpAddr& addr) {
    (void)addr;
    return false;
  }
};
