// Bulk readers of the S3 file log: the upload scan and its policy, the statistics scan, and the
// per-file completeness and rebuild tests. They read cf_s3_file in batches under the shared
// database lock and write only through the reader (malformed keys) and the space counters.
#include <malloc.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <thread>

#include <cstdint>

#include "common/config/MetaConfig.h"
#include "common/net/message/S3Cfg.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/Time.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/TieringEnv.h"
#include "mds/kv/TieringPolicy.h"

namespace {

constexpr uint32_t kDefaultScanBatchSize = 100000;
constexpr uint32_t kDefaultS3ScanWaitSec = 5;
// One hold of the shared lock covers up to this many times the batch size: 10 * 100000 = 1000000
// entries by default. Being 64 bits wide, it keeps the product from wrapping for a large
// configured size.
constexpr uint64_t kBatchFactor = 10;
constexpr uint32_t kSlowBatchMs = 1000;
constexpr uint32_t kFlushPeriodMs = 60000;
constexpr uint32_t kSlowFlushMs = 500;

// Answers of the scan callback that end a batch. kScanNextBatch resumes behind the current entry,
// kScanQueueFull offers the same entry again after a wait, and kScanAbort ends the whole scan.
// After another value the batch simply goes on.
constexpr int kScanNextBatch = 3;
constexpr int kScanQueueFull = 4;
constexpr int kScanAbort = 5;

bool CallerTerminating() {
  Thread* self = Thread::CurrentThread();
  return self && self->IsTerminating();
}

// now - cold without overflow: a huge cold time means "never cold", a negative one "always".
int64_t ColdBefore(int64_t now, int64_t cold) {
  int64_t out;
  // With now = 1000, a cold time of 600 gives the cutoff 400. A cold time of INT64_MIN overflows
  // and gives INT64_MAX, a cutoff that no real timestamp passes.
  if (__builtin_sub_overflow(now, cold, &out)) return cold > 0 ? INT64_MIN : INT64_MAX;
  return out;
}

kv::TieringEnv* NoS3Store() {
  static kv::TieringEnv store;
  return &store;
}

}  // namespace

void MetaKV::SetS3Env(kv::TieringEnv* store, const MetaConfig* config) {
  // Both pointers are borrowed, so their objects must outlive their use here. Either may be null:
  // s3_store() then falls back to the default TieringEnv, and the settings to the constants above.
  s3_store_ = store;
  s3_config_ = config;
}

void MetaKV::SetScanSleep(std::function<void(std::chrono::milliseconds)> sleep) {
  scan_sleep_ = std::move(sleep);
}

kv::TieringEnv& MetaKV::s3_store() {
  return s3_store_ ? *s3_store_ : *NoS3Store();
}

bool MetaKV::ScanMayGoOn() {
  // Tested before each batch; a scan that gets false returns at once, so ScanTieringStats then
  // leaves the stored space counters as they were.
  return env_->IsMasterServer() && !CallerTerminating() && env_->IsLocalUpAndClean();
}

uint32_t MetaKV::ScanBatchSize() const {
  return s3_config_ ? s3_config_->scan_batch_size.Val() : kDefaultScanBatchSize;
}

uint32_t MetaKV::S3ScanWaitSec() const {
  return s3_config_ ? s3_config_->s3_scan_wait_sec.Val() : kDefaultS3ScanWaitSec;
}

