// Run-time resizing of the stream-listener list. The caller holds the application's worker lock
// for writing; listeners taken out are owned by `stopped` afterwards and are joined and deleted
// with the other retired threads (JoinThreadList) once that lock is released.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "common/net/sock/TCPServerV2.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"

namespace ConfigTk {

// make(n) builds listener number n (0-based, named "connlis" n + 1); it is started through the
// calling thread's application (NUMA placement) and appended. Surplus listeners go from the back.
template <typename Listener, typename Make>
void DynamicAddOrStopConnListeners(std::vector<std::unique_ptr<TCPServerV2>>& listeners, std::list<Thread*>& stopped,
                                   unsigned wanted, Make make) {
  while (listeners.size() < wanted) {
    const unsigned n = static_cast<unsigned>(listeners.size());
    std::unique_ptr<Listener> listener = make(n);
    if (AbstractApp* app = Thread::CurrentApp()) {
      app->StartListener(listener.get(), n);
    } else {
      listener->Start();
    }
    listeners.push_back(std::move(listener));
  }
  while (listeners.size() > wanted) {
    std::unique_ptr<TCPServerV2> last = std::move(listeners.back());
    listeners.pop_back();
    last->TerminateSelf();
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Add thread to gc list. thread_name={}", last->name());
    stopped.push_back(last.release());
  }
}

}  // namespace ConfigTk
