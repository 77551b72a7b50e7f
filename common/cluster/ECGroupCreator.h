// Forms erasure-coding groups of k + m free storage targets automatically: each group from one
// pool, its members spread over as many servers as can be found, its master chosen so that the
// masters spread over the servers; registers them with the management node (SetECGroupMsg). A
// run: fill the fields, RmOsdsFromExistingECGroups, GenerateECGroups with empty output lists,
// CreateECGroups. For an operator's tool: the metadata server itself only uses GenerateID,
// through its erasure-coding group map. Fields and shared steps: GroupCreator.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "common/cluster/GroupCreator.h"
#include "common/net/message/PoolRecord.h"

class ECGroupCreator : public GroupCreator {
 public:
  using GroupCreator::GroupCreator;

  // The group-id generator every group map shares (GroupIdGen).
  static uint16_t GenerateID(const std::list<uint16_t>* ids);

  // Takes every member of the groups out of free_osds; false from the first member that was not
  // free (none after it is taken out).
  bool RmOsdsFromExistingECGroups(const std::list<ECGroup>* groups);
  // InvalidArgument for a mode of no member (k + m = 0 or a negative part) before anything else;
  // InternalError with fewer than k + m free targets or a first member in no pool;
  // QuantityExceeded when no group id is left; InvalidArgument when a group could not be
  // completed or targets are left over (a free count that is no multiple of k + m); OK when the
  // last pass leaves no free target, even after a size warning or a search that had to reuse a
  // server. An early end keeps the groups formed before.
  OrvuErr GenerateECGroups(std::list<uint16_t>* new_ids, std::list<ECGroup>* new_groups,
                           const std::list<uint16_t>* existing_ids, int k, int m);
  // As MirrorGroupCreator::CreateGroups.
  bool CreateECGroups(OrvuErr gen_result, const std::list<uint16_t>* ids,
                      const std::list<ECGroup>* groups);
  bool CheckSizeOfOsds() const;
  // The smallest free target of the server with the most free targets, on none of the servers
  // named like the nodes of ignore_node_ids and, with a pool id, in that pool; taken out of
  // free_osds. 0 when none.
  uint16_t FindNextOsd(std::vector<uint32_t> ignore_node_ids, uint16_t pool_id);
  // The member whose server (by address) holds the fewest masters so far, the first on a tie;
  // counts it. Nothing for no member.
  void ChooseMasterOsd(MasterCounts* master_counts, std::vector<uint16_t>& members,
                       uint16_t* master) const;
  OrvuErr AddGroupComm(uint16_t master, const std::vector<uint16_t>& members, uint16_t k,
                       uint16_t m, uint16_t group_id, uint16_t& out_group_id) const;
  // OK or InternalError, with the console lines.
  OrvuErr AddGroup(uint16_t master, const std::vector<uint16_t>& members, uint16_t k, uint16_t m,
                   uint16_t group_id);
};
