// Group commit in front of the database for the writes that need no sync. Writers that arrive
// while a group is being written queue in the next group; its first writer leads it: it writes
// the batches of all its members as one batch, hands the lead to the next group and then wakes
// its own members with one notification.
//
// RocksDB groups concurrent writers itself, but its leader wakes every follower on its own, one
// after the other, so that most followers are still asleep when the next group forms: groups
// stayed near one writer each and every write paid its own log write plus a hand-off, which made
// throughput fall as writers were added. Here only one leader at a time is inside the database's
// write, so RocksDB's own queue stays empty, and a whole group wakes at once.
//
// Each member's batch stays whole and keeps its place: members are written in the order they
// joined, a group after the one before it, and a call returns only once the write that carried
// its batch is done. All members of a group share that write's status. Being put to sleep and
// woken costs more than a group's write on many machines, so a few waiters poll briefly first. Included only by the
// database units (RocksDB types).
#pragma once

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>
#include <rocksdb/write_batch.h>

#include <memory>
#include <mutex>

namespace kv {

class WriteGroups {
 public:
  WriteGroups() = default;
  WriteGroups(const WriteGroups&) = delete;
  WriteGroups& operator=(const WriteGroups&) = delete;

  // Writes `batch` with `options` (not synced; every caller passes the same options) in the
  // group it joins. `db` stays open while any caller is inside (the callers hold the database
  // wrapper's lock shared).
  rocksdb::Status Write(rocksdb::DB* db, const rocksdb::WriteOptions& options, rocksdb::WriteBatch* batch);

  // For tests: the batches the last written group carried, and those waiting in the open group.
  size_t last_group_size();
  size_t open_group_size();

 private:
  struct Group;

  // Writes `group`, then the groups that formed meanwhile (a few), and hands the lead on.
  void Lead(rocksdb::DB* db, const rocksdb::WriteOptions& options, std::shared_ptr<Group> group);
  static rocksdb::Status WriteGroup(rocksdb::DB* db, const rocksdb::WriteOptions& options, Group& group);

  std::mutex mutex_;
  // The group that takes new members; its first member leads it once the lead is free.
  std::shared_ptr<Group> open_;
  bool leading_ = false;
  size_t last_group_size_ = 0;
};

}  // namespace kv
