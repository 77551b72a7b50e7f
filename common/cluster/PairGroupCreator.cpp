/*
 * Forms groups of two from the free members and has them registered. Generate draws a first
 * member, looks for a second on another server, lets the subclass choose the master and gives the
 * group an id; Create then takes its result and lists and calls AddPair for each group. Draws use
 * up free_osds, so RmMembers has to take out the members of existing groups first, or they could
 * be paired again.
 */
#include "common/cluster/PairGroupCreator.h"

#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/toolkit/Log.h"

uint16_t PairGroupCreator::FindNextOsd(uint32_t ignore_node_id, uint16_t pool_id) {
  return FindNextOsdIgnoring({ignore_node_id}, pool_id, LogTopic::kMirroring, false);
}

bool PairGroupCreator::RmMembers(const std::list<uint16_t>* masters,
                                 const std::list<uint16_t>* seconds) {
  // A null list counts as empty, so two null lists succeed. A member listed twice fails at its
  // second place, as it is no longer free by then.
  const size_t n = masters ? masters->size() : 0;
  if (n != (seconds ? seconds->size() : 0)) return false;
  if (n == 0) return true;
  for (auto m = masters->begin(), s = seconds->begin(); m != masters->end(); ++m, ++s) {
    if (!free_osds.UnmapOsd(*m) || !free_osds.UnmapOsd(*s)) return false;
  }
  return true;
}

void PairGroupCreator::ChooseOfTwo(MasterCounts& counts, uint16_t* first, uint16_t* second,
                                   bool by_address) const {
  const uint32_t k1 = by_address ? ServerKeyByAddress(*first) : osd_mapper.GetNodeID(*first);
  const uint32_t k2 = by_address ? ServerKeyByAddress(*second) : osd_mapper.GetNodeID(*second);
  const uint64_t c1 = counts[k1];
  const uint64_t c2 = counts[k2];
  // A tie keeps the first as master.
  if (c2 < c1) {
    std::swap(*first, *second);
    ++counts[k2];
  } else {
    ++counts[k1];
  }
}

OrvuErr PairGroupCreator::Generate(std::list<uint16_t>* new_ids, std::list<OsdGroup>* new_groups,
                                   const std::list<uint16_t>* existing_ids) {
  const GenTexts& t = gen_texts();
  const LogTopic topic = LogTopic::kMirroring;
  size_t n = free_osds.GetSize();
  if (n == 0) {
    out_ << t.no_free_out << std::endl;
    ORVU_LOG(topic, t.no_member_level, "{}", t.no_free_log);
    return OrvuErr::InternalError;
  }
  OrvuErr result = OrvuErr::OK;
  if (n % 2 != 0) {
    out_ << "[WARNING] " << t.odd_out << std::endl;
    ORVU_LOG(topic, t.level, "{}", t.odd_log);
    // InvalidArgument works as a warning here: pairing goes on and the lists are filled, but
    // Create registers them only with force.
    result = OrvuErr::InvalidArgument;
  }
  if (!SizesAgree()) result = OrvuErr::InvalidArgument;

  // A working copy that also collects the ids given out below, so NewGroupID sees both the
  // existing and the new ones.
  std::list<uint16_t> ids;
  if (existing_ids) ids = *existing_ids;
  MasterCounts counts;
  bool root_second = false;
  const size_t formed_before = new_groups->size();
  while (n > 1) {
    uint16_t first = FindNextOsd(0, PoolStore::INVALID_POOL_ID);
    uint16_t pool_id = PoolStore::INVALID_POOL_ID;
    if (PairInPool()) {
      std::shared_ptr<Pool> pool = pool_store ? pool_store->GetPoolByOsdId(first) : nullptr;
      if (!pool) {
        err_ << t.no_pool_err << std::endl;
        return OrvuErr::InternalError;
      }
      pool_id = pool->GetId();
    }
    uint16_t second = FindNextOsd(osd_mapper.GetNodeID(first), pool_id);
    if (second == 0) {
      // Second try, now with the first's own server allowed but the pool still binding. The first
      // is already out of free_osds and cannot be drawn again.
      second = FindNextOsd(0, pool_id);
      if (second == 0) {
        out_ << t.no_second_out << std::endl;
        ORVU_LOG(topic, t.no_member_level, "{}", t.no_second_log);
        return OrvuErr::InternalError;
      }
      // Kept as it came: the first stays master.
      out_ << fmt::format(fmt::runtime(t.same_server_out), first, second) << std::endl;
      ORVU_LOG(topic, t.level, fmt::runtime(t.same_server_log), first, second);
      result = OrvuErr::InvalidArgument;
    } else {
      ChooseMaster(counts, &first, &second);
    }
    if (IsRootServer(second)) root_second = true;

    const uint16_t id = NewGroupID(ids);
    if (id == 0) {
      // 0 is no group id: what was formed so far stays in the lists, nothing more is.
      err_ << "No free group id left." << std::endl;
      ORVU_LOG(topic, t.level, "No free group id left. groups_formed={}",
               new_groups->size() - formed_before);
      return OrvuErr::QuantityExceeded;
    }
    new_ids->push_back(id);
    new_groups->push_back(OsdGroup{first, second});
    ids.push_back(id);
    n = free_osds.GetSize();
  }
  // All groups of this run swap, not just the one with the root, which keeps the spread of
  // masters, only mirrored: 1/2 and 3/4 with 4 as root become 2/1 and 4/3. The early returns above
  // skip this step.
  if (root_second) {
    for (auto it = std::next(new_groups->begin(), static_cast<std::ptrdiff_t>(formed_before));
         it != new_groups->end(); ++it) {
      std::swap(it->master, it->slave);
    }
  }
  if (n == 1) {
    const uint16_t left = FindNextOsd(0, PoolStore::INVALID_POOL_ID);
    out_ << "[WARNING] "
         << "Storage osd with osdNumID " << left << " unused, because no second osd available."
         << std::endl;
    ORVU_LOG(topic, t.level, fmt::runtime(t.left_log), left);
    result = OrvuErr::InvalidArgument;
  }
  return result;
}

