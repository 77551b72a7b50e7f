// Thin wrapper over the metadata RocksDB database: typed single-key operations, atomic batches,
// multi-get, paged scans, flush and compaction. Every operation returns OrvuErr (bool where it
// only answers yes or no), takes the wrapper's lock shared for its whole run, and answers
// InternalError with "DB is not available" while no database is open; no RocksDB type reaches
// the caller except through the few declarations below, which only name RocksDB classes.
// Column-family arguments are kv::MdsCf values (or the same index as int); they are not range
// checked. The object must outlive every caller; its destructor takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/toolkit/OrvuErr.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/RwLock.h"

namespace rocksdb {
class DB;
class ColumnFamilyHandle;
class Iterator;
class Snapshot;
class Status;
struct ReadOptions;
}  // namespace rocksdb

// The one conversion of a RocksDB status code (rocksdb::Status::Code) to OrvuErr.
OrvuErr KvStatusToOrvuErr(int code);

class LocalKV {
 public:
  enum ValueType : int {
    kInvalid = -1,
    kDelete = 0,
    kPut = 1,
    kDeleteRange = 2,  // [key, value)
    kMerge = 3,
  };

  struct BatchItem {
    BatchItem(int cf, const std::string& key, const std::string& value)
        : cf(cf), key(key), value(value), op(kPut) {}
    BatchItem(int cf, const std::string& key, const std::string& value, ValueType op)
        : cf(cf), key(key), value(value), op(op) {}
    int cf;
    std::string key;
    std::string value;
    ValueType op;
  };

  using KeyValueList = std::vector<std::pair<std::string, std::string>>;

  static const std::string kWal;

  LocalKV();
  virtual ~LocalKV();
  LocalKV(const LocalKV&) = delete;
  LocalKV& operator=(const LocalKV&) = delete;

  // Reports a RocksDB I/O error or corruption; runs with the shared lock held and must not take
  // it exclusively.
  virtual void HandleEio(rocksdb::Status status);

  template <typename CF>
  OrvuErr Get(CF cf, std::string key, std::string* value);
  OrvuErr Get(int cf, std::string key, std::string* value, rocksdb::ReadOptions& readOptions);
  template <typename CF>
  OrvuErr Put(CF cf, std::string key, std::string value);
  // `single` selects RocksDB's single delete, valid only for a key put once and never changed.
  template <typename CF>
  OrvuErr Delete(CF cf, std::string key, bool single);
  template <typename CF>
  OrvuErr DeleteRange(CF cf, std::string begin, std::string end);
  // Every key of the family: below the one-byte key 0xFF in a bytewise family (keys that begin
  // with 0xFF stay), every key up to and including the last one in a family ordered by
  // RecycleComparator, where no single key sorts after all others.
  template <typename CF>
  OrvuErr DeleteAll(CF cf);
  // Walks the keys that begin with `prefix` (every key for ""; for DeleteBySuffix the keys that
  // end with `suffix`) and deletes them one write each. The first failing delete stops the walk
  // and is returned; OK when nothing matched.
  template <typename CF>
  OrvuErr DeleteByPrefix(CF cf, std::string prefix);
  template <typename CF>
  OrvuErr DeleteBySuffix(CF cf, std::string suffix);
  // The excluded end of the range holding exactly the keys that begin with `prefix`, in the
  // family's own order. Where no such key exists (a prefix all of whose keys would be the
  // largest), the end lies just past the family's last key; `*none` is then set when the family
  // is empty. InternalError while no database is open.
  template <typename CF>
  OrvuErr PrefixRangeEnd(CF cf, const std::string& prefix, std::string* end, bool* none);
  // Flushes the family's memtable and waits for it.
  template <typename CF>
  OrvuErr Flush(CF cf);
  // Whether the family is ordered by RecycleComparator instead of bytewise.
  static bool UsesRecycleOrder(int cf);
  // One page from `key` (inclusive) up to `seekEnd` (inclusive; empty: no end), at most `max`
  // pairs appended to `out`. `more` tells whether another page follows; `key` is then its first
  // key. The end comparison is plain bytewise whatever the family's comparator.
  template <typename CF>
  OrvuErr GetBatch(CF cf, uint64_t max, std::string& key, bool& more, KeyValueList& out,
                   std::string seekEnd);
  template <typename CF>
  OrvuErr Merge(CF cf, std::string key, std::string& value);
  template <typename CF>
  OrvuErr CompactRange(CF cf, std::string begin, std::string end);
  template <typename CF>
  OrvuErr CompactAll(CF cf);
  template <typename CF>
  bool GetIntProperty(CF cf, std::string property, uint64_t* value);

  // All items or none; an empty list returns OK without locking. A synced batch also carries
  // the deferred deletes (DeferDelete), ahead of its own items, as does any batch for the
  // deferred deletes of a group it puts or merges a key of.
  OrvuErr WriteBatch(std::vector<BatchItem>& items, bool sync);
  // A delete that need not be written before the caller goes on: it rides in the next synced
  // batch (whoever writes it), so it costs no write of its own. The first `group` bytes of the
  // key (all of it by default) name the records of one thing, an entry's intents say: a later
  // put or merge of a key that begins with them (Put, Merge, WriteBatch) carries the delete in
  // its own write, ahead of its items, so no later record of the group is stored without the
  // delete before it, and a put of the key itself stays (the delete is cancelled). A write of
  // such a key while another write is storing the delete waits for that one. Only for keys
  // whose survival of a crash start-up handles as before the delete while no later record of
  // their group is stored (a finished change's intent, which start-up finishes once more and
  // drops). At most kMaxDeferredDeletes wait: the call that reaches the cap writes them all
  // (unsynced), as the destructor does with those left.
  static constexpr size_t kMaxDeferredDeletes = 64;
  void DeferDelete(int cf, std::string key, size_t group = std::string::npos);
  // Writes the waiting deferred deletes now (unsynced); for tests and a clean close.
  OrvuErr FlushDeferredDeletes();
  OrvuErr WriteBatch(std::vector<std::tuple<int, std::string, std::string>>& puts);
  // One code per key in key order; a single InternalError when no database is open.
  std::vector<OrvuErr> MultiGet(std::vector<int>& cfs, std::vector<std::string>& keys,
                                std::vector<std::string>& values);
  OrvuErr FlushAll();
  // Every family in turn, each under its own shared hold.
  void CompactAll();

