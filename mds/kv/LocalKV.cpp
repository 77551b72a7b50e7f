/*
 * Wraps one RocksDB database with numbered column families and turns its statuses into OrvuErr.
 * Operations hold rwlock_ shared while they use db_ and cf_handles_, and Rebuild holds it
 * exclusively while it replaces both. Deletes may be deferred: they wait in memory and are stored
 * by a later batch, at the latest by one that puts or merges a key of their group, so that delete
 * and put reach the disk together and in order. Iterators and MultiGet read from a snapshot that
 * waits for the batches in flight, for which batches are counted in two alternating epochs.
 */
#include "mds/kv/LocalKV.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>
#include <rocksdb/write_batch.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/toolkit/Log.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/DbInfoLog.h"
#include "mds/kv/DumpStack.h"
#include "mds/kv/KvTestHooks.h"
#include "mds/kv/LocalKVOptions.h"

// The log lines of the wrapper carry the public operation's name, not the helper's.
#define KV_LOG_AS(fn, topic, level, ...)                                                     \
  do {                                                                                       \
    if (ORVU_LOG_ENABLED(topic, level)) {                                                    \
      Logger::logger_->Log((topic), (level), (fn), __LINE__, fmt::format(__VA_ARGS__).c_str()); \
    }                                                                                        \
  } while (0)

namespace {

// Corruption is handled like a failed read or write.
bool IsEio(const rocksdb::Status& s) { return s.IsIOError() || s.IsCorruption(); }

// No-space is an IOError with a subcode, so it must be tested before the code alone is mapped, or
// a full disk would come back as IoError.
OrvuErr ToErr(const rocksdb::Status& s) {
  if (s.IsNoSpace()) return OrvuErr::NoSpaceLeft;
  return KvStatusToOrvuErr(static_cast<int>(s.code()));
}

void NotAvailable(const char* fn) { KV_LOG_AS(fn, LogTopic::kKv, kLogWarn, "DB is not available"); }

// Logs only; the caller goes on when the condition does not hold.
void SoftCheck(bool cond, const char* text) {
  if (!cond) KV_LOG_AS("Assert", LogTopic::kGeneral, kLogInfo, "Unexpected condition {}", text);
}

// Used as an exclusive end in plain byte order: above every key whose first byte is below 0xFF. It
// is not the top in the recycle order, see DeleteAll.
const std::string kAllKeysEnd("\xff", 1);

rocksdb::Status InjectedWriteFault() { return rocksdb::Status::IOError("injected"); }

}  // namespace

// Several codes share one result, so a caller cannot tell corruption from an aborted operation
// (both Interrupted), nor busy from shutting down (both InUse). Codes not listed give
// InternalError, which is also the answer of a closed database.
OrvuErr KvStatusToOrvuErr(int code) {
  switch (code) {
    case rocksdb::Status::kOk: return OrvuErr::OK;
    case rocksdb::Status::kNotFound: return OrvuErr::DontExist;
    case rocksdb::Status::kCorruption: return OrvuErr::Interrupted;
    case rocksdb::Status::kNotSupported: return OrvuErr::NotSupported;
    case rocksdb::Status::kInvalidArgument: return OrvuErr::InvalidArgument;
    case rocksdb::Status::kIOError: return OrvuErr::IoError;
    case rocksdb::Status::kMergeInProgress: return OrvuErr::InUse;
    case rocksdb::Status::kIncomplete: return OrvuErr::InvalidArgument;
    case rocksdb::Status::kShutdownInProgress: return OrvuErr::InUse;
    case rocksdb::Status::kTimedOut: return OrvuErr::RpcTimedout;
    case rocksdb::Status::kAborted: return OrvuErr::Interrupted;
    case rocksdb::Status::kBusy: return OrvuErr::InUse;
    case rocksdb::Status::kExpired: return OrvuErr::RpcTimedout;
    case rocksdb::Status::kTryAgain: return OrvuErr::TryAgain;
    case rocksdb::Status::kCompactionTooLarge: return OrvuErr::ArgumentTooLarge;
    default: return OrvuErr::InternalError;
  }
}

const std::string LocalKV::kWal = "wal";

LocalKV::LocalKV() : opts_(std::make_unique<Options>()) {}

// The flush comes first because its batch needs the open handles; then the handles go before the
// database, as RocksDB requires. A failed flush is ignored and the waiting deletes are lost with
// the object.
LocalKV::~LocalKV() {
  // A clean close leaves no finished intent behind for the next start to finish again.
  if (db_) (void)FlushDeferredDeletes();
  if (db_) {
    for (rocksdb::ColumnFamilyHandle* handle : cf_handles_) {
      if (handle) db_->DestroyColumnFamilyHandle(handle);
    }
  }
  cf_handles_.clear();
  delete db_;
  db_ = nullptr;
}

// Only logs: the operation that met the error still returns it to its caller.
void LocalKV::HandleEio(rocksdb::Status status) {
  KV_LOG_AS("HandleEio", LogTopic::kKv, kLogWarn, "Handle mds db err={} path={}", status.ToString(), path_);
}

// `cf` indexes cf_handles_ without a check, so it must be a family the database was opened with.
// This holds for the other operations too. A missing key is an ordinary answer, DontExist, and is
// not logged.
template <typename CF>
OrvuErr LocalKV::Get(CF cf, std::string key, std::string* value) {
  std::shared_lock lock(rwlock_);
  if (!db_) {
    NotAvailable("Get");
    return OrvuErr::InternalError;
  }
  rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), cf_handles_[cf], key, value);
  if (!s.ok() && !s.IsNotFound()) {
    KV_LOG_AS("Get", LogTopic::kKv, kLogWarn, "Failed to get cf={} key={} err={}", static_cast<int>(cf), key,
              s.ToString());
  }
  if (IsEio(s)) HandleEio(s);
  return ToErr(s);
}

OrvuErr LocalKV::Get(int cf, std::string key, std::string* value, rocksdb::ReadOptions& readOptions) {
  std::shared_lock lock(rwlock_);
  if (!db_) {
    NotAvailable("Get");
    return OrvuErr::InternalError;
  }
  rocksdb::Status s = db_->Get(readOptions, cf_handles_[cf], key, value);
  if (!s.ok() && !s.IsNotFound()) {
    KV_LOG_AS("Get", LogTopic::kKv, kLogWarn, "Failed to get cf={} key={} err={}", cf, key, s.ToString());
  }
  if (IsEio(s)) HandleEio(s);
  return ToErr(s);
}

