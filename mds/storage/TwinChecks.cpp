#include "mds/storage/TwinChecks.h"

#include <functional>

std::atomic<uint64_t> TwinChecks::epoch_{0};

namespace {

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

TwinChecks::TwinChecks() : slots_(std::make_unique<std::atomic<uint64_t>[]>(kSlots)) {}

uint64_t TwinChecks::KeyOf(std::string_view dentries, std::string_view name, std::string_view eid) {
  const std::hash<std::string_view> h;
  uint64_t k = Mix(h(dentries) ^ epoch_.load(std::memory_order_acquire));
  k = Mix(k ^ h(name));
  k = Mix(k ^ h(eid));
  return k | 1;  // 0 is an empty slot
}

bool TwinChecks::Known(uint64_t key) const {
  const size_t b = BucketOf(key);
  return slots_[b].load(std::memory_order_relaxed) == key || slots_[b + 1].load(std::memory_order_relaxed) == key;
}

void TwinChecks::Remember(uint64_t key) {
  // Two slots per bucket: a name pushes another out only when both are taken, so a directory's
  // worth of new names does not evict itself. Racing writers may lose a key: it is looked at
  // on disk once more.
  const size_t b = BucketOf(key);
  const uint64_t first = slots_[b].load(std::memory_order_relaxed);
  const uint64_t second = slots_[b + 1].load(std::memory_order_relaxed);
  if (first == key || second == key) return;
  if (first == 0) {
    slots_[b].store(key, std::memory_order_relaxed);
  } else if (second == 0) {
    slots_[b + 1].store(key, std::memory_order_relaxed);
  } else {
    slots_[b + ((key >> 1) & 1)].store(key, std::memory_order_relaxed);
  }
}

void TwinChecks::ForgetAll() { epoch_.fetch_add(1, std::memory_order_acq_rel); }
