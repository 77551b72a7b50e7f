/*
 * Changes a pool's member sets together with the capacity layers of the same kind, and turns the
 * whole pool into a PoolRecord and back. The add and remove calls take the pool mutex and hand
 * over to the Unlocked methods, which the pool store calls directly when it moves a group while
 * holding two pool mutexes. The set is changed first and decides whether the layers are touched.
 * EncodeFmt and InitFromDesBuf run records through PoolRecordCodec, while ToRecord and
 * InitFromRecord copy the state under the locks.
 */
#include "common/cluster/Pool.h"

#include <shared_mutex>

#include "common/cluster/CapacityPoolType.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/net/message/PoolRecord.h"

namespace {

// Called once per group kind, so that mirror, standby and erasure-coding layers never share an
// object: the same number can be a valid id in each kind.
std::shared_ptr<NodeCapacityPools> NewGroupLayers() {
  return std::make_shared<NodeCapacityPools>(false, DynamicPoolLimits{}, DynamicPoolLimits{});
}

// A list's position is its capacity layer, so an empty layer must keep its place: {3,1}, {}, {7}
// becomes ids 1 3, no ids, 7.
TargetLayers ToLayerRecord(const std::vector<std::set<uint16_t>>& layers) {
  TargetLayers out;
  out.reserve(layers.size());
  for (const auto& layer : layers) out.push_back(LayerTargets{{layer.begin(), layer.end()}});
  return out;
}

// The sets sort the ids and drop repeats, so 5 2 5 in a record becomes 2 5. The number of lists is
// not looked at here; InitFromRecord checks it first.
std::vector<std::set<uint16_t>> FromLayerRecord(const TargetLayers& layers) {
  std::vector<std::set<uint16_t>> out;
  out.reserve(layers.size());
  for (const auto& layer : layers) out.emplace_back(layer.ids.begin(), layer.ids.end());
  return out;
}

// Every user of the layer objects indexes them by capacity layer.
bool OneListPerLayer(size_t count) { return count == kNumCapacityPoolTypes; }

}  // namespace

// The layer objects are made once and the pointers are const. Later loads replace only their
// contents, so a pointer taken from a pool goes on showing its current layers.
Pool::Pool(uint16_t id, const std::string& description)
    : osd_layers(std::make_shared<OsdCapacityPools>(false, DynamicPoolLimits{}, DynamicPoolLimits{})),
      mirror_layers(NewGroupLayers()),
      standby_layers(NewGroupLayers()),
      ec_layers(NewGroupLayers()),
      id_(id),
      description_(description) {}

Pool::~Pool() = default;

// Returned by value: a reference would be read after the guard is gone, while set_description may
// be rewriting the string.
std::string Pool::description() const {
  std::lock_guard guard(mutex_);
  return description_;
}

void Pool::set_description(const std::string& description) {
  std::lock_guard guard(mutex_);
  description_ = description;
}

Pool::IdSet Pool::osds() const {
  std::lock_guard guard(mutex_);
  return members_.osds;
}

Pool::IdSet Pool::groups() const {
  std::lock_guard guard(mutex_);
  return members_.groups;
}

Pool::IdSet Pool::standbys() const {
  std::lock_guard guard(mutex_);
  return members_.standbys;
}

Pool::IdSet Pool::ec_groups() const {
  std::lock_guard guard(mutex_);
  return members_.ec_groups;
}

// Answered from the member set alone; an id that a download put into the layers does not count as
// a member.
bool Pool::HasOsd(uint16_t osd_id) const {
  std::lock_guard guard(mutex_);
  return members_.osds.count(osd_id) != 0;
}

bool Pool::HasGroup(uint16_t group_id) const {
  std::lock_guard guard(mutex_);
  return members_.groups.count(group_id) != 0;
}

bool Pool::HasStandby(uint16_t group_id) const {
  std::lock_guard guard(mutex_);
  return members_.standbys.count(group_id) != 0;
}

bool Pool::HasECGroup(uint16_t group_id) const {
  std::lock_guard guard(mutex_);
  return members_.ec_groups.count(group_id) != 0;
}

void Pool::AddOsd(uint16_t osd_id, uint32_t node_id) {
  std::lock_guard guard(mutex_);
  addOsdUnlocked(osd_id, node_id);
}

void Pool::AddGroup(uint16_t group_id) {
  std::lock_guard guard(mutex_);
  addMirrorGroupUnlocked(group_id);
}

