// The application's choice of the stream listener for a connection: round robin over its
// listeners. The index is advanced atomically because the accept thread and the request works
// giving sockets back choose at the same time; the first choice goes to index 1 (0 when there is
// only one listener).
#pragma once

#include <atomic>
#include <shared_mutex>
#include <vector>

#include "common/net/sock/SockHandoverPipe.h"

class StreamListenerRing {
 public:
  void Set(std::vector<StreamListenerEndpoint*> listeners) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    listeners_ = std::move(listeners);
  }

  // Null when no listener accepts connections; a listener that stopped serving is passed by.
  StreamListenerEndpoint* Next() {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (listeners_.empty()) return nullptr;
    size_t index = (index_.fetch_add(1, std::memory_order_relaxed) + 1) % listeners_.size();
    for (size_t tried = 0; tried < listeners_.size(); ++tried) {
      StreamListenerEndpoint* listener = listeners_[(index + tried) % listeners_.size()];
      if (listener->accepts_connections()) return listener;
    }
    return nullptr;
  }

 private:
  std::shared_mutex mutex_;
  std::vector<StreamListenerEndpoint*> listeners_;
  std::atomic<size_t> index_{0};
};
