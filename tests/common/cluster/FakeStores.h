// Recording stand-ins for the stores the cluster maps are attached to.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/cluster/AttachedStores.h"

// Accepts the pool ids given at construction and refuses others. Changing calls are written to
// calls in order; GetPoolIdByOsdId leaves no trace there.
class FakePoolStore : public PoolStoreIface {
 public:
  explicit FakePoolStore(std::set<uint16_t> pools) : pools_(std::move(pools)) {}

  OrvuErr AddOsd(uint16_t osd_id, uint32_t node_id, uint16_t pool_id,
                 bool ignore_existing) override {
    // Recorded before the pool is checked, so refused calls appear too, for example "AddOsd 7 100
    // 1 ignore".
    calls.push_back("AddOsd " + std::to_string(osd_id) + " " + std::to_string(node_id) + " " +
                    std::to_string(pool_id) + (ignore_existing ? " ignore" : ""));
    if (!pools_.count(pool_id)) return OrvuErr::UnknownPool;
    // A target is in one pool at a time: adding it again moves it, whatever ignore_existing says.
    osd_pool[osd_id] = pool_id;
    return OrvuErr::OK;
  }
  uint16_t RmOsd(uint16_t osd_id) override {
    calls.push_back("RmOsd " + std::to_string(osd_id));
    auto it = osd_pool.find(osd_id);
    // 0 means the target was in no pool; otherwise the pool it left is returned.
    if (it == osd_pool.end()) return 0;
    uint16_t pool = it->second;
    osd_pool.erase(it);
    return pool;
  }
  // Checks the pool but keeps no record of membership, which is why RmGroup answers 0 for any
  // group.
  OrvuErr AddGroup(uint16_t group_id, uint16_t pool_id, bool ignore_existing) override {
    calls.push_back("AddGroup " + std::to_string(group_id) + " " + std::to_string(pool_id) +
                    (ignore_existing ? " ignore" : ""));
    return pools_.count(pool_id) ? OrvuErr::OK : OrvuErr::UnknownPool;
  }
  uint16_t RmGroup(uint16_t group_id) override {
    calls.push_back("RmGroup " + std::to_string(group_id));
    return 0;
  }
  uint16_t GetPoolIdByOsdId(uint16_t osd_id) const override {
    auto it = osd_pool.find(osd_id);
    return it == osd_pool.end() ? 0 : it->second;
  }

  std::map<uint16_t, uint16_t> osd_pool;
  std::vector<std::string> calls;

 private:
  std::set<uint16_t> pools_;
};

// Additions, removals and updates share one list, so a test can check their order across the
// methods.
class FakeQuotaStores : public ExceededQuotaIface {
 public:
  void AddOsdStore(uint16_t osd_id, bool quiet) override {
    calls.push_back("add " + std::to_string(osd_id) + (quiet ? " quiet" : ""));
  }
  void RemoveOsdStore(uint16_t osd_id) override {
    calls.push_back("remove " + std::to_string(osd_id));
  }
  bool UpdExceededQuota(uint16_t osd_id, const std::list<uint32_t>& ids, QuotaDataType type,
                        QuotaLimitType limit) override {
    // Notes the number of ids, not the ids themselves: two ids end the entry in " 2".
    calls.push_back("upd " + std::to_string(osd_id) + " " + std::to_string(static_cast<uint32_t>(type)) + " " +
                    std::to_string(static_cast<uint32_t>(limit)) + " " + std::to_string(ids.size()));
    return true;
  }
  std::vector<std::string> calls;
};

// The set of nodes is fixed at construction.
class FakeNodeStore : public NodeStoreIface {
 public:
  explicit FakeNodeStore(std::set<uint32_t> nodes) : nodes_(std::move(nodes)) {}
  bool HasNode(uint32_t node_id) const override { return nodes_.count(node_id) != 0; }

 private:
  std::set<uint32_t> nodes_;
};
