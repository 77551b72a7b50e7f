// The RDMA settings the socket reads at each call: the application implements this next to
// NetApp; without it the socket uses the defaults of a server without configuration.
#pragma once

#include <cstdint>

class RdmaSettings {
 public:
  virtual ~RdmaSettings() = default;

  // The calling thread's application, or null when it does not implement this interface.
  static RdmaSettings* OfCurrentThread();

  virtual uint32_t rdma_timeout_ms() { return 1000; }
  virtual uint32_t rdma_conn_timeout_ms() { return 1000; }
  virtual uint32_t rdma_buf_num() { return 40; }
  virtual uint32_t rdma_buf_size() { return 32768; }
  virtual uint32_t rdma_submit_size_kb() { return 0; }
};
