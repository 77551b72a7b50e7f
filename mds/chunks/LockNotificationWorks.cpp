/*
 * Tells clients that their queued locks were granted, and takes the locks back from those that
 * never acknowledge. LockGrantNotifier turns a batch of granted waiters into a work; the work's
 * Process runs SendGrants, which resends until the acknowledgements are in or the attempts are
 * used up, and then unlocks the missing waiters on the inode. An unlock can grant further waiters,
 * which go back through the notifier as a new work, so a chain of grants never recurses. The file
 * lock is taken only after the waiting is over.
 */
#include "mds/chunks/LockNotificationWorks.h"

#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "common/net/message/FLockMsgs.h"
#include "common/net/message/FlockSyncMsgs.h"
#include "common/net/sock/AckCache.h"
#include "common/net/sock/DatagramNode.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/chunks/LockNotifyEnv.h"
#include "mds/session/EntryLockStore.h"
#include "mds/storage/FileInode.h"

namespace {

constexpr unsigned kAnyUser = 0xFFFFFFFF;
// The request bits that an unlock must not carry along; other flag bits of the waiter survive.
constexpr int32_t kClearedOnUnlock = kFlockExclusive | kFlockShared | kFlockCancel;

// A counter per work class, started at a random value so that ids of an earlier run of the
// process (which a client may still answer) are not made again right away.
class AckCounter {
 public:
  // Works of one class can run on several workers at once, so seeding and counting share the
  // mutex. The value is unsigned and wraps from 0xFFFFFFFF to 0.
  uint32_t Next() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!seeded_) {
      value_ = std::random_device{}();
      seeded_ = true;
    }
    return value_++;
  }

 private:
  std::mutex mutex_;
  uint32_t value_ = 0;
  bool seeded_ = false;
};

AckCounter entry_counter;
AckCounter range_counter;

// The send-and-wait part that both works share. Waiters are those of the work; the returned
// pointers point into that list.
template <class Details>
struct GrantRound {
  // Points into the work's own waiter list, so that list must not lose elements while the round is
  // in use.
  std::vector<Details*> missing;  // in ack-id order
  size_t received = 0;
};

