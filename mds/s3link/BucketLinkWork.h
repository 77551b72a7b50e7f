// The preload of one linked file, queued by the bucket-link engine for one preload record and
// run on a "linkw" worker: finds the file below its parent, has the storage servers fill every
// chunk from the bucket object (BucketLinkOps::ImportFile, its chunk works on the chunk work
// queue), records the hot size at the file's owner, removes the preload record here and on the
// mirror secondary, and always leaves the engine's in-flight set at its end. A record whose file
// is gone, whose link names no bucket, whose object changed, or that was imported is removed;
// any other failure keeps it for the engine's next pass. The engine must outlive the work.
#pragma once

#include <cstdint>
#include <string>

#include "common/threading/Work.h"

namespace s3link {

class BucketLinkEngine;

class BucketLinkWork : public Work {
 public:
  BucketLinkWork(std::string eid, std::string peid, std::string key, BucketLinkEngine* engine, uint64_t number);
  ~BucketLinkWork() override;
  BucketLinkWork(const BucketLinkWork&) = delete;
  BucketLinkWork& operator=(const BucketLinkWork&) = delete;

  // The buffers are not used.
  void Process(char* in, unsigned in_len, char* out, unsigned out_len) override;

  // Removes the preload record on the mirror secondary: true at once while a resync runs; a
  // failed exchange or an error answer marks the pair as needing a resync ("ignore") and
  // answers that mark's result.
  bool DeleteToRemoteBucketlinkKV(const std::string& key);

 private:
  void Import();
  // The local record, then the secondary's while the root is mirrored.
  void RemoveRecord();

  std::string eid_;
  std::string peid_;
  std::string key_;
  BucketLinkEngine* engine_;
  uint64_t number_;  // the record's third field; not used
};

}  // namespace s3link
