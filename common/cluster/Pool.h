// One storage pool: a named set of storage targets and of the mirror, standby and
// erasure-coding groups built from them, each kind with its own capacity layers from which new
// files draw their members. Always created and held through std::shared_ptr; a reader may keep a
// pool after the pool store dropped it. Thread-safe: one mutex over the description and the
// member sets; the layer objects keep their own locks (order: pool mutex, then layer lock).
//
// A member added here enters the layer "Low" unless a layer already holds it; the next capacity
// download places it where the management node says. The layers are also replaced whole by
// downloads and pool records, so layers and member sets can differ.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class Encoder;
class Decoder;
class OsdCapacityPools;
class NodeCapacityPools;
struct PoolRecord;

class Pool {
 public:
  using IdSet = std::set<uint16_t>;

  Pool(uint16_t id, const std::string& description);
  virtual ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  uint16_t GetId() const { return id_; }
  std::string description() const;
  void set_description(const std::string& description);

  // Copies.
  IdSet osds() const;
  IdSet groups() const;
  IdSet standbys() const;
  IdSet ec_groups() const;

  bool HasOsd(uint16_t osd_id) const;
  bool HasGroup(uint16_t group_id) const;
  bool HasStandby(uint16_t group_id) const;
  bool HasECGroup(uint16_t group_id) const;

  // A member already in the set leaves the layers alone (an OSD's node id included).
  void AddOsd(uint16_t osd_id, uint32_t node_id);
  void AddGroup(uint16_t group_id);
  void AddStandby(uint16_t group_id);
  void AddECGroup(uint16_t group_id);
  // False, with the layers left alone, when the id was no member.
  bool RmOsd(uint16_t osd_id);
  bool RmGroup(uint16_t group_id);
  bool RmStandby(uint16_t group_id);
  bool RmECGroup(uint16_t group_id);
  // Empties the set and takes every former member out of the layers; returns the former members.
  IdSet GetAndRmOsds();
  IdSet GetAndRmGroups();
  IdSet GetAndRmStandbys();
  IdSet GetAndRmECGroups();

  // The same without the mutex: the caller holds it (mutex()).
  void addOsdUnlocked(uint16_t osd_id, uint32_t node_id);
  void addMirrorGroupUnlocked(uint16_t group_id);
  void addStandbyGroupUnlocked(uint16_t group_id);
  void AddECGroupUnlocked(uint16_t group_id);
  bool removeOsdUnlocked(uint16_t osd_id);
  bool removeMirrorGroupUnlocked(uint16_t group_id);
  bool removeStandbyGroupUnlocked(uint16_t group_id);
  bool RemoveECGroupUnlocked(uint16_t group_id);

  // Pool record: format versions above 5 carry the erasure-coding groups and their layers; a
  // record carries no version, so writer and reader must agree. The layout is PoolRecord's.
  static void EncodeFmt(int format_version, const std::shared_ptr<Pool>& pool, Encoder& enc);
  // Reads one record into this pool; true when the decoder is still valid. The description
  // becomes empty when it cannot be read; members and layers are replaced only by a record that
  // was read whole, so a failed record leaves them as they were. A record whose layer lists do
  // not hold one list per capacity layer is refused (the decoder is failed).
  virtual bool InitFromDesBuf(Decoder& dec, int format_version);

  // The pool as a record (under the mutex and the layer locks) and back; with_ec as a format
  // version above 5. InitFromRecord changes nothing and returns false for a record whose layer
  // lists do not hold one list per capacity layer.
  PoolRecord ToRecord() const;
  bool InitFromRecord(const PoolRecord& rec, bool with_ec);

  std::mutex& mutex() const { return mutex_; }

  // Reached directly by the target choice for new files and the capacity download.
  const std::shared_ptr<OsdCapacityPools> osd_layers;
  const std::shared_ptr<NodeCapacityPools> mirror_layers;
  const std::shared_ptr<NodeCapacityPools> standby_layers;
  const std::shared_ptr<NodeCapacityPools> ec_layers;

 private:
  bool AddGroupKindUnlocked(IdSet& set, NodeCapacityPools& layers, uint16_t id);
  bool RmGroupKindUnlocked(IdSet& set, NodeCapacityPools& layers, uint16_t id);
  IdSet GetAndRmGroupKind(IdSet& set, NodeCapacityPools& layers);

  uint16_t id_;
  std::string description_;
  mutable std::mutex mutex_;
  struct {
    IdSet osds;
    IdSet groups;
    IdSet standbys;
    IdSet ec_groups;
  } members_;
};
