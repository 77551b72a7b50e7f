// The close of one target's chunk file in the parallel form of MsgHelperClose. It keeps copies of
// what it sends and points into the caller's frame for the PathInfo, its attribute and result
// slots and the counter, which the caller keeps alive until the count is reached. Process sends,
// stores the result and counts; the worker then deletes the work.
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
class CloseChunkRespMsg;

namespace chunks {

// The value a close reply reports for the eighth attribute field: the record's when bit 0x4
// says the record carries it, the trailing one with bit 0x2 alone, else -1.
int64_t CloseReplyHotSize(const CloseChunkRespMsg& resp);

class CloseChunkWork : public Work {
 public:
  CloseChunkWork(unsigned client, const FileS3Info& s3, uint64_t chunkSize, const std::string& fileHandleId,
                 std::shared_ptr<StripePattern> pattern, uint16_t targetId, const PathInfo* pathInfo,
                 DynamicFileAttribs* attrSlot, OrvuErr* resultSlot, SynchronizedCounter* counter, unsigned userId);
  ~CloseChunkWork() override;

  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;
  OrvuErr Communicate();

 private:
  unsigned client_;
  FileS3Info s3_;
  uint64_t chunk_size_;
  std::string file_handle_id_;
  std::shared_ptr<StripePattern> pattern_;
  uint16_t target_id_;
  const PathInfo* path_info_;
  DynamicFileAttribs* attr_slot_;
  OrvuErr* result_slot_;
  SynchronizedCounter* counter_;
  unsigned user_id_;
};

}  // namespace chunks
