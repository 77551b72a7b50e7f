// The capacity layers into which the management node sorts the members on which new objects can
// be placed, and the thresholds that go with them (stored and printed only).
#pragma once

#include <cstdint>

enum class CapacityPoolType : uint32_t {
  kNormal = 0,     // chosen first
  kLow = 1,        // chosen after Normal; new members start here
  kEmergency = 2,  // chosen last, only when Normal is empty and too few were found
  kAbnormal = 3,   // never chosen
};

inline constexpr unsigned kNumCapacityPoolTypes = 4;

// Six thresholds of one resource (space or inodes).
struct DynamicPoolLimits {
  uint64_t low = 0;
  uint64_t emergency = 0;
  uint64_t normal_spread_threshold = 0;
  uint64_t low_spread_threshold = 0;
  uint64_t low_dynamic_limit = 0;
  uint64_t emergency_dynamic_limit = 0;
};