void MetaKV::ScanSleep(std::chrono::milliseconds duration) {
  if (scan_sleep_) {
    scan_sleep_(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// Judges one entry by its link's cold time or by its tiering rule. For a rule this is more than a
// test: each entry that gets as far as the age check is also counted into the rule's statistics.
bool MetaKV::ShouldUpload(bool complete, kv::S3FileLogEntry* entry) {
  if (!complete) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Ignore incomplete entry flog={}", entry->ToStr());
    return false;
  }
  struct timespec ts {
    - 1, 0
  };
  Time::ReadClock(CLOCK_REALTIME, &ts);
  // ts starts at -1, so a clock read that fills in nothing is caught here and the file is not
  // uploaded.
  if (ts.tv_sec < 0) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to get current time flog={}", entry->ToStr());
    return false;
  }
  int64_t now = ts.tv_sec;
  int64_t last = std::max(static_cast<int64_t>(entry->atime), static_cast<int64_t>(entry->mtime));
  // Only this status rules out an upload. An entry marked kS3FileStatusInS3Too is still judged by
  // its age, although ScanTieringStats adds up both.
  bool inS3 = entry->st == kv::kS3FileStatusInS3;

  if (entry->s3f.is_link) {
    S3LinkCfg link;
    if (!s3_store().GetS3LinkCfg(entry->s3f.id, link)) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to get s3link cfg flog={}", entry->ToStr());
      return false;
    }
    if (inS3) return false;
    return last < ColdBefore(now, link.cold);
  }

  S3TieringCfg rule;
  if (!s3_store().GetS3TieringCfg(entry->s3f.id, rule)) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to get tiering cfg flog={}", entry->ToStr());
    return false;
  }
  // The flush parsed the rule's classes when it reset its statistics; no parse per entry.
  std::shared_ptr<const kv::TieringPolicy> kept = s3_store().GetTieringPolicy(rule.tid);
  kv::TieringPolicy parsed;
  if (!kept && !kv::StrToPolicy(rule.policy, parsed)) parsed.clear();
  // `kept` shares ownership of its map and `parsed` is local, so the reference holds until the
  // return. A kept but empty map is used as it is and not parsed again.
  const kv::TieringPolicy& policy = kept ? *kept : parsed;
  bool valid = !policy.empty();
  if (!valid) ORVU_LOG(LogTopic::kS3, kLogCtx, "No tiering policy set, skip. tiering_id={}", rule.tid);

  int64_t coldTime = rule.cold;
  int64_t sizeClass = 0;
  if (valid && entry->size > 0) {
    // Finds the smallest class that is not below the file size. With "1M:3600,1G:86400", a file of
    // 1048576 bytes gets 3600 and one of 1048577 gets 86400; a 2G file is past the last class and
    // keeps the rule's default cold time and class 0.
    auto item = policy.lower_bound(entry->size);
    if (item != policy.end()) {
      coldTime = item->second;
      sizeClass = item->first;
    }
  }
  bool cold = last <= ColdBefore(now, coldTime);
  // The S3 side counts files already there, however recently used, as well as those just found
  // cold.
  s3_store().IncTieringFile(rule.tid, sizeClass, cold || inS3);
  return cold && !inS3;
}

