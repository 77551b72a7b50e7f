// Progress lines of a long end-to-end case on standard output, flushed at once: ctest reads the
// output through a pipe, so a case stopped by its time-out shows how far it got and how long
// each stretch took.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace e2e {

class Steps {
 public:
  Steps() : start_(std::chrono::steady_clock::now()) {}
  // "[   STEP   ] +12.3 s <what>"
  void operator()(const std::string& what) const {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::printf("[   STEP   ] +%.1f s %s\n", s, what.c_str());
    std::fflush(stdout);
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace e2e
