// The settings that workers and work queues read while they run. The configuration's root
// (ICommonConfig) implements it; the application hands it out through AbstractApp::queue_config().
#pragma once

#include <cstdint>

class QueueConfig {
 public:
  // Time in queue (ms) above which a request's slow-operation line is a warning.
  virtual uint64_t QueueThresholdMs() const = 0;
  // Processing time (ms) above which the same line is a warning.
  virtual uint64_t CalcThresholdMs() const = 0;
  // Requests that may skip the resync throttling overtake its delay works.
  virtual bool ResyncOplogDelayIgnoreReadonlyIo() const = 0;

 protected:
  ~QueueConfig() = default;
};