// A put into a group with a waiting delete goes through WriteBatch, which stores that delete ahead
// of the put in one atomic batch; written directly, the put could later be removed by it. The
// check comes before rwlock_ is taken because WriteBatch takes the lock itself.
template <typename CF>
OrvuErr LocalKV::Put(CF cf, std::string key, std::string value) {
  if (WritesDeferredGroup(static_cast<int>(cf), key)) {
    std::vector<BatchItem> items{{static_cast<int>(cf), key, value}};
    return WriteBatch(items, false);
  }
  std::shared_lock lock(rwlock_);
  if (!db_) {
    NotAvailable("Put");
    return OrvuErr::InternalError;
  }
  NoteWrite(static_cast<int>(cf), key);
  rocksdb::Status s = db_->Put(opts_->write_options, cf_handles_[cf], key, value);
  KV_LOG_AS("Put", LogTopic::kGeneral, s.ok() ? kLogCtx : kLogWarn, "Got err={} key={}", s.ToString(), key);
  return ToErr(s);
}

// Needs no look at the deferred deletes: one stored later can only remove more, never bring the
// key back. `single` may be set only for a key put once since its last delete and never merged,
// which is RocksDB's condition for SingleDelete.
template <typename CF>
OrvuErr LocalKV::Delete(CF cf, std::string key, bool single) {
  std::shared_lock lock(rwlock_);
  if (!db_) {
    NotAvailable("Delete");
    return OrvuErr::InternalError;
  }
  rocksdb::Status s = single ? db_->SingleDelete(opts_->write_options, cf_handles_[cf], key)
                             : db_->Delete(opts_->write_options, cf_handles_[cf], key);
  if (IsEio(s)) HandleEio(s);
  KV_LOG_AS("Delete", LogTopic::kGeneral, (s.ok() || s.IsNotFound()) ? kLogDbg : kLogWarn,
            "Delete err={} cf={} key={}", s.ToString(), static_cast<int>(cf), key);
  return ToErr(s);
}

// Removes begin up to but not including end, both taken in the family's own key order; the callers
// below must therefore compute an end that lies above the last key they want gone.
template <typename CF>
OrvuErr LocalKV::DeleteRange(CF cf, std::string begin, std::string end) {
  std::shared_lock lock(rwlock_);
  if (!db_) {
    NotAvailable("DeleteRange");
    return OrvuErr::InternalError;
  }
  rocksdb::Status s = db_->DeleteRange(opts_->write_options, cf_handles_[cf], begin, end);
  KV_LOG_AS("DeleteRange", LogTopic::kGeneral, s.ok() ? kLogDbg : kLogWarn, "Delete err={} start={} end={}",
            s.ToString(), begin, end);
  if (IsEio(s)) HandleEio(s);
  return ToErr(s);
}

// These two families sort by the recycle comparator, so range ends made for plain byte order do
// not fit them.
bool LocalKV::UsesRecycleOrder(int cf) { return cf == kv::kCfRecycle || cf == kv::kCfLinkExport; }

namespace {

// The smallest key above every key that begins with `prefix`, in the family's order; false when
// there is none (every byte of the prefix is the order's largest, or the prefix is empty).
bool PrefixSuccessor(bool recycleOrder, std::string prefix, std::string* end) {
  // RecycleComparator: signed bytes, "/" above all. Byte order there: 0x80..0xFF, 0x00..0x2E,
  // 0x30..0x7F, then 0x2F.
  const unsigned char largest = recycleOrder ? '/' : 0xFF;
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == largest) prefix.pop_back();
  // Trailing largest bytes cannot be raised, so they are dropped and the byte before them is
  // raised instead. Plain order: "ab\xff" becomes "ab", then "ac". Recycle order: "a/" becomes
  // "a", then "b".
  if (prefix.empty()) return false;
  unsigned char b = static_cast<unsigned char>(prefix.back());
  unsigned char next;
  if (!recycleOrder) {
    // Cannot wrap: a last byte of 0xFF was dropped above.
    next = static_cast<unsigned char>(b + 1);
  } else if (b == 0x7F) {
    // 0x7F is the last ordinary byte of this order; only "/" lies above it.
    next = '/';
  } else if (b == '/' - 1) {
    // "." is followed by "0" here, as the "/" between them in ASCII sorts last.
    next = '/' + 1;
  } else {
    next = static_cast<unsigned char>(b + 1);  // 0xFF wraps to 0x00, which follows it here
  }
  prefix.back() = static_cast<char>(next);
  *end = std::move(prefix);
  return true;
}

}  // namespace

// Finds an exclusive end for a range that starts at `prefix`. Usually it is computed from the
// prefix alone, without the database; a prefix with no successor, such as the empty one, takes its
// end from the family's last key. `none` is set when there is no key to cover.
template <typename CF>
OrvuErr LocalKV::PrefixRangeEnd(CF cf, const std::string& prefix, std::string* end, bool* none) {
  *none = false;
  if (PrefixSuccessor(UsesRecycleOrder(static_cast<int>(cf)), prefix, end)) return OrvuErr::OK;
  std::shared_lock lock(rwlock_);
  if (!db_) {
    NotAvailable("PrefixRangeEnd");
    return OrvuErr::InternalError;
  }
  // Declared after the lock, so it is destroyed while the lock is still held; an iterator must not
  // outlive the database, which Rebuild may delete as soon as the lock is free.
  std::unique_ptr<rocksdb::Iterator> it(NewIterator(cf));
  it->SeekToLast();
  if (!it->Valid()) {
    *none = true;
    // An invalid iterator means an empty family or a failed read; `none` is true in both cases, so
    // a caller must look at the error first.
    return it->status().ok() ? OrvuErr::OK : ToErr(it->status());
  }
  // A key followed by one 0 byte is the key right after it in either order.
  *end = it->key().ToString();
  // A last key "x/y" gives the end "x/y\0", so the exclusive range still includes "x/y" itself.
  end->push_back('\0');
  return OrvuErr::OK;
}

// In the recycle order 0xFF sorts before 0x00..0x7F, so a range ending at kAllKeysEnd would leave
// the keys that begin with ASCII bytes. Those families get an end made from their last key
// instead.
template <typename CF>
OrvuErr LocalKV::DeleteAll(CF cf) {
  if (!UsesRecycleOrder(static_cast<int>(cf))) return DeleteRange(cf, std::string(), kAllKeysEnd);
  std::string end;
  bool none = false;
  OrvuErr err = PrefixRangeEnd(cf, std::string(), &end, &none);
  // An empty family needs no delete and answers OK.
  if (err != OrvuErr::OK || none) return err;
  return DeleteRange(cf, std::string(), end);
}

