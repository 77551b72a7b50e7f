// The recycle-bin configurations this server knows, by recycle id, as the management node last
// sent them. One per process, owned by the application from start-up to shutdown; any thread may
// call it. Nothing inside ever leaves by reference: readers copy out under the shared lock, and
// the only change is the exchange of the whole map under the exclusive lock, so readers never
// wait for a download.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <shared_mutex>
#include <string>

#include "common/net/message/RecycleRespMsgs.h"

namespace recycle {

class MdsRecycleStore {
 public:
  MdsRecycleStore() = default;
  MdsRecycleStore(const MdsRecycleStore&) = delete;
  MdsRecycleStore& operator=(const MdsRecycleStore&) = delete;

  // Replaces every configuration; nothing is merged, so a bin missing from `cfgs` is gone at once.
  void SyncRecycleInfo(std::map<unsigned int, Recycle> cfgs);
  // Copies the configuration of a bin; false, leaving `out` as it was, when the bin is unknown.
  bool GetRecycleCfg(unsigned int id, Recycle& out);
  // `out` becomes a copy of every configuration.
  void GetRecycleCfgAsMap(std::map<unsigned int, Recycle>& out);
  // Appends a copy of every configuration, in ascending id order.
  void GetRecycleCfgAsList(std::list<Recycle>& out);
  // Whether `id` names a known bin; never for 0, which means "no bin".
  bool CheckRecycleId(unsigned int id);
  // The bin that takes a file unlinked at `path`: the deepest active bin whose directory (with a
  // "/" appended unless it ends in one) is a proper prefix of `path`, the lowest id among bins of
  // the same directory; 0 when none is, or for an empty path. A bin with an empty path takes no
  // file: a bin "/" is how every file is meant.
  unsigned int GetRecycleIDByPath(const std::string& path);

 private:
  std::shared_mutex mutex_;
  std::map<unsigned int, Recycle> cfgs_;
};

}  // namespace recycle
