// The metadata server's driver for tiering one file: it gathers what a storage server needs to
// put the file's chunk data into the bucket of the file's rule (TieringFileInfo), asks every
// storage target of the file with a TieringCheckCleanMsg (2137) and folds the answers into one
// result. One target is asked on the calling thread; several through one TieringChunkFileWork
// each on the caller's queue, while the caller waits for all of them.
//
// A driver serves one file and one TieringFile call and lives on its caller's stack. It changes
// no inode and writes nothing to the database: only the two static update operations do (the
// primary's report to its mirror secondary and the secondary's own update). The environment is
// the calling thread's application (TieringApp, chunks::ChunkApp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/S3Cfg.h"
#include "common/net/message/TieringFileMsgs.h"
#include "common/toolkit/OrvuErr.h"

class FileInode;
class MultiWorkQueue;

namespace tiering {

class TieringFileFSM {
 public:
  // The answer of one addressed target: the transport error or the storage server's result,
  // and its clean flag.
  struct OpErr {
    int32_t err = 0;
    bool clean = false;
  };

  // statistic is kept with the driver (may be null); nothing here changes it.
  TieringFileFSM(S3BucketInfo buckets, S3Statistic* statistic);
  TieringFileFSM(TieringFileInfo info, S3Statistic* statistic);
  TieringFileFSM(const TieringFileFSM&) = delete;
  TieringFileFSM& operator=(const TieringFileFSM&) = delete;

  // Fills the info from the inode; false when the file is not to be tiered now (unknown default
  // bucket, no backup while the default is down, no stripe pattern).
  bool InitTieringFileInfo(std::shared_ptr<FileInode>& inode, const std::string& parent_id);
  // Tiers the file through its storage targets: OK, the first target's error in target order,
  // TryAgain when this server may not act, NotSupported without the bucket configurations.
  // all_clean is set to false when an answering target was not clean, else left as it is. The
  // per-target works run on queue (null: on the calling thread).
  OrvuErr TieringFile(TieringOp op, std::shared_ptr<FileInode> inode, MultiWorkQueue* queue, bool& all_clean);
  OrvuErr TieringFileSequential();
  OrvuErr TieringFileParallel(MultiWorkQueue* queue, std::shared_ptr<FileInode> inode);

  // Primary: has the secondary of the local mirror group apply the same switch (2141). True
  // when it did, when it does not know the file, or while a mirror resync runs; otherwise the
  // pair is marked as needing a resync and the mark's result returned.
  static bool UpdateRemoteInodeAndS3Stat(EntryInfo& entry, unsigned layer, std::shared_ptr<FileInode>& inode,
                                         long old_s3size);
  // Secondary: switches the inode to layer (with the S3 key and atime for a tiering file at
  // layer 2), accounts the new S3 size and sets the S3 file-log status. The first save's error,
  // else OK.
  static OrvuErr UpdateInodeAndS3Stat(std::shared_ptr<FileInode>& inode, EntryInfo& entry, unsigned layer,
                                      unsigned project_id, long old_s3size, long file_size);

  const TieringFileInfo& info() const { return info_; }
  const std::vector<OpErr>& results() const { return results_; }
  S3Statistic* statistic() const { return statistic_; }

 private:
  TieringFileInfo info_;
  S3Statistic* statistic_;
  std::vector<OpErr> results_;
};

// Sends one TieringCheckCleanMsg to one target, exactly as the sequential road does. The
// counter and its element belong to the waiting driver, which outlives the work.
OrvuErr SendCheckClean(const TieringFileInfo& info, uint16_t target, TieringFileFSM::OpErr* out);

}  // namespace tiering
