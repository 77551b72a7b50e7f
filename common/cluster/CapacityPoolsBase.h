// What the two kinds of capacity layers share: four ordered layers of 16-bit member ids, their
// limits, the reader-writer lock over them and the choice of members for a new object. The choice
// draws from a rand_r state that every choice shares; SetSeed makes it reproducible.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/cluster/CapacityPoolType.h"

class CapacityPoolsBase {
 public:
  CapacityPoolsBase(const CapacityPoolsBase&) = delete;
  CapacityPoolsBase& operator=(const CapacityPoolsBase&) = delete;

  // Appends up to count chosen members to out: preferred members first when a preferred list is
  // given, Normal before Low before Emergency, never Abnormal. Fewer than count is no error; the
  // caller judges the result. minimum decides whether Emergency is consulted.
  void ChooseOsds(uint32_t count, const std::list<uint16_t>* preferred, std::vector<uint16_t>* out,
                  uint32_t minimum);
  // The same over the members for which usable holds, as if the others were in no layer. usable
  // is called without the layers' lock held, so it may take the lock of a map whose changes
  // update these layers.
  using Usable = std::function<bool(uint16_t)>;
  void ChooseOsds(uint32_t count, const std::list<uint16_t>* preferred, std::vector<uint16_t>* out,
                  uint32_t minimum, const Usable& usable);

  // Caller holds the lock. One pick per window of members from a random start.
  void ChooseOssNodesNoPref(const std::set<uint16_t>& layer, uint32_t count,
                            std::vector<uint16_t>* out);
  // Caller holds the lock. Preferred members of the layer first; with relaxed, then any member
  // from a random start. chosen holds what was taken before and is updated.
  void ChooseOssNodesWithPref(const std::set<uint16_t>& layer, uint32_t count,
                              const std::list<uint16_t>* preferred, bool relaxed,
                              std::vector<uint16_t>* out, std::set<uint16_t>& chosen);

  // Stores Emergency first, then the layer that holds id; false when no layer does.
  bool GetLayerAssignment(uint16_t id, CapacityPoolType* layer) const;
  // Four lists in layer order, each ascending.
  std::vector<std::list<uint16_t>> getPoolsAsLists() const;

  static const char* LayerTypeToStr(CapacityPoolType type);

  // Replaces the state of the choice's generator (seeded from the clock at construction).
  void SetSeed(uint32_t seed) { seed_.store(seed, std::memory_order_relaxed); }

  // For callers of the operations named Unlocked.
  std::shared_mutex& lock() const { return lock_; }

 protected:
  CapacityPoolsBase(bool dynamic_limits, const DynamicPoolLimits& space,
                    const DynamicPoolLimits& inodes);
  ~CapacityPoolsBase() = default;

  static bool IsValidLayer(CapacityPoolType layer) {
    return static_cast<uint32_t>(layer) < kNumCapacityPoolTypes;
  }
  // The choice of ChooseOsds over the given layers; takes no lock.
  void ChooseFrom(const std::set<uint16_t>& normal, const std::set<uint16_t>& low,
                  const std::set<uint16_t>& emergency, uint32_t count,
                  const std::list<uint16_t>* preferred, std::vector<uint16_t>* out, uint32_t minimum);
  // The non-negative result of one rand_r step on the shared state.
  uint32_t Draw();
  // The lines before the layers in the state text; caller holds the lock.
  std::string LimitsStateStrUnlocked() const;

  mutable std::shared_mutex lock_;
  bool dynamic_limits_;
  DynamicPoolLimits space_limits_;
  DynamicPoolLimits inodes_limits_;
  std::vector<std::set<uint16_t>> layers_;  // always kNumCapacityPoolTypes, index = type
  // Concurrent choices may read the same state and draw alike; that only makes them pick alike.
  std::atomic<uint32_t> seed_;
  uint16_t last_round_robin_osd_ = 0;
};
