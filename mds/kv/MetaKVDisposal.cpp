// Disposal records in cf_disposal, cf_pending_disposal and cf_err_disposal: the plain and
// op-logged writes, the move of a pending entry by key, the estimated count, the batched scan
// that feeds the garbage collectors and the sweep of unreferenced pending entries.
#include <malloc.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>

#include <list>
#include <mutex>
#include <shared_mutex>

#include "common/net/message/EntryInfo.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/MetaKV.h"

namespace {

// The collectors refuse works beyond this many queued; a batch starts only below kScanQueueStart.
constexpr size_t kGcQueueLimit = 100000;
// Kept below kGcQueueLimit so that a batch that does start has room: at 89999 queued works the
// scan may still collect about 10000 entries, at 90000 it waits.
constexpr size_t kScanQueueStart = 90000;
// Used for both waits of the scan: before a batch when the queue is too long, and between two
// offers of the same entry when the collector answers that it is paused.
constexpr std::chrono::milliseconds kScanPause{1000};
constexpr uint64_t kFlushIntervalMs = 60000;
constexpr uint64_t kSlowFlushMs = 500;
constexpr uint64_t kSlowBatchMs = 1000;
// A batch visits at most this many keys per counted entry, so that a family full of entries
// that are not counted still releases the database lock regularly.
constexpr uint64_t kVisitsPerCount = 10;

// A caller that runs on no Thread object can't be asked to terminate, so a null CurrentThread
// counts as false.
bool Terminating() {
  Thread* self = Thread::CurrentThread();
  return self && self->IsTerminating();
}

// The view points into the buffer owned by `encoded` and is valid only while that pair lives,
// which is why batch items get their own std::string copy.
std::string_view Bytes(const std::pair<std::unique_ptr<char[]>, int64_t>& encoded) {
  return std::string_view(encoded.first.get(), static_cast<size_t>(encoded.second));
}

// Encode serves both directions; handed a Decoder it fills `entry`. On false the entry may be
// partly filled and must not be used.
bool DecodeDisposal(const rocksdb::Slice& value, DisposalEntry& entry) {
  Decoder dec(value.data(), value.size());
  DisposalEntry::Encode(&entry, dec);
  return dec.Good();
}

// Takes an id, writes `items` with the op-log entry put at `logPos`, and ends the id's flight.
OrvuErr WriteWithLogEntry(MetaKV& db, std::vector<LocalKV::BatchItem> items, size_t logPos,
                          const kv::OpLogValue& value) {
  // Id 0 means that none could be had. Nothing has been written by then and there is no id to
  // release.
  uint64_t id = db.log_seq().GenNextSeqID();
  if (id == 0) return OrvuErr::InvalidArgument;
  // `logPos` must not exceed items.size(). For a move, position 1 turns {put, delete} into {put,
  // log entry, delete}; for a single record it appends the log entry.
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(logPos),
               LocalKV::BatchItem(kv::kCfOpLog, kv::OpLogKey(id), value.data(), LocalKV::kPut));
  // Record change and log entry share one batch, so neither can be stored without the other.
  OrvuErr err = db.WriteBatch(items, false);
  // Released whether or not the write succeeded; the error is kept in `err` and returned
  // afterwards.
  db.log_seq().ReleaseSeqID(id);
  return err;
}

}  // namespace

// Falling back to the defaults keeps disposal_env_ non-null, which the scan and disposal_env()
// rely on when they dereference it.
void MetaKV::set_disposal_env(kv::DisposalEnv* env) { disposal_env_ = env ? env : kv::DefaultDisposalEnv(); }

// Writes no op-log entry, whichever family `pending` selects. An entry that can't be encoded gives
// InternalError here, while the op-logged forms answer InvalidArgument.
OrvuErr MetaKV::DisposalAppend(std::string key, const DisposalEntry& entry, bool pending) {
  auto encoded = EncodeIntoNewBuffer(entry, CallContext{"DisposalAppend.1", key});
  if (!encoded.first) return OrvuErr::InternalError;
  return Put(pending ? kv::kCfPendingDisposal : kv::kCfDisposal, key, std::string(Bytes(encoded)));
}

