// Small pieces shared by the link-level operations and the import and export runs.
#pragma once

#include <cstdint>
#include <string>

namespace s3link {

class BucketLink;

// The current wall-clock time as a history record shows it (local time); "--" when it cannot be
// formatted.
std::string HistoryTimeNow();
// Starts the link's history afresh for a run in state: started now, unfinished, counters 0,
// the link's agent. Takes the record's lock.
void StartHistory(BucketLink& link, uint8_t state);
// The dynamic workers of a run: the configured count, or one per online CPU when it is 0.
unsigned RunWorkerCount(uint32_t configured);

}  // namespace s3link