// Deletes key by key, not as one batch: it stops at the first failed delete and the earlier ones
// stay done. The iterator reads from its own snapshot, so the deletes do not disturb the walk.
// With no matching key `last` keeps its initial OK.
template <typename CF>
OrvuErr LocalKV::DeleteByPrefix(CF cf, std::string prefix) {
  std::shared_lock lock(rwlock_);
  if (!db_) {
    NotAvailable("DeleteByPrefix");
    return OrvuErr::InternalError;
  }
  rocksdb::Status last;
  std::unique_ptr<rocksdb::Iterator> it(NewIterator(cf));
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    last = db_->Delete(opts_->write_options, cf_handles_[cf], it->key());
    KV_LOG_AS("DeleteByPrefix", LogTopic::kGeneral, (last.ok() || last.IsNotFound()) ? kLogDbg : kLogWarn,
              "Delete err={} cf={} key={}", last.ToString(), static_cast<int>(cf), it->key().ToString());
    if (!last.ok() && !last.IsNotFound()) break;
  }
  if (IsEio(last)) HandleEio(last);
  return ToErr(last);
}

// Keys are sorted from their first byte, so a suffix gives no place to seek to: the whole family
// is read, and the cost grows with its size and not with the number of matches.
template <typename CF>
OrvuErr LocalKV::DeleteBySuffix(CF cf, std::string suffix) {
  std::shared_lock lock(rwlock_);
  if (!db_) {
    NotAvailable("DeleteBySuffix");
    return OrvuErr::InternalError;
  }
  rocksdb::Status last;
  std::unique_ptr<rocksdb::Iterator> it(NewIterator(cf));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (!it->key().ends_with(suffix)) continue;
    last = db_->Delete(opts_->write_options, cf_handles_[cf], it->key());
    KV_LOG_AS("DeleteBySuffix", LogTopic::kGeneral, (last.ok() || last.IsNotFound()) ? kLogDbg : kLogWarn,
              "Delete err={} cf={} key={}", last.ToString(), static_cast<int>(cf), it->key().ToString());
    if (!last.ok() && !last.IsNotFound()) break;
  }
  if (IsEio(last)) HandleEio(last);
  return ToErr(last);
}

template <typename CF>
OrvuErr LocalKV::Flush(CF cf) {
  std::shared_lock lock(rwlock_);
  if (!db_) {
    NotAvailable("Flush");
    return OrvuErr::InternalError;
  }
  rocksdb::FlushOptions options;
  // The call returns once the memtable is written out; without allow_write_stall RocksDB may first
  // hold the flush back until it would not stall writers.
  options.wait = true;
  options.allow_write_stall = false;
  rocksdb::Status s = db_->Flush(options, cf_handles_[cf]);
  KV_LOG_AS("Flush", LogTopic::kGeneral, s.ok() ? kLogDbg : kLogWarn, "Flush err={} cf={}", s.ToString(),
            static_cast<int>(cf));
  if (IsEio(s)) HandleEio(s);
  return ToErr(s);
}

// Reads one page. `key` is the start on entry and the first unread key on return, so a caller
// loops with the same variable while `more` is true. With keys a, b, c and max 2, the first call
// appends a and b, sets key to c and more to true; the second appends c and sets more to false.
// Each page opens its own iterator, so writes made between two calls can show up.
template <typename CF>
OrvuErr LocalKV::GetBatch(CF cf, uint64_t max, std::string& key, bool& more, KeyValueList& out,
                          std::string seekEnd) {
  std::shared_lock lock(rwlock_);
  if (!db_) {
    NotAvailable("GetBatch");
    return OrvuErr::InternalError;
  }
  std::unique_ptr<rocksdb::Iterator> it(NewIterator(cf));
  it->Seek(key);
  // seekEnd itself still belongs to the result, and an empty one means no bound. The comparison is
  // by plain bytes, whatever the order of the family.
  auto beyondEnd = [&seekEnd](const rocksdb::Slice& current) {
    return !seekEnd.empty() && current.compare(rocksdb::Slice(seekEnd)) > 0;
  };
  for (uint64_t count = 0; it->Valid() && count != max; count++) {
    if (beyondEnd(it->key())) break;
    out.emplace_back(it->key().ToString(), it->value().ToString());
    it->Next();
  }
  if (it->Valid()) {
    if (!beyondEnd(it->key())) {
      key = it->key().ToString();
      more = true;
    } else {
      KV_LOG_AS("GetBatch", LogTopic::kKv, kLogDbg, "Accessed out of seek_end={} key={}", seekEnd,
                it->key().ToString());
      more = false;
    }
  } else if (it->status().ok()) {
    more = false;
  } else {
    // `key` and `more` keep the values they came with, so a paging loop has to stop on the
    // returned error and not on `more`.
    KV_LOG_AS("GetBatch", LogTopic::kKv, kLogWarn, "Failed to iterate err={}", it->status().ToString());
  }
  rocksdb::Status s = it->status();
  if (IsEio(s)) HandleEio(s);
  return ToErr(s);
}

// Takes the same detour through WriteBatch as Put: a merge stored before a waiting delete of its
// key would be lost with it.
template <typename CF>
OrvuErr LocalKV::Merge(CF cf, std::string key, std::string& value) {
  if (WritesDeferredGroup(static_cast<int>(cf), key)) {
    std::vector<BatchItem> items{{static_cast<int>(cf), key, value, kMerge}};
    return WriteBatch(items, false);
  }
  std::shared_lock lock(rwlock_);
  if (!db_) {
    NotAvailable("Merge");
    return OrvuErr::InternalError;
  }
  NoteWrite(static_cast<int>(cf), key);
  rocksdb::Status s = kv::testhooks::FailDbWrite(path_) ? InjectedWriteFault()
                                                       : db_->Merge(opts_->write_options, cf_handles_[cf], key, value);
  KV_LOG_AS("Merge", LogTopic::kGeneral, s.ok() ? kLogDbg : kLogWarn, "Merge err={} key={} cf={}", s.ToString(),
            key, static_cast<int>(cf));
  if (IsEio(s)) HandleEio(s);
  return ToErr(s);
}

