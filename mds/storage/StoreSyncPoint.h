// Named points between two steps of a store operation, where a race test holds the thread that
// reaches them. Test builds (ORVU_SYSCALL_SEAM) call the installed hook with the point's name;
// other builds compile STORE_SYNC_POINT to nothing. The hook runs on the operation's own thread,
// with the locks the point's comment names; it must not take them itself.
#pragma once

#ifdef ORVU_SYSCALL_SEAM
#include <functional>

namespace storesync {

using Hook = std::function<void(const char* point)>;
// Set and cleared by the test's main thread while no store operation runs.
void SetHook(Hook hook);
void Reach(const char* point);

}  // namespace storesync

#define STORE_SYNC_POINT(name) ::storesync::Reach(name)
#else
#define STORE_SYNC_POINT(name) \
  do {                         \
  } while (0)
#endif
