#include "mds/kv/DisposalEnv.h"

#include <thread>

#include "common/config/SettingDefaults.h"
#include "common/threading/Thread.h"

namespace kv {

uint64_t DisposalEnv::NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void DisposalEnv::Sleep(std::chrono::milliseconds ms) {
  if (Thread* self = Thread::CurrentThread()) {
    self->WaitForTerminate(ms);
  } else {
    std::this_thread::sleep_for(ms);
  }
}

namespace {

// A database without a server around it: the settings' own defaults, no collector queues and no
// metadata store.
class StandaloneDisposalEnv final : public DisposalEnv {
 public:
  unsigned scan_batch_size() override { return setting_defaults::kScanBatchSize; }
  bool gc_work_pause() override { return false; }
  uint64_t gc_pefer_projquota_id() override { return 0; }
  size_t GcQueueLength(bool) override { return 0; }
  DisposalMetaStore* meta_store() override { return nullptr; }
};

}  // namespace

DisposalEnv* DefaultDisposalEnv() {
  static StandaloneDisposalEnv env;
  return &env;
}

}  // namespace kv
