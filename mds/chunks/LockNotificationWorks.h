// The works that tell clients of granted locks (LockGrantedMsg, 3023) and clean up after clients
// that do not answer. LockEntryNotificationWork serves whole-file and append locks,
// LockRangeNotificationWork POSIX and Windows byte-range locks; LockGrantNotifier, the server's
// LockingNotifier, queues one work per batch of granted waiters on the mirror-communication
// queue and returns.
//
// A work sends each waiter its datagram up to lock_grant_nr_retries times, lock_grant_wait_ms
// apart, and waits for the acknowledgements (AckMsg, 4003) between sends; an acknowledgement
// counts only from an address of the waiter's own client. Waiters that never answered are
// unlocked again under the file's file-id lock; when more than one is missing, every waiter
// still queued on the file is cancelled first. On a mirrored file each such unlock and cancel is
// sent to the mirror buddy (FlockEntrySyncMsg 3043, FlockRangeSyncMsg 3044). A further grant
// made by such an unlock is queued as a new work.
//
// Ack ids: "<secs>-<counter>-elck-<lock_id>" ("-rlck-" for range works), both numbers upper-case
// hexadecimal; the counter of each work class starts at a random value, and a lock id seen twice
// in one work takes a fresh counter value, so no two waiters share an id.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "common/net/message/LockDetails.h"
#include "common/threading/Work.h"
#include "mds/chunks/LockingNotifier.h"

class FileInode;
class LockNotifyEnv;

class LockEntryNotificationWork : public Work {
 public:
  LockEntryNotificationWork(LockNotifyEnv& env, LockingNotifier& notifier, LockEntryNotifyType lockType,
                            std::string parentEntryId, std::string entryId, bool mirrored,
                            std::list<EntryLockDetails> waiters);
  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;

  static uint32_t IncAckCounter();

  // The unlock of a waiter whose grant went unanswered, its cascade and its sync.
  void UnlockWaiter(FileInode& inode, EntryLockDetails waiter);
  void CancelAllWaiters(FileInode& inode);
  // The sync request to the buddy: an unlock of waiter, or with none a cancel of all waiters.
  void SendToSlave(const EntryLockDetails* waiter);

 private:
  LockNotifyEnv& env_;
  LockingNotifier& notifier_;
  LockEntryNotifyType lock_type_;
  std::string parent_entry_id_;
  std::string entry_id_;
  bool mirrored_;
  std::list<EntryLockDetails> waiters_;
};

class LockRangeNotificationWork : public Work {
 public:
  LockRangeNotificationWork(LockNotifyEnv& env, LockingNotifier& notifier, std::string parentEntryId,
                            std::string entryId, bool mirrored, std::list<RangeLockDetails> waiters, bool isWindows);
  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;

  static uint32_t IncAckCounter();

  void UnlockWaiter(FileInode& inode, RangeLockDetails waiter);
  void CancelAllWaiters(FileInode& inode);
  void SendToSlave(const RangeLockDetails* waiter);

 private:
  LockNotifyEnv& env_;
  LockingNotifier& notifier_;
  std::string parent_entry_id_;
  std::string entry_id_;
  bool mirrored_;
  std::list<RangeLockDetails> waiters_;
  bool windows_;
};

// The server's LockingNotifier. env outlives it and every work it queued.
class LockGrantNotifier : public LockingNotifier {
 public:
  explicit LockGrantNotifier(LockNotifyEnv& env) : env_(env) {}
  LockGrantNotifier(const LockGrantNotifier&) = delete;
  LockGrantNotifier& operator=(const LockGrantNotifier&) = delete;

  void NotifyGrantedWaiters(LockEntryNotifyType type, const std::string& parentEntryId, const std::string& entryId,
                            bool mirrored, std::list<EntryLockDetails> granted) override;
  void NotifyGrantedWaiters(const std::string& parentEntryId, const std::string& entryId, bool mirrored,
                            std::list<RangeLockDetails> granted, bool isWindows) override;

 private:
  LockNotifyEnv& env_;
};
