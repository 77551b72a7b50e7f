// One byte-range lock and one whole-file lock (or request), as a file inode keeps them granted
// and waiting. The lock handlers grant, queue and wake; the inode only holds and checks.
#pragma once

#include <cstdint>
#include <string>

struct RangeLockDetails {
  static constexpr uint32_t kExclusive = 0x4;
  static constexpr uint32_t kShared = 0x10;

  uint32_t client_id = 0;
  int32_t pid = 0;
  std::string lock_id;
  uint32_t flags = 0;
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive

  bool IsExclusive() const { return (flags & kExclusive) != 0; }
  // The owner (client id, pid) as one value.
  uint64_t Owner() const { return (uint64_t{client_id} << 32) | static_cast<uint32_t>(pid); }
  bool SameOwner(const RangeLockDetails& o) const { return Owner() == o.Owner(); }
  bool Overlaps(const RangeLockDetails& o) const { return end >= o.start && o.end >= start; }

  // Granted exclusive locks of one kind are unique by start.
  struct ExclusiveCmp {
    bool operator()(const RangeLockDetails& a, const RangeLockDetails& b) const { return a.start < b.start; }
  };
  // One owner's shared locks are unique by start.
  struct SharedCmp {
    bool operator()(const RangeLockDetails& a, const RangeLockDetails& b) const {
      if (a.pid != b.pid) return a.pid < b.pid;
      if (a.client_id != b.client_id) return a.client_id < b.client_id;
      return a.start < b.start;
    }
  };
};

struct EntryLockDetails {
  uint32_t client_id = 0;
  int64_t owner_fd = -1;  // -1 in an empty holder
  uint32_t pid = 0;
  std::string lock_id;
  uint32_t flags = 0;

  bool operator==(const EntryLockDetails&) const = default;

  struct Cmp {
    bool operator()(const EntryLockDetails& a, const EntryLockDetails& b) const {
      if (a.owner_fd != b.owner_fd) return a.owner_fd < b.owner_fd;
      return a.client_id < b.client_id;
    }
  };
};
