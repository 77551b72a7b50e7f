// One garbage-collection work: deletes the data of one unlinked file (its chunk files on the
// storage targets, or its S3 object) and then its disposal entry, moves the entry to
// cf_err_disposal when the data could not be deleted, and tells the mirror secondary what became
// of a mirrored entry. A chunk work of a file that also has S3 data hands the entry on to the S3
// manager (layer 4) instead of deleting it. Queued by a GCMgr scan callback; runs on a "gcw" or
// "gcs3w" worker; ends with the manager's RemoveInflight whatever happened. The manager outlives
// its works.
#pragma once

#include <string>

#include "common/threading/Work.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/cleanup/DisposalPeerMsg.h"
#include "mds/kv/DisposalEntry.h"

class MetaKV;

namespace cleanup {

class GCMgr;

class GCWork : public Work {
 public:
  GCWork(DisposalEntry entry, GCMgr* mgr, bool fromErr, bool s3);
  ~GCWork() override;

  // The whole job; the buffers are not used.
  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;
  std::string ToStr() const override;

  // Parallel on the "unlinkw" pool for several targets or a mirror, standby or EC pattern;
  // otherwise one request from this thread.
  OrvuErr UnlinkLocalChunks();
  OrvuErr UnlinkChunksSequential();
  OrvuErr UnlinkChunksParallel();
  OrvuErr UnlinkS3Chunks();

  // OK, UknownNode, DontExist and UnknownOsd: the chunk is gone.
  static bool ChunkGone(OrvuErr r);
  const DisposalEntry& entry() const { return entry_; }

 private:
  void Run();
  void TellPeer(const GcOutcome& outcome);

  MetaKV* meta_kv_;
  GCMgr* mgr_;
  DisposalEntry entry_;
  bool from_err_;
  bool s3_;
  // The target that refused its chunk's unlink, told with the work's failure line.
  std::string unlink_failure_;
};

}  // namespace cleanup
