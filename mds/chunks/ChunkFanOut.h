// The shape every chunk operation shares: what it copies out of the file inode before it sends
// anything (pattern, targets, PathInfo, recorded chunk sizes), how one request is routed to a
// target or to the master of a target group, and the parallel form's run of one work per target
// on the comm-slave queue while the caller waits.
//
// A parallel frame (its result and attribute slots, PathInfo copy and counter) lives on the
// caller's stack; RunWorks returns only after every work it took has counted, also when it
// leaves by an exception, so no work ever points into a frame that is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/cluster/MsgRoutes.h"
#include "common/net/message/PathInfo.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/OrvuErr.h"

class FileInode;
class NetMessage;
class MultiWorkQueue;
class SynchronizedCounter;
class Work;

namespace chunks {

class ChunkApp;

constexpr unsigned kAllUsers = 0xFFFFFFFF;

// The inode's pattern and target list, copied under the inode's read lock.
struct ChunkTargets {
  std::shared_ptr<StripePattern> pattern;  // null for an inode without one
  StripePatternType type = StripePatternType::kRaid0;
  std::vector<uint16_t> ids;

  size_t size() const { return ids.size(); }
  std::string TypeName() const { return StripePattern::TypeToStr(type); }
};

ChunkTargets CopyTargets(FileInode& inode);
PathInfo CopyPathInfo(FileInode& inode);
// The chunk-file sizes the inode records for the first n targets; a target without a record
// reads as 0 (decided here, before any work is queued).
std::vector<uint64_t> RecordedChunkSizes(FileInode& inode, size_t n);

// The route of one request to target id. With groups, a pattern of mirror, standby or EC groups
// resolves id through its group map (always to the group's master); without, id is taken as a
// storage-target id.
ReqRespOsd RouteFor(ChunkApp* app, uint16_t id, StripePatternType type, bool groups);

// One exchange with a storage target: request type + 1 expected, the application's reply wait.
// OK with the reply in args; otherwise the transport error. args must be fresh.
OrvuErr Exchange(ChunkApp* app, ReqRespOsd& route, NetMessage& req, ReqRespArgs& args);

// Hands every work to the comm-slave queue and waits until counter reached works.size(). With
// no running comm worker (or no application) the works run in the calling thread, in order,
// after one WARN line. The works are consumed either way.
void RunWorks(ChunkApp* app, std::vector<std::unique_ptr<Work>>& works, SynchronizedCounter& counter);
// The same on another pool (workersRunning false, or no queue: in the calling thread).
void RunWorksOn(MultiWorkQueue* queue, bool workersRunning, std::vector<std::unique_ptr<Work>>& works,
                SynchronizedCounter& counter);

// Last steps of a work's Process: store the result, then count (the last touch of the frame).
void FinishWork(OrvuErr result, OrvuErr* slot, SynchronizedCounter* counter);

}  // namespace chunks
