// The advisory-lock members of a file inode: whole-file and append holders with their waiting
// requests, and the POSIX and Windows byte-range locks with theirs. A file inode embeds one; the
// lock engines work on it under the inode's lock. Its block is the form in which the session
// store images carry a file's locks over a restart, a resync or the move of an open file.
//
// Block layout (little-endian): u32 0xFFFFFFFF, u32 version (4 is written), then the members in
// declaration order below with the versions that carry them:
//   exclusive_append_flock_, exclusive_entry_flock_           records          all versions
//   shared_entry_flocks_, exclusive_range_flocks_,
//   shared_range_flocks_                                      collections      all versions
//   win_exclusive_range_flocks_, win_shared_range_flocks_     collections      from 2
//   append_flock_waiters_, append_flock_waiter_ids_,
//   exclusive_entry_flock_waiters_, shared_entry_flock_waiters_, entry_flock_waiter_ids_,
//   exclusive_range_flock_waiters_, shared_range_flock_waiters_, range_flock_waiter_ids_,
//   win_exclusive_range_flock_waiters_, win_shared_range_flock_waiters_,
//   win_range_flock_waiter_ids_                               from 3
//   win_range_flock_granted_ids_                              from 4
// A collection is u32 size (its 8 header bytes included), u32 count, the records; a string set is
// u32 size, u32 count, each id with a NUL. A block whose first word is not the marker is the
// oldest layout without marker and version (the first five members only); a version above 4
// reads as 4.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>

#include "common/net/message/LockDetails.h"

class Decoder;
class Encoder;

struct LockState {
  static constexpr uint32_t kMarker = 0xFFFFFFFFu;
  static constexpr uint32_t kVersion = 4;

  using ExclusiveRangeSet = std::set<RangeLockDetails, RangeLockDetails::ExclusiveCmp>;
  using SharedRangeSet = std::set<RangeLockDetails, RangeLockDetails::SharedCmp>;
  using WinSharedRangeSet = std::set<RangeLockDetails, RangeLockDetails::WinSharedCmp>;
  using RangeWaiters = std::list<RangeLockDetails>;

  // Writes the block in the newest version.
  void Encode(Encoder& enc) const;
  // Reads a block of any version into these members: the holders are overwritten, each
  // collection present in the block is emptied and refilled, members the version lacks keep
  // what they hold. The caller checks the decoder.
  void Decode(Decoder& dec);

  bool operator==(const LockState&) const = default;

  EntryLockDetails exclusive_append_flock_;
  std::list<EntryLockDetails> append_flock_waiters_;
  std::set<std::string> append_flock_waiter_ids_;
  EntryLockDetails exclusive_entry_flock_;
  std::set<EntryLockDetails, EntryLockDetails::Cmp> shared_entry_flocks_;
  std::list<EntryLockDetails> exclusive_entry_flock_waiters_;
  std::list<EntryLockDetails> shared_entry_flock_waiters_;
  std::set<std::string> entry_flock_waiter_ids_;
  ExclusiveRangeSet exclusive_range_flocks_;
  SharedRangeSet shared_range_flocks_;
  RangeWaiters exclusive_range_flock_waiters_;
  RangeWaiters shared_range_flock_waiters_;
  std::set<std::string> range_flock_waiter_ids_;
  ExclusiveRangeSet win_exclusive_range_flocks_;
  WinSharedRangeSet win_shared_range_flocks_;
  RangeWaiters win_exclusive_range_flock_waiters_;
  RangeWaiters win_shared_range_flock_waiters_;
  std::set<std::string> win_range_flock_waiter_ids_;
  std::set<std::string> win_range_flock_granted_ids_;
};
