#include "mds/kv/MdsRecycleStore.h"

#include <utility>

namespace recycle {

void MdsRecycleStore::SyncRecycleInfo(std::map<uint32_t, Recycle> bins) {
  std::lock_guard lock(mutex_);
  bins_ = std::move(bins);
}

bool MdsRecycleStore::GetRecycleCfg(unsigned int recycleId, Recycle& out) {
  std::lock_guard lock(mutex_);
  auto it = bins_.find(recycleId);
  if (it == bins_.end()) return false;
  out = it->second;
  return true;
}

}  // namespace recycle
