#include "common/config/ConnAuthHash.h"

#include "common/toolkit/SuperFastHash.h"

namespace cfg {

uint64_t ConnAuthHashOf(const char* data, size_t n) {
  size_t half = n / 2;
  uint64_t upper = ::SuperFastHash(data, static_cast<int>(half));
  uint64_t lower = ::SuperFastHash(data + half, static_cast<int>(n - half));
  return (upper << 32) | lower;
}

bool ConnAuthHashEquals(uint64_t local, uint64_t received) {
  uint64_t diff = local ^ received;
  // The top bit of diff | -diff is set exactly when diff is not 0.
  return ((diff | (0 - diff)) >> 63) == 0;
}

}  // namespace cfg
