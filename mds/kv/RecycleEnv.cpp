#include "mds/kv/RecycleEnv.h"

#include <ctime>

#include "mds/session/EntryLockStore.h"

namespace kv {

EntryLockStore& RecycleEnv::entry_locks() {
  static EntryLockStore* locks = new EntryLockStore();  // never destroyed: outlives every caller
  return *locks;
}

uint64_t RecycleEnv::NowRealtimeMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

RecycleEnv* DefaultRecycleEnv() {
  static RecycleEnv env;
  return &env;
}

}  // namespace kv
