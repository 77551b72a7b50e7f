// The metadata-server state thread "mdshb": the fast half of the management sync. Three times
// per timeout_loop_sleep it checks whether a full state pass is due (forced, stopping, a master
// switch running, or the state period passed since the last one): the target mapping, the
// resync wait of a master that started dirty, this server's own state and role (a switch from
// secondary to master queues one client synchronisation on the mirror-communication queue),
// the master check of a running switch, then the target states and the mirror, standby and
// erasure-coding groups. It works on the application's CoreSync and its clock. Not copyable.
#pragma once

#include <cstdint>

#include "common/threading/Thread.h"

class SyncApp;

class MdsStateSync : public Thread {
 public:
  static constexpr const char* kThreadName = "mdshb";
  static constexpr unsigned kTicksPerLoopPeriod = 3;
  static constexpr uint32_t kResyncWaitExtraMs = 5000;
  static constexpr uint32_t kSlowPassMs = 1000;

  MdsStateSync();
  MdsStateSync(const MdsStateSync&) = delete;
  MdsStateSync& operator=(const MdsStateSync&) = delete;

  // The loop; an exception that leaves it goes to the application's module failure.
  void Run() override;
  // Returns when the thread is asked to stop (after one more full pass when a state refresh was
  // requested), after the down report when enable_down_when_stop is set.
  void SyncLoop();

  // The wait W of a master that started dirty: (3 * interval + down timeout) s + 5000 ms, or
  // 2 * down timeout s + 5000 ms when interval_update_osd_states is 0.
  static uint32_t ResyncWaitMs(SyncApp* app);
};
