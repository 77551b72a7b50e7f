// The reachability and consistency state of every member of one node kind (storage targets or
// metadata servers), keyed by member id. Thread-safe: queries share the store's lock, changes
// hold it exclusively. Keeps nothing on disk.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include "common/cluster/OsdState.h"
#include "common/toolkit/NodeType.h"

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

  NodeType node_type() const { return node_type_; }

 private:
  mutable std::shared_mutex lock_;
  std::map<uint16_t, OsdStateInfo> states_;
  const NodeType node_type_;
};
