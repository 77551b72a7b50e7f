/*
 * Supplies the buddy-mirror parts of automatic pairing, which the base class reaches through
 * virtual methods: the texts, the size check, the root server test and the registration of a pair.
 * For each pair AddGroup settles which member is master, AddGroupComm sends the request and
 * ReportAdd reports the outcome.
 */
#include "common/cluster/MirrorGroupCreator.h"

#include <utility>

#include "common/cluster/GroupIdGen.h"
#include "common/net/message/GroupUpdateMsgs.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/toolkit/LogTopic.h"

namespace {

// Designated initializers must follow the order in which GenTexts declares its fields. The braces
// inside the texts are filled by position, so their number and order must fit the arguments the
// base class passes.
const PairGroupCreator::GenTexts kGenTexts = {
    .no_free_out = "No osds without a mirror group found. Mirror groups have not been changed.",
    .no_free_log = "No osds without a mirror group found. Mirror groups have not been changed",
    .odd_out = "Odd number of osds detected. One osd left without a mirror group.",
    .odd_log = "Odd number of osds detected. One osd left without a mirror group",
    .no_pool_err = "Could not add mirror group: Requested master osd is not a member of a pool.",
    .no_second_out = "No second osd for mirror group found.",
    .no_second_log = "No second osd for mirror group found",
    .same_server_out = "[WARNING] {} and {}, but both osds are located on the same server.",
    .same_server_log = "Created new mirror group using osds, but both osds are located on the "
                       "same server. master_osd={}, slave_osd={}",
    .left_log = "Oss osd unused, because no second osd available. osd_num_id={}",
    .level = kLogErr,
    .no_member_level = kLogErr,
};

// The placeholders are positional here as well: the success texts expect the group id first and
// then the two members.
const PairGroupCreator::AddTexts kAddTexts = {
    .exists = "Mirror mirror group with ID {} already exists.",
    .in_use = "One of the osds is already mapped to a mirror group.",
    .other = "Internal error (Please check metadata server log).",
    .fail_err = "Failed to add mirror group: masterOsdID {}; slaveOsdID {}; Error: {}",
    .fail_log = "Failed to add mirror group. master_osd_id={}, slave_osd_id={}, err={}",
    .ok_out = "Mirror mirror group successfully set: groupID {} -> osd IDs {}, {}",
    .ok_log = "Set mirror group successfully. new_group_id={}, new_osd_id={}, slave_osd_id={}",
};

}  // namespace

// Counts on from the largest id instead of filling gaps: 3 and 5 give 6, not 4. A null list gives
// 1.
uint16_t MirrorGroupCreator::GenerateID(const std::list<uint16_t>* ids) {
  return GroupIdGen::GenerateID(ids);
}

const PairGroupCreator::GenTexts& MirrorGroupCreator::gen_texts() const { return kGenTexts; }
const PairGroupCreator::AddTexts& MirrorGroupCreator::add_texts() const { return kAddTexts; }

bool MirrorGroupCreator::CheckSizeOfOsds() const {
  return CheckSizes(LogTopic::kMirroring,
                    "Osd size differs. Automatic mode does not take this into account. It is "
                    "recommended that all osds have the same size when the same size when useing "
                    "automatic mode");
}

// Only metadata groups can hold the root server; for storage targets an equal number would be a
// coincidence, hence the type test. A root id of 0 is treated as no root, so member 0 never
// matches it.
bool MirrorGroupCreator::IsRootServer(uint16_t member) const {
  if (node_type != 1 || !mds_nodes) return false;
  const uint32_t root = mds_nodes->root_node_id();
  return root != 0 && root == member;
}

OrvuErr MirrorGroupCreator::AddGroupComm(uint16_t master, uint16_t second, uint16_t group_id,
                                         uint16_t& out_group_id) const {
  SetMirrorGroupMsg req;
  req.node_type = node_type;
  req.master = master;
  req.secondary = second;
  req.group_id = group_id;
  req.allow_update = true;
  return SendSetGroup(req, SetMirrorGroupRespMsg::kMsgType, group_id, out_group_id, true);
}

// The exchange comes before the request, so the message and the report name the same master. If
// the root server is 1, a call with master 4 and second 1 registers 1 as master and 4 as second.
OrvuErr MirrorGroupCreator::AddGroup(uint16_t master, uint16_t second, uint16_t group_id) {
  // The root metadata server is always the master of its group.
  if (IsRootServer(second)) std::swap(master, second);
  // Stays 0 when no usable reply arrives, because SendSetGroup writes it only after reading one.
  uint16_t out_group_id = 0;
  const OrvuErr comm = AddGroupComm(master, second, group_id, out_group_id);
  return ReportAdd(comm, master, second, group_id, out_group_id);
}
