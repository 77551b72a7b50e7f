#include "mds/kv/KillPoint.h"

#ifdef ORVU_KILL_POINTS
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/toolkit/Log.h"
#endif

namespace kv {

#ifdef ORVU_KILL_POINTS
namespace {

struct Armed {
  std::string name;
  long at = 1;
};

const Armed& Point() {
  static const Armed armed = [] {
    Armed a;
    const char* v = std::getenv("ORVU_KILL_POINT");
    if (v == nullptr || *v == '\0') v = std::getenv("ORVU_GC_KILL_POINT");
    if (v == nullptr) return a;
    a.name = v;
    const size_t colon = a.name.find(':');
    if (colon != std::string::npos) {
      a.at = std::strtol(a.name.c_str() + colon + 1, nullptr, 10);
      a.name.resize(colon);
    }
    return a;
  }();
  return armed;
}

}  // namespace

void KillPoint(const char* name) {
  static std::atomic<long> passes{0};
  const Armed& armed = Point();
  if (armed.name.empty() || armed.name != name) return;
  if (passes.fetch_add(1) + 1 >= armed.at) ::kill(::getpid(), SIGKILL);
}

void PausePoint(const char* name) {
  struct Pause {
    std::string name;
    long ms = 0;
    long passes = 0;  // 0: every pass
  };
  static const Pause armed = [] {
    Pause a;
    const char* v = std::getenv("ORVU_PAUSE_POINT");
    if (v == nullptr) return a;
    a.name = v;
    const size_t colon = a.name.find(':');
    if (colon != std::string::npos) {
      char* end = nullptr;
      a.ms = std::strtol(a.name.c_str() + colon + 1, &end, 10);
      if (end != nullptr && *end == ':') a.passes = std::strtol(end + 1, nullptr, 10);
      a.name.resize(colon);
    }
    if (a.ms < 0 || a.ms > 60000) a.ms = 0;
    if (a.passes < 0) a.passes = 0;
    return a;
  }();
  static std::atomic<long> passed{0};
  if (armed.name.empty() || armed.name != name || armed.ms == 0) return;
  if (armed.passes != 0 && passed.fetch_add(1) >= armed.passes) return;
  // Tests wait for this line to act while the request is held.
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Paused at point name={} ms={}", name, armed.ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(armed.ms));
}
#else
void KillPoint(const char*) {}
void PausePoint(const char*) {}
#endif

}  // namespace kv