template <typename CF>
OrvuErr LocalKV::CompactRange(CF cf, std::string begin, std::string end) {
  std::shared_lock lock(rwlock_);
  if (!db_) {
    NotAvailable("CompactRange");
    return OrvuErr::InternalError;
  }
  rocksdb::CompactRangeOptions options;
  // Lets automatic compactions run beside this one. With change_level off the target level has no
  // effect, and max_subcompactions 0 leaves the database's own setting in force.
  options.exclusive_manual_compaction = false;
  options.change_level = false;
  options.target_level = -1;
  options.target_path_id = 0;
  options.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kIfHaveCompactionFilter;
  options.allow_write_stall = false;
  options.max_subcompactions = 0;
  // The slices only point into `begin` and `end`, which are this function's own copies and live
  // until it returns.
  rocksdb::Slice beginSlice(begin);
  rocksdb::Slice endSlice(end);
  rocksdb::Status s = db_->CompactRange(options, cf_handles_[cf], &beginSlice, &endSlice);
  if (!s.ok()) {
    KV_LOG_AS("CompactRange", LogTopic::kKv, kLogWarn, "Failed to compact err={} cf={} begin={} end={}",
              s.ToString(), static_cast<int>(cf), begin, end);
  }
  if (IsEio(s)) HandleEio(s);
  return ToErr(s);
}

template <typename CF>
OrvuErr LocalKV::CompactAll(CF cf) {
  KV_LOG_AS("CompactAll", LogTopic::kKv, kLogDbg, "Start to compact cf={}", static_cast<int>(cf));
  OrvuErr err = CompactRange(cf, std::string(), kAllKeysEnd);
  KV_LOG_AS("CompactAll", LogTopic::kKv, kLogDbg, "Finished to compact cf={} err={}", static_cast<int>(cf),
            OrvuErrToStr(err));
  return err;
}

template <typename CF>
bool LocalKV::GetIntProperty(CF cf, std::string property, uint64_t* value) {
  std::shared_lock lock(rwlock_);
  if (!db_) {
    NotAvailable("GetIntProperty");
    return false;
  }
  if (!db_->GetIntProperty(cf_handles_[cf], property, value)) {
    KV_LOG_AS("GetIntProperty", LogTopic::kKv, kLogWarn, "Failed to get property key={}", property);
    return false;
  }
  return true;
}

// Queues a delete in memory; the first `group` bytes of the key are its group. Nothing is durable
// until a batch stores it, so a crash before that leaves the key in place and the caller must be
// able to live with it.
void LocalKV::DeferDelete(int cf, std::string key, size_t group) {
  {
    std::lock_guard lock(deferred_mutex_);
    // Taken before the key is moved away; a group longer than the key means the whole key.
    const size_t len = std::min(group, key.size());
    deferred_.push_back(Deferred{cf, std::move(key), len});
    FilterDeferred(deferred_.back(), 1);
    CountDeferred();
    // The flush must run outside this block, since TakeDeferred locks the same mutex. If it fails,
    // the deletes are queued again.
    if (deferred_.size() < kMaxDeferredDeletes) return;
  }
  (void)FlushDeferredDeletes();
}

// An empty batch that takes every waiting delete; it is not synced.
OrvuErr LocalKV::FlushDeferredDeletes() {
  std::vector<BatchItem> none;
  return WriteBatchTaking(none, false, true);
}

// Call with deferred_mutex_ held, after every change of either list. Deletes being stored count
// too, because a put must still be ordered after them. The length bits are shared by many deletes
// and cannot be cleared one by one, so they are reset only when nothing is left.
void LocalKV::CountDeferred() {
  const size_t count = deferred_.size() + in_flight_.size();
  deferred_count_.store(count);
  if (count == 0) group_lens_.store(0);
}

namespace {

// Two groups may share a bucket; that costs a needless look under the mutex, never a missed
// delete. The family is mixed in so that equal groups of different families tend to fall apart.
size_t GroupBucket(int cf, std::string_view group, size_t buckets) {
  return (std::hash<std::string_view>{}(group) ^ static_cast<size_t>(cf) * 0x9E3779B97F4A7C15ull) % buckets;
}

}  // namespace

// Keeps a counting filter over the groups of all waiting and in-flight deletes. Each delete is
// added once, in DeferDelete, and subtracted once, when it is stored or dropped by Rebuild; one
// that goes back to the queue after a failed write keeps its count.
void LocalKV::FilterDeferred(const Deferred& d, int by) {
  std::atomic<uint32_t>& bucket =
      group_buckets_[GroupBucket(d.cf, std::string_view(d.key).substr(0, d.group), kGroupBuckets)];
  if (by > 0) {
    bucket.fetch_add(1);
    // Lengths are kept modulo 64: bit 3 stands for groups of 3, 67, 131 and so on bytes.
    group_lens_.fetch_or(uint64_t{1} << (d.group % 64));
  } else {
    bucket.fetch_sub(1);
  }
}

// A lock-free first test: true may be a shared bucket or a stale length bit, so callers then ask
// Covers under the mutex. For each length bit every possible length is tried: with bit 3 set, a
// key of 70 bytes is hashed over its first 3 and its first 67 bytes.
bool LocalKV::MayCoverDeferred(int cf, const std::string& key) const {
  const uint64_t lens = group_lens_.load();
  for (unsigned bit = 0; bit < 64; ++bit) {
    if ((lens & (uint64_t{1} << bit)) == 0) continue;
    for (size_t len = bit; len <= key.size(); len += 64) {
      if (group_buckets_[GroupBucket(cf, std::string_view(key).substr(0, len), kGroupBuckets)].load() != 0)
        return true;
    }
  }
  return false;
}

// Tells Put and Merge to go through a batch. Deletes in flight matter as much as waiting ones: a
// direct write could overtake one and then be removed by it.
bool LocalKV::WritesDeferredGroup(int cf, const std::string& key) {
  // None waiting and none being written: the common case takes no lock. A delete deferred
  // before this write began is counted already (under the mutex, before DeferDelete returns).
  if (deferred_count_.load() == 0 || !MayCoverDeferred(cf, key)) return false;
  std::lock_guard lock(deferred_mutex_);
  return std::any_of(deferred_.begin(), deferred_.end(), [&](const Deferred& d) { return d.Covers(cf, key); }) ||
         std::any_of(in_flight_.begin(), in_flight_.end(),
                     [&](const auto& f) { return f.second.Covers(cf, key); });
}

