// Names, numbers and sizes every unit of the metadata database shares: the fourteen column
// families in their fixed order, the key words of the record families, the op-log entry kinds
// and the op-log key format. Stored on disk: none of these values may change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv {

// Index into the column-family list; the database is opened with the families in this order.
enum MdsCf : int {
  kCfDefault = 0,
  kCfOpLog = 1,
  kCfProjectQuota = 2,
  kCfS3Quota = 3,
  kCfS3Space = 4,
  kCfS3File = 5,
  kCfDisposal = 6,
  kCfPendingDisposal = 7,
  kCfErrDisposal = 8,
  kCfS3Mirror = 9,
  kCfRedoLog = 10,
  kCfRofInfo = 11,
  kCfRecycle = 12,
  kCfLinkExport = 13,
};
inline constexpr int kMdsCfCount = 14;

// The default family's note of a mirrored directory's previous parent (the parent-update
// request), "dir_prev_parent:m:<directory id>" -> "<holder>:<parent id>": the one record of that
// family a resync copies to the buddy. kPrevParentMirroredEnd is the first key after them.
inline constexpr const char* kPrevParentMirroredPrefix = "dir_prev_parent:m:";
inline constexpr const char* kPrevParentMirroredEnd = "dir_prev_parent:m;";

// The default family's notes of files and directories another server moved here (MoveArrival.h),
// "move_in/<directory id>/<name>": the prefix the database watches, so that a change of a name
// reads no note while the server holds none.
inline constexpr const char* kMoveArrivalPrefix = "move_in/";

inline const std::array<std::string, kMdsCfCount> kMetaCfNames = {
    "default",          "cf_op_log",       "cf_project_quota",    "cf_s3_quota",
    "cf_s3_space",      "cf_s3_file",      "cf_disposal",         "cf_pending_disposal",
    "cf_err_disposal",  "cf_s3_mirror",    "cf_redo_log",         "cf_rof_info",
    "cf_recycle",       "cf_link_export"};

inline const std::string kRedoLogKeyWord = "rmdir";
inline const std::string kS3FileLogKeyWord = "s3lf";
inline const std::string kBackupSuffix = ".backup";
// Field separator of the S3 file information audit line.
inline const std::string kSeparator = ",     ";
inline const std::string kSeqIdStoreKey = "seq_id_store";

// First byte of every op-log value.
enum class LogType : uint8_t {
  kFileOp = 0,
  kTieringOp = 1,
  kDisposalOp = 2,
  kRedoLogOp = 3,
  kRecycleOp = 4,
  kExportLinkOp = 5,
};

// Operation of a record op-log entry (not the batch operation of LocalKV::BatchItem).
enum class KvOpType : uint32_t {
  kPut = 1,
  kRemove = 2,
};

enum class FileType : uint32_t {
  kEntryIdOrInode = 0,
  kDentryName = 1,
  kDirectory = 2,
};

enum class FileOpType : uint32_t {
  kCreated = 0,
  kRemoved = 1,
  // Marks of the op-log cache queue; never stored.
  kMark = 255,
};

// An op-log value is built in a buffer of this size; a larger one is refused.
inline constexpr size_t kOpLogValueMax = 8192;
// Ids reserved in "seq_id_store" per stored reservation.
inline constexpr uint64_t kSeqIdReserveStep = 200000;

// The op-log key of a sequence id: twenty decimal digits with leading zeros, so that the byte
// order of the keys is the order of the ids.
std::string OpLogKey(uint64_t seqId);

}  // namespace kv
