// The shard index of an entry id in the inode caches: the one-at-a-time hash of its bytes taken
// as signed characters (ids with bytes above 0x7f hash as the older servers hashed them, so the
// shards match theirs), in 32-bit unsigned arithmetic.
#pragma once

#include <cstdint>
#include <string_view>

inline uint32_t OneAtATimeHash(std::string_view text) {
  uint32_t h = 0;
  for (char c : text) {
    h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}
