// What the monitoring requests read of the high-resolution statistics collector: deep copies of
// the samples newer than a time stamp, one list per queue group (normal work queues, unlink,
// S3 get, S3 put, comm), newest first. The caller passes an empty vector and expects five lists.
#pragma once

#include <list>
#include <vector>

#include "common/threading/HighResolutionStats.h"

class HighResStatsSource {
 public:
  virtual ~HighResStatsSource() = default;
  virtual void GatherStatsSince(unsigned long since_ms, std::vector<std::list<HighResolutionCidrStatsMap>>& out) = 0;
};