// Builds one ack id per waiter, registers them all, then sends and waits in turns. Whatever is
// left in waiting at the end is reported as missing, whether the client stayed silent, was unknown
// or its message did not fit. If the loop never gets to send, because retries is 0 or the
// application is stopping, every waiter is missing. The out buffer is reused for each datagram.
template <class Details>
GrantRound<Details> SendGrants(LockNotifyEnv& env, std::list<Details>& waiters, const char* tag,
                               uint32_t (*nextCounter)(), char* out, unsigned outLen, bool range) {
  GrantRound<Details> round;
  if (waiters.empty()) return round;
  const unsigned retries = env.GrantNrRetries();
  const unsigned waitMs = env.GrantWaitMs();
  AckCache* cache = env.GrantAckCache();
  const uint32_t granter = env.GranterNodeId();
  const std::string secs = StringTk::UIntToHexStr(env.WallClockSecs());
  // Each call draws a new counter value, while the seconds are read once for the whole round. With
  // seconds 1700000000 and counter 31, an entry work gets "6553F100-1F-elck-".
  auto prefix = [&]() { return secs + "-" + StringTk::UIntToHexStr(nextCounter()) + tag; };

  WaitAckMap waiting;
  WaitAckMap received;
  WaitAckNotification notification;
  std::map<std::string, Details*> byAck;
  const std::string shared = prefix();
  for (Details& waiter : waiters) {
    // The ids are made once, before the first attempt, and resends carry the same id, so a late
    // answer to an earlier datagram still counts. For two waiters with lock id "A", the first gets
    // "6553F100-1F-elck-A" and the second, after a new draw, "6553F100-20-elck-A".
    std::string id = shared + waiter.lock_id;
    // Two waiters of one work with the same lock id: the second one gets its own id.
    while (waiting.count(id) != 0) id = prefix() + waiter.lock_id;
    // The node is still null here; it is filled in just before the first send, once the client has
    // been looked up.
    WaitAck wait{id, nullptr, true};
    waiting.emplace(id, wait);
    byAck.emplace(id, &waiter);
  }
  // Keeps every client record a wait points at alive until the ids are unregistered.
  std::vector<std::shared_ptr<DatagramNode>> nodes;
  // Registered before anything is sent, so that an acknowledgement arriving at once finds its id.
  // From here until UnregWaitAcks the cache may change both maps, so they are touched only under
  // notification.mutex.
  if (cache != nullptr) cache->RegWaitAcks(&waiting, &received, &notification);

  for (unsigned attempt = 0; attempt < retries; ++attempt) {
    if (env.AppTerminating()) break;
    std::vector<std::string> pending;
    {
      // Takes a copy of the ids still unanswered, so that the lock is not held while messages are
      // built and sent and acknowledgements can come in meanwhile. Waiters already answered drop
      // out of later attempts.
      std::lock_guard<std::mutex> lock(notification.mutex);
      for (const auto& [id, wait] : waiting) pending.push_back(id);
    }
    for (const std::string& id : pending) {
      Details* waiter = byAck[id];
      LockGrantedMsg msg;
      msg.lock_id = waiter->lock_id;
      msg.SetAckId(id);
      msg.granter_node_id = granter;
      msg.set_user_id(kAnyUser);
      bool fits = false;
      const uint32_t len = msg.Serialize(out, outLen, &fits);
      if (!fits) {
        if (range) {
          ORVU_LOG(LogTopic::kGeneral, kLogErr, "BUG(?): Buffer is too small for msg. encodation={}/{}", outLen, len);
        } else {
          ORVU_LOG(LogTopic::kGeneral, kLogErr, "BUG(?): buffer is too small for msg. encodation={}/{}", outLen, len);
        }
        // The waiter stays in waiting, so it is tried again in the next attempt and ends up among
        // the missing if it never fits.
        continue;
      }
      std::shared_ptr<DatagramNode> node = env.RefGrantClient(waiter->client_id);
      if (!node) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to grant lock to unknown client. client_id={}",
                 waiter->client_id);
        // Not final: a client that registers before the next attempt still gets its datagram then.
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(notification.mutex);
        auto it = waiting.find(id);
        // The id may have been acknowledged since the copy was taken, hence the new lookup. The
        // node is set before the send so that the answer can be matched to this client. If a later
        // attempt finds a different record for the client, the wait moves to it and the old one
        // stays referenced in nodes.
        if (it != waiting.end() && it->second.node != node.get()) {
          nodes.push_back(node);
          it->second.node = node.get();
        }
      }
      env.SendGrantDatagram(*node, out, len);
    }
    // Ends early once everything is acknowledged. Without a cache no answer can be recorded, so
    // one send is made and all waiters count as missing.
    if (cache == nullptr || cache->WaitForAckCompletion(&waiting, &notification, static_cast<int>(waitMs))) break;
  }
  // Must run on the way out of the loop in every case, because the cache holds pointers to maps
  // and a notification that live on this stack frame.
  if (cache != nullptr) cache->UnregWaitAcks(&waiting);

  // Unregistered: the maps are the work's alone again.
  round.received = received.size();
  // Both maps were filled with the same ids, so the lookup in byAck finds an existing waiter each
  // time.
  for (const auto& [id, wait] : waiting) round.missing.push_back(byAck[id]);
  return round;
}

uint32_t NextEntryCounter() { return entry_counter.Next(); }
uint32_t NextRangeCounter() { return range_counter.Next(); }

}  // namespace

// ---- whole-file and append locks ----

LockEntryNotificationWork::LockEntryNotificationWork(LockNotifyEnv& env, LockingNotifier& notifier,
                                                     LockEntryNotifyType lockType, std::string parentEntryId,
                                                     std::string entryId, bool mirrored,
                                                     std::list<EntryLockDetails> waiters)
    : env_(env), notifier_(notifier), lock_type_(lockType), parent_entry_id_(std::move(parentEntryId)),
      entry_id_(std::move(entryId)), mirrored_(mirrored), waiters_(std::move(waiters)) {}

uint32_t LockEntryNotificationWork::IncAckCounter() { return NextEntryCounter(); }

void LockEntryNotificationWork::Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) {
  (void)bufIn;
  (void)lenIn;
  // An empty batch would otherwise go through to an inode lookup for nothing.
  if (waiters_.empty()) return;
  GrantRound<EntryLockDetails> round =
      SendGrants(env_, waiters_, "-elck-", &NextEntryCounter, bufOut, lenOut, false);
  if (round.missing.empty()) return;
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Some replies to lock grants missing. Received {}/{}", round.received,
           waiters_.size());
  // Looked up only now, so a round in which everyone answered never references the file. If the
  // inode cannot be referenced, nothing is unlocked and the buddy is not told.
  std::shared_ptr<FileInode> inode = env_.RefLockedFile(parent_entry_id_, entry_id_, mirrored_);
  if (!inode) return;
  // Declared outside the if so that the lock lasts to the end of Process and covers the cancel and
  // all unlocks as one step. Being declared after inode, it is released before the inode reference
  // goes.
  FileIDLock fileLock;
  if (EntryLockStore* locks = env_.GrantEntryLocks()) fileLock = FileIDLock(locks, entry_id_);
  // Has to come before the unlocks: a waiter still queued could otherwise be granted by the first
  // of them. With a single missing waiter the queue is left alone, and its next waiters can be
  // granted.
  if (round.missing.size() > 1) CancelAllWaiters(*inode);
  for (EntryLockDetails* waiter : round.missing) UnlockWaiter(*inode, *waiter);
}

