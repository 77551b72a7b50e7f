// Host facts: core dumps, CPUs of NUMA nodes, online CPUs. Static operations only; nothing here
// throws for a missing file or a failed system call: it logs and answers a fallback.
#pragma once

#include <sched.h>

#include <string>

class SysInfo {
 public:
  static constexpr const char* kCorePatternFile = "/proc/sys/kernel/core_pattern";
  static constexpr const char* kCorePattern = "/var/cores/core.%h.%e.%p.%t";
  static constexpr const char* kNodeRoot = "/sys/devices/system/node";

  // Unlimited core size, then the core pattern written into the kernel's pattern file.
  static bool EnableCoreDump();
  // Writes kCorePattern into `file` (no newline); false, logged, on any failure or short write.
  static bool WriteCorePattern(const std::string& file);

  // CPUs of NUMA node `node` added to `cpus` (CPU 0 never, so it stays free for the kernel and
  // interrupts); answers the number of "cpu*" entries of the node directory, 0 when it is missing.
  static int NrCoresOnNode(int node, cpu_set_t* cpus) { return NrCoresOnNode(kNodeRoot, node, cpus); }
  static int NrCoresOnNode(const std::string& node_root, int node, cpu_set_t* cpus);

  // Number of "node*" entries of the node directory, at least 1.
  static int NrNUMANode() { return NrNUMANode(kNodeRoot); }
  static int NrNUMANode(const std::string& node_root);

  // Online CPUs, 4 when the system cannot tell.
  static long NrOnlineCPU();
};