// Moves the deletes this batch must carry from the queue to in_flight_ and copies them to `taken`,
// which must be empty on entry. The result is the token for ReleaseDeferred, or 0 when nothing was
// taken. With take_all every waiting delete is taken, otherwise only those whose group the batch
// puts or merges into.
uint64_t LocalKV::TakeDeferred(const std::vector<BatchItem>& items, bool take_all, std::vector<Deferred>* taken) {
  // Deletes and range deletes in the batch do not count: their order against a deferred delete
  // makes no difference to what remains.
  const auto written = [&items](const Deferred& d) {
    return std::any_of(items.begin(), items.end(), [&d](const BatchItem& item) {
      return (item.op == kPut || item.op == kMerge) && d.Covers(item.cf, item.key);
    });
  };
  if (deferred_count_.load() == 0) return 0;
  // Most writes put keys of no waiting delete's group: they need not look under the mutex.
  if (!take_all && std::none_of(items.begin(), items.end(), [this](const BatchItem& item) {
        return (item.op == kPut || item.op == kMerge) && MayCoverDeferred(item.cf, item.key);
      })) {
    return 0;
  }
  // The wait happens with rwlock_ held shared. That cannot deadlock with a waiting Rebuild, as the
  // write waited for already holds its own share and needs no new one to finish.
  std::unique_lock lock(deferred_mutex_);
  // A delete of a group this batch writes that another write is storing now goes first: stored
  // after this batch, it would remove its put, or be lost by a crash that keeps this batch.
  deferred_written_.wait(lock, [&] {
    return std::none_of(in_flight_.begin(), in_flight_.end(), [&](const auto& f) { return written(f.second); });
  });
  // Checked only after the wait, which gives up the mutex and lets other threads change the queue.
  if (deferred_.empty()) return 0;
  if (take_all) {
    taken->swap(deferred_);
  } else if (std::any_of(deferred_.begin(), deferred_.end(), written)) {
    // Rare: the partition's buffer is allocated only then, not under the lock of every write.
    auto keep = std::stable_partition(deferred_.begin(), deferred_.end(),
                                      [&](const Deferred& d) { return !written(d); });
    taken->assign(std::make_move_iterator(keep), std::make_move_iterator(deferred_.end()));
    deferred_.erase(keep, deferred_.end());
  }
  if (taken->empty()) return 0;
  // Several batches can be in flight at once; the token tells which entries belong to which.
  const uint64_t token = ++next_token_;
  // Copies, because the caller still needs `taken` to fill its batch and to queue the deletes
  // again if the write fails.
  for (const Deferred& d : *taken) in_flight_.emplace_back(token, d);
  CountDeferred();
  return token;
}

