// The attribute request of one target's chunk file in a stat refresh, and the request builder
// that the calling-thread form shares. The work keeps copies of what it sends and points into
// the caller's frame for the PathInfo, its attribute and result slots and the counter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/net/message/DynamicFileAttribs.h"
#include "common/net/message/PathInfo.h"
#include "common/net/message/S3BucketInfo.h"
#include "common/threading/Work.h"
#include "common/toolkit/OrvuErr.h"

class StripePattern;
class SynchronizedCounter;

namespace chunks {

class ChunkApp;

// What one attribute request sends.
struct ChunkAttribsRequest {
  const std::string* entry_id = nullptr;
  const StripePattern* pattern = nullptr;
  uint16_t target_id = 0;
  const PathInfo* path_info = nullptr;
  unsigned user_id = 0;
  bool tiered = false;
  S3BucketInfo buckets;
  uint64_t chunk_size = 0;
  // The calling-thread form names the pattern as "pattern_entry_type" in its transport warning.
  bool sequential = false;
};

// Sends one request and answers the target's result; an OK reply fills slot (failed untouched).
OrvuErr RequestChunkAttribs(ChunkApp* app, const ChunkAttribsRequest& req, DynamicFileAttribs* slot);

class GetChunkFileAttribsWork : public Work {
 public:
  GetChunkFileAttribsWork(std::string entryId, std::shared_ptr<StripePattern> pattern, uint16_t targetId,
                          const PathInfo* pathInfo, DynamicFileAttribs* attrSlot, OrvuErr* resultSlot,
                          SynchronizedCounter* counter, unsigned userId, bool tiered, const S3BucketInfo& buckets,
                          uint64_t chunkSize);
  ~GetChunkFileAttribsWork() override;

  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;
  OrvuErr Communicate();

 private:
  std::string entry_id_;
  std::shared_ptr<StripePattern> pattern_;
  uint16_t target_id_;
  const PathInfo* path_info_;
  DynamicFileAttribs* attr_slot_;
  OrvuErr* result_slot_;
  SynchronizedCounter* counter_;
  unsigned user_id_;
  bool tiered_;
  S3BucketInfo buckets_;
  uint64_t chunk_size_;
};

}  // namespace chunks
