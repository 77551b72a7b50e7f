// What the lock-engine tests of a file inode share: an inode to lock and short flag names.
#pragma once

#include <cstdint>
#include <memory>

#include "common/net/message/LockDetails.h"
#include "common/net/message/StripePattern.h"
#include "mds/storage/FileInode.h"

namespace locktest {

// A regular file of one stripe target, nothing locked.
inline std::unique_ptr<FileInode> NewInode() {
  DiskFileInode rec("E-1");
  rec.pattern = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
  rec.pattern->MutableStripeOsds().push_back(101);
  return std::make_unique<FileInode>("E-1", &rec, DirEntryType::kRegularFile, 0);
}

inline constexpr int32_t kU = kFlockUnlock;
inline constexpr int32_t kX = kFlockExclusive;
inline constexpr int32_t kS = kFlockShared;
inline constexpr int32_t kN = kFlockNoWait;
inline constexpr int32_t kC = kFlockCancel;

// Whether a waiter with this lock id is in any of the lists.
template <class... Lists>
bool Waits(const std::string& id, const Lists&... lists) {
  const auto in = [&](const auto& list) {
    for (const auto& w : list) {
      if (w.lock_id == id) return true;
    }
    return false;
  };
  return (in(lists) || ...);
}

}  // namespace locktest
