// Forms standby groups of storage targets automatically (both members in the pool of the first,
// masters spread by server address) and registers them with the management node
// (SetStandbyGroupMsg). For an operator's tool: the metadata server itself only uses
// GenerateID, through its standby map. Steps and fields: PairGroupCreator.
#pragma once

#include <cstdint>
#include <list>

#include "common/cluster/PairGroupCreator.h"

class StandbyGroupCreator : public PairGroupCreator {
 public:
  using PairGroupCreator::PairGroupCreator;

  // The group-id generator every group map shares (GroupIdGen).
  static uint16_t GenerateID(const std::list<uint16_t>* ids);

  bool unique_ids = false;  // new ids from GenerateUniqueID (also no member id) instead

  bool RmOsdsFromExistingStandby(const std::list<uint16_t>* masters,
                                 const std::list<uint16_t>* standbys) {
    return RmMembers(masters, standbys);
  }
  // Results as MirrorGroupCreator::GenerateGroups, without a size check.
  OrvuErr GenerateStandbys(std::list<uint16_t>* new_ids, std::list<OsdGroup>* new_groups,
                           const std::list<uint16_t>* existing_ids) {
    return Generate(new_ids, new_groups, existing_ids);
  }
  bool CreateStandbys(OrvuErr gen_result, const std::list<uint16_t>* ids,
                      const std::list<OsdGroup>* groups) {
    return Create(gen_result, ids, groups);
  }
  // Always keys by address.
  void ChooseMasterOsd(MasterCounts& master_counts, uint16_t* first, uint16_t* second) const {
    ChooseOfTwo(master_counts, first, second, true);
  }
  OrvuErr AddGroupComm(uint16_t master, uint16_t second, uint16_t group_id,
                       uint16_t& out_group_id) const;
  // OK or InternalError, with the console and log lines.
  OrvuErr AddGroup(uint16_t master, uint16_t second, uint16_t group_id);

 protected:
  const GenTexts& gen_texts() const override;
  const AddTexts& add_texts() const override;
  bool SizesAgree() const override { return true; }
  bool PairInPool() const override { return true; }
  void ChooseMaster(MasterCounts& counts, uint16_t* first, uint16_t* second) const override {
    ChooseMasterOsd(counts, first, second);
  }
  bool IsRootServer(uint16_t) const override { return false; }
  uint16_t NewGroupID(const std::list<uint16_t>& ids) const override;
  OrvuErr AddPair(uint16_t master, uint16_t second, uint16_t group_id) override {
    return AddGroup(master, second, group_id);
  }
};
