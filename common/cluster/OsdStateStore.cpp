/*
 * Keeps the reach and consistency of each member in one map, which the mgr's lists replace as a
 * whole and which queries read under a shared lock. Both sync functions refuse lists of unequal
 * length, build a fresh map by judging each reported state against the record it replaces, and
 * swap that map in. The judgement needs the former records, so the exclusive lock is held from the
 * first lookup to the swap. Where a mirror map takes part, its lock comes second, so that states
 * and groups change, and are read, as one.
 */
#include "common/cluster/OsdStateStore.h"

#include <mutex>
#include <vector>

#include "common/cluster/ECMapper.h"
#include "common/cluster/MirrorMapper.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"

OsdStateStore::OsdStateStore(NodeType node_type) : node_type_(node_type) {}

bool OsdStateStore::GetState(uint16_t id, CombinedOsdState& out) const {
  std::shared_lock guard(lock_);
  auto it = states_.find(id);
  if (it == states_.end()) return false;
  out = static_cast<const CombinedOsdState&>(it->second);
  return true;
}

bool OsdStateStore::IsStateUpClean(uint16_t id) const {
  // Starts as pend/dirty, which fails the test below, so an id missing from states_ gives false
  // without a branch of its own.
  CombinedOsdState state(OsdReachState::kPend, OsdConsistencyState::kDirty);
  {
    // The two values are copied in a scope of their own, so the lock is released before the log
    // line is built.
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
  // Reached only by a value outside the enum. The sync functions cast the list bytes without a
  // range check, so a byte of 7 is stored as it is and prints as "err".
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
  // operator[] creates a missing record as down/clean. A first call with up/clean therefore logs a
  // change from down/clean, while one with down/clean creates the record without that line.
  OsdStateInfo& record = states_[id];
  if (record.reach_state != state.reach_state ||
      record.consistency_state != state.consistency_state) {
    ORVU_LOG(LogTopic::kStates, kLogInfo, "Setting new state osd_id={}:{}, from={} to={}",
             NodeTypeToStr(node_type_), id, StateToStr(record), StateToStr(state));
  }
  // Runs for equal values as well, so changed_at gives the time of the last call rather than of
  // the last change. A stored named_states_text stays in place.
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
    // Renewed for each record, also for those that already had this reach state.
    record.changed_at.SetToNow();
  }
}

namespace {

bool Contains(const std::list<uint16_t>& ids, uint16_t id) {
  for (uint16_t i : ids) {
    if (i == id) return true;
  }
  return false;
}

// Checks members and groups as two separate triples, since their numbers are independent: 5/5/5
// with 2/2/2 passes, 5/5/4 with 2/2/2 does not. SyncStatesFromLists passes zeros for the groups,
// so that half agrees.
bool UnequalLists(size_t ids, size_t reach, size_t consistency, size_t groups, size_t masters,
                  size_t slaves) {
  if (ids == reach && ids == consistency && groups == masters && groups == slaves) return false;
  ORVU_LOG(LogTopic::kStates, kLogWarn, "Unequal state lists ids={} reach={} consistency={} groups={}/{}/{}", ids,
           reach, consistency, groups, masters, slaves);
  return true;
}

}  // namespace

