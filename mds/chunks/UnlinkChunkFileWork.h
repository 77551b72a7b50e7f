// The unlink of one target's chunk file in MsgHelperUnlink's parallel form. It keeps copies of
// what it sends and points into the caller's frame for the PathInfo, its result slot and the
// counter, which the caller keeps alive until the count is reached.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/PathInfo.h"
#include "common/net/message/StripePattern.h"
#include "common/threading/Work.h"
#include "common/toolkit/OrvuErr.h"

class SynchronizedCounter;

namespace chunks {

// The request fields both forms fill alike; the pattern bit and the size are added by the sender.
struct UnlinkChunkArgs {
  std::string entry_id;
  const PathInfo* path_info = nullptr;
  unsigned user_id = 0;
  bool s3_seek = false;
  uint64_t project_id = 0;  // the low 32 bits travel
  bool caller_flag = false;
  long size = -1;  // sent only when not negative
};

class UnlinkChunkFileWork : public Work {
 public:
  UnlinkChunkFileWork(UnlinkChunkArgs args, StripePatternType type, uint16_t targetId, OrvuErr* resultSlot,
                      SynchronizedCounter* counter);
  ~UnlinkChunkFileWork() override;

  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;
  OrvuErr Communicate();

 private:
  UnlinkChunkArgs args_;
  StripePatternType type_;
  uint16_t target_id_;
  OrvuErr* result_slot_;
  SynchronizedCounter* counter_;
};

}  // namespace chunks
