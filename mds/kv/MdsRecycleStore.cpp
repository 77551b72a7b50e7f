/*
 * Finds the recycle bin a path falls under, using a map that each sync replaces whole. One mutex
 * covers the swap and both lookups, so no caller sees a half-replaced set.
 */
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

uint32_t MdsRecycleStore::GetRecycleIDByPath(const std::string& path) {
  if (path.empty()) return 0;
  std::lock_guard lock(mutex_);
  uint32_t best = 0;
  size_t bestLen = 0;
  for (const auto& [id, bin] : bins_) {
    if (!bin.active) continue;
    std::string dir = bin.path;
    // The slash limits matches to whole path components: "/a/b" is compared as "/a/b/", which
    // matches "/a/b/f" but not "/a/bc/f".
    if (dir.empty() || dir.back() != '/') dir += '/';
    if (dir.size() >= path.size() || path.compare(0, dir.size(), dir) != 0) continue;
    if (best == 0 || dir.size() > bestLen) {
      best = id;
      bestLen = dir.size();
    }
  }
  return best;
}

}  // namespace recycle
