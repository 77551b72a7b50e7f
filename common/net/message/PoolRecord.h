// Wire records of storage pools and erasure-coding groups, as the management node sends them.
// They are plain values; the cluster maps take their contents over.
//
// Target layers: collection with total length of u16 lists, one per capacity layer in the order
//   Normal, Low, Emergency, Abnormal.
// Capacity pools record: the target layers; the grouped layers (collection with total length of
//   one element per layer: u32 entry count, then per entry u32 node id and the u16 list of that
//   node's targets in the layer, ascending by node id); the target-to-node map (u32 count, then
//   u16 target id and u32 node id per entry, ascending by target id).
// ECGroup: u16 mode_k, u16 mode_m, u16 master_osd, u16 list group_osds.
// Pool list, padded form (feature bit 0x1): u32 count, u32 0, then per pool a record padded
//   with zero bytes to a multiple of 8 counted from its first byte: u16 id, unpadded string
//   description, u16 lists of member targets, mirror groups and standby groups, the capacity
//   pools record of the member targets, the target layers of the mirror groups and of the
//   standby groups, u16 list of erasure-coding groups, the target layers of those groups.
// Pool list, plain form: u32 total length (head included), u32 count, then per pool the same
//   items up to the standby-group layers, unpadded.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/net/message/EncDec.h"

constexpr uint32_t kNumCapacityLayers = 4;

// The targets (or groups) of one capacity layer.
struct LayerTargets {
  std::list<uint16_t> ids;

  bool operator==(const LayerTargets&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Collection<true>(obj->ids);
  }
};
using TargetLayers = std::vector<LayerTargets>;  // index = CapacityPoolType

struct CapacityPoolsRecord {
  using Grouping = std::map<uint32_t, std::list<uint16_t>>;  // node id -> its targets

  TargetLayers layers;
  std::vector<Grouping> grouped;  // one per layer
  std::map<uint16_t, uint32_t> osd_to_node;

  bool operator==(const CapacityPoolsRecord&) const = default;
};

struct ECGroup {
  uint16_t mode_k = 0;  // a k+m group
  uint16_t mode_m = 0;
  uint16_t master_osd = 0;
  std::vector<uint16_t> group_osds;

  bool operator==(const ECGroup&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->mode_k % obj->mode_m % obj->master_osd % encdec::Collection<true>(obj->group_osds);
  }
};

struct PoolRecord {
  uint16_t id = 0;
  std::string description;
  std::set<uint16_t> osds;
  std::set<uint16_t> mirror_groups;
  std::set<uint16_t> standby_groups;
  std::set<uint16_t> ec_groups;
  CapacityPoolsRecord osd_pools;
  TargetLayers mirror_layers;
  TargetLayers standby_layers;
  TargetLayers ec_layers;

  bool operator==(const PoolRecord&) const = default;
};

Encoder& operator%(Encoder& enc, const CapacityPoolsRecord& rec);
Decoder& operator%(Decoder& dec, CapacityPoolsRecord& rec);

// One pool record, unpadded, as in the pool lists; with_ec adds the last two items.
void PoolRecordCodec(bool with_ec, const PoolRecord& pool, Encoder& enc);
void PoolRecordCodec(bool with_ec, PoolRecord& pool, Decoder& dec);

void PoolListCodec(bool padded, const std::vector<PoolRecord>& pools, Encoder& enc);
void PoolListCodec(bool padded, std::vector<PoolRecord>& pools, Decoder& dec);

namespace encdec {
template <>
struct MinWireSize<ECGroup> {
  static constexpr uint32_t value = 6 + 8;
};
template <>
struct MinWireSize<LayerTargets> {
  static constexpr uint32_t value = 8;
};
}  // namespace encdec