// Must follow every TakeDeferred that returned a token, whether the write succeeded or not;
// otherwise later writers of those groups would wait forever.
void LocalKV::ReleaseDeferred(uint64_t token, std::vector<Deferred>& taken, bool written) {
  if (token == 0) return;
  {
    std::lock_guard lock(deferred_mutex_);
    std::erase_if(in_flight_, [token](const auto& f) { return f.first == token; });
    if (written) {
      // Only stored deletes leave the filter. Those put back below are still counted in it from
      // DeferDelete.
      for (const Deferred& d : taken) FilterDeferred(d, -1);
    } else {
      // Not stored: they wait again, ahead of the later ones.
      deferred_.insert(deferred_.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    }
    CountDeferred();
  }
  // All are woken, since each waiter waits for different groups.
  deferred_written_.notify_all();
}

// A synced batch carries every waiting delete along, an unsynced one just those of the groups it
// writes. An empty batch returns at once and stores no waiting delete, even with sync;
// FlushDeferredDeletes is the call for that.
OrvuErr LocalKV::WriteBatch(std::vector<BatchItem>& items, bool sync) {
  if (items.empty()) return OrvuErr::OK;
  return WriteBatchTaking(items, sync, sync);
}

// The common path of all batch writes: take the deferred deletes, build one atomic RocksDB batch
// with them in front, write it, then release them according to the outcome. From TakeDeferred on,
// each way out has to release the token.
OrvuErr LocalKV::WriteBatchTaking(std::vector<BatchItem>& items, bool sync, bool take_all) {
  std::shared_lock lock(rwlock_);
  if (!db_) {
    NotAvailable("WriteBatch");
    return OrvuErr::InternalError;
  }
  std::vector<Deferred> deferred;
  const uint64_t token = TakeDeferred(items, take_all, &deferred);
  // Nothing was taken here, so the token is 0 and needs no release.
  if (items.empty() && deferred.empty()) return OrvuErr::OK;
  rocksdb::WriteBatch batch;
  // Ahead of the batch's own items: a put of the same key in it stays.
  for (const Deferred& d : deferred) (void)batch.Delete(cf_handles_[d.cf], d.key);
  for (const BatchItem& item : items) {
    rocksdb::ColumnFamilyHandle* handle = cf_handles_[item.cf];
    switch (item.op) {
      case kDelete: (void)batch.Delete(handle, item.key); break;
      case kPut:
        NoteWrite(item.cf, item.key);
        (void)batch.Put(handle, item.key, item.value);
        break;
      // For a range delete the item's value holds the exclusive end key.
      case kDeleteRange: (void)batch.DeleteRange(handle, item.key, item.value); break;
      case kMerge:
        NoteWrite(item.cf, item.key);
        (void)batch.Merge(handle, item.key, item.value);
        break;
      // Such an item is logged and left out; the rest of the batch is still written.
      case kInvalid:
        KV_LOG_AS("WriteBatch", LogTopic::kKv, kLogErr, "Not support op type key = {}", item.key);
        break;
      default: break;
    }
  }
  rocksdb::WriteOptions syncOptions;
  syncOptions.sync = true;
  kv::testhooks::BeforeBatchWrite();
  // Only the write itself is counted. Counting earlier would make snapshot readers wait through
  // the hook above and through the wait in TakeDeferred as well.
  const size_t slot = EnterBatch();
  rocksdb::Status s = kv::testhooks::FailDbWrite(path_) ? InjectedWriteFault()
                                                       : db_->Write(sync ? syncOptions : opts_->write_options, &batch);
  // Also needed after a failed write, or the next view that ends this epoch would spin without
  // end.
  LeaveBatch(slot);
  if (!s.ok()) {
    kv::DumpStack();
    KV_LOG_AS("WriteBatch", LogTopic::kKv, kLogErr, "Failed to writebatch err={}", s.ToString());
  }
  // Success drops the deletes for good; failure puts them back at the head of the queue for a
  // later batch.
  ReleaseDeferred(token, deferred, s.ok());
  if (IsEio(s)) HandleEio(s);
  return ToErr(s);
}

size_t LocalKV::EnterBatch() {
  // Counted in an epoch that was still the current one after the count: a view that ends that
  // epoch later waits for this batch; one that ended it before took its snapshot before this
  // batch was written.
  for (;;) {
    const uint64_t epoch = batch_epoch_.load();
    // Two counters are enough, as the parity of the epoch picks one: epoch 6 counts in slot 0,
    // epoch 7 in slot 1.
    const size_t slot = epoch & 1;
    batches_in_epoch_[slot].fetch_add(1);
    if (batch_epoch_.load() == epoch) return slot;
    // A view ended the epoch between the load and the count, and may already have found the slot
    // empty. The count is taken back and tried again in the new epoch.
    batches_in_epoch_[slot].fetch_sub(1);
  }
}

// Returns a snapshot that the caller must give back with ReleaseSnapshot; db_ must be open. The
// order matters: first the snapshot, then the end of the epoch, then the wait.
const rocksdb::Snapshot* LocalKV::WholeBatchesSnapshot() {
  // A batch the snapshot holds began its write before the snapshot was taken, so it counts in
  // the epoch this ends or in an earlier one, whose view (they take turns) waited for it. New
  // batches count in the next epoch: the wait ends once those in flight are in, however busy
  // the database is.
  const rocksdb::Snapshot* snapshot = db_->GetSnapshot();
  // Held through the wait, so that a second view cannot end the next epoch before this slot has
  // drained; otherwise new batches would count in a slot still being waited for.
  std::lock_guard lock(whole_view_mutex_);
  // With epoch 4 current, it becomes 5: new batches use slot 1 while this view waits for slot 0 to
  // reach zero.
  const size_t slot = batch_epoch_.fetch_add(1) & 1;
  for (unsigned spins = 0; batches_in_epoch_[slot].load(std::memory_order_acquire) != 0; spins++) {
    // A batch's inserts take microseconds; one behind a synced log write takes its fsync.
    if (spins < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  return snapshot;
}

std::unique_ptr<rocksdb::Iterator> LocalKV::NewIterator(int cf) { return NewIterator(cf, rocksdb::ReadOptions()); }

// A snapshot set by the caller is used as it is and stays the caller's to release. Without one,
// the iterator gets its own from WholeBatchesSnapshot. Callers hold rwlock_ or are otherwise sure
// that db_ stays open for the iterator's whole life.
std::unique_ptr<rocksdb::Iterator> LocalKV::NewIterator(int cf, const rocksdb::ReadOptions& base) {
  rocksdb::ReadOptions options(base);
  const bool own = options.snapshot == nullptr;
  if (own) options.snapshot = WholeBatchesSnapshot();
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(options, cf_handles_[cf]));
  if (own) {
    // The snapshot lives as long as the iterator.
    it->RegisterCleanup(
        [](void* db, void* snapshot) {
          // Runs when the iterator is destroyed and uses the database pointer, one more reason why
          // iterators must go before the database.
          static_cast<rocksdb::DB*>(db)->ReleaseSnapshot(static_cast<const rocksdb::Snapshot*>(snapshot));
        },
        db_, const_cast<rocksdb::Snapshot*>(options.snapshot));
  }
  return it;
}

// Stores all puts in one unsynced batch. The items keep their default operation, as the one in Put
// does.
OrvuErr LocalKV::WriteBatch(std::vector<std::tuple<int, std::string, std::string>>& puts) {
  std::vector<BatchItem> items;
  items.reserve(puts.size());
  for (auto& [cf, key, value] : puts) items.emplace_back(cf, key, value);
  return WriteBatch(items, false);
}

// cfs[i] and keys[i] belong together, and results and values come back in the same order. A closed
// database answers with a single InternalError, however many keys were asked for.
std::vector<OrvuErr> LocalKV::MultiGet(std::vector<int>& cfs, std::vector<std::string>& keys,
                                       std::vector<std::string>& values) {
  std::shared_lock lock(rwlock_);
  if (!db_) {
    NotAvailable("MultiGet");
    return {OrvuErr::InternalError};
  }
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  std::vector<rocksdb::Slice> slices;
  handles.reserve(cfs.size());
  slices.reserve(keys.size());
  for (int cf : cfs) handles.push_back(cf_handles_[cf]);
  for (const std::string& key : keys) slices.emplace_back(key);
  rocksdb::ReadOptions whole;
  // One snapshot serves all keys, so the values fit together even when a batch changes several of
  // them meanwhile.
  whole.snapshot = WholeBatchesSnapshot();
  std::vector<rocksdb::Status> statuses = db_->MultiGet(whole, handles, slices, &values);
  db_->ReleaseSnapshot(whole.snapshot);
  std::vector<OrvuErr> result;
  result.reserve(statuses.size());
  const rocksdb::Status* eio = nullptr;
  for (size_t i = 0; i < statuses.size(); i++) {
    // A key that was not read leaves an empty string, so the result code is what tells a missing
    // key from an empty value.
    if (!statuses[i].ok() && i < values.size()) values[i].clear();
    // Only the last I/O error is handed to HandleEio; each key still gets its own code.
    if (IsEio(statuses[i])) eio = &statuses[i];
    result.push_back(ToErr(statuses[i]));
  }
  if (eio) HandleEio(*eio);
  return result;
}

OrvuErr LocalKV::FlushAll() {
  std::shared_lock lock(rwlock_);
  if (!db_) {
    NotAvailable("FlushAll");
    return OrvuErr::InternalError;
  }
  rocksdb::Status s = db_->Flush(rocksdb::FlushOptions(), cf_handles_);
  KV_LOG_AS("FlushAll", LogTopic::kGeneral, s.ok() ? kLogDbg : kLogWarn, "Got err={} cf=AllCf", s.ToString());
  if (IsEio(s)) HandleEio(s);
  return ToErr(s);
}

// Takes the lock anew for each family, so a Rebuild can get in between two of them instead of
// waiting for the whole run. That is why the database and the family count are checked again in
// each round.
void LocalKV::CompactAll() {
  KV_LOG_AS("CompactAll", LogTopic::kKv, kLogInfo, "Compacting all cf");
  size_t count;
  {
    std::shared_lock lock(rwlock_);
    count = cf_handles_.size();
  }
  for (size_t cf = 0; cf < count; cf++) {
    std::shared_lock lock(rwlock_);
    if (!db_ || cf >= cf_handles_.size()) {
      NotAvailable("CompactAll");
      continue;
    }
    // Open bounds: an end of 0xFF would leave the keys that begin with it uncompacted.
    rocksdb::Status s = db_->CompactRange(rocksdb::CompactRangeOptions(), cf_handles_[cf], nullptr, nullptr);
    if (!s.ok()) {
      KV_LOG_AS("CompactAll", LogTopic::kKv, kLogWarn, "Failed to compact err={} cf={}", s.ToString(), cf);
    }
    if (IsEio(s)) HandleEio(s);
  }
  KV_LOG_AS("CompactAll", LogTopic::kKv, kLogInfo, "Compacted all cf");
}

// Opens the store and fills cf_handles_ in the order of cf_descriptors, whatever order the handles
// come in: the rest of the class uses the family number as index into it.
rocksdb::Status LocalKV::OpenWithFamilies(rocksdb::DB** db) {
  const rocksdb::DBOptions dbOptions(opts_->options);
  const std::vector<rocksdb::ColumnFamilyDescriptor>& all = opts_->cf_descriptors;
  // Families missing from the store (all but the default one in a fresh store) are made in one
  // call after the open: made by the open itself, each one rewrites and parses the options file
  // of every family so far, which took three quarters of a fresh open's CPU.
  std::vector<std::string> present;
  // A store that cannot be listed, such as one not created yet, is taken to hold the default
  // family only.
  if (!rocksdb::DB::ListColumnFamilies(dbOptions, path_, &present).ok()) present = {rocksdb::kDefaultColumnFamilyName};
  const auto known = [&all](const std::string& name) {
    return std::any_of(all.begin(), all.end(), [&name](const auto& d) { return d.name == name; });
  };
  // The split needs the default family in first place and no stranger in the store; otherwise
  // RocksDB's plain open gets the full list.
  const bool simple = std::any_of(present.begin(), present.end(), [&](const std::string& n) { return !known(n); }) ||
                      all.front().name != rocksdb::kDefaultColumnFamilyName;
  std::vector<rocksdb::ColumnFamilyDescriptor> opening, missing;
  // The position of each family in the full list, kept beside the split lists. If a store has only
  // families 0 and 5, opening_at is {0, 5} and missing_at holds the other numbers.
  std::vector<size_t> opening_at, missing_at;
  for (size_t i = 0; i < all.size(); ++i) {
    const bool here = std::find(present.begin(), present.end(), all[i].name) != present.end();
    (here || i == 0 ? opening : missing).push_back(all[i]);
    (here || i == 0 ? opening_at : missing_at).push_back(i);
  }
  // A store with a family this build does not know is opened as before, to fail the same way.
  if (simple || missing.empty()) return rocksdb::DB::Open(dbOptions, path_, all, &cf_handles_, db);

  std::vector<rocksdb::ColumnFamilyHandle*> opened, made;
  rocksdb::Status s = rocksdb::DB::Open(dbOptions, path_, opening, &opened, db);
  if (!s.ok()) return s;
  s = (*db)->CreateColumnFamilies(missing, &made);
  if (!s.ok() || made.size() != missing.size()) {
    // Every handle must go before the database is deleted. Families already made stay in the store
    // and are found as present at the next open.
    for (rocksdb::ColumnFamilyHandle* h : made) (void)(*db)->DestroyColumnFamilyHandle(h);
    for (rocksdb::ColumnFamilyHandle* h : opened) (void)(*db)->DestroyColumnFamilyHandle(h);
    delete *db;
    *db = nullptr;
    return s.ok() ? rocksdb::Status::Corruption("column families not made") : s;
  }
  // Each index is in exactly one of the two lists, so no null remains after both loops.
  cf_handles_.assign(all.size(), nullptr);
  for (size_t i = 0; i < opened.size(); ++i) cf_handles_[opening_at[i]] = opened[i];
  for (size_t i = 0; i < made.size(); ++i) cf_handles_[missing_at[i]] = made[i];
  return s;
}

// Takes no lock and reads nothing. OpenDB looks for the prefix, so it has to be set before the
// open.
void LocalKV::WatchPrefix(int cf, std::string prefix) {
  watch_cf_ = cf;
  watch_prefix_ = std::move(prefix);
}

// Decides whether any key begins with the watched prefix. True is the careful answer and is given
// whenever that is not known, as without a prefix or with a family number out of range.
void LocalKV::ScanWatched() {
  if (watch_prefix_.empty() || db_ == nullptr || watch_cf_ < 0 ||
      static_cast<size_t>(watch_cf_) >= cf_handles_.size()) {
    watched_.store(true);
    return;
  }
  std::unique_ptr<rocksdb::Iterator> it(NewIterator(watch_cf_));
  // The first key at or after the prefix settles it: if that one does not begin with it, none
  // does.
  it->Seek(watch_prefix_);
  // A failed read counts as holding some: the reads it would save are then made.
  watched_.store(!it->status().ok() || (it->Valid() && it->key().starts_with(watch_prefix_)));
}

// Takes no lock itself, because Rebuild calls it while holding rwlock_ exclusively. On failure db_
// is null and cf_handles_ empty, so later operations answer that the database is not available.
OrvuErr LocalKV::OpenDB() {
  // Holds until ScanWatched has looked, and stays so when the open fails.
  watched_.store(true);
  // These two only log; the open is still tried.
  SoftCheck(!path_.empty(), "db path is empty");
  SoftCheck(!opts_->cf_descriptors.empty(), "no column family descriptors");
  cf_handles_.clear();
  // RocksDB's lines go to the server's log, not to a LOG file of its own: a failed write to that
  // file made its next line abort the process. Without its LOG file RocksDB no longer makes the
  // database's folders itself.
  if (!opts_->options.info_log) opts_->options.info_log = kv::SharedDbInfoLog();
  for (const std::string& dir : {path_, opts_->options.wal_dir}) {
    std::error_code ec;
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) continue;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      KV_LOG_AS("OpenDB", LogTopic::kKv, kLogErr, "Failed to create db dir={} err={}", dir, ec.message());
      db_ = nullptr;
      return ec.value() == ENOSPC ? OrvuErr::NoSpaceLeft : OrvuErr::InternalError;
    }
  }
  rocksdb::DB* db = nullptr;
  rocksdb::Status s = OpenWithFamilies(&db);
  if (!s.ok()) {
    KV_LOG_AS("OpenDB", LogTopic::kKv, kLogErr, "Failed to open db={} err={}", path_, s.ToString());
    cf_handles_.clear();
    db_ = nullptr;
    return ToErr(s);
  }
  db_ = db;
  // Needs db_ and the handles, so it comes after both are set.
  ScanWatched();
  // Read back from the open database, since RocksDB may adjust the options it was given.
  rocksdb::Options effective = db_->GetOptions(cf_handles_[kv::kCfDefault]);
  KV_LOG_AS("OpenDB", LogTopic::kKv, kLogInfo, "Opened db path={} instance={}", path_,
            fmt::ptr(static_cast<const void*>(this)));
  KV_LOG_AS("OpenDB", LogTopic::kKv, kLogInfo, "max_open_files={}", effective.max_open_files);
  KV_LOG_AS("OpenDB", LogTopic::kKv, kLogInfo, "write_buffer_size={}", effective.write_buffer_size);
  KV_LOG_AS("OpenDB", LogTopic::kKv, kLogInfo, "max_write_buffer_number={}", effective.max_write_buffer_number);
  KV_LOG_AS("OpenDB", LogTopic::kKv, kLogInfo, "soft_pending_compaction_bytes_limit={}",
            effective.soft_pending_compaction_bytes_limit);
  KV_LOG_AS("OpenDB", LogTopic::kKv, kLogInfo, "hard_pending_compaction_bytes_limit={}",
            effective.hard_pending_compaction_bytes_limit);
  KV_LOG_AS("OpenDB", LogTopic::kKv, kLogInfo, "delayed_write_rate={}", effective.delayed_write_rate);
  KV_LOG_AS("OpenDB", LogTopic::kKv, kLogInfo, "max_background_jobs={}", effective.max_background_jobs);
  KV_LOG_AS("OpenDB", LogTopic::kKv, kLogInfo, "disable_auto_compactions={}", effective.disable_auto_compactions);
  return OrvuErr::OK;
}

