// The reach and consistency state of one storage target or metadata server, as the management
// node reports it. The server only keeps, compares and prints these values.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/toolkit/Time.h"

// One byte in the lists exchanged with the management node.
enum class OsdReachState : uint32_t {
  kUp = 0,
  kPend = 1,
  kDown = 2,
  kMaint = 3,
};

// 3 is a second dirty state; it prints like 1.
enum class OsdConsistencyState : uint32_t {
  kClean = 0,
  kDirty = 1,
  kWarning = 2,
  kDirty2 = 3,
};

struct CombinedOsdState {
  CombinedOsdState() = default;
  CombinedOsdState(OsdReachState reach, OsdConsistencyState consistency)
      : reach_state(reach), consistency_state(consistency) {}

  OsdReachState reach_state = OsdReachState::kDown;
  std::map<std::string, OsdReachState> named_reach_states;  // nothing in this server fills it
  OsdConsistencyState consistency_state = OsdConsistencyState::kClean;
  std::string named_states_text;
};

// The stored record of one member. Assigning a CombinedOsdState takes only reach and consistency
// and renews changed_at; copying a record takes everything.
struct OsdStateInfo : CombinedOsdState {
  OsdStateInfo() = default;
  OsdStateInfo(const OsdStateInfo&) = default;
  OsdStateInfo& operator=(const OsdStateInfo&) = default;

  OsdStateInfo& operator=(const CombinedOsdState& state) {
    reach_state = state.reach_state;
    consistency_state = state.consistency_state;
    changed_at.SetToNow();
    return *this;
  }

  Time changed_at;  // coarse monotonic clock
  std::map<std::string, Time> named_changed_at;
};
