// The RDMA settings the socket reads at each call, and the verbs its endpoints run over: the
// application implements this next to NetApp; without it the socket uses the defaults of a
// server without configuration and the system's verbs.
#pragma once

#include <cstdint>

namespace rdma {
class Verbs;
}

class RdmaSettings {
 public:
  virtual ~RdmaSettings() = default;

  // The calling thread's application, or null when it does not implement this interface.
  static RdmaSettings* OfCurrentThread();
  // The verbs of `settings`, the system's when it is null.
  static rdma::Verbs& VerbsOf(RdmaSettings* settings);

  // The system's RDMA libraries; a test gives its in-process fabric here.
  virtual rdma::Verbs& verbs();

  virtual uint32_t rdma_timeout_ms() { return 1000; }
  virtual uint32_t rdma_conn_timeout_ms() { return 1000; }
  virtual uint32_t rdma_buf_num() { return 40; }
  virtual uint32_t rdma_buf_size() { return 32768; }
  virtual uint32_t rdma_submit_size_kb() { return 0; }
};