void Pool::AddStandby(uint16_t group_id) {
  std::lock_guard guard(mutex_);
  addStandbyGroupUnlocked(group_id);
}

void Pool::AddECGroup(uint16_t group_id) {
  std::lock_guard guard(mutex_);
  AddECGroupUnlocked(group_id);
}

bool Pool::RmOsd(uint16_t osd_id) {
  std::lock_guard guard(mutex_);
  return removeOsdUnlocked(osd_id);
}

bool Pool::RmGroup(uint16_t group_id) {
  std::lock_guard guard(mutex_);
  return removeMirrorGroupUnlocked(group_id);
}

bool Pool::RmStandby(uint16_t group_id) {
  std::lock_guard guard(mutex_);
  return removeStandbyGroupUnlocked(group_id);
}

bool Pool::RmECGroup(uint16_t group_id) {
  std::lock_guard guard(mutex_);
  return RemoveECGroupUnlocked(group_id);
}

// The mutex stays held until the layers are done. An AddOsd between the swap and the loop could
// otherwise put an id back into the set and then lose its layer entry.
Pool::IdSet Pool::GetAndRmOsds() {
  std::lock_guard guard(mutex_);
  IdSet former;
  former.swap(members_.osds);
  for (uint16_t osd_id : former) osd_layers->remove(osd_id);
  return former;
}

// The set and the layers must be of the same kind. Callers bind the set reference before the mutex
// is held; its contents are first read after the guard.
Pool::IdSet Pool::GetAndRmGroupKind(IdSet& set, NodeCapacityPools& layers) {
  std::lock_guard guard(mutex_);
  IdSet former;
  former.swap(set);
  for (uint16_t id : former) layers.remove(id);
  return former;
}

Pool::IdSet Pool::GetAndRmGroups() { return GetAndRmGroupKind(members_.groups, *mirror_layers); }

Pool::IdSet Pool::GetAndRmStandbys() {
  return GetAndRmGroupKind(members_.standbys, *standby_layers);
}

Pool::IdSet Pool::GetAndRmECGroups() { return GetAndRmGroupKind(members_.ec_groups, *ec_layers); }

// The node id goes only to the layers, which group targets by node; the member set keeps just the
// osd id.
void Pool::addOsdUnlocked(uint16_t osd_id, uint32_t node_id) {
  if (members_.osds.insert(osd_id).second) {
    osd_layers->AddIfNotExists(osd_id, node_id, CapacityPoolType::kLow);
  }
}

bool Pool::AddGroupKindUnlocked(IdSet& set, NodeCapacityPools& layers, uint16_t id) {
  if (!set.insert(id).second) return false;
  layers.AddIfNotExists(id, CapacityPoolType::kLow);
  return true;
}

void Pool::addMirrorGroupUnlocked(uint16_t group_id) {
  AddGroupKindUnlocked(members_.groups, *mirror_layers, group_id);
}

void Pool::addStandbyGroupUnlocked(uint16_t group_id) {
  AddGroupKindUnlocked(members_.standbys, *standby_layers, group_id);
}

void Pool::AddECGroupUnlocked(uint16_t group_id) {
  AddGroupKindUnlocked(members_.ec_groups, *ec_layers, group_id);
}

// The result matters beyond this class: the pool store's RmMember tries pool after pool until one
// of these removals returns true.
bool Pool::removeOsdUnlocked(uint16_t osd_id) {
  if (members_.osds.erase(osd_id) == 0) return false;
  osd_layers->remove(osd_id);
  return true;
}

bool Pool::RmGroupKindUnlocked(IdSet& set, NodeCapacityPools& layers, uint16_t id) {
  if (set.erase(id) == 0) return false;
  layers.remove(id);
  return true;
}

bool Pool::removeMirrorGroupUnlocked(uint16_t group_id) {
  return RmGroupKindUnlocked(members_.groups, *mirror_layers, group_id);
}

bool Pool::removeStandbyGroupUnlocked(uint16_t group_id) {
  return RmGroupKindUnlocked(members_.standbys, *standby_layers, group_id);
}

bool Pool::RemoveECGroupUnlocked(uint16_t group_id) {
  return RmGroupKindUnlocked(members_.ec_groups, *ec_layers, group_id);
}

