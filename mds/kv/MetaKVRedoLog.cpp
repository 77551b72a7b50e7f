// Rmdir redo-log records in cf_redo_log: key and value formats, the plain and op-logged writes
// and the batched scan the redo-log manager rebuilds its pending work from.
#include <malloc.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/net/message/Decoder.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/SeqIdsInFlight.h"

namespace {

// The batch limit is this factor times scan_batch_size(): with a size of 50, a batch ends after
// 500 counted records.
constexpr uint32_t kBatchFactor = 10;
constexpr uint64_t kSlowBatchMs = 1000;
constexpr uint64_t kFlushIntervalMs = 60000;
constexpr uint64_t kSlowFlushMs = 500;

constexpr int kAnswerTaken = 1;
constexpr int kAnswerFailed = 3;

bool Terminating() {
  Thread* self = Thread::CurrentThread();
  return self && self->IsTerminating();
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// ParseRedoLogRmDirKey splits at ':' again, so an id survives the round trip only if it is
// non-empty and contains no colon or outer blanks.
std::string MetaKV::GenRedoLogRmDirKey(const std::string& peid, const std::string& eid) {
  return kv::kRedoLogKeyWord + ":" + peid + ":" + eid;
}

// Splits at each colon, trims the parts and drops those left empty, then takes the second and
// third that remain: "K: 12 ::34" gives peid "12" and eid "34". With fewer than three parts the
// outputs stay untouched.
bool MetaKV::ParseRedoLogRmDirKey(const std::string& key, std::string* peid, std::string* eid) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (;;) {
    size_t end = key.find(':', begin);
    std::string_view part(key.data() + begin, (end == std::string::npos ? key.size() : end) - begin);
    while (!part.empty() && IsSpace(part.front())) part.remove_prefix(1);
    while (!part.empty() && IsSpace(part.back())) part.remove_suffix(1);
    if (!part.empty()) parts.emplace_back(part);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  if (parts.size() < 3) return false;
  *peid = parts[1];
  *eid = parts[2];
  return true;
}

bool MetaKV::ParseRedoLogRmDirValue(const std::string& value, RedoRmDirEntry& entry) {
  Decoder dec(value.data(), value.size());
  // Encode works in both directions: given a Decoder it fills the entry, which is reset first so
  // that nothing of an earlier record stays in it.
  entry = RedoRmDirEntry();
  RedoRmDirEntry::Encode(&entry, dec);
  return dec.Good();
}

// With the op log in use, the record and its op-log entry go out in one batch through
// LogRedoAppend; otherwise the put is written alone, with the sync flag set.
OrvuErr MetaKV::AddToRedoLog(const std::string& key, const std::string& value) {
  std::vector<LocalKV::BatchItem> batch;
  if (CheckIfUseLog()) return LogRedoAppend(key, value, batch);
  batch.emplace_back(kv::kCfRedoLog, key, value, LocalKV::kPut);
  return WriteBatch(batch, true);
}

OrvuErr MetaKV::DeleteFromRedoLog(const std::string& key) {
  std::vector<LocalKV::BatchItem> batch;
  if (CheckIfUseLog()) return LogRedoDelete(key, batch);
  batch.emplace_back(kv::kCfRedoLog, key, std::string(), LocalKV::kDelete);
  return WriteBatch(batch, true);
}

OrvuErr MetaKV::RedoAppend(const std::string& key, const std::string& value, std::vector<LocalKV::BatchItem>& batch) {
  batch.emplace_back(kv::kCfRedoLog, key, value, LocalKV::kPut);
  return WriteBatch(batch, true);
}

OrvuErr MetaKV::LogRedoAppend(const std::string& key, const std::string& value,
                              std::vector<LocalKV::BatchItem>& batch) {
  // Declared before the id is generated and destroyed after WriteBatch returns, so the guard holds
  // the id for the whole write and on the early error return as well.
  kv::SeqIdsInFlight inFlight(log_seq_);
  batch.emplace_back(kv::kCfRedoLog, key, value, LocalKV::kPut);
  OrvuErr err = LogRedoBatch(key, value, kv::KvOpType::kPut, batch, inFlight.ids);
  if (err != OrvuErr::OK) return err;
  return WriteBatch(batch, false);
}

OrvuErr MetaKV::LogRedoDelete(const std::string& key, std::vector<LocalKV::BatchItem>& batch) {
  kv::SeqIdsInFlight inFlight(log_seq_);
  batch.emplace_back(kv::kCfRedoLog, key, std::string(), LocalKV::kDelete);
  OrvuErr err = LogRedoBatch(key, std::string(), kv::KvOpType::kRemove, batch, inFlight.ids);
  if (err != OrvuErr::OK) return err;
  return WriteBatch(batch, false);
}

// Appends the op-log half of a redo change to the batch that already holds the change itself, so
// the caller hands both to the same WriteBatch.
OrvuErr MetaKV::LogRedoBatch(const std::string& key, const std::string& value, kv::KvOpType op,
                             std::vector<LocalKV::BatchItem>& batch, std::vector<uint64_t>& seqIds) {
  kv::OpLogValue encoded(kv::LogType::kRedoLogOp);
  kv::EncodeRedoLogOp(kv::RedoLogOp{key, value, op}, encoded);
  // The size is checked before an id is drawn, so an oversized record uses up no sequence number.
  if (!encoded.ok()) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Dentry is too large");
    return OrvuErr::InvalidArgument;
  }
  uint64_t seqId = log_seq_.GenNextSeqID();
  if (seqId == 0) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Invalid seq id {}", seqId);
    return OrvuErr::InvalidArgument;
  }
  seqIds.push_back(seqId);
  batch.emplace_back(kv::kCfOpLog, kv::OpLogKey(seqId), std::move(encoded.data()), LocalKV::kPut);
  ORVU_LOG(LogTopic::kKv, kLogCtx, "Log redo {} {}", seqId, key);
  return OrvuErr::OK;
}