void OsdStateStore::SyncSvrStatesAndGroupInfosByLists(
    MirrorMapper* mirror_map, const std::list<uint16_t>& ids, const std::list<uint8_t>& reach,
    const std::list<uint8_t>& consistency, const std::list<uint16_t>& group_ids,
    const std::list<uint16_t>& masters, const std::list<uint16_t>& slaves, uint32_t local_node_id,
    std::list<uint16_t>& promoted, bool keep_maintain, bool published_once, std::list<uint16_t> not_published,
    const std::string* states_text, std::list<uint16_t>* warned_non_masters, ECMapper* ec_map) {
  // A partial list would silently drop members or pair a state with the wrong id.
  if (UnequalLists(ids.size(), reach.size(), consistency.size(), group_ids.size(), masters.size(),
                   slaves.size())) {
    return;
  }
  const std::string type = NodeTypeToStr(node_type_);

  // Phase 1: the groups, built before this store's lock is taken.
  MirrorMapper::GroupsUpdate groups;
  if (mirror_map != nullptr) {
    groups = mirror_map->PrepareGroupsFromLists(group_ids, masters, slaves, local_node_id, &not_published,
                                                promoted);
  }

  // Phase 2: the per-member texts.
  std::vector<std::string> texts;
  if (states_text != nullptr) StringTk::explode(*states_text, ':', &texts);

  // Filled beside states_, so that each lookup in the loop still sees the former records. If an id
  // comes twice, both entries are judged against the same former record and the last one stays.
  std::map<uint16_t, OsdStateInfo> fresh;
  {
    std::unique_lock guard(lock_);
    // Phase 3: the states, judged against the records being replaced.
    size_t i = 0;
    auto r = reach.begin();
    auto c = consistency.begin();
    for (auto id = ids.begin(); id != ids.end(); ++id, ++r, ++c, ++i) {
      const auto newReach = static_cast<OsdReachState>(*r);
      const auto newConsistency = static_cast<OsdConsistencyState>(*c);
      auto known = states_.find(*id);
      const bool isNew = known == states_.end();
      // For a first-seen member this is only a down/clean placeholder; the isNew tests keep it
      // from being taken for a former state.
      const CombinedOsdState prev =
          isNew ? CombinedOsdState() : static_cast<const CombinedOsdState&>(known->second);

      CombinedOsdState next(newReach, newConsistency);
      if (!isNew) {
        // Until published_once is set, a clean report does not override what is stored for a
        // member in not_published: stored dirty and reported clean stays dirty. A first-seen
        // member has nothing to keep and takes the clean as reported.
        if (!published_once && newConsistency == OsdConsistencyState::kClean && Contains(not_published, *id)) {
          next.consistency_state = prev.consistency_state;
          ORVU_LOG(LogTopic::kStates, kLogInfo,
                   "New consistency state is {} and has not success publish to mgr once so keep "
                   "pre-consistency-state={}",
                   StateToStr(OsdConsistencyState::kClean), StateToStr(prev.consistency_state));
        }
        // Independent of the test above, so one report can meet both: an unpublished member stored
        // as up/dirty and reported maint/clean stays up/dirty and counts as unchanged.
        if (newReach == OsdReachState::kMaint) {
          next.reach_state = prev.reach_state;
          ORVU_LOG(LogTopic::kStates, kLogInfo, "New state is MAINTAIN and force to keep pre-state osd_id={}:{} state={}",
                   type, *id, StateToStr(prev));
        }
      } else if (newReach == OsdReachState::kMaint) {
        next.reach_state = keep_maintain ? OsdReachState::kMaint : OsdReachState::kPend;
        ORVU_LOG(LogTopic::kStates, kLogWarn, "First init force to set new state osd_id={}:{} state={}/{}", type, *id,
                 keep_maintain ? "MAINTAIN" : "PENDING", StateToStr(next.consistency_state));
      }

      OsdStateInfo record;
      record = next;  // renews changed_at
      // Fewer texts than members are accepted. The members past the end get an empty text, because
      // the record is new and takes nothing over from the old one.
      if (i < texts.size()) record.named_states_text = texts[i];

      const bool unchanged =
          next.reach_state == prev.reach_state && next.consistency_state == prev.consistency_state;
      if (isNew || unchanged) {
        ORVU_LOG(LogTopic::kStates, kLogCtx, "osd={}:{} new_state={}", type, *id, StateToStr(next));
      } else {
        ORVU_LOG(LogTopic::kStates, kLogInfo, "Update state osd={}:{} from={} to={}", type, *id, StateToStr(prev),
                 StateToStr(next));
        // A first-seen member never gets here, so one that arrives in warning is not listed.
        if (warned_non_masters != nullptr && next.consistency_state == OsdConsistencyState::kWarning) {
          // Stays false when neither map is given, which lists the member. The lookup comes before
          // phase 4 installs the new groups.
          bool isMaster = false;
          if (ec_map != nullptr) {
            ec_map->peer_osd_ids(*id, &isMaster);
          } else if (mirror_map != nullptr) {
            mirror_map->peer_osd_id(*id, &isMaster);
          }
          if (!isMaster) warned_non_masters->push_back(*id);
        }
      }
      fresh[*id] = std::move(record);
    }

    // Phase 4: states and groups swap in together.
    if (mirror_map != nullptr) {
      // Taken with this store's lock still held. GetStatesAndGroupsAsLists takes both locks in the
      // same order and so gets either the old states and groups or the new ones; reversing the
      // order in one of the two places could deadlock them.
      std::unique_lock groupsGuard(mirror_map->lock());
      states_.swap(fresh);
      mirror_map->InstallGroupsUnlocked(groups);
    } else {
      states_.swap(fresh);
    }
  }
  // fresh and groups now hold the former content, freed here outside the locks.
}