// Takes the waiter by value, since the flags are rewritten for the unlock and the entry in
// waiters_ should stay as it was. The changed copy is also what the buddy receives.
void LockEntryNotificationWork::UnlockWaiter(FileInode& inode, EntryLockDetails waiter) {
  // Turns the lock request into an unlock of the same owner: a waiter with kFlockExclusive and
  // some unrelated bit ends up with kFlockUnlock and that same bit.
  waiter.flags = (waiter.flags & ~kClearedOnUnlock) | kFlockUnlock;
  EntryLockResult result;
  if (lock_type_ == LockEntryNotifyType::kNotifyAppend) {
    result = inode.flockAppend(waiter);
  } else if (lock_type_ == LockEntryNotifyType::kNotifyFlockEntry) {
    result = inode.flockEntry(waiter);
  } else {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Invalid lock_type given. lock_type={}", static_cast<int>(lock_type_));
    // Leaves before the sync, so an unknown type changes neither this server nor the buddy.
    return;
  }
  // The caller still holds the file lock here, so the notifier must only queue and return. Sending
  // and waiting in place would block other lock changes of the file for a whole round.
  if (!result.newly_granted.empty()) {
    notifier_.NotifyGrantedWaiters(lock_type_, parent_entry_id_, entry_id_, mirrored_,
                                   std::list<EntryLockDetails>(result.newly_granted.begin(),
                                                               result.newly_granted.end()));
  }
  if (mirrored_) SendToSlave(&waiter);
}

void LockEntryNotificationWork::CancelAllWaiters(FileInode& inode) {
  if (lock_type_ == LockEntryNotifyType::kNotifyAppend) {
    inode.flockAppendCancelAllWaiters();
  } else if (lock_type_ == LockEntryNotifyType::kNotifyFlockEntry) {
    inode.flockEntryCancelAllWaiters();
  } else {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Invalid lock_type given. lock_type={}", static_cast<int>(lock_type_));
    return;
  }
  // A null waiter is the sign for "cancel all" in SendToSlave.
  if (mirrored_) SendToSlave(nullptr);
}

void LockEntryNotificationWork::SendToSlave(const EntryLockDetails* waiter) {
  FlockEntrySyncMsg msg;
  msg.lock_type = static_cast<uint32_t>(lock_type_);
  msg.eid = entry_id_;
  msg.peid = parent_entry_id_;
  // For a cancel the details keep their default contents, and this field tells the two requests
  // apart.
  msg.cancel_all_waiters = waiter == nullptr ? 1 : 0;
  if (waiter != nullptr) msg.details = *waiter;
  // Runs after the local change and waits for the reply. A failure of any of the three kinds is
  // only logged; the local unlock or cancel is not rolled back.
  LockNotifyEnv::BuddyReply reply = env_.SendToMirrorBuddy(msg, FlockEntrySyncMsg::kRespMsgType);
  if (!reply.has_buddy) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "No mirror buddy known, lock change not synced. eid={}", entry_id_);
  } else if (reply.transport != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to rpc with peer={}", reply.buddy_id);
  } else if (reply.result != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to unlock slave err={}",
             OrvuErrToStr(static_cast<OrvuErr>(reply.result)));
  }
}

// ---- byte-range locks ----

LockRangeNotificationWork::LockRangeNotificationWork(LockNotifyEnv& env, LockingNotifier& notifier,
                                                     std::string parentEntryId, std::string entryId, bool mirrored,
                                                     std::list<RangeLockDetails> waiters, bool isWindows)
    : env_(env), notifier_(notifier), parent_entry_id_(std::move(parentEntryId)), entry_id_(std::move(entryId)),
      mirrored_(mirrored), waiters_(std::move(waiters)), windows_(isWindows) {}

uint32_t LockRangeNotificationWork::IncAckCounter() { return NextRangeCounter(); }

