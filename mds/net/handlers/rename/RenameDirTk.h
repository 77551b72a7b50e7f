// What the directory road of a rename needs beside the handler: the walk up from the destination
// that keeps a directory from moving below itself, and the delayed retries of a parent update
// that failed. The walk asks a ParentLookup for each step, so that a test can give it any tree;
// the production lookup reads local directories from the metadata store and asks other servers
// with a stat (2015, parent info).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/toolkit/OrvuErr.h"

class MetaStore;
class MirrorMapper;
class NodeStoreServers;

namespace rename_dir {

// A directory as the walk meets it: its id, its owner (a group id when mirrored) and whether
// it is mirrored.
struct DirAt {
  std::string id;
  uint32_t owner = 0;
  bool mirrored = false;
};

class ParentLookup {
 public:
  virtual ~ParentLookup() = default;
  // The parent of dir; an empty parent id for the root.
  virtual OrvuErr Parent(const DirAt& dir, DirAt* parent) = 0;
};

// A chain longer than this is a damaged tree, not a deep one.
constexpr unsigned kMaxWalkSteps = 4096;

// Walks from start up to the root: InvalidArgument when it meets moved_id (start included), the
// failed step's error, InternalError (logged) after kMaxWalkSteps; OK at the root.
OrvuErr CheckNotBelow(ParentLookup& lookup, DirAt start, const std::string& moved_id,
                      unsigned max_steps = kMaxWalkSteps);

// Local directories from the store (owner local_id, or local_group when mirrored), the others
// by a stat to their owner; a parent keeps its child's mirrored flag. Pointers must outlive it.
class StoreParentLookup : public ParentLookup {
 public:
  StoreParentLookup(MetaStore* store, uint32_t local_id, uint32_t local_group, NodeStoreServers* nodes,
                    MirrorMapper* groups)
      : store_(store), local_id_(local_id), local_group_(local_group), nodes_(nodes), groups_(groups) {}
  OrvuErr Parent(const DirAt& dir, DirAt* parent) override;

 private:
  MetaStore* store_;
  uint32_t local_id_;
  uint32_t local_group_;
  NodeStoreServers* nodes_;
  MirrorMapper* groups_;
};

// Delay before retry number attempt (1 for the first): 1 s, 5 s, 30 s, then each 60 s.
uint64_t RetryDelayMs(unsigned attempt);

// Runs task after delay_ms on some other thread; the production one is the application's timer
// queue. false: it could not be scheduled.
using Scheduler = std::function<bool(uint64_t delay_ms, std::function<void()> task)>;
// One exchange of a parent update: the transport error or the owner's result.
using ParentUpdateSend = std::function<OrvuErr()>;

// Retries send on scheduler until it answers OK or DontExist (a directory gone since, which no
// retry brings back), logging a WARN line for each failure. Retries live only in memory.
void RetryParentUpdate(const Scheduler& scheduler, ParentUpdateSend send, std::string what, unsigned attempt = 1);

}  // namespace rename_dir