// Walks the keys under `prefix` in batches and hands each entry that ShouldUpload accepts to the
// callback. The callback runs while rwlock_ is held shared, so it must not take that lock
// exclusively, or it would wait for itself.
void MetaKV::IterateAndQueueS3File(std::string prefix,
                                   std::function<int(const kv::S3FileLogEntry&)> callback) {
  if (!callback) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Unexpected condition {}", "scan callback is not set");
    return;
  }
  std::string seek = prefix;
  uint64_t handled = 0;
  uint64_t cnt = 0;
  TimeFine total;
  TimeFine flushPeriod;
  for (;;) {
    if (!ScanMayGoOn()) return;
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Start to scan prefix={} seek={}", prefix, seek);
    TimeFine batchTime;
    int result = 0;
    std::string pos;
    {
      std::shared_lock lock(rwlock_);
      if (!db_) {
        ORVU_LOG(LogTopic::kS3, kLogWarn, "DB is not available");
        return;
      }
      // Each batch opens a new iterator, because a RocksDB iterator shows the data as of its
      // creation. Declared after the lock, it is destroyed before the lock is released.
      std::unique_ptr<rocksdb::Iterator> it(
          NewIterator(kv::kCfS3File));
      it->Seek(seek);
      const uint64_t limit = kBatchFactor * ScanBatchSize();
      uint64_t batchCount = 0;
      while (it->Valid() && it->key().starts_with(prefix)) {
        if (!env_->IsMasterServer() || CallerTerminating() || batchCount >= limit) break;
        // Copied before the next call moves the iterator on, since key() is only valid until then.
        pos = it->key().ToString();
        kv::S3FileLogEntry entry;
        bool complete = false;
        GetS3FileLogEntryAndGoNext(it.get(), entry, complete);
        result = 0;
        if (ShouldUpload(complete, &entry)) {
          result = callback(entry);
          cnt++;
        }
        if (result == kScanQueueFull) {
          // Goes back to the first key of the refused entry, which becomes `seek` below, so that
          // the next batch starts with it instead of skipping it.
          it->Seek(pos);
          break;
        }
        if (result == kScanNextBatch || result == kScanAbort) break;
        batchCount++;
        handled++;
      }
      if (result == kScanAbort) {
        ORVU_LOG(LogTopic::kS3, kLogInfo, "Abort scan seek_pos={}", pos);
        return;
      }
      // A batch cut short by its limit or by the callback still stands on a key of the prefix and
      // continues from there. An invalid iterator can mean the end or a read error; only status()
      // tells them apart.
      if (!it->Valid() || !it->key().starts_with(prefix)) {
        if (!it->status().ok()) {
          ORVU_LOG(LogTopic::kS3, kLogDbg, "Failed to iterate pos={} cnt={} handled={} used_ms={} status={}",
                   pos, cnt, handled, total.ElapsedMS(), it->status().ToString());
        } else {
          ORVU_LOG(LogTopic::kS3, kLogDbg, "Finished scan pos={} cnt={} handled={} used_ms={}", pos, cnt,
                   handled, total.ElapsedMS());
        }
        return;
      }
      seek = it->key().ToString();
      ORVU_LOG(LogTopic::kS3, kLogDbg, "Scanned pos={} cnt={} handled={} used_ms={}", seek, cnt, handled,
               total.ElapsedMS());
    }
    uint32_t batchMs = batchTime.ElapsedMS();
    if (batchMs > kSlowBatchMs)
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Scan seek_pos={} elapsed={}ms", seek, batchMs);
    if (flushPeriod.ElapsedMS() > kFlushPeriodMs) {
      // Long scans keep memtables and freed heap around; hand both back once a minute.
      TimeFine flushTime;
      (void)FlushAll();
      uint32_t flushMs = flushTime.ElapsedMS();
      if (flushMs > kSlowFlushMs) {
        ORVU_LOG(LogTopic::kS3, kLogInfo, "Flush db when scan seek_pos={} elapsed_ms={}", seek, flushMs);
      }
      malloc_trim(0);
      flushPeriod.SetToNow();
    }
    if (result == kScanQueueFull) {
      uint32_t waitSec = S3ScanWaitSec();
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Tiering queue is full, seek_pos={} and wait time={}sec", seek,
               waitSec);
      // Waits in steps of one second, without the lock, so that a lost master role or a
      // terminating thread is noticed soon.
      for (uint32_t i = 0; i < waitSec; i++) {
        if (!env_->IsMasterServer() || CallerTerminating()) break;
        ScanSleep(std::chrono::seconds(1));
      }
    }
  }
}