void LockRangeNotificationWork::Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) {
  (void)bufIn;
  (void)lenIn;
  if (waiters_.empty()) return;
  GrantRound<RangeLockDetails> round = SendGrants(env_, waiters_, "-rlck-", &NextRangeCounter, bufOut, lenOut, true);
  if (round.missing.empty()) return;
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Some replies to lock grants missing. Received: {}/{}", round.received,
           waiters_.size());
  std::shared_ptr<FileInode> inode = env_.RefLockedFile(parent_entry_id_, entry_id_, mirrored_);
  // As with entry locks, a file that cannot be referenced ends the work without unlock or sync.
  if (!inode) return;
  FileIDLock fileLock;
  if (EntryLockStore* locks = env_.GrantEntryLocks()) fileLock = FileIDLock(locks, entry_id_);
  // The cancel goes first for the same reason as in the entry work, and under the same file lock.
  if (round.missing.size() > 1) CancelAllWaiters(*inode);
  for (RangeLockDetails* waiter : round.missing) UnlockWaiter(*inode, *waiter);
}

void LockRangeNotificationWork::UnlockWaiter(FileInode& inode, RangeLockDetails waiter) {
  waiter.flags = (waiter.flags & ~kClearedOnUnlock) | kFlockUnlock;
  // POSIX and Windows range locks go through separate inode calls, so windows_ must name the
  // family in which the lock was granted.
  RangeLockResult result = windows_ ? inode.winFlockRange(waiter) : inode.flockRange(waiter);
  if (!result.newly_granted.empty()) {
    // Passes windows_ on, so the follow-up work unlocks in the same family if its clients stay
    // silent too.
    notifier_.NotifyGrantedWaiters(parent_entry_id_, entry_id_, mirrored_,
                                   std::list<RangeLockDetails>(result.newly_granted.begin(),
                                                               result.newly_granted.end()),
                                   windows_);
  }
  if (mirrored_) SendToSlave(&waiter);
}

void LockRangeNotificationWork::CancelAllWaiters(FileInode& inode) {
  // Both families, whatever the work's own is.
  inode.flockRangeCancelAllWaiters();
  inode.winFlockRangeCancelAllWaiters();
  if (mirrored_) SendToSlave(nullptr);
}

void LockRangeNotificationWork::SendToSlave(const RangeLockDetails* waiter) {
  FlockRangeSyncMsg msg;
  // Set for POSIX locks as well: it says that the windows field is present, while the field's 0 or
  // 1 says which family is meant.
  msg.AddFeatureFlag(FlockRangeSyncMsg::kFlagHasWindows);
  msg.eid = entry_id_;
  msg.peid = parent_entry_id_;
  msg.cancel_all_waiters = waiter == nullptr ? 1 : 0;
  if (waiter != nullptr) msg.lock_details = *waiter;
  msg.windows = windows_ ? 1 : 0;
  LockNotifyEnv::BuddyReply reply = env_.SendToMirrorBuddy(msg, FlockRangeSyncMsg::kRespMsgType);
  if (!reply.has_buddy) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "No mirror buddy known, lock change not synced. eid={}", entry_id_);
  } else if (reply.transport != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to comm with peer={}", reply.buddy_id);
  } else if (reply.result != 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to unlock slave err={}",
             OrvuErrToStr(static_cast<OrvuErr>(reply.result)));
  }
}

// ---- the notifier ----

void LockGrantNotifier::NotifyGrantedWaiters(LockEntryNotifyType type, const std::string& parentEntryId,
                                             const std::string& entryId, bool mirrored,
                                             std::list<EntryLockDetails> granted) {
  if (granted.empty()) return;
  MultiWorkQueue* queue = env_.NotifyQueue();
  // The batch is dropped after the warning: no work is made, so no datagram goes out for these
  // waiters.
  if (queue == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "No queue for lock grant notifications. eid={} count={}", entryId,
             granted.size());
    return;
  }
  // The work keeps references to env_ and to this notifier, which it calls again for follow-up
  // grants, so both must outlive every queued work. The waiter list is moved in, so granted must
  // not be read after this.
  auto work = std::make_unique<LockEntryNotificationWork>(env_, *this, type, parentEntryId, entryId, mirrored,
                                                          std::move(granted));
  queue->AddDirectWork(work.release(), kAnyUser);  // the queue owns it now
}

void LockGrantNotifier::NotifyGrantedWaiters(const std::string& parentEntryId, const std::string& entryId,
                                             bool mirrored, std::list<RangeLockDetails> granted, bool isWindows) {
  // Returning here keeps an empty batch from causing the missing-queue warning or a work with
  // nothing to send.
  if (granted.empty()) return;
  MultiWorkQueue* queue = env_.NotifyQueue();
  if (queue == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "No queue for lock grant notifications. eid={} count={}", entryId,
             granted.size());
    return;
  }
  auto work = std::make_unique<LockRangeNotificationWork>(env_, *this, parentEntryId, entryId, mirrored,
                                                          std::move(granted), isWindows);
  queue->AddDirectWork(work.release(), kAnyUser);
}
