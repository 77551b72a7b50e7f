// One storage target's part of tiering a file with several targets: sends its TieringCheckCleanMsg,
// stores the answer in its own element of the driver's results and counts itself done. The
// element and the counter belong to the waiting driver, which outlives the work; the queue that
// runs the work owns it.
#pragma once

#include <cstdint>

#include "common/net/message/TieringFileMsgs.h"
#include "common/threading/Work.h"
#include "mds/tiering/TieringFileFSM.h"

class SynchronizedCounter;

namespace tiering {

class TieringChunkFileWork : public Work {
 public:
  TieringChunkFileWork(TieringFileInfo info, uint16_t target, SynchronizedCounter* counter,
                       TieringFileFSM::OpErr* result)
      : info_(std::move(info)), target_(target), counter_(counter), result_(result) {}

  void Process(char* in, unsigned inLen, char* out, unsigned outLen) override;

 private:
  TieringFileInfo info_;
  uint16_t target_;
  SynchronizedCounter* counter_;
  TieringFileFSM::OpErr* result_;
};

}  // namespace tiering
