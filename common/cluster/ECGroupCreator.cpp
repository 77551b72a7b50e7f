/*
 * Forms erasure code groups out of free storage targets and registers them. GenerateECGroups draws
 * targets pool by pool, spreads members over servers and masters over members' servers, and fills
 * two parallel lists of ids and groups. CreateECGroups takes these lists together with the
 * generation's result and sends each group through AddGroup and AddGroupComm. Targets of existing
 * groups have to be taken out with RmOsdsFromExistingECGroups before generation, since it draws on
 * whatever free_osds holds.
 */
#include "common/cluster/ECGroupCreator.h"

#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "common/cluster/ECMapper.h"
#include "common/cluster/GroupIdGen.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/net/message/GroupUpdateMsgs.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"

namespace {

constexpr LogTopic kTopic = LogTopic::kEc;

std::string JoinIds(const std::vector<uint32_t>& ids) {
  std::string out;
  for (uint32_t id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

}  // namespace

uint16_t ECGroupCreator::GenerateID(const std::list<uint16_t>* ids) {
  return GroupIdGen::GenerateID(ids);
}

// A null list counts as no groups. The first member that cannot be unmapped ends the walk with
// false, and the members before it stay unmapped.
bool ECGroupCreator::RmOsdsFromExistingECGroups(const std::list<ECGroup>* groups) {
  if (!groups) return true;
  for (const ECGroup& group : *groups) {
    for (uint16_t member : group.group_osds) {
      if (!free_osds.UnmapOsd(member)) return false;
    }
  }
  return true;
}

// GenerateECGroups discards the result, so differing sizes do not keep groups from being formed.
bool ECGroupCreator::CheckSizeOfOsds() const {
  return CheckSizes(kTopic,
                    "Osd size differs. Automatic mode does not take this into account. It is "
                    "recommended that all storage osds have the same size when using automatic "
                    "mode.");
}

// Returns 0 when no target fits, which GenerateECGroups takes as the sign to relax its server
// rule.
uint16_t ECGroupCreator::FindNextOsd(std::vector<uint32_t> ignore_node_ids, uint16_t pool_id) {
  return FindNextOsdIgnoring(ignore_node_ids, pool_id, kTopic, true);
}

// Makes the member whose server has the fewest masters so far the master. A server not yet counted
// starts at 0 through operator[]. For members on servers A, B, A with counts A=1 and B=0, the
// second becomes master and B rises to 1. Empty members leave *master as it was.
void ECGroupCreator::ChooseMasterOsd(MasterCounts* master_counts, std::vector<uint16_t>& members,
                                     uint16_t* master) const {
  if (members.empty()) return;
  size_t best = 0;
  uint32_t best_key = 0;
  uint64_t best_count = std::numeric_limits<uint64_t>::max();
  for (size_t i = 0; i < members.size(); ++i) {
    const uint32_t key = ServerKeyByAddress(members[i]);
    const uint64_t count = (*master_counts)[key];
    // Strictly less, so on a tie the earliest member wins.
    if (count < best_count) {
      best = i;
      best_key = key;
      best_count = count;
    }
  }
  *master = members[best];
  ++(*master_counts)[best_key];
}

// Appends to new_ids and new_groups; groups formed before an error stay there. With 7 free targets
// and mode 2+1, two groups are formed and one target is left, which gives InvalidArgument.
// CreateECGroups registers such a partial result only with force.
OrvuErr ECGroupCreator::GenerateECGroups(std::list<uint16_t>* new_ids,
                                         std::list<ECGroup>* new_groups,
                                         const std::list<uint16_t>* existing_ids, int k, int m) {
  // Added in 64 bits, since the sum of two large ints would overflow before the range check. The
  // check also bounds k and m themselves, so the casts to uint16_t below lose nothing.
  const int64_t mode = static_cast<int64_t>(k) + m;
  // The group size divides the free count below, and k and m travel as u16.
  if (k < 0 || m < 0 || mode == 0 || mode > 0xFFFF) {
    err_ << "Invalid erasure code mode: " << k << "+" << m << std::endl;
    ORVU_LOG(kTopic, kLogErr, "Invalid ec mode. k={}, m={}", k, m);
    return OrvuErr::InvalidArgument;
  }
  const auto n = static_cast<size_t>(mode);

  const size_t count = free_osds.GetSize();
  if (count < n) {
    out_ << "No osds without an ec group found. ec groups have not been changed." << std::endl;
    ORVU_LOG(kTopic, kLogErr, "No osds without an ec group found. ec groups have not been changed.");
    return OrvuErr::InternalError;
  }
  // The last pass decides the result: one that leaves no target free gives OK even after the
  // warnings below and a search that had to reuse a server.
  if (const size_t rest = count % n; rest != 0) {
    out_ << "[WARNING] "
         << "Odd number of osds detected. " << rest << " osds left without an ec group."
         << std::endl;
    ORVU_LOG(kTopic, kLogErr, "Odd number of osds detected. {} osds left without an ec group", rest);
  }
  (void)CheckSizeOfOsds();

  // A working copy that grows with each new group, so GenerateID is given the existing ids as well
  // as those handed out in this run. new_ids receives the new ones alone.
  std::list<uint16_t> ids;
  if (existing_ids) ids = *existing_ids;
  // Starts empty: masters of already existing groups do not weigh in the balance.
  MasterCounts counts;
  uint64_t group_count = 0;
  for (;;) {
    // The first member is asked for without servers to avoid; the pool it belongs to then binds
    // all further members of the group.
    const uint16_t first = FindNextOsd({}, PoolStore::INVALID_POOL_ID);
    std::shared_ptr<Pool> pool = pool_store ? pool_store->GetPoolByOsdId(first) : nullptr;
    if (!pool) {
      err_ << "Could not add ec group: Requested master osd is not a member of a pool."
           << std::endl;
      return OrvuErr::InternalError;
    }
    const uint16_t pool_id = pool->GetId();

    std::vector<uint16_t> members{first};
    // Holds server ids, not target ids: each member's server is avoided for the next one.
    std::vector<uint32_t> ignore{osd_mapper.GetNodeID(first)};
    // Set after a failed search and reset by a successful one, so only two failures in a row end
    // the group.
    bool retried = false;
    while (members.size() < n) {
      const uint16_t next = FindNextOsd(ignore, pool_id);
      if (next != 0) {
        ORVU_LOG(kTopic, kLogInfo, "Find slave_osd_id={} pool_id={}", next, pool_id);
        members.push_back(next);
        ignore.push_back(osd_mapper.GetNodeID(next));
        retried = false;
        continue;
      }
      // Servers that already hold a member may take another one.
      ORVU_LOG(kTopic, kLogInfo, "Clear ignore ids={}, and try again.", JoinIds(ignore));
      // Starts a new round over the servers. For four members on servers A and B with two targets
      // each, A and B are used once, the next search finds nothing, and after clearing both can be
      // used again. Since ignore fills up anew, the second round is spread as well.
      ignore.clear();
      if (retried) {
        ORVU_LOG(kTopic, kLogErr, "No more retry, cur_retry={}", 2);
        break;
      }
      retried = true;
    }
    if (members.size() < n) {
      err_ << "No enough osd for ec group found, need=" << n << " find=" << members.size()
           << std::endl;
      ORVU_LOG(kTopic, kLogErr, "No enough osd for ec group found, need={} find={}", n,
               members.size());
      // The incomplete group is dropped, but complete ones from earlier turns remain in the lists;
      // this code lets force register them.
      return OrvuErr::InvalidArgument;
    }

    uint16_t master = first;
    ChooseMasterOsd(&counts, members, &master);
    // Drawn before anything is appended, so that a failure here leaves both lists equally long.
    const uint16_t id = GenerateID(&ids);
    if (id == 0) {
      // 0 is no group id: what was formed so far stays in the lists, nothing more is.
      err_ << "No free group id left." << std::endl;
      ORVU_LOG(kTopic, kLogErr, "No free group id left. groups_formed={}", group_count);
      return OrvuErr::QuantityExceeded;
    }
    // Id and group are appended together: CreateECGroups pairs them by position.
    new_ids->push_back(id);
    new_groups->push_back(ECGroup{static_cast<uint16_t>(k), static_cast<uint16_t>(m), master,
                                  std::move(members)});
    ids.push_back(id);
    ++group_count;
    ORVU_LOG(kTopic, kLogInfo, "EC group creation succeeded ecgroup_count:{}", group_count);

    // The loop relies on FindNextOsd taking the targets it returns out of free_osds; this size
    // decides whether another group is possible.
    const size_t left = free_osds.GetSize();
    if (left >= n) continue;
    if (left > 0) {
      out_ << "[WARNING] "
           << "Storage osd has " << left << " unused, because no slave osd available."
           << std::endl;
      ORVU_LOG(kTopic, kLogErr, "Oss osd unused, because no second osd available. left={}", left);
      return OrvuErr::InvalidArgument;
    }
    ORVU_LOG(kTopic, kLogInfo, "EC group creation succeeded");
    return OrvuErr::OK;
  }
}

// True means that no registration failed, not that one took place: a dry run, empty lists and a
// generation error not overridden by force return it too.
bool ECGroupCreator::CreateECGroups(OrvuErr gen_result, const std::list<uint16_t>* ids,
                                    const std::list<ECGroup>* groups) {
  // A null list counts as empty, so two null pointers agree in number and nothing is sent.
  const size_t n = ids ? ids->size() : 0;
  if (n != (groups ? groups->size() : 0)) {
    ORVU_LOG(kTopic, kLogErr,
             "Group ids and groups differ in number, nothing registered. ids={}, groups={}", n,
             groups ? groups->size() : 0);
    return false;
  }
  if (gen_result != OrvuErr::OK && !(gen_result == OrvuErr::InvalidArgument && force)) {
    return true;
  }
  if (dry_run || n == 0) return true;
  auto id = ids->begin();
  for (const ECGroup& group : *groups) {
    ORVU_LOG(kTopic, kLogDbg, "Create ec groups, ec_group_id={}, group={}", *id,
             ECGroupToStr(group));
    // Stops at the first failure; groups registered before it are not taken back. The iterator
    // moves on with each group to keep ids and groups in step.
    if (AddGroup(group.master_osd, group.group_osds, group.mode_k, group.mode_m, *id++) !=
        OrvuErr::OK) {
      return false;
    }
  }
  return true;
}

// Fills the request and leaves sending, and setting out_group_id, to SendSetGroup.
OrvuErr ECGroupCreator::AddGroupComm(uint16_t master, const std::vector<uint16_t>& members,
                                     uint16_t k, uint16_t m, uint16_t group_id,
                                     uint16_t& out_group_id) const {
  SetECGroupMsg req;
  req.group_id = group_id;
  // The order the receivers of this message read: m, the master, then k.
  req.word_m = m;
  req.word_master = master;
  req.word_k = k;
  req.members = members;
  req.allow_update = false;
  return SendSetGroup(req, SetECGroupRespMsg::kMsgType, group_id, out_group_id, false);
}

// Reports the outcome as text and narrows it for the caller: any failure becomes InternalError,
// and the particular reason appears only in err_.
OrvuErr ECGroupCreator::AddGroup(uint16_t master, const std::vector<uint16_t>& members,
                                 uint16_t k, uint16_t m, uint16_t group_id) {
  uint16_t out_group_id = 0;
  const OrvuErr comm = AddGroupComm(master, members, k, m, group_id, out_group_id);
  const std::string member_text = StringTk::UInt16VecToStr(&members);
  if (comm == OrvuErr::OK) {
    out_ << "Erasure code group successfully set: groupID " << out_group_id << " -> OSD IDs "
         << master << "; " << member_text << std::endl;
    return OrvuErr::OK;
  }
  std::string reason;
  switch (comm) {
    case OrvuErr::UknownNode:
    case OrvuErr::UnknownOsd:
      reason = OrvuErrToStr(comm);
      break;
    case OrvuErr::AlreadyExist:
      reason = "Erasure code group with ID " + std::to_string(group_id) + " already exists.";
      break;
    case OrvuErr::InUse:
      reason = "One of the targets is already mapped to a erasure code group.";
      break;
    default:
      reason = "Internal error.";
      break;
  }
  err_ << "Failed to add erasure code group: masterOsdID " << master << "; groupOsdIDs "
       << member_text << "; Error: " << reason << std::endl;
  return OrvuErr::InternalError;
}