// The same encoded bytes go into the record and into the op-log entry. Encoding and the size check
// come before WriteWithLogEntry, so a refused entry neither takes a sequence id nor changes the
// database.
OrvuErr MetaKV::LogDisposalAppend(std::string key, const DisposalEntry& entry) {
  auto encoded = EncodeIntoNewBuffer(entry, CallContext{"LogDisposalAppend.1", key});
  if (!encoded.first) return OrvuErr::InvalidArgument;
  kv::OpLogValue value(kv::LogType::kDisposalOp);
  kv::EncodeDisposalOp(key, Bytes(encoded), kv::KvOpType::kPut, value);
  if (!value.ok()) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Dentry is too large key={}", key);
    return OrvuErr::InvalidArgument;
  }
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(kv::kCfDisposal, key, std::string(Bytes(encoded)), LocalKV::kPut);
  return WriteWithLogEntry(*this, std::move(items), 1, value);
}

OrvuErr MetaKV::DisposalAppendSwitch(std::string key, const DisposalEntry& entry) {
  if (CheckIfUseLog()) return LogDisposalAppend(std::move(key), entry);
  return DisposalAppend(std::move(key), entry, false);
}

// The target value is encoded from `entry`, not copied from the source family, and the source key
// is not checked for existence. Put and delete share one batch, so an interrupted move can't leave
// the key in both families or in neither.
OrvuErr MetaKV::DisposalMove(kv::MdsCf from, kv::MdsCf to, std::string key, const DisposalEntry& entry) {
  auto encoded = EncodeIntoNewBuffer(entry, CallContext{"DisposalMove.1", key});
  if (!encoded.first) return OrvuErr::InvalidArgument;
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(to, key, std::string(Bytes(encoded)), LocalKV::kPut);
  items.emplace_back(from, key, std::string(), LocalKV::kDelete);
  OrvuErr err = WriteBatch(items, false);
  ORVU_LOG(LogTopic::kGeneral, err == OrvuErr::OK ? kLogDbg : kLogWarn, "Move key={} from {} to {} err={}", key,
           static_cast<int>(from), static_cast<int>(to), OrvuErrToStr(err));
  return err;
}

OrvuErr MetaKV::LogDisposalMove(kv::MdsCf from, kv::MdsCf to, std::string key, const DisposalEntry& entry) {
  auto encoded = EncodeIntoNewBuffer(entry, CallContext{"LogDisposalMove.1", key});
  if (!encoded.first) return OrvuErr::InvalidArgument;
  // Only cf_disposal exists on the replaying secondary's side of the log.
  kv::KvOpType op;
  // The move is logged as what it means for cf_disposal alone: pending to disposal becomes a put,
  // disposal to error becomes a remove. A move between the pending and error families touches no
  // replayed family and is refused.
  if (from == kv::kCfDisposal) {
    op = kv::KvOpType::kRemove;
  } else if (to == kv::kCfDisposal) {
    op = kv::KvOpType::kPut;
  } else {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Invalid cf from={} to={} key={}", static_cast<int>(from), static_cast<int>(to),
             key);
    return OrvuErr::InvalidArgument;
  }
  kv::OpLogValue value(kv::LogType::kDisposalOp);
  kv::EncodeDisposalOp(key, Bytes(encoded), op, value);
  if (!value.ok()) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Dentry too large from={} to={} key={}", static_cast<int>(from),
             static_cast<int>(to), key);
    return OrvuErr::InvalidArgument;
  }
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(to, key, std::string(Bytes(encoded)), LocalKV::kPut);
  items.emplace_back(from, key, std::string(), LocalKV::kDelete);
  return WriteWithLogEntry(*this, std::move(items), 1, value);
}

OrvuErr MetaKV::DisposalMovePendingToDisposalSwitch(std::string key, const DisposalEntry& entry) {
  if (CheckIfUseLog()) return LogDisposalMove(kv::kCfPendingDisposal, kv::kCfDisposal, std::move(key), entry);
  return DisposalMove(kv::kCfPendingDisposal, kv::kCfDisposal, std::move(key), entry);
}

OrvuErr MetaKV::DisposalMoveDisposalToErrSwitch(std::string key, const DisposalEntry& entry) {
  if (CheckIfUseLog()) return LogDisposalMove(kv::kCfDisposal, kv::kCfErrDisposal, std::move(key), entry);
  return DisposalMove(kv::kCfDisposal, kv::kCfErrDisposal, std::move(key), entry);
}

