// The lock sets of mirrored requests: a single entry-lock holder, a std::tuple of holders
// (std::tuple<> for requests that lock nothing) or RenameLocks. A set is owned by its request;
// holders are not synchronised (the entry tables are).
//
// Release order is part of the contract, since a waiter woken by the first release may already
// find the second key free or still held: a tuple releases first element first, RenameLocks its
// last member first. ReleaseLockSet empties a set in that order; the framework uses it instead
// of relying on the library's member destruction order.
#pragma once

#include <tuple>
#include <type_traits>
#include <utility>

#include "mds/session/EntryLockStore.h"

// The entry locks of one rename, filled by the rename handler (directory locks exclusive, in
// ascending order of directory id).
class RenameLocks {
 public:
  RenameLocks() = default;
  RenameLocks(const RenameLocks&) = delete;
  RenameLocks& operator=(const RenameLocks&) = delete;
  RenameLocks(RenameLocks&& other) noexcept { TakeFrom(other); }
  // Takes over all seven holders of other first, then releases the seven held before.
  RenameLocks& operator=(RenameLocks&& other) noexcept {
    if (this != &other) {
      RenameLocks old;
      old.TakeFrom(*this);
      TakeFrom(other);
    }
    return *this;
  }
  ~RenameLocks() { Release(); }

  // Releases the held entries, last member first.
  void Release() {
    Drop(to_file_lock);
    Drop(moved_dir_lock);
    Drop(from_file_lock);
    Drop(to_dir_lock);
    Drop(from_dir_lock);
    Drop(to_name_lock);
    Drop(from_name_lock);
  }

  ParentNameLock from_name_lock;
  ParentNameLock to_name_lock;
  DirIDLock from_dir_lock;
  DirIDLock to_dir_lock;
  FileIDLock from_file_lock;
  DirIDLock moved_dir_lock;
  FileIDLock to_file_lock;

 private:
  template <class H>
  static void Drop(H& holder) {
    H gone = std::move(holder);
  }
  void TakeFrom(RenameLocks& o) {
    from_name_lock = std::move(o.from_name_lock);
    to_name_lock = std::move(o.to_name_lock);
    from_dir_lock = std::move(o.from_dir_lock);
    to_dir_lock = std::move(o.to_dir_lock);
    from_file_lock = std::move(o.from_file_lock);
    moved_dir_lock = std::move(o.moved_dir_lock);
    to_file_lock = std::move(o.to_file_lock);
  }
};

namespace locksets {

template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};

}  // namespace locksets

// Empties a lock set in its release order and leaves it empty.
template <class LockSet>
void ReleaseLockSet(LockSet& set) {
  if constexpr (locksets::IsTuple<LockSet>::value) {
    // One call per element, so that each element is gone before the next one is touched.
    std::apply([](auto&... holders) { ([&holders] { auto gone = std::move(holders); }(), ...); }, set);
  } else if constexpr (std::is_same_v<LockSet, RenameLocks>) {
    set.Release();
  } else {
    LockSet gone = std::move(set);
  }
}