// Moves the database aside to its path plus the backup suffix and opens an empty one in its place.
// The exclusive lock waits for all running operations, so no batch is in flight and only the
// waiting deletes have to be dropped.
OrvuErr LocalKV::Rebuild() {
  std::unique_lock lock(rwlock_);
  {
    // Their keys go with the old contents.
    std::lock_guard deferredLock(deferred_mutex_);
    // The filter is corrected before the list is cleared, as the entries are needed to find their
    // buckets.
    for (const Deferred& d : deferred_) FilterDeferred(d, -1);
    deferred_.clear();
    CountDeferred();
  }
  try {
    if (db_) {
      for (rocksdb::ColumnFamilyHandle* handle : cf_handles_) {
        if (handle) db_->DestroyColumnFamilyHandle(handle);
      }
    }
    cf_handles_.clear();
    watched_.store(true);
    delete db_;
    db_ = nullptr;
  } catch (const std::exception& e) {
    KV_LOG_AS("Rebuild", LogTopic::kKv, kLogWarn, "Rebuild db exception={}", e.what());
  }
  // A backup of an earlier rebuild goes first, so the database is always moved aside. When it
  // cannot be, the database is reopened as it was and the rebuild fails: its caller must not
  // take the old contents for a fresh database.
  const std::string backup = path_ + kv::kBackupSuffix;
  struct stat st;
  // lstat does not follow links: a symbolic link with the backup's name is unlinked itself and its
  // target stays.
  if (lstat(backup.c_str(), &st) == 0) {
    KV_LOG_AS("Rebuild", LogTopic::kKv, kLogWarn, "Remove old backup path={}", backup);
    const bool removed = S_ISDIR(st.st_mode) ? StorageTk::RmDirRec(backup) : unlink(backup.c_str()) == 0;
    if (!removed) {
      // Saved first, as logging may change errno.
      const int e = errno;
      KV_LOG_AS("Rebuild", LogTopic::kKv, kLogWarn, "Failed to remove old backup path={} err={}", backup, strerror(e));
      (void)OpenDB();
      return OrvuErr::InternalError;
    }
  }
  if (!StorageTk::RenameDirRec(path_, backup)) {
    const int e = errno;
    KV_LOG_AS("Rebuild", LogTopic::kKv, kLogWarn, "Failed to move db aside path={} err={}", path_, strerror(e));
    (void)OpenDB();
    return OrvuErr::InternalError;
  }
  // The path is free now, so OpenDB creates the folder again and every family with it.
  OrvuErr err = OpenDB();
  KV_LOG_AS("Rebuild", LogTopic::kKv, kLogInfo, "Rebuilt db err={}", OrvuErrToStr(err));
  return err;
}