OrvuErr MetaKV::DisposalMovePendingToDisposalSwitchByKey(std::string key) {
  std::string value;
  // A failed read is treated like an absent key. OK therefore doesn't tell the caller that an
  // entry was moved.
  if (Get(kv::kCfPendingDisposal, key, &value) != OrvuErr::OK || value.empty()) return OrvuErr::OK;
  DisposalEntry entry;
  if (!DecodeDisposal(value, entry)) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Failed to decode disopsal entry key={}", key);
    return OrvuErr::InvalidArgument;
  }
  // A failed move has logged itself and leaves the entry pending.
  (void)DisposalMovePendingToDisposalSwitch(std::move(key), entry);
  return OrvuErr::OK;
}

OrvuErr MetaKV::LogDisposalDelete(std::string key) {
  // The op-log entry has a value part for removals too, so a default entry is encoded to fill it;
  // the key alone says what is removed.
  auto encoded = EncodeIntoNewBuffer(DisposalEntry(), CallContext{"LogDisposalDelete.1", key});
  if (!encoded.first) return OrvuErr::InvalidArgument;
  kv::OpLogValue value(kv::LogType::kDisposalOp);
  kv::EncodeDisposalOp(key, Bytes(encoded), kv::KvOpType::kRemove, value);
  if (!value.ok()) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Dentry is too large key={}", key);
    return OrvuErr::InvalidArgument;
  }
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(kv::kCfDisposal, key, std::string(), LocalKV::kDelete);
  return WriteWithLogEntry(*this, std::move(items), 1, value);
}

// Adds only the op-log entry. The delete of `key` from cf_disposal must already be among `items`,
// or the log would report a removal that the batch doesn't make.
OrvuErr MetaKV::LogDisposalDeleteWith(std::string key, std::vector<LocalKV::BatchItem> items) {
  auto encoded = EncodeIntoNewBuffer(DisposalEntry(), CallContext{"LogDisposalDelete.1", key});
  if (!encoded.first) return OrvuErr::InvalidArgument;
  kv::OpLogValue value(kv::LogType::kDisposalOp);
  kv::EncodeDisposalOp(key, Bytes(encoded), kv::KvOpType::kRemove, value);
  if (!value.ok()) return OrvuErr::InvalidArgument;
  // Read before the call, because argument evaluation order is unspecified and items.size() could
  // otherwise be taken after the vector was moved from.
  const size_t logPos = items.size();
  return WriteWithLogEntry(*this, std::move(items), logPos, value);
}

OrvuErr MetaKV::DisposalDeleteSwitch(std::string key) {
  if (CheckIfUseLog()) return LogDisposalDelete(std::move(key));
  return Delete(kv::kCfDisposal, std::move(key), false);
}

// Entries in cf_err_disposal are not counted. RocksDB's property is an estimate that overwrites
// and deletes can distort, so the result suits reporting rather than exact decisions. A family
// whose property can't be read counts as 0.
void MetaKV::UpdateEstimatedDisposalCnt() {
  uint64_t disposal = 0;
  uint64_t pending = 0;
  {
    std::shared_lock lock(rwlock_);
    if (!GetIntProperty(kv::kCfDisposal, "rocksdb.estimate-num-keys", &disposal)) {
      disposal = 0;
      ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to get estimate-num-keys of kDisposal");
    }
    if (!GetIntProperty(kv::kCfPendingDisposal, "rocksdb.estimate-num-keys", &pending)) {
      pending = 0;
      ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to get estimate-num-keys of kPendingDisposal");
    }
  }
  // Stored once as a finished sum, so a concurrent reader sees the old or the new total and not
  // one family's share.
  estimated_disposal_count_.store(disposal + pending);
}

void MetaKV::ScanDisposal(bool s3, bool err, std::function<int(const DisposalEntry&)> offer) {
  ORVU_LOG(LogTopic::kKv, kLogCtx, "Start to scan disposal is_disposal={} s3={}", !err, s3);
  uint64_t start = disposal_env_->NowMs();
  ScanAndAddFileToWork(s3, err ? kv::kCfErrDisposal : kv::kCfDisposal, std::move(offer));
  ORVU_LOG(LogTopic::kKv, kLogCtx, "Finish to scan disposal, elapsed_ms={}", disposal_env_->NowMs() - start);
}