void MetaKV::ScanTieringStats(unsigned tieringId) {
  // The colon keeps rule 1 from also matching the keys of rule 12.
  const std::string prefix = std::to_string(tieringId) + ":";
  std::string seek = prefix;
  uint64_t cnt = 0;
  int64_t totalSize = 0;
  for (;;) {
    if (!ScanMayGoOn()) return;
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Start to scan. tiering_id={} prefix={} seek={}", tieringId, prefix,
             seek);
    {
      std::shared_lock lock(rwlock_);
      if (!db_) {
        ORVU_LOG(LogTopic::kS3, kLogWarn, "DB is not available");
        return;
      }
      std::unique_ptr<rocksdb::Iterator> it(
          NewIterator(kv::kCfS3File));
      it->Seek(seek);
      const uint64_t limit = kBatchFactor * ScanBatchSize();
      uint64_t batchCount = 0;
      while (it->Valid() && it->key().starts_with(prefix)) {
        if (!env_->IsMasterServer() || batchCount >= limit) break;
        kv::S3FileLogEntry entry;
        bool complete = false;
        GetS3FileLogEntryAndGoNext(it.get(), entry, complete);
        // `complete` is not consulted, so an incomplete entry with one of these states adds its
        // size too.
        if (entry.st == kv::kS3FileStatusInS3 || entry.st == kv::kS3FileStatusInS3Too) {
          // A size record this server wrote is never negative; a damaged one (or a sum past
          // 2^63) counted as it read drove the figure below zero, which reports as nothing.
          if (entry.size < 0 || entry.size > INT64_MAX - totalSize) {
            ORVU_LOG(LogTopic::kS3, kLogWarn, "Skipped a size record tiering_id={} size={} total_size={}", tieringId,
                     entry.size, totalSize);
          } else {
            // The check above keeps totalSize within 0..INT64_MAX, so its own subtraction cannot
            // overflow.
            totalSize += entry.size;
          }
        }
        cnt++;
        batchCount++;
        ORVU_LOG(LogTopic::kS3, kLogDbg, "Scan progress tiering_id={} cnt={} new_pos={} total_size={}",
                 tieringId, cnt, it->Valid() ? it->key().ToString() : std::string(), totalSize);
      }
      if (it->Valid() && it->key().starts_with(prefix)) {
        seek = it->key().ToString();
        ORVU_LOG(LogTopic::kS3, kLogDbg, "Scanned. tiering_id={} cnt={} new_pos={}", tieringId, cnt, seek);
        continue;
      }
      // After a read error the total covers only part of the rule, so the stored counters are left
      // alone.
      if (!it->status().ok()) {
        ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to iterate db. tiering_id={} status={}", tieringId,
                 it->status().ToString());
        return;
      }
    }
    // Reached only after the last batch, with the lock released. If the old counters cannot be
    // removed, the new total is not added.
    if (DelS3Space(tieringId) != OrvuErr::OK) return;
    (void)AddS3Space(tieringId, totalSize, totalSize);
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Finished scan. tiering_id={} cnt={} total_size={}", tieringId, cnt,
             totalSize);
    return;
  }
}

bool MetaKV::IsFullEntry(std::string eid, unsigned tieringId) {
  std::shared_lock lock(rwlock_);
  if (!db_) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "DB is not available");
    return false;
  }
  kv::S3FileId id(eid, tieringId, 0);
  const std::string keys[] = {GenS3FileAtimeKey(id),    GenS3FileCtimeKey(id),  GenS3FileMtimeKey(id),
                              GenS3FileParentIDKey(id), GenS3FileStatusKey(id), GenS3FileSizeKey(id)};
  // Depends on the order of the array above: the size key must stay last.
  const std::string& sizeKey = keys[5];
  std::unique_ptr<rocksdb::Iterator> it(NewIterator(kv::kCfS3File));
  size_t count = 0;
  bool sawSize = false;
  for (it->Seek(std::to_string(tieringId) + ":" + eid); it->Valid(); it->Next()) {
    rocksdb::Slice key = it->key();
    if (std::none_of(std::begin(keys), std::end(keys), [&](const std::string& k) { return key == k; })) break;
    count++;
    if (key == sizeKey) sawSize = true;
  }
  // The size key is optional, the other five are not. Five keys including the size mean that a
  // required one is missing, so a bare count would not do.
  return (count == 5 && !sawSize) || (count == 6 && sawSize);
}

bool MetaKV::ShouldRebuild(bool complete, kv::S3FileLogEntry* entry) {
  if (!complete) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Ignore incomplete entry. tfe={}", entry->ToStr());
    return false;
  }
  // Tested before the bucket lookup, so files that are not in S3 cost no call to the store.
  if (entry->st != kv::kS3FileStatusInS3 && entry->st != kv::kS3FileStatusInS3Too) return false;
  S3BucketInfo info;
  if (!s3_store().GetBucketInfo(entry->s3f.id, info)) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to get bucket info. tfe={}", entry->ToStr());
    return false;
  }
  // An id of 0 stands for no backup bucket, and such entries are not rebuilt.
  return info.backup_bucket_id != 0;
}
