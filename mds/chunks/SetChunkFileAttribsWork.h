// The attribute change of one target's chunk file, run by the set-attribute handler's parallel
// form, and the project-id change of one target's chunk file, run by the set-project-id
// handler's. Each sends one request, stores its result in the handler's slot and counts; the
// handler keeps what the works point at (attributes, PathInfo, slots, counter) alive until its
// wait has ended and folds the results itself. The works read no inode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/DynamicFileAttribs.h"
#include "common/net/message/PathInfo.h"
#include "common/threading/Work.h"
#include "common/toolkit/OrvuErr.h"

class StripePattern;
class SynchronizedCounter;
struct SettableFileAttribs;

namespace chunks {

class SetChunkFileAttribsWork : public Work {
 public:
  // attrSlot may be null: no attributes are asked for.
  SetChunkFileAttribsWork(std::string entryId, uint32_t validAttribs, const SettableFileAttribs* attribs,
                          bool firstTarget, std::shared_ptr<StripePattern> pattern, uint16_t targetId,
                          const PathInfo* pathInfo, DynamicFileAttribs* attrSlot, OrvuErr* resultSlot,
                          SynchronizedCounter* counter, bool passThrough, unsigned userId, bool tiered,
                          uint64_t chunkSize);
  ~SetChunkFileAttribsWork() override;

  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;
  OrvuErr Communicate();

 private:
  std::string entry_id_;
  uint32_t valid_attribs_;
  const SettableFileAttribs* attribs_;
  bool first_target_;
  std::shared_ptr<StripePattern> pattern_;
  uint16_t target_id_;
  const PathInfo* path_info_;
  DynamicFileAttribs* attr_slot_;
  OrvuErr* result_slot_;
  SynchronizedCounter* counter_;
  bool pass_through_;
  unsigned user_id_;
  bool tiered_;
  uint64_t chunk_size_;  // carried, never sent
};

class SetChunkFileProjectIDWork : public Work {
 public:
  SetChunkFileProjectIDWork(std::string entryId, uint64_t projectId, std::shared_ptr<StripePattern> pattern,
                            uint16_t targetId, PathInfo pathInfo, OrvuErr* resultSlot, SynchronizedCounter* counter);
  ~SetChunkFileProjectIDWork() override;

  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;
  OrvuErr Communicate();

 private:
  std::string entry_id_;
  uint64_t project_id_;
  std::shared_ptr<StripePattern> pattern_;
  uint16_t target_id_;
  PathInfo path_info_;
  OrvuErr* result_slot_;
  SynchronizedCounter* counter_;
};

// The set-attribute handler's fold of its result slots, in target order: the first failure is
// logged and returned, IoError and ReadonlyFilesystem as RemoteFilesystemError.
OrvuErr FoldSetAttribsResults(const std::vector<OrvuErr>& results, const std::string& entryId);
// The set-project-id handler's fold: a target without the chunk file (DontExist) is noted and the
// look goes on; the first other failure is returned; else DontExist when any target said so.
OrvuErr FoldProjectIdResults(const std::vector<OrvuErr>& results, const std::vector<uint16_t>& ids,
                             const std::string& entryId);

}  // namespace chunks
