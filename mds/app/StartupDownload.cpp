#include "mds/app/StartupDownload.h"

namespace startup {

namespace {

bool RunRound(const DownloadLoopEnv& env) {
  if (!env.register_node()) {
    env.sleep_ms(kRegisterRetryPauseMs);
    return false;
  }
  for (const DownloadStep& step : env.steps) {
    if (!step.run()) return false;
  }
  return true;
}

}  // namespace

bool RunDownloadLoop(const DownloadLoopEnv& env) {
  for (;;) {
    if (RunRound(env)) return true;
    // Termination is consulted only here: a round that passes completes the start even when a
    // stop was asked meanwhile, and the caller's next step sees the request.
    if (env.terminating()) return false;
    if (env.wait_terminate_ms(kRoundRetryWaitMs)) return false;
  }
}

}  // namespace startup
