// What the storage-target map and the group maps ask of the stores attached to them. The
// storage-pool store, the per-target exceeded-quota stores and the server-node registry implement
// these (directly or through a small adapter held by the application); the maps never own them.
// The maps call them while holding their own lock, so an implementation must not call back into
// the map that calls it.
#pragma once

#include <cstdint>
#include <list>
#include <set>

#include "common/toolkit/OrvuErr.h"

enum class QuotaDataType : uint32_t;
enum class QuotaLimitType : uint32_t;

class PoolStoreIface {
 public:
  virtual ~PoolStoreIface() = default;

  // AlreadyExist when a pool holds the target (OK with ignore_existing); UnknownPool when
  // pool_id names no pool.
  virtual OrvuErr AddOsd(uint16_t osd_id, uint32_t node_id, uint16_t pool_id,
                         bool ignore_existing) = 0;
  // Id of the pool that held the target; 0 when none did.
  virtual uint16_t RmOsd(uint16_t osd_id) = 0;
  // Lists a mirror group in a pool; UnknownPool when pool_id names no pool.
  virtual OrvuErr AddGroup(uint16_t group_id, uint16_t pool_id, bool ignore_existing) = 0;
  // Id of the pool that listed the group; 0 when none did.
  virtual uint16_t RmGroup(uint16_t group_id) = 0;
  // Id of the first pool, by ascending id, whose targets include osd_id; 0 when none.
  virtual uint16_t GetPoolIdByOsdId(uint16_t osd_id) const = 0;
};

class ExceededQuotaIface {
 public:
  virtual ~ExceededQuotaIface() = default;

  // Creates an empty store for the target unless it has one; quiet suppresses the line that says
  // it existed.
  virtual void AddOsdStore(uint16_t osd_id, bool quiet) = 0;
  virtual void RemoveOsdStore(uint16_t osd_id) = 0;
  // Replaces the target's set of ids over the (type, limit) quota under the store's own lock;
  // false when the target has no store.
  virtual bool UpdExceededQuota(uint16_t osd_id, const std::list<uint32_t>& ids, QuotaDataType type,
                                QuotaLimitType limit) = 0;
  // The same list for every target, in ascending order, up to the first without a store (false,
  // its id in *missing). An implementation may share one copy of the ids among the targets.
  virtual bool UpdExceededQuotaOfOsds(const std::set<uint16_t>& osd_ids, const std::list<uint32_t>& ids,
                                      QuotaDataType type, QuotaLimitType limit, uint16_t* missing) {
    for (uint16_t osd_id : osd_ids) {
      if (!UpdExceededQuota(osd_id, ids, type, limit)) {
        if (missing != nullptr) *missing = osd_id;
        return false;
      }
    }
    return true;
  }
};

class NodeStoreIface {
 public:
  virtual ~NodeStoreIface() = default;

  virtual bool HasNode(uint32_t node_id) const = 0;
};
