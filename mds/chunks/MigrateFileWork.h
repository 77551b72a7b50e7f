// The copy of one stripe position's chunk files in a file migration (MsgHelperMigrate): one
// MigrateChunkFileMsg to the storage server of the source id, which copies the chunk files to
// the destination id. The work keeps copies of what it sends and points into the caller's frame
// for the PathInfo, its result slot and the counter, which the caller keeps alive until the count
// is reached. The copy has no reply time-out: it lasts as long as the storage server needs.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/PathInfo.h"
#include "common/net/message/StripePattern.h"
#include "common/threading/Work.h"
#include "common/toolkit/OrvuErr.h"

class SynchronizedCounter;

namespace chunks {

// What every position of one migration shares.
struct MigrateChunkArgs {
  std::string entry_id;
  uint32_t pattern_type = 0;  // StripePatternType; other values send nothing
  uint32_t uid = 0;
  uint32_t gid = 0;
  const PathInfo* path_info = nullptr;
  int64_t ec_param3 = 0;  // EC patterns only; 0 otherwise
  uint32_t ec_param4 = 0;
};

class MigrateFileWork : public Work {
 public:
  MigrateFileWork(MigrateChunkArgs args, uint16_t fromId, uint16_t toId, OrvuErr* resultSlot,
                  SynchronizedCounter* counter);
  ~MigrateFileWork() override;

  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;
  OrvuErr sendMigrateMsgToOsd();

  uint16_t to_id() const { return to_id_; }

 private:
  MigrateChunkArgs args_;
  uint16_t from_id_;
  uint16_t to_id_;
  OrvuErr* result_slot_;
  SynchronizedCounter* counter_;
};

}  // namespace chunks
