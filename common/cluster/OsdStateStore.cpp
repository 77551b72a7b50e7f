#include "common/cluster/OsdStateStore.h"

#include <mutex>

#include "common/toolkit/Log.h"

OsdStateStore::OsdStateStore(NodeType node_type) : node_type_(node_type) {}

bool OsdStateStore::GetState(uint16_t id, CombinedOsdState& out) const {
  std::shared_lock guard(lock_);
  auto it = states_.find(id);
  if (it == states_.end()) return false;
  out = static_cast<const CombinedOsdState&>(it->second);
  return true;
}

bool OsdStateStore::IsStateUpClean(uint16_t id) const {
  CombinedOsdState state(OsdReachState::kPend, OsdConsistencyState::kDirty);
  {
    std::shared_lock guard(lock_);
    auto it = states_.find(id);
    if (it != states_.end()) {
      state.reach_state = it->second.reach_state;
      state.consistency_state = it->second.consistency_state;
    }
  }
  if (state.reach_state == OsdReachState::kUp &&
      state.consistency_state == OsdConsistencyState::kClean) {
    return true;
  }
  ORVU_LOG(LogTopic::kStates, kLogDbg, "osd_id={}:{} state={}", NodeTypeToStr(node_type_), id,
           StateToStr(state));
  return false;
}

bool OsdStateStore::IsOsdStateDown(uint16_t id) const {
  std::shared_lock guard(lock_);
  auto it = states_.find(id);
  return it != states_.end() && it->second.reach_state == OsdReachState::kDown;
}

const char* OsdStateStore::StateToStr(OsdReachState state) {
  switch (state) {
    case OsdReachState::kUp: return "up";
    case OsdReachState::kPend: return "pend";
    case OsdReachState::kDown: return "down";
    case OsdReachState::kMaint: return "maint";
  }
  return "err";
}

const char* OsdStateStore::StateToStr(OsdConsistencyState state) {
  switch (state) {
    case OsdConsistencyState::kClean: return "clean";
    case OsdConsistencyState::kDirty:
    case OsdConsistencyState::kDirty2: return "dirty";
    case OsdConsistencyState::kWarning: return "warning";
  }
  return "err";
}

std::string OsdStateStore::StateToStr(const CombinedOsdState& state) {
  return std::string(StateToStr(state.reach_state)) + "/" + StateToStr(state.consistency_state);
}

void OsdStateStore::SetState(uint16_t id, CombinedOsdState state) {
  std::unique_lock guard(lock_);
  OsdStateInfo& record = states_[id];
  if (record.reach_state != state.reach_state ||
      record.consistency_state != state.consistency_state) {
    ORVU_LOG(LogTopic::kStates, kLogInfo, "Setting new state osd_id={}:{}, from={} to={}",
             NodeTypeToStr(node_type_), id, StateToStr(record), StateToStr(state));
  }
  record = state;
}

void OsdStateStore::AddIfNotExists(uint16_t id, CombinedOsdState state) {
  std::unique_lock guard(lock_);
  auto [it, added] = states_.try_emplace(id);
  if (!added) {
    ORVU_LOG(LogTopic::kStates, kLogDbg,
             "Failed to add new item to state store because it already exists osd_id={}:{}",
             NodeTypeToStr(node_type_), id);
    return;
  }
  it->second = state;
  ORVU_LOG(LogTopic::kStates, kLogInfo, "Adding new item to state store osd_id={}:{} new_state={}",
           NodeTypeToStr(node_type_), id, StateToStr(state));
}

void OsdStateStore::RmOsd(uint16_t id) {
  std::unique_lock guard(lock_);
  states_.erase(id);
}

void OsdStateStore::SetAllReachStates(OsdReachState state) {
  std::unique_lock guard(lock_);
  for (auto& [id, record] : states_) {
    record.reach_state = state;
    record.changed_at.SetToNow();
  }
}
