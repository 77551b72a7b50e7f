/*
 * Holds the recycle configurations in one map behind a shared mutex: a sync swaps in a full
 * replacement, while lookups copy or search under the shared lock. Two calls in a row may
 * therefore see different maps.
 */
#include "mds/cleanup/recycle/MdsRecycleStore.h"

#include <mutex>
#include <utility>

namespace recycle {

void MdsRecycleStore::SyncRecycleInfo(std::map<unsigned int, Recycle> cfgs) {
  {
    std::unique_lock lock(mutex_);
    cfgs_.swap(cfgs);
  }
  // The previous map is destroyed here, with the argument, outside the lock.
}

bool MdsRecycleStore::GetRecycleCfg(unsigned int id, Recycle& out) {
  std::shared_lock lock(mutex_);
  auto it = cfgs_.find(id);
  if (it == cfgs_.end()) return false;
  out = it->second;
  return true;
}

void MdsRecycleStore::GetRecycleCfgAsMap(std::map<unsigned int, Recycle>& out) {
  std::shared_lock lock(mutex_);
  out = cfgs_;
}

void MdsRecycleStore::GetRecycleCfgAsList(std::list<Recycle>& out) {
  std::shared_lock lock(mutex_);
  for (const auto& [id, cfg] : cfgs_) out.push_back(cfg);
}

bool MdsRecycleStore::CheckRecycleId(unsigned int id) {
  if (id == 0) return false;
  std::shared_lock lock(mutex_);
  return cfgs_.count(id) != 0;
}

unsigned int MdsRecycleStore::GetRecycleIDByPath(const std::string& path) {
  if (path.empty()) return 0;
  std::shared_lock lock(mutex_);
  size_t best = 0;
  unsigned int result = 0;
  for (const auto& [id, cfg] : cfgs_) {
    // An empty directory would become "/" and take every absolute path by accident.
    if (cfg.path.empty()) continue;
    std::string p = cfg.path;
    if (p.back() != '/') p += '/';
    // The strict size test on best leaves equal directories with the lowest id, as the map
    // iterates in ascending order. With active bins 3 "/a" and 7 "/a/b", "/a/b/f" goes to 7 (5
    // characters beat 3), but "/a/b" itself goes to 3.
    if (!cfg.active || p.size() >= path.size() || p.size() <= best) continue;
    if (path.compare(0, p.size(), p) == 0) {
      result = id;
      best = p.size();
    }
  }
  return result;
}

}  // namespace recycle
