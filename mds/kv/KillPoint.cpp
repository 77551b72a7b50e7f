/*
 * In test builds, kills or delays the process at named places chosen through environment
 * variables; otherwise both functions are empty. Each function parses its setting once, on the
 * first call, and keeps it in a function-local static, so a later change of the variable has no
 * effect. Every call then compares its own name with the parsed ones and counts passes with
 * atomics, since several threads may reach a point at once.
 */
#include "mds/kv/KillPoint.h"

#ifdef ORVU_KILL_POINTS
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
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

// An empty ORVU_KILL_POINT counts as unset. "x:3" gives name "x" and at 3; a plain "x" keeps at 1.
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
  // fetch_add returns the count before this pass: with at 3, the third matching pass sees 2 + 1 >=
  // 3 and dies.
  if (passes.fetch_add(1) + 1 >= armed.at) ::kill(::getpid(), SIGKILL);
}

void PausePoint(const char* name) {
  struct Pause {
    std::string name;
    long ms = 0;
    long passes = 0;  // 0: every pass
    std::atomic<long> passed{0};
  };
  // Parsed once (a deque: its items stay in place, as their counters must).
  static std::deque<Pause> armed = [] {
    std::deque<Pause> list;
    const char* v = std::getenv("ORVU_PAUSE_POINT");
    if (v == nullptr) return list;
    const std::string all = v;
    // "a:50:2,b:100" gives two items; an empty piece gives a nameless one, skipped below.
    for (size_t start = 0; start <= all.size();) {
      size_t end = all.find(',', start);
      if (end == std::string::npos) end = all.size();
      Pause* a = &list.emplace_back();
      a->name = all.substr(start, end - start);
      const size_t colon = a->name.find(':');
      if (colon != std::string::npos) {
        char* stop = nullptr;
        a->ms = std::strtol(a->name.c_str() + colon + 1, &stop, 10);
        if (stop != nullptr && *stop == ':') a->passes = std::strtol(stop + 1, nullptr, 10);
        a->name.resize(colon);
      }
      // An out-of-range time becomes 0, which disarms the item.
      if (a->ms < 0 || a->ms > 60000) a->ms = 0;
      if (a->passes < 0) a->passes = 0;
      start = end + 1;
    }
    return list;
  }();
  for (Pause& a : armed) {
    if (a.name.empty() || a.name != name || a.ms == 0) continue;
    if (a.passes != 0 && a.passed.fetch_add(1) >= a.passes) return;
    // Tests wait for this line to act while the request is held.
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Paused at point name={} ms={}", name, a.ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(a.ms));
    return;
  }
}
#else
void KillPoint(const char*) {}
void PausePoint(const char*) {}
#endif

}  // namespace kv