// Walks the records under the prefix in key order, batch by batch. The shared lock is dropped
// between batches, so each batch checks db_ anew and makes a fresh iterator; a record added
// meanwhile behind the seek position is not visited.
void MetaKV::ScanRedoLogAndRebuild(const std::string& prefix,
                                   const std::function<int(const std::string& key, const std::string& value)>& callback) {
  kv::DisposalEnv& denv = *disposal_env_;
  uint64_t flushMark = denv.NowMs();
  std::string seek = prefix;
  uint64_t handled = 0;
  for (;;) {
    ORVU_LOG(LogTopic::kKv, kLogCtx, "Start to scan redo log prefix={} seek={}", prefix, seek);
    const uint64_t batchStart = denv.NowMs();
    // A limit of 0 (or one that wrapped to 0) would end every batch before its first record.
    const uint32_t limit = std::max<uint32_t>(1, kBatchFactor * denv.scan_batch_size());
    bool stopped = false;
    {
      std::shared_lock lock(rwlock_);
      if (!db_) {
        ORVU_LOG(LogTopic::kKv, kLogWarn, "DB is not available");
        return;
      }
      std::unique_ptr<rocksdb::Iterator> it(NewIterator(kv::kCfRedoLog));
      it->Seek(seek);
      uint32_t batchCount = 0;
      while (it->Valid() && it->key().starts_with(prefix)) {
        if (!env_->IsMasterServer() || Terminating() || !env_->IsLocalUpAndClean()) {
          stopped = true;
          break;
        }
        if (batchCount >= limit) break;
        // Copied out before Next(), because the iterator's slices are valid only until it moves.
        std::string key = it->key().ToString();
        std::string value = it->value().ToString();
        ORVU_LOG(LogTopic::kKv, kLogDbg, "Scan redo log key={} val={}", key, value.size());
        // Runs with rwlock_ held shared, so the callback must not take that lock exclusively.
        int answer = callback(key, value);
        // Advancing before the answer is examined leaves the iterator on the first record not yet
        // offered, whatever the answer; the next seek position is taken from there.
        it->Next();
        if (answer == kAnswerTaken) {
          ORVU_LOG(LogTopic::kKv, kLogCtx, "Inserted key={} ok", key);
          handled++;
          batchCount++;
        } else if (answer == kAnswerFailed) {
          // The next batch starts after this record, so it is not offered again.
          ORVU_LOG(LogTopic::kKv, kLogErr, "Failed to insert key={}", key);
          break;
        } else {
          batchCount++;
        }
      }
      // The end of the data and an iterator error both leave Valid() false, and only status()
      // tells them apart. With a limit of 500 and exactly 500 records, the last Next() already
      // leads here, with no further batch.
      if (!it->Valid() || !it->key().starts_with(prefix)) {
        if (!it->status().ok()) {
          ORVU_LOG(LogTopic::kKv, kLogDbg, "Failed to iterate db prefix={} handled={} used_ms={} status={}", prefix,
                   handled, denv.NowMs() - batchStart, it->status().ToString());
        } else {
          ORVU_LOG(LogTopic::kKv, kLogCtx, "Finished scan prefix={} handled={} used_ms={}", prefix, handled,
                   denv.NowMs() - batchStart);
        }
        return;
      }
      seek = it->key().ToString();
      ORVU_LOG(LogTopic::kKv, kLogDbg, "Scanned prefix={} handled={} used_ms={} new_pos={}", prefix, handled,
               denv.NowMs() - batchStart, seek);
    }
    const uint64_t batchMs = denv.NowMs() - batchStart;
    if (batchMs > kSlowBatchMs) ORVU_LOG(LogTopic::kKv, kLogInfo, "Scan prefix={} elapsed={}ms", prefix, batchMs);
    // Runs after the block that held rwlock_ has ended. The mark is set again after the flush, so
    // the flush's own duration does not count towards the next interval.
    if (denv.NowMs() - flushMark > kFlushIntervalMs) {
      const uint64_t flushBegin = denv.NowMs();
      (void)FlushAll();
      const uint64_t flushMs = denv.NowMs() - flushBegin;
      if (flushMs > kSlowFlushMs) {
        ORVU_LOG(LogTopic::kKv, kLogInfo, "Flush db when scan prefix={} elapsed_ms={}", prefix, flushMs);
      }
      malloc_trim(0);
      flushMark = denv.NowMs();
    }
    // Tested only here, so a stopped scan still gets its timing log and a flush that is due.
    if (stopped) return;
  }
}