// The templates are defined in this file, so other units can link only against what is
// instantiated here. A new template method needs a line in this list.
#define KV_INSTANTIATE(CF)                                                                             \
  template OrvuErr LocalKV::Get<CF>(CF, std::string, std::string*);                                  \
  template OrvuErr LocalKV::Put<CF>(CF, std::string, std::string);                                   \
  template OrvuErr LocalKV::Delete<CF>(CF, std::string, bool);                                       \
  template OrvuErr LocalKV::DeleteRange<CF>(CF, std::string, std::string);                           \
  template OrvuErr LocalKV::DeleteAll<CF>(CF);                                                       \
  template OrvuErr LocalKV::DeleteByPrefix<CF>(CF, std::string);                                     \
  template OrvuErr LocalKV::DeleteBySuffix<CF>(CF, std::string);                                     \
  template OrvuErr LocalKV::PrefixRangeEnd<CF>(CF, const std::string&, std::string*, bool*);          \
  template OrvuErr LocalKV::Flush<CF>(CF);                                                           \
  template OrvuErr LocalKV::GetBatch<CF>(CF, uint64_t, std::string&, bool&, KeyValueList&, std::string); \
  template OrvuErr LocalKV::Merge<CF>(CF, std::string, std::string&);                                \
  template OrvuErr LocalKV::CompactRange<CF>(CF, std::string, std::string);                          \
  template OrvuErr LocalKV::CompactAll<CF>(CF);                                                      \
  template bool LocalKV::GetIntProperty<CF>(CF, std::string, uint64_t*);

// Callers may name a family by its enum value or by a plain int; any other index type needs a line
// of its own.
KV_INSTANTIATE(kv::MdsCf)
KV_INSTANTIATE(int)
