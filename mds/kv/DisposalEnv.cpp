#include "mds/kv/DisposalEnv.h"

#include <thread>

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

DisposalEnv* DefaultDisposalEnv() {
  static DisposalEnv env;
  return &env;
}

}  // namespace kv
