#include "mds/kv/KillPoint.h"

#ifdef ORVU_KILL_POINTS
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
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
#else
void KillPoint(const char*) {}
#endif

}  // namespace kv