PoolRecord Pool::ToRecord() const {
  PoolRecord rec;
  rec.id = id_;
  // Taken although the writer's caller keeps the pool still: a save runs beside the pushed
  // member changes, which only hold the store's shared lock.
  std::lock_guard guard(mutex_);
  rec.description = description_;
  rec.osds = members_.osds;
  rec.mirror_groups = members_.groups;
  rec.standby_groups = members_.standbys;
  rec.ec_groups = members_.ec_groups;
  {
    // One lock spans the layers, the groupings and the node map, so that the three parts of the
    // record describe the same moment.
    std::shared_lock layers_guard(osd_layers->lock());
    rec.osd_pools.layers = ToLayerRecord(osd_layers->layers_);
    for (const auto& grouping : osd_layers->grouped_layers_) {
      // Added even for a layer without nodes, since InitFromRecord expects one grouping per
      // capacity layer.
      CapacityPoolsRecord::Grouping& out = rec.osd_pools.grouped.emplace_back();
      for (const auto& [node_id, targets] : grouping) {
        out[node_id].assign(targets.begin(), targets.end());
      }
    }
    rec.osd_pools.osd_to_node = osd_layers->osd_to_node_;
  }
  // The lock ends with each call, so two layer locks are never held together here.
  auto group_layers = [](const NodeCapacityPools& layers) {
    std::shared_lock layers_guard(layers.lock());
    return ToLayerRecord(layers.layers_);
  };
  rec.mirror_layers = group_layers(*mirror_layers);
  rec.standby_layers = group_layers(*standby_layers);
  rec.ec_layers = group_layers(*ec_layers);
  return rec;
}

bool Pool::InitFromRecord(const PoolRecord& rec, bool with_ec) {
  // Checked before the first assignment, which is what lets a refused record leave the pool
  // untouched. The erasure-coding lists count only when with_ec is set.
  if (!OneListPerLayer(rec.osd_pools.layers.size()) ||
      !OneListPerLayer(rec.osd_pools.grouped.size()) ||
      !OneListPerLayer(rec.mirror_layers.size()) || !OneListPerLayer(rec.standby_layers.size()) ||
      (with_ec && !OneListPerLayer(rec.ec_layers.size()))) {
    return false;
  }
  // Built before the locks are taken, so that under them it only has to be moved into place.
  std::vector<OsdCapacityPools::Grouping> grouped;
  grouped.reserve(rec.osd_pools.grouped.size());
  for (const auto& grouping : rec.osd_pools.grouped) {
    OsdCapacityPools::Grouping& out = grouped.emplace_back();
    for (const auto& [node_id, targets] : grouping) {
      out[node_id] = std::set<uint16_t>(targets.begin(), targets.end());
    }
  }

  std::lock_guard guard(mutex_);
  id_ = rec.id;
  description_ = rec.description;
  members_.osds = rec.osds;
  members_.groups = rec.mirror_groups;
  members_.standbys = rec.standby_groups;
  {
    std::unique_lock layers_guard(osd_layers->lock());
    osd_layers->layers_ = FromLayerRecord(rec.osd_pools.layers);
    osd_layers->grouped_layers_ = std::move(grouped);
    osd_layers->osd_to_node_ = rec.osd_pools.osd_to_node;
  }
  auto sync = [](NodeCapacityPools& layers, const TargetLayers& from) {
    std::unique_lock layers_guard(layers.lock());
    layers.layers_ = FromLayerRecord(from);
  };
  sync(*mirror_layers, rec.mirror_layers);
  sync(*standby_layers, rec.standby_layers);
  // Without with_ec the pool keeps the erasure-coding groups and layers it had; they are not
  // cleared.
  if (with_ec) {
    members_.ec_groups = rec.ec_groups;
    sync(*ec_layers, rec.ec_layers);
  }
  return true;
}

// ToRecord has released its locks by the time the codec runs, so encoding works on a private copy
// and holds up no member change.
void Pool::EncodeFmt(int format_version, const std::shared_ptr<Pool>& pool, Encoder& enc) {
  PoolRecordCodec(format_version > 5, pool->ToRecord(), enc);
}

bool Pool::InitFromDesBuf(Decoder& dec, int format_version) {
  const bool with_ec = format_version > 5;
  PoolRecord rec;
  PoolRecordCodec(with_ec, rec, dec);
  if (dec.Good()) {
    // The bytes were readable but the layer count was wrong. Failing the decoder makes this look
    // like any other damaged record to a caller that reads several in a row.
    if (!InitFromRecord(rec, with_ec)) dec.Fail();
  } else {
    std::lock_guard guard(mutex_);
    id_ = rec.id;
    description_ = rec.description;
  }
  return dec.Good();
}