// Alternates between two phases: collect a batch under the shared database lock, then offer it
// with that lock released. Records are not deleted here; whatever isn't accepted stays in its
// family for a later pass.
void MetaKV::ScanAndAddFileToWork(bool s3, kv::MdsCf cf, std::function<int(const DisposalEntry&)> offer) {
  kv::DisposalEnv& denv = *disposal_env_;
  // The first key not yet visited; empty means the start of the family. Seek lands on the next
  // greater key if this one was deleted between batches.
  std::string resumeKey;
  bool endOfFamily = false;
  uint64_t flushStart = denv.NowMs();
  std::list<DisposalEntry> batch;

  (void)CompactAll(cf);
  for (;;) {
    // Evaluated before every batch, so a lost master role, a termination request or a GC pause
    // ends the pass here. The end of the family, found by the previous batch, is also acted on
    // here, after that batch was offered.
    if (!env_->IsMasterServer() || Terminating() || !env_->IsLocalUpAndClean() || denv.gc_work_pause() ||
        endOfFamily) {
      return;
    }
    ORVU_LOG(LogTopic::kKv, kLogDbg, "Start scaning disposal key={}", resumeKey);
    uint64_t batchStart = denv.NowMs();
    size_t queued = denv.GcQueueLength(s3);
    // The wait happens without the database lock and leaves resumeKey alone, so the scan later
    // continues where it was.
    if (queued >= kScanQueueStart) {
      ORVU_LOG(LogTopic::kKv, kLogDbg, "Skip scan because que too full key={}", resumeKey);
      denv.Sleep(kScanPause);
      batch.clear();
      continue;
    }
    const size_t room = kGcQueueLimit - queued;
    const uint64_t batchSize = denv.scan_batch_size();
    // With a batch size of 100, a batch ends after 100 counted entries or 1000 visited keys,
    // whichever comes first.
    const uint64_t visitLimit = batchSize * kVisitsPerCount;
    // Read anew for each batch, so a changed preference takes effect from the next batch on; 0
    // means no preference.
    const uint64_t project = denv.gc_pefer_projquota_id();
    uint64_t count = 0;
    uint64_t visited = 0;

    {
      // The enclosing block limits the hold to the iteration. The iterator is declared after the
      // lock and so is destroyed before the lock is released.
      std::shared_lock lock(rwlock_);
      if (!db_) {
        ORVU_LOG(LogTopic::kKv, kLogWarn, "DB is not available");
        return;
      }
      std::unique_ptr<rocksdb::Iterator> it(NewIterator(cf));
      it->Seek(resumeKey);
      // Every branch advances the iterator: no value can hold the scan in place.
      for (; it->Valid() && env_->IsMasterServer() && !Terminating() && count < batchSize && batch.size() <= room &&
             visited < visitLimit;
           it->Next(), visited++) {
        DisposalEntry entry;
        if (!DecodeDisposal(it->value(), entry)) {
          ORVU_LOG(LogTopic::kKv, kLogErr, "Failed to decode disopsal entry key={}", it->key().ToString());
          continue;
        }
        // The other collector takes it; it still counts towards the batch.
        if ((entry.layer == DisposalEntry::kLayerS3Only) != s3) {
          count++;
          continue;
        }
        // Passed over without counting, so only the visit limit bounds a run of these. With batch
        // size 100 and 5000 entries of other projects, the scan makes five batches of 1000 visits,
        // each with count 0.
        if (project != 0 && project != entry.project) continue;
        batch.push_back(std::move(entry));
        count++;
      }
      ORVU_LOG(LogTopic::kKv, kLogCtx, "Scanning disposal scanned={} elapsed_ms={}", count, denv.NowMs() - batchStart);
      // An invalid iterator means either the end of the family or a read error; only its status
      // tells them apart.
      if (it->Valid()) {
        resumeKey = it->key().ToString();
      } else if (it->status().ok()) {
        resumeKey.clear();
        if (!batch.empty()) {
          ORVU_LOG(LogTopic::kKv, kLogDbg, "Finished disposal scan last key={}", batch.back().ToStr());
        }
        endOfFamily = true;
      } else {
        // resumeKey is left unchanged, so a following batch starts from the same key again.
        // Entries collected before the error are still offered below, which means the collector
        // can be offered the same entry twice.
        rocksdb::Status s = it->status();
        ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed at iterate. err={}", s.ToString());
        endOfFamily = false;
        if (s.IsIOError() || s.IsCorruption()) HandleEio(s);
      }
    }

    uint64_t batchMs = denv.NowMs() - batchStart;
    if (batchMs > kSlowBatchMs) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "scan disposal item num={}, elapsed={}ms", count, batchMs);
    }
    // Runs between batches, after the block's lock is released. The timer restarts when the flush
    // has finished, so a slow flush doesn't shorten the next interval. malloc_trim hands freed
    // heap memory back to the system.
    if (denv.NowMs() - flushStart > kFlushIntervalMs) {
      uint64_t flushBegin = denv.NowMs();
      (void)FlushAll();
      uint64_t flushMs = denv.NowMs() - flushBegin;
      if (flushMs > kSlowFlushMs) ORVU_LOG(LogTopic::kKv, kLogInfo, "Finished db flush. elapsed_ms={}", flushMs);
      malloc_trim(0);
      flushStart = denv.NowMs();
    }
    // Nothing was counted, so there is nothing to offer. The test for a non-zero visit limit
    // matters when the batch size is 0: no key would be visited and resumeKey would not move, so
    // continuing would loop forever.
    if (count == 0) {
      batch.clear();
      // A batch that ended at its visit limit only saw entries it does not count; go on.
      if (visited >= visitLimit && visitLimit != 0 && !endOfFamily) continue;
      return;
    }

    bool dropped = false;
    // Each round offers what is left of the batch. A further round follows only if the batch was
    // full and entries remain: with batch size 100, leftovers of a batch that counted 100 are
    // offered again, those of a batch that counted 40 are dropped until a later pass.
    while (env_->IsMasterServer() && !Terminating() && !batch.empty()) {
      uint64_t inFlight = 0;
      for (auto it = batch.begin(); it != batch.end();) {
        int answer = offer(*it);
        // A full queue also drops the entry, but only from this list; its record stays in the
        // database.
        if (answer == kv::kScanQueued || answer == kv::kScanQueueFull) {
          it = batch.erase(it);
        } else if (answer == kv::kScanInFlight) {
          it = batch.erase(it);
          inFlight++;
        } else if (answer == kv::kScanStop) {
          // Ends the offering of this batch, not the whole scan: the outer loop goes on from
          // resumeKey if its conditions still hold.
          dropped = true;
          break;
        } else if (answer == kv::kScanPaused) {
          // The iterator stays where it is, so the same entry is offered again after the pause.
          denv.Sleep(kScanPause);
        } else {
          ++it;
        }
      }
      if (dropped) break;
      if (!((inFlight != 0 || !batch.empty()) && count >= batchSize)) break;
    }
    batch.clear();
  }
}