bool PairGroupCreator::Create(OrvuErr gen_result, const std::list<uint16_t>* ids,
                              const std::list<OsdGroup>* groups) {
  const size_t n = ids ? ids->size() : 0;
  // The loop below advances ids once per group, so a shorter id list would be read past its end.
  if (n != (groups ? groups->size() : 0)) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr,
             "Group ids and groups differ in number, nothing registered. ids={}, groups={}", n,
             groups ? groups->size() : 0);
    return false;
  }
  if (gen_result != OrvuErr::OK && !(gen_result == OrvuErr::InvalidArgument && force)) {
    // True although nothing was registered, so the caller has to look at gen_result as well.
    return true;
  }
  if (dry_run || n == 0) return true;
  auto id = ids->begin();
  for (const OsdGroup& group : *groups) {
    // Stops at the first failure; the groups added before it are not taken back here.
    if (AddPair(group.master, group.slave, *id++) != OrvuErr::OK) return false;
  }
  return true;
}

OrvuErr PairGroupCreator::ReportAdd(OrvuErr comm, uint16_t master, uint16_t second,
                                    uint16_t group_id, uint16_t out_group_id) const {
  // The texts are formatted at run time, so their placeholders must fit the argument order: group,
  // master, second on success and master, second, reason on failure.
  const AddTexts& t = add_texts();
  if (comm == OrvuErr::OK) {
    out_ << fmt::format(fmt::runtime(t.ok_out), out_group_id, master, second) << std::endl;
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, fmt::runtime(t.ok_log), out_group_id, master, second);
    return OrvuErr::OK;
  }
  std::string reason;
  switch (comm) {
    case OrvuErr::UknownNode:
    case OrvuErr::UnknownOsd:
      reason = OrvuErrToStr(comm);
      break;
    case OrvuErr::AlreadyExist:
      reason = fmt::format(fmt::runtime(t.exists), group_id);
      break;
    case OrvuErr::InUse:
      reason = t.in_use;
      break;
    default:
      reason = t.other;
      break;
  }
  err_ << fmt::format(fmt::runtime(t.fail_err), master, second, reason) << std::endl;
  ORVU_LOG(LogTopic::kGeneral, kLogErr, fmt::runtime(t.fail_log), master, second, reason);
  return OrvuErr::InternalError;
}
