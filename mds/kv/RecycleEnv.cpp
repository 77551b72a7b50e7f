#include "mds/kv/RecycleEnv.h"

#include <ctime>

#include "mds/session/EntryLockStore.h"

namespace kv {

uint64_t RecycleEnv::NowRealtimeMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

namespace {

// A database without a server around it: no bins, no metadata store, no mirror group, and
// entry locks of its own (no request handler runs beside it).
class StandaloneRecycleEnv final : public RecycleEnv {
 public:
  bool GetRecycleCfg(uint32_t, recycle::Recycle&) override { return false; }
  RecycleFileStore* file_store() override { return nullptr; }
  EntryLockStore& entry_locks() override {
    static EntryLockStore* locks = new EntryLockStore();  // never destroyed: outlives every caller
    return *locks;
  }
  RecycleSecondary* secondary() override { return nullptr; }
  bool IsRootMirrored() override { return false; }
};

}  // namespace

RecycleEnv* DefaultRecycleEnv() {
  static StandaloneRecycleEnv env;
  return &env;
}

}  // namespace kv