OrvuErr MetaKV::MvUnrefPendingToDisposal() {
  kv::DisposalMetaStore* store = disposal_env_->meta_store();
  if (!store) return OrvuErr::InternalError;
  std::shared_lock lock(rwlock_);
  if (!db_) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "DB is not available");
    return OrvuErr::InternalError;
  }
  // A RocksDB iterator reads the view fixed at its creation, so moving entries out of the family
  // during the loop doesn't disturb the walk.
  std::unique_ptr<rocksdb::Iterator> it(NewIterator(kv::kCfPendingDisposal));
  for (it->SeekToFirst(); it->Valid() && !Terminating(); it->Next()) {
    DisposalEntry entry;
    if (!DecodeDisposal(it->value(), entry)) {
      ORVU_LOG(LogTopic::kKv, kLogErr, "Failed to decode pengding disopsal entry key={}", it->key().ToString());
      continue;
    }
    EntryInfo info(0, entry.peid, entry.eid, "", DirEntryType::kInvalid,
                   entry.mirrored ? EntryInfo::kFlagMirrored : 0);
    std::unique_ptr<kv::DisposalFileRef> ref = store->RefFile(&info, false, false, true, false, false);
    // The second attempt differs from the first only in its third argument and is made only when
    // the first gave no reference. If both fail, the entry stays pending and the sweep goes on.
    if (!ref) ref = store->RefFile(&info, false, true, true, false, false);
    if (!ref) {
      ORVU_LOG(LogTopic::kKv, kLogInfo, "Failed to ref file={} during mv pending to disposal", entry.eid);
      continue;
    }
    // Only the reference just taken: nobody has the file open or holds it otherwise.
    if (ref->use_count() == 1) {
      // Moves by key, so the stored record is read again and that value is moved, not the copy
      // decoded above. `ref` is still held during the move.
      OrvuErr err = DisposalMovePendingToDisposalSwitchByKey(entry.eid);
      ORVU_LOG(LogTopic::kKv, kLogCtx, "Mv pending to disposal, eid={} err={}", entry.eid, OrvuErrToStr(err));
    }
  }
  // OK says that the sweep ended, possibly early on a termination request; entries that were
  // skipped remain pending for another call.
  return OrvuErr::OK;
}
