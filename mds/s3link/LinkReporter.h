// The two watchers beside an import or export run of a whole link: the reporter records the
// link's progress at the master management node every interval and stops the run when the mgr
// answers InUse; the state resyncer re-reads the link from the mgr every interval and stops the
// run when the link is gone or being deleted.
//
// Both keep pointers to the run's operations context and link record, which must outlive the
// thread. The owner ends either thread by setting stop, once the counters are final, and joining
// it (the reporter then sends one last report, copied after it saw stop, at its next wake-up);
// TerminateSelf ends it at once. Stopping the run is an
// atomic store of false into ops->running; nothing else they touch is shared. The pipelines
// update the record's counters under link_lock; the reporter copies the record under that lock
// (shared) before encoding it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "common/net/message/s3link/BucketLinkOpMsg.h"
#include "common/threading/Thread.h"

namespace s3link {

class BucketLink;
class BucketLinkOps;

// The pause before each round of a watcher: true when the thread was asked to terminate. The
// default waits on the thread's own terminate condition; tests install one that does not sleep.
using WatcherWait = std::function<bool(Thread& self, std::chrono::seconds interval)>;

class Reporter : public Thread {
 public:
  static constexpr const char* kThreadName = "s3link_report";

  Reporter(BucketLinkOps* ops, BucketLink* link, BucketLinkOp op, int interval_s);

  void Run() override;
  // Before Start only.
  void set_wait(WatcherWait wait) { wait_ = std::move(wait); }

  BucketLinkOps* ops;
  BucketLink* link;
  BucketLinkOp op;
  int32_t interval_s;
  std::atomic<bool> stop{false};

 private:
  WatcherWait wait_;
};

class StateResyncer : public Thread {
 public:
  static constexpr const char* kThreadName = "s3link_state_resyncer";

  StateResyncer(BucketLinkOps* ops, BucketLink* link, int interval_s);

  void Run() override;
  // Before Start only.
  void set_wait(WatcherWait wait) { wait_ = std::move(wait); }

  BucketLinkOps* ops;
  BucketLink* link;
  int32_t interval_s;
  std::atomic<bool> stop{false};

 private:
  WatcherWait wait_;
};

}  // namespace s3link
