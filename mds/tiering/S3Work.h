// One file of a flush: runs on a scan-pool worker of the scan work that queued it. It checks
// that the server may act and that the run was not aborted, has the file tiered, counts the
// outcome into its scan's run record, then leaves the scan's in-flight set and reports itself
// finished, on every path. The scan work outlives it.
#pragma once

#include <cstdint>
#include <memory>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/S3Cfg.h"
#include "common/toolkit/OrvuErr.h"
#include "common/threading/Work.h"
#include "mds/kv/S3FileLog.h"

class FileInode;

namespace tiering {

class S3ScanWork;

class S3Work : public Work {
 public:
  // Put results and the record counter each goes to.
  static constexpr uint32_t kPutDone = 0;       // tiered
  static constexpr uint32_t kPutDeferred = 1;   // deferred
  static constexpr uint32_t kPutNothing = 2;    // tiered
  static constexpr uint32_t kPutGone = 3;       // skipped
  static constexpr uint32_t kPutFailed = 4;     // failed
  static constexpr uint32_t kPutSkipped = 5;    // skipped

  S3Work(S3ScanWork* scan, const kv::S3FileLogEntry& entry);

  void Process(char* in, unsigned inLen, char* out, unsigned outLen) override;
  // The per-file decision and put.
  uint32_t NotifyOssS3Put();
  // Whether the file has data worth putting.
  bool CanDoS3Put(FileInode& inode, uint32_t num_osds);
  // The primary's inode switch after a successful put: OK, or InUse (nothing changed), or the
  // save's error with the inode as it was.
  OrvuErr CheckAndUpdateTieringType(std::shared_ptr<FileInode>& inode, EntryInfo* ei);
  // A rule's file exported whole to bucket_id through the flush's operations context; stat gets
  // the owner and the size of the object read back. OK, the export's error, NotSupported without
  // a context, or InternalError when the object cannot be read back.
  OrvuErr ExportFile(std::shared_ptr<FileInode>& inode, uint32_t bucket_id, S3Statistic& stat, const EntryInfo& ei);

 private:
  // The put and the switch, with the inode marked as in tiering.
  uint32_t PutMarked(std::shared_ptr<FileInode>& inode, EntryInfo& ei);
  void Count(uint32_t result);

  S3FlushJobInfo job_;
  kv::S3FileLogEntry log_entry_;
  S3ScanWork* scan_;
};

}  // namespace tiering
