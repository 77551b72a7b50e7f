// The start-up download loop: one round is a registration with the master management node and
// then the download steps in their order, stopping at the first that fails. Rounds repeat, each
// from the registration, until one passes completely or, after a failed round, the application
// is asked to terminate. There is no limit on the number of rounds. The loop runs on the
// calling thread (the main thread at start-up); the waits are the environment's, so tests run
// many rounds without waiting.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace startup {

struct DownloadStep {
  std::string name;
  std::function<bool()> run;
};

struct DownloadLoopEnv {
  std::function<bool()> register_node;
  std::vector<DownloadStep> steps;
  // The application's terminate flag.
  std::function<bool()> terminating;
  // A plain pause after a failed registration.
  std::function<void(unsigned ms)> sleep_ms;
  // A timed wait on the application's terminate condition; true when termination was asked.
  std::function<bool(unsigned ms)> wait_terminate_ms;
};

constexpr unsigned kRegisterRetryPauseMs = 1000;
constexpr unsigned kRoundRetryWaitMs = 10000;

// True once registration and every step passed in one round; false when termination was
// requested by the time a round failed.
bool RunDownloadLoop(const DownloadLoopEnv& env);

}  // namespace startup
