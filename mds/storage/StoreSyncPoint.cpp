/*
 * Test builds keep one process-wide hook here, which a store thread runs itself on reaching a
 * named point.
 */
#include "mds/storage/StoreSyncPoint.h"

#ifdef ORVU_SYSCALL_SEAM
#include <utility>

namespace storesync {
namespace {
Hook& Installed() {
  static Hook hook;
  return hook;
}
}  // namespace

void SetHook(Hook hook) { Installed() = std::move(hook); }

void Reach(const char* point) {
  if (Installed()) Installed()(point);
}

}  // namespace storesync
#endif