void OsdStateStore::SyncStatesFromLists(const std::list<uint16_t>& ids, const std::list<uint8_t>& reach,
                                        const std::list<uint8_t>& consistency, bool keep_maintain) {
  if (UnequalLists(ids.size(), reach.size(), consistency.size(), 0, 0, 0)) return;
  const std::string type = NodeTypeToStr(node_type_);
  // Outlives the lock's scope, so the former records that the swap leaves in it are freed after
  // the lock is released.
  std::map<uint16_t, OsdStateInfo> fresh;
  {
    std::unique_lock guard(lock_);
    auto r = reach.begin();
    auto c = consistency.begin();
    for (auto id = ids.begin(); id != ids.end(); ++id, ++r, ++c) {
      const auto newReach = static_cast<OsdReachState>(*r);
      const auto newConsistency = static_cast<OsdConsistencyState>(*c);
      auto known = states_.find(*id);
      const bool isNew = known == states_.end();
      const CombinedOsdState prev =
          isNew ? CombinedOsdState() : static_cast<const CombinedOsdState&>(known->second);
      CombinedOsdState next(newReach, newConsistency);
      if (newReach == OsdReachState::kMaint) {
        if (!isNew) {
          next.reach_state = prev.reach_state;
          // Unlike in the sync with groups, keep_maintain also acts on a known member here: stored
          // up/dirty and reported maint/clean stays up/dirty with it and becomes up/clean without
          // it.
          if (keep_maintain) next.consistency_state = prev.consistency_state;
          ORVU_LOG(LogTopic::kStates, kLogInfo, "New state is MAINTAIN and pre-state is {} set new state {} osd_id={}:{}",
                   StateToStr(prev), StateToStr(next.consistency_state), type, *id);
        } else {
          next.reach_state = keep_maintain ? OsdReachState::kMaint : OsdReachState::kPend;
          ORVU_LOG(LogTopic::kStates, kLogWarn,
                   "Failed to find osd force to set new state osd_id={}:{} new_state={}/{}", type, *id,
                   keep_maintain ? "MAINTAIN" : "PENDING", StateToStr(next.consistency_state));
        }
      }
      OsdStateInfo record;
      // Renews changed_at for unchanged members too. The record starts out empty, so a
      // named_states_text stored earlier is gone after this sync.
      record = next;
      const bool unchanged =
          next.reach_state == prev.reach_state && next.consistency_state == prev.consistency_state;
      if (isNew || unchanged) {
        ORVU_LOG(LogTopic::kStates, kLogCtx, "New state osd_id={}:{} new_state={}", type, *id, StateToStr(next));
      } else {
        ORVU_LOG(LogTopic::kStates, kLogInfo, "Update state osd_id={}:{} from={} to={}", type, *id, StateToStr(prev),
                 StateToStr(next));
      }
      fresh[*id] = std::move(record);
    }
    states_.swap(fresh);
  }
}

void OsdStateStore::GetStatesAsLists(std::list<uint16_t>& ids, std::list<uint8_t>& reach,
                                     std::list<uint8_t>& consistency, std::string& text, bool with_names,
                                     std::string names) const {
  std::shared_lock guard(lock_);
  GetStatesAsListsUnlocked(ids, reach, consistency, text, with_names, names);
}

void OsdStateStore::GetStatesAndGroupsAsLists(MirrorMapper* mirror_map, std::list<uint16_t>& ids,
                                              std::list<uint8_t>& reach, std::list<uint8_t>& consistency,
                                              std::list<uint16_t>& group_ids, std::list<uint16_t>& masters,
                                              std::list<uint16_t>& slaves, std::string& text, bool with_names,
                                              std::string names) const {
  std::shared_lock guard(lock_);
  // mirror_map must not be null here, unlike in the sync. A sync needs both locks exclusively, so
  // it cannot come between the two reads.
  std::shared_lock groupsGuard(mirror_map->lock());
  GetStatesAsListsUnlocked(ids, reach, consistency, text, with_names, names);
  mirror_map->GetMappingAsListsUnlocked(group_ids, masters, slaves);
}

void OsdStateStore::GetStatesAsListsUnlocked(std::list<uint16_t>& ids, std::list<uint8_t>& reach,
                                             std::list<uint8_t>& consistency, std::string& text, bool with_names,
                                             const std::string& names) const {
  std::vector<std::string> wanted;
  if (with_names) StringTk::explode(names, ',', &wanted);
  for (const auto& [id, record] : states_) {
    ids.push_back(id);
    reach.push_back(static_cast<uint8_t>(record.reach_state));
    consistency.push_back(static_cast<uint8_t>(record.consistency_state));
    if (!with_names) continue;
    std::string field;
    for (size_t n = 0; n < wanted.size(); ++n) {
      // A name without a stored state still gets an entry, so the values in a field follow the
      // order of the wanted names.
      auto it = record.named_reach_states.find(wanted[n]);
      if (n != 0) field += ',';
      field += it == record.named_reach_states.end() ? std::string("3")
                                                      : std::to_string(static_cast<uint32_t>(it->second));
    }
    text += ':';
    text += field;
  }
  // Each record put its ':' in front, so the leading one goes. With text empty at the start, two
  // records and two names without stored states turn ":3,3:3,3" into "3,3:3,3".
  if (!text.empty()) text.erase(0, 1);
}
