// The exceeded-quota stores of the mapped storage targets, by target id. The application owns
// exactly one for the life of the process and attaches it to the storage-target map, which adds
// a store when it maps a target and removes it when it unmaps one. A store handed out by get()
// lives on while its reader holds it, also after remove(). The map lock is never held while a
// store's lock is taken. Thread-safe; not copyable.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>

#include "common/cluster/AttachedStores.h"
#include "mds/quota/ExceededQuotaStore.h"

class ExceededQuotaPerOsd : public ExceededQuotaIface {
 public:
  ExceededQuotaPerOsd() = default;
  ExceededQuotaPerOsd(const ExceededQuotaPerOsd&) = delete;
  ExceededQuotaPerOsd& operator=(const ExceededQuotaPerOsd&) = delete;

  // Null when the target has no store.
  std::shared_ptr<ExceededQuotaStore> get(uint16_t osd_id) const;
  // Keeps an existing store and its ids (logging so unless quiet); returns the store the map
  // holds for the id afterwards.
  std::shared_ptr<ExceededQuotaStore> add(uint16_t osd_id, bool quiet);
  void remove(uint16_t osd_id);

  // Replaces the (type, limit) set of every listed target, in ascending order, with one shared
  // copy of ids. Stops at the first target without a store: false, with its id in *missing
  // (the targets before it hold the new list).
  bool UpdExceededQuotaOfOsds(const std::set<uint16_t>& osd_ids, const std::list<uint32_t>& ids, QuotaDataType type,
                              QuotaLimitType limit, uint16_t* missing) override;

  // ExceededQuotaIface, for the storage-target map and the start-up download.
  void AddOsdStore(uint16_t osd_id, bool quiet) override { add(osd_id, quiet); }
  void RemoveOsdStore(uint16_t osd_id) override { remove(osd_id); }
  bool UpdExceededQuota(uint16_t osd_id, const std::list<uint32_t>& ids, QuotaDataType type,
                        QuotaLimitType limit) override;

 private:
  mutable std::shared_mutex lock_;
  std::map<uint16_t, std::shared_ptr<ExceededQuotaStore>> stores_;
};
