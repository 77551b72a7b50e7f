// The steps the mirror and the standby group creators share: groups of two free members on
// different servers where possible, masters spread over the servers, every new group registered
// with the management node. A run: fill the fields, take out the members of the existing groups
// (RmOsdsFromExisting...), generate with empty output lists and the existing group ids, then hand
// the result and the lists to the create step. The subclasses give their texts and their rules.
#pragma once

#include <cstdint>
#include <list>

#include "common/cluster/GroupCreator.h"
#include "common/cluster/MirrorMapper.h"

class PairGroupCreator : public GroupCreator {
 public:
  using GroupCreator::GroupCreator;

  // The lowest id that is neither in ids nor a member of osds mapped to a node other than 0.
  uint16_t GenerateUniqueID(const OsdMapper* osds, const std::list<uint16_t>* ids) const {
    return UniqueID(osds, ids);
  }
  // The smallest free member of the server with the most free members, not on the server named
  // like ignore_node_id and, with a pool id, in that pool; taken out of free_osds. 0 when none.
  uint16_t FindNextOsd(uint32_t ignore_node_id, uint16_t pool_id);

  // What a subclass prints and logs.
  struct GenTexts {
    const char* no_free_out;
    const char* no_free_log;
    const char* odd_out;
    const char* odd_log;
    const char* no_pool_err;
    const char* no_second_out;
    const char* no_second_log;
    const char* same_server_out;  // {} first, {} second
    const char* same_server_log;  // {} first, {} second
    const char* left_log;         // {} the member left
    int level;                    // of every generation line but the two below
    int no_member_level;          // of the lines on no free and on no second member
  };
  struct AddTexts {
    const char* exists;     // {} group id
    const char* in_use;
    const char* other;
    const char* fail_err;   // {} master, {} second, {} reason
    const char* fail_log;   // the same
    const char* ok_out;     // {} group id, {} master, {} second
    const char* ok_log;     // the same
  };

 protected:

  // Takes both members of every existing group out of free_osds; false from the first member
  // that was not free (none after it is taken out) or for lists of unequal length.
  bool RmMembers(const std::list<uint16_t>* masters, const std::list<uint16_t>* seconds);
  OrvuErr Generate(std::list<uint16_t>* new_ids, std::list<OsdGroup>* new_groups,
                   const std::list<uint16_t>* existing_ids);
  bool Create(OrvuErr gen_result, const std::list<uint16_t>* ids,
              const std::list<OsdGroup>* groups);
  // Swaps *first and *second when the second's server holds fewer masters so far; counts the
  // master.
  void ChooseOfTwo(MasterCounts& counts, uint16_t* first, uint16_t* second,
                   bool by_address) const;
  // The console and log lines of one registration; InternalError for every failure.
  OrvuErr ReportAdd(OrvuErr comm, uint16_t master, uint16_t second, uint16_t group_id,
                    uint16_t out_group_id) const;

  virtual const GenTexts& gen_texts() const = 0;
  virtual const AddTexts& add_texts() const = 0;
  // Before pairing; false makes the generation's result InvalidArgument.
  virtual bool SizesAgree() const = 0;
  // Whether both members of a pair must lie in the pool of the first.
  virtual bool PairInPool() const = 0;
  virtual void ChooseMaster(MasterCounts& counts, uint16_t* first, uint16_t* second) const = 0;
  // The root metadata server as second member makes every new group swap its members.
  virtual bool IsRootServer(uint16_t member) const = 0;
  // 0 when no id is free.
  virtual uint16_t NewGroupID(const std::list<uint16_t>& ids) const = 0;
  virtual OrvuErr AddPair(uint16_t master, uint16_t second, uint16_t group_id) = 0;
};
