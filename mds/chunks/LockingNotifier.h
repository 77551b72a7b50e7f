// Who tells clients that their waiting locks were granted. A lock change that granted waiters
// hands them over after the inode lock is released; the notifier queues the sending and returns
// at once. An empty list sends nothing.
#pragma once

#include <list>
#include <string>

#include "common/net/message/LockDetails.h"

enum class LockEntryNotifyType : int {
  kNotifyAppend = 0,
  kNotifyFlockEntry = 1,
};

class LockingNotifier {
 public:
  virtual ~LockingNotifier() = default;

  // Whole-file or append waiters.
  virtual void NotifyGrantedWaiters(LockEntryNotifyType type, const std::string& parentEntryId,
                                    const std::string& entryId, bool mirrored,
                                    std::list<EntryLockDetails> granted) = 0;
  // POSIX (isWindows false) or Windows byte-range waiters.
  virtual void NotifyGrantedWaiters(const std::string& parentEntryId, const std::string& entryId, bool mirrored,
                                    std::list<RangeLockDetails> granted, bool isWindows) = 0;
};
