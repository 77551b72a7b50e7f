// Which storage server (node id) holds each storage target. The management node is the source:
// single targets are mapped and unmapped by its pushed requests, the whole map is replaced from
// its downloaded lists. Mapping and unmapping keep the attached state store, pool store and
// exceeded-quota stores in step; those are not owned and must outlive the map. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "common/toolkit/OrvuErr.h"

class ClusterMapKV;
class OsdStateStore;
class PoolStoreIface;
class ExceededQuotaIface;

class OsdMapper {
 public:
  // holder (normally an etcd::ETCDClient) may be empty: this server takes the map from the management node only.
  explicit OsdMapper(std::shared_ptr<ClusterMapKV> holder);
  OsdMapper(const OsdMapper&) = delete;
  OsdMapper& operator=(const OsdMapper&) = delete;

  // Maps one target, or moves a mapped one to node_id. Returns the result and whether the target
  // is newly mapped; a new target the pool store refuses is not mapped. existed may be null.
  std::pair<OrvuErr, bool> MapOsd(uint16_t osd_id, uint32_t node_id, uint16_t pool_id,
                                  bool* existed);
  // True when the target was mapped.
  bool UnmapOsd(uint16_t osd_id);
  // True when at least one target of the node was mapped.
  bool UnmapByNodeID(uint32_t node_id);
  // Replaces the whole map from parallel lists; pairs beyond the shorter list are ignored.
  void SyncOsdsFromLists(const std::list<uint16_t>& osd_ids, const std::list<uint32_t>& node_ids);

  // 0 both for an unmapped target and for one mapped to node 0; HasOsd tells them apart.
  uint32_t GetNodeID(uint16_t osd_id) const;
  bool HasOsd(uint16_t osd_id) const;
  // The number of mapped targets.
  size_t GetSize() const;
  // out becomes an exact copy.
  void GetMapping(std::map<uint16_t, uint32_t>& out) const;
  // Appends in ascending target order.
  void GetMappingAsLists(std::list<uint16_t>& osd_ids, std::list<uint32_t>& node_ids) const;
  void GetOsdsByNode(uint32_t node_id, std::list<uint16_t>& out) const;

  void AttachStateStore(OsdStateStore* store);
  void AttachPoolStore(PoolStoreIface* store);
  void AttachExceededQuotaStores(ExceededQuotaIface* stores);

  // Set by every change of the mapping; only a successful save clears it.
  bool IsChanged() const;

  // Stores the mapping as "target=node" lines (hexadecimal) under the holder's target-map key.
  // Both hold the lock exclusively across the etcd calls; without a holder InternalError.
  OrvuErr SaveToETCD();
  // Rebuilds the mapping from the stored text (moving an older installation's key once) and
  // registers every target with the attached stores; an empty stored text changes nothing.
  OrvuErr LoadFromETCD();

 private:
  void DropFromStoresUnlocked(uint16_t osd_id);

  std::shared_ptr<ClusterMapKV> etcd_client_;
  mutable std::shared_mutex lock_;
  std::map<uint16_t, uint32_t> osd_to_node_;
  OsdStateStore* state_store_ = nullptr;
  PoolStoreIface* pool_store_ = nullptr;
  ExceededQuotaIface* exceeded_quota_stores_ = nullptr;
  bool changed_ = false;
};
