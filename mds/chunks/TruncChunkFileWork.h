// The truncation of one target's chunk file in MsgHelperTrunc's parallel form. It keeps copies
// of what it sends and points into the caller's frame for the PathInfo, its attribute and result
// slots and the counter, which the caller keeps alive until the count is reached.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/net/message/DynamicFileAttribs.h"
#include "common/net/message/FileS3Info.h"
#include "common/net/message/PathInfo.h"
#include "common/threading/Work.h"
#include "common/toolkit/OrvuErr.h"

class StripePattern;
class SynchronizedCounter;

namespace chunks {

class TruncChunkFileWork : public Work {
 public:
  TruncChunkFileWork(std::string entryId, int64_t localPos, std::shared_ptr<StripePattern> pattern, uint16_t targetId,
                     const PathInfo* pathInfo, DynamicFileAttribs* attrSlot, OrvuErr* resultSlot,
                     SynchronizedCounter* counter, unsigned userId, const FileS3Info& s3, bool s3Seek);
  ~TruncChunkFileWork() override;

  void SetOwner(uint32_t uid, uint32_t gid) {
    uid_ = uid;
    gid_ = gid;
    send_owner_ = true;
  }
  void SetProjectId(uint64_t projectId) {
    project_id_ = projectId;
    send_project_ = true;
  }

  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;
  OrvuErr Communicate();

 private:
  std::string entry_id_;
  int64_t local_pos_;
  std::shared_ptr<StripePattern> pattern_;
  uint16_t target_id_;
  const PathInfo* path_info_;
  DynamicFileAttribs* attr_slot_;
  OrvuErr* result_slot_;
  SynchronizedCounter* counter_;
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
  bool send_owner_ = false;
  uint64_t project_id_ = 0;
  bool send_project_ = false;
  unsigned user_id_;
  FileS3Info s3_;
  bool s3_seek_;
};

}  // namespace chunks
