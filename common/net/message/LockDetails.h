// One whole-file lock and one byte-range lock (granted or waiting), as a file inode keeps them
// and as the session store files and the lock-state sync requests carry them. The records are
// plain values; the lock engines grant, queue and wake, the inode holds them.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EncDec.h"

// Request bits of both record kinds.
inline constexpr int32_t kFlockUnlock = 0x1;
inline constexpr int32_t kFlockExclusive = 0x2;
inline constexpr int32_t kFlockShared = 0x4;
inline constexpr int32_t kFlockNoWait = 0x8;
inline constexpr int32_t kFlockCancel = 0x10;

// The letters of the text forms: "u", "s", "x", "c", then "w" when the request may wait.
std::string FlockFlagLetters(int32_t flags);

// Owner: (client_id, fd). client_id 0 marks the empty holder.
struct EntryLockDetails {
  uint32_t client_id = 0;
  int64_t fd = -1;
  int32_t pid = 0;
  std::string lock_id;
  int32_t flags = 0;

  bool IsSet() const { return client_id != 0; }
  bool operator==(const EntryLockDetails&) const = default;
  // "(client={} fd={} pid={} id={} flags={}({}))"
  std::string ToStr() const;

  // u32 client_id, i64 fd, i32 pid, lock_id padded to 4, i32 flags; 28 bytes with an empty id.
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->client_id % obj->fd % obj->pid % encdec::Str(obj->lock_id, 4) % obj->flags;
  }

  // The order of the shared holders: by fd, then client; one entry per owner.
  struct Cmp {
    bool operator()(const EntryLockDetails& a, const EntryLockDetails& b) const {
      if (a.fd != b.fd) return a.fd < b.fd;
      return a.client_id < b.client_id;
    }
  };
};

// Owner: (client_id, pid). Ranges are inclusive at both ends.
struct RangeLockDetails {
  uint32_t client_id = 0;
  int32_t pid = 0;
  std::string lock_id;
  int32_t flags = 0;
  uint64_t start = 0;
  uint64_t end = 0;

  bool IsExclusive() const { return (flags & kFlockExclusive) != 0; }
  // The owner (client id, pid) as one value.
  uint64_t Owner() const { return (uint64_t{client_id} << 32) | static_cast<uint32_t>(pid); }
  bool SameOwner(const RangeLockDetails& o) const { return Owner() == o.Owner(); }
  bool Overlaps(const RangeLockDetails& o) const { return end >= o.start && o.end >= start; }
  bool operator==(const RangeLockDetails&) const = default;
  // "(client={} pid={} id={} range={}-{} flag={}({}))"
  std::string ToStr() const;

  // u32 client_id, i32 pid, lock_id padded to 4, i32 flags, u64 start, u64 end; 36 bytes with
  // an empty id.
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->client_id % obj->pid % encdec::Str(obj->lock_id, 4) % obj->flags % obj->start % obj->end;
  }

  // Granted exclusive locks of one family are unique by start.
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
  // Windows shared locks are separate objects, each kept: two of one owner at one start differ
  // by their end or their id.
  struct WinSharedCmp {
    bool operator()(const RangeLockDetails& a, const RangeLockDetails& b) const {
      if (a.pid != b.pid) return a.pid < b.pid;
      if (a.client_id != b.client_id) return a.client_id < b.client_id;
      if (a.start != b.start) return a.start < b.start;
      if (a.end != b.end) return a.end < b.end;
      return a.lock_id < b.lock_id;
    }
  };
};
