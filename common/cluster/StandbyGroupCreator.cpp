/*
 * Supplies the standby-specific parts of the pair creation that PairGroupCreator drives: the
 * message texts, the choice of a new id and the request that registers a group. For a formed pair
 * the base calls AddPair, which leads to AddGroup. That sends the request through AddGroupComm and
 * passes the outcome to ReportAdd, which turns it into the returned result. The file keeps no
 * state of its own beyond the two constant text tables.
 */
#include "common/cluster/StandbyGroupCreator.h"

#include "common/cluster/GroupIdGen.h"
#include "common/net/message/GroupUpdateMsgs.h"
#include "common/toolkit/LogTopic.h"

namespace {

// Designated initialisers must follow the declaration order of GenTexts. The {} places are filled
// by position, so a reworded text has to keep their number and order.
const PairGroupCreator::GenTexts kGenTexts = {
    .no_free_out =
        "No osds without a standby group found. standby groups have not been changed.",
    .no_free_log = "No osds without a standby group found. standby groups have not been changed",
    .odd_out = "Odd number of osds detected. One osd left without a standby group.",
    .odd_log = "Odd number of osds detected. One osd left without a standby group",
    .no_pool_err = "Could not add standby group: Requested master osd is not a member of a pool.",
    .no_second_out = "No second osd for standby group found.",
    .no_second_log = "No second osd for standby group found",
    .same_server_out = "[WARNING] Created new standby group using osds {} and {}, but both osds "
                       "are located on the same server.",
    .same_server_log = "Created new standby group using osds, but both osds are located on the "
                       "same server. master_osd={}, slave_osd={}",
    .left_log = "Oss osd unused, because no second osd available. osd_id={}",
    .level = kLogWarn,
    .no_member_level = kLogFatal,
};

// The success texts take the group id first and then the two members; the failure texts take the
// members first and then the error.
const PairGroupCreator::AddTexts kAddTexts = {
    .exists = "standby group with ID {} already exists.",
    .in_use = "One of the osds is already mapped to a standby group.",
    .other = "Internal error (Please check metadata server log).",
    .fail_err = "Failed to add standby group: master_osd_id {}; slave_osd_id {}; err: {}",
    .fail_log = "Failed to add standby group. master_osd_id={}, slave_osd_id={}, err={}",
    .ok_out = "Set standby group succeefully. group_id: {} -> osd ids {}, {}",
    .ok_log = "Set standby group succeefully. group_id={}, osd_ids={}, slave_osd_id={}",
};

}  // namespace

// StandbyMapper::GenerateID uses the same generator, so both pick ids by one rule.
uint16_t StandbyGroupCreator::GenerateID(const std::list<uint16_t>* ids) {
  return GroupIdGen::GenerateID(ids);
}

const PairGroupCreator::GenTexts& StandbyGroupCreator::gen_texts() const { return kGenTexts; }
const PairGroupCreator::AddTexts& StandbyGroupCreator::add_texts() const { return kAddTexts; }

// Both generators get the same list; only the GenerateUniqueID branch also consults the target
// map, to keep group ids apart from target ids.
uint16_t StandbyGroupCreator::NewGroupID(const std::list<uint16_t>& ids) const {
  return unique_ids ? GenerateUniqueID(&osd_mapper, &ids) : GenerateID(&ids);
}

OrvuErr StandbyGroupCreator::AddGroupComm(uint16_t master, uint16_t second, uint16_t group_id,
                                          uint16_t& out_group_id) const {
  SetStandbyGroupMsg req;
  req.master = master;
  req.standby = second;
  req.group_id = group_id;
  // Asks for a group that already has this id to be replaced instead of refused.
  req.allow_update = true;
  return SendSetGroup(req, SetStandbyGroupRespMsg::kMsgType, group_id, out_group_id, true);
}

OrvuErr StandbyGroupCreator::AddGroup(uint16_t master, uint16_t second, uint16_t group_id) {
  // Starts at 0 so that ReportAdd gets a defined value even when the exchange fails before an id
  // is answered.
  uint16_t out_group_id = 0;
  const OrvuErr comm = AddGroupComm(master, second, group_id, out_group_id);
  return ReportAdd(comm, master, second, group_id, out_group_id);
}