  // The caller holds the lock exclusively.
  OrvuErr OpenDB();
  // Opens the store with every family of the options, making the missing ones; fills cf_handles_.
  rocksdb::Status OpenWithFamilies(rocksdb::DB** db);
  // Closes the database, moves its directory to path + ".backup" and opens an empty one.
  OrvuErr Rebuild();

  const std::string& path() const { return path_; }
  kv::RwLock& rwlock() { return rwlock_; }

  // One prefix of one family whose keys are known to be absent without a read: set before the
  // database opens. MayHoldWatched() answers false only while no key of it was stored at the
  // last open and none was put or merged since (a delete leaves it true); without a prefix, and
  // while no database is open, it answers true.
  void WatchPrefix(int cf, std::string prefix);
  bool MayHoldWatched() const { return watched_.load(); }

 protected:
  // RocksDB option objects; defined only inside mds/kv.
  struct Options;

  std::string path_;
  rocksdb::DB* db_ = nullptr;
  std::unique_ptr<Options> opts_;
  std::vector<rocksdb::ColumnFamilyHandle*> cf_handles_;
  kv::RwLock rwlock_;

  // Reads that see every batch whole. The database inserts a batch's keys into its memtable
  // after the batch's log write has made it part of the newest snapshot (unordered writes, see
  // MetaKV.cpp), so a read meanwhile may find some of its keys and not the others. These wait
  // until every batch written before them is in; each read of many keys (a scan, a multi-get)
  // goes through them. Caller holds rwlock_ (either way) and a database is open.
  std::unique_ptr<rocksdb::Iterator> NewIterator(int cf);
  std::unique_ptr<rocksdb::Iterator> NewIterator(int cf, const rocksdb::ReadOptions& base);
  // Released with db_->ReleaseSnapshot.
  const rocksdb::Snapshot* WholeBatchesSnapshot();

 private:
  // A batch counts in the epoch it began in until it is written, see WholeBatchesSnapshot.
  size_t EnterBatch();
  void LeaveBatch(size_t slot) { batches_in_epoch_[slot].fetch_sub(1, std::memory_order_release); }
  std::atomic<uint64_t> batch_epoch_{0};
  std::array<std::atomic<uint64_t>, 2> batches_in_epoch_{};
  std::mutex whole_view_mutex_;

  struct Deferred {
    int cf;
    std::string key;
    size_t group;  // bytes of key that name its group, at most key.size()
    bool Covers(int other_cf, const std::string& other) const {
      return cf == other_cf && other.size() >= group && other.compare(0, group, key, 0, group) == 0;
    }
  };
  // The deferred deletes a write takes: all of them (take_all) or those of the groups its items
  // put or merge. They count as being written (in_flight_) until Release.
  uint64_t TakeDeferred(const std::vector<BatchItem>& items, bool take_all, std::vector<Deferred>* taken);
  void ReleaseDeferred(uint64_t token, std::vector<Deferred>& taken, bool written);
  bool WritesDeferredGroup(int cf, const std::string& key);
  // Caller holds deferred_mutex_: deferred_count_ follows the two lists.
  void CountDeferred();
  // Whether a deferred or in-flight delete may cover the key: false for certain without the
  // mutex when no counted group of its family is a prefix of it.
  bool MayCoverDeferred(int cf, const std::string& key) const;
  // Caller holds deferred_mutex_: counts a delete into (by 1) or out of (by -1) the filter.
  void FilterDeferred(const Deferred& d, int by);
  OrvuErr WriteBatchTaking(std::vector<BatchItem>& items, bool sync, bool take_all);

  // Before the write of a key of the watched prefix: MayHoldWatched() answers true from here.
  void NoteWrite(int cf, const std::string& key) {
    if (cf == watch_cf_ && !watch_prefix_.empty() && key.starts_with(watch_prefix_)) watched_.store(true);
  }
  // Under rwlock_ held exclusively, or before any other thread uses the database.
  void ScanWatched();

  int watch_cf_ = -1;
  std::string watch_prefix_;
  std::atomic<bool> watched_{true};

  // The deferred deletes, oldest first, and those a write is storing now (by its token).
  std::mutex deferred_mutex_;
  std::condition_variable deferred_written_;
  std::vector<Deferred> deferred_;
  std::vector<std::pair<uint64_t, Deferred>> in_flight_;
  uint64_t next_token_ = 0;
  // deferred_.size() + in_flight_.size(), read without the mutex by every write.
  std::atomic<size_t> deferred_count_{0};
  // The deferred and in-flight deletes by bucket of (family, group), and the lengths of their
  // groups (bit length % 64), written under the mutex and read without it: a write whose keys
  // fall in no counted bucket (a new entry's intent, while those of finished creates wait)
  // takes no lock. Buckets enough that the 64 deletes that wait at most seldom share one with a
  // write's key.
  static constexpr size_t kGroupBuckets = 4096;
  std::array<std::atomic<uint32_t>, kGroupBuckets> group_buckets_{};
  std::atomic<uint64_t> group_lens_{0};
};
