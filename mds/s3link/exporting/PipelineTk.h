// Small helpers shared by the threads of an export run: the keep-going test every loop applies,
// the texts of the link-export record keys, the check that a path lies inside the link
// directory, and the link's text taken under its lock (the pipeline threads update its counters
// while others print it).
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EntryInfo.h"

namespace s3link {

class BucketLink;
class BucketLinkOps;

namespace exporting {

constexpr uint32_t kQueueCapacity = 100000;
constexpr uint32_t kQueueWaitMs = 1000;
constexpr int kMaxAttempts = 21;

// The application thread of the operations is gone (or was never set).
bool AppGone(const BucketLinkOps& ops);
bool AppTerminating(const BucketLinkOps& ops);
// The application lives, is not terminating, and the run is still running.
bool KeepGoing(const BucketLinkOps& ops);

// The run keeps records of the files it exported and removes them afterwards.
bool InRemovalMode(const BucketLink& link);

// "{id}:" covers every run of the link; "{id}:{start_time}:" one run.
std::string LinkPrefix(const BucketLink& link);
std::string RunPrefix(const BucketLink& link);
// The run prefix, then the entry id, "#", the parent entry id, "#" and the name.
std::string RecordKey(const std::string& run_prefix, const EntryInfo& entry);

// True when path names something strictly inside dir: it starts with dir and "/", and no element
// after that is empty, "." or "..". Records come from other servers' databases, so their paths
// are checked before anything is removed by them.
bool IsBelowLinkDir(const std::string& path, const std::string& dir);

// The link's ToStr under a shared hold of its lock.
std::string LinkText(const BucketLink& link);

// Pauses through the process-wide retry sleep (tests replace it).
void Pause(int seconds);

// The calling thread's kernel id, the "id" of the pipeline's log lines.
long ThreadId();

}  // namespace exporting
}  // namespace s3link
