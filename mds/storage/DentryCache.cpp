/*
 * Holds a directory's id, its mirrored flag and the dentries path computed from both, so that a
 * lookup only needs a name. Changing the id or the flag goes through SetParentInfo, which
 * recomputes the path.
 */
#include "mds/storage/DentryCache.h"

#include "mds/storage/Dentry.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreLog.h"

// The path is computed from the member dir_id_, not from the moved-from parameter, so dir_id_ must
// stay declared ahead of dentries_path_.
DentryCache::DentryCache(std::string dir_id, bool mirrored)
    : dir_id_(std::move(dir_id)), dentries_path_(PersistFS::CalcDirDentriesPath(dir_id_, mirrored)), mirrored_(mirrored) {}

void DentryCache::SetParentInfo(std::string dir_id, bool mirrored) {
  dir_id_ = std::move(dir_id);
  mirrored_ = mirrored;
  dentries_path_ = PersistFS::CalcDirDentriesPath(dir_id_, mirrored_);
}

void DentryCache::Clear() {
  dir_id_.clear();
  dentries_path_.clear();
  mirrored_ = false;
}

std::pair<OrvuErr, std::shared_ptr<Dentry>> DentryCache::Get(std::string name,
                                                             std::map<uint32_t, uint32_t>* access_counts,
                                                             std::map<uint32_t, uint32_t>* share_counts) {
  std::string path = dentries_path_;
  auto dentry = std::make_shared<Dentry>();
  // The counter maps go to the load as they came, null by default.
  OrvuErr err = dentry->LoadFromDentryName(path, name, access_counts, share_counts);
  if (err != OrvuErr::OK) return {err, nullptr};
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Loaded dentry from disk dir={} name={} eid={} ref={} owner={}",
           storelog::Esc(dir_id_), storelog::Esc(name), storelog::Esc(dentry->eid()), dentry.use_count(),
           dentry->owner());
  return {OrvuErr::OK, std::move(dentry)};
}
