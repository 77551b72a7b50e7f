// The reachability and consistency state of every member of one node kind (storage targets or
// metadata servers), keyed by member id. Thread-safe: queries share the store's lock, changes
// hold it exclusively. Keeps nothing on disk.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <shared_mutex>
#include <string>

#include "common/cluster/OsdState.h"
#include "common/toolkit/NodeType.h"

class ECMapper;
class MirrorMapper;

class OsdStateStore {
 public:
  // node_type only names members in log lines ("oss:12").
  explicit OsdStateStore(NodeType node_type);
  OsdStateStore(const OsdStateStore&) = delete;
  OsdStateStore& operator=(const OsdStateStore&) = delete;

  // False for an unknown id (out untouched).
  bool GetState(uint16_t id, CombinedOsdState& out) const;
  // An unknown member counts as pend/dirty.
  bool IsStateUpClean(uint16_t id) const;
  // False for an unknown member.
  bool IsOsdStateDown(uint16_t id) const;

  static const char* StateToStr(OsdReachState state);
  static const char* StateToStr(OsdConsistencyState state);
  static std::string StateToStr(const CombinedOsdState& state);

  // Creates the record ("down"/"clean") when the id is unknown.
  void SetState(uint16_t id, CombinedOsdState state);
  // Changes nothing for a known id.
  void AddIfNotExists(uint16_t id, CombinedOsdState state);
  void RmOsd(uint16_t id);
  // The consistency of every record stays.
  void SetAllReachStates(OsdReachState state);

  // Replaces every record from the mgr's three state lists and, in the same step, the groups of
  // mirror_map (same node kind) from its three group lists, so that no reader sees new states
  // with old groups. Lock order: this store, then the mirror map, then the erasure-coding map.
  //   local_node_id    gives the mirror map its local group (the group holding it).
  //   promoted         receives masters in not_published that are their group's current slave.
  //   keep_maintain    keeps a first-seen "maint" member in "maint" (else "pend").
  //   published_once   false: a member in not_published reported "clean" keeps its consistency.
  //   states_text      optional ":"-separated per-member texts, in list order.
  //   warned_non_masters  optional: members newly in "warning" that are not their group's master
  //                    (by ec_map when given, else by mirror_map).
  // Lists of unequal length are refused whole, changing nothing. A member missing from the lists
  // is gone afterwards; a known member reported "maint" keeps its reach.
  void SyncSvrStatesAndGroupInfosByLists(MirrorMapper* mirror_map, const std::list<uint16_t>& ids,
                                         const std::list<uint8_t>& reach, const std::list<uint8_t>& consistency,
                                         const std::list<uint16_t>& group_ids, const std::list<uint16_t>& masters,
                                         const std::list<uint16_t>& slaves, uint32_t local_node_id,
                                         std::list<uint16_t>& promoted, bool keep_maintain, bool published_once,
                                         std::list<uint16_t> not_published, const std::string* states_text,
                                         std::list<uint16_t>* warned_non_masters, ECMapper* ec_map);
  // Replaces every record from the three state lists alone; a known member reported "maint" keeps
  // its reach (and, with keep_maintain, its consistency). Unequal lists are refused whole.
  void SyncStatesFromLists(const std::list<uint16_t>& ids, const std::list<uint8_t>& reach,
                           const std::list<uint8_t>& consistency, bool keep_maintain);

  // Appends every record in ascending id to the three lists (not cleared). With with_names, also
  // one ":"-separated field per record to text: for each ","-separated name in names, the reach
  // state the record holds for it in decimal ("3" when none), joined by ",".
  void GetStatesAsLists(std::list<uint16_t>& ids, std::list<uint8_t>& reach, std::list<uint8_t>& consistency,
                        std::string& text, bool with_names, std::string names) const;
  // The same and the mirror map's three group lists, both read under their shared locks at once.
  void GetStatesAndGroupsAsLists(MirrorMapper* mirror_map, std::list<uint16_t>& ids, std::list<uint8_t>& reach,
                                 std::list<uint8_t>& consistency, std::list<uint16_t>& group_ids,
                                 std::list<uint16_t>& masters, std::list<uint16_t>& slaves, std::string& text,
                                 bool with_names, std::string names) const;
  // Caller holds the lock.
  void GetStatesAsListsUnlocked(std::list<uint16_t>& ids, std::list<uint8_t>& reach,
                                std::list<uint8_t>& consistency, std::string& text, bool with_names,
                                const std::string& names) const;

  NodeType node_type() const { return node_type_; }

 private:
  mutable std::shared_mutex lock_;
  std::map<uint16_t, OsdStateInfo> states_;
  const NodeType node_type_;
};
