// Forms buddy-mirror groups automatically: of storage targets (node_type 2, both members in the
// pool of the first) or of metadata servers (node_type 1, where the root metadata server becomes
// a master), and registers them with the management node (SetMirrorGroupMsg). Before pairing it
// checks that every member answers the same total size. For an operator's tool: the metadata
// server itself only uses GenerateID, through its group maps. Steps and fields: PairGroupCreator.
#pragma once

#include <cstdint>
#include <list>

#include "common/cluster/PairGroupCreator.h"

class MirrorGroupCreator : public PairGroupCreator {
 public:
  using PairGroupCreator::PairGroupCreator;

  // The group-id generator every group map shares (GroupIdGen).
  static uint16_t GenerateID(const std::list<uint16_t>* ids);

  uint32_t node_type = 2;  // NodeType: 1 metadata servers, 2 storage targets
  NodeStoreServers* mds_nodes = nullptr;  // gives the root metadata server

  bool RmOsdsFromExistingGroups(const std::list<uint16_t>* masters,
                                const std::list<uint16_t>* slaves) {
    return RmMembers(masters, slaves);
  }
  // InternalError with no free member, a first member in no pool or no second member anywhere
  // (the groups of earlier passes stay in the lists); QuantityExceeded when no group id is left;
  // InvalidArgument when the count was odd, the sizes differ, a pair shares a server or a member
  // is left over (every group formed stays in the lists); OK otherwise.
  OrvuErr GenerateGroups(std::list<uint16_t>* new_ids, std::list<OsdGroup>* new_groups,
                         const std::list<uint16_t>* existing_ids) {
    return Generate(new_ids, new_groups, existing_ids);
  }
  // True without registering after a generation that was not OK (unless InvalidArgument with
  // force) and with dry_run; false at the first group the management node refuses (the groups
  // before it stay registered) and for lists of unequal length (nothing sent).
  bool CreateGroups(OrvuErr gen_result, const std::list<uint16_t>* ids,
                    const std::list<OsdGroup>* groups) {
    return Create(gen_result, ids, groups);
  }
  bool CheckSizeOfOsds() const;
  // Keys by address (the server's first IPv4 address) or by node id.
  void ChooseMasterOsd(MasterCounts* master_counts, uint16_t* first, uint16_t* second,
                       bool by_address) const {
    ChooseOfTwo(*master_counts, first, second, by_address);
  }
  OrvuErr AddGroupComm(uint16_t master, uint16_t second, uint16_t group_id,
                       uint16_t& out_group_id) const;
  // OK or InternalError, with the console and log lines.
  OrvuErr AddGroup(uint16_t master, uint16_t second, uint16_t group_id);

 protected:
  const GenTexts& gen_texts() const override;
  const AddTexts& add_texts() const override;
  bool SizesAgree() const override { return CheckSizeOfOsds(); }
  bool PairInPool() const override { return node_type == 2; }
  void ChooseMaster(MasterCounts& counts, uint16_t* first, uint16_t* second) const override {
    ChooseOfTwo(counts, first, second, node_type == 1 || node_type == 2);
  }
  bool IsRootServer(uint16_t member) const override;
  uint16_t NewGroupID(const std::list<uint16_t>& ids) const override { return GenerateID(&ids); }
  OrvuErr AddPair(uint16_t master, uint16_t second, uint16_t group_id) override {
    return AddGroup(master, second, group_id);
  }
};
