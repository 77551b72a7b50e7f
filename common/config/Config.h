// The metadata server's configuration object: built first thing at start-up from the command line
// (and the configuration file it names), kept until teardown; modules read settings as its members.
// Every loading failure leaves the constructor as InvalidConfigException.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "common/config/MetaConfig.h"

class Config : public MetaConfig {
 public:
  static constexpr const char* kDefaultCfgFile = "/etc/orvu/orvu-mds.conf";

  Config(int argc, char** argv);
  // The same with the online-CPU count taken from cpu_count, which the derived worker counts
  // and the resync-thread cap use.
  Config(int argc, char** argv, CpuCountFn cpu_count);
  ~Config() override;

  // Bounds nr_work_queues, works out the automatic counts, enables the delayed display, computes
  // the channel-authentication hash and reads the network-plane and YAML files.
  void InitImplicitValues() override;
  // Works out every automatic worker and thread count (a count whose last text was 0); runs at
  // start-up and after every run-time change.
  void InitDynamicValues() override;
  void EnableDynamicDelayDisplay();
  // Reports the worker and thread counts changed since the last call (at most two lines, each
  // change once), then brings every item's synced copy up to date. Run after the pools resized.
  void DynamicSync();
  // Adds 1 to sys_epoch and logs the new value.
  void IncreaseSysEpoch();
  // kDefaultCfgFile when it is a regular file, else the empty text.
  static std::string createDefaultCfgFilename();

  std::atomic<uint32_t> sys_epoch{0};
  // Net-plane names in priority order, separated by ","; read and written under cidr_priority_lock.
  std::string cidr_priority;
  mutable std::shared_mutex cidr_priority_lock;
};
