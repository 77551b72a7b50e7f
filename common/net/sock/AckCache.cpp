/*
 * Matches incoming acknowledgements to the senders waiting for them. Registration stores an entry
 * per id that points at the sender's own maps, and ReceivedAck works through those pointers, while
 * WaitForAckCompletion sleeps on the sender's notification without the cache mutex. Ids must be
 * registered before the datagram leaves, since an unknown id is dropped.
 */
#include "common/net/sock/AckCache.h"

#include <chrono>
#include <list>

#include "common/net/sock/DatagramNode.h"
#include "common/net/sock/NicAddress.h"
#include "common/net/sock/SenderCheck.h"

namespace {

bool IsFromNode(const WaitAck& wait, const IpAddr* from) {
  if (!wait.from_node_only) return true;
  if (wait.node == nullptr || from == nullptr) return false;
  const IpAddr sender = SenderCheck::Normalised(*from);
  for (const NicAddress& nic : wait.node->nic_list()) {
    if (SenderCheck::Normalised(nic.ip) == sender) return true;
  }
  return false;
}

}  // namespace

void AckCache::RegWaitAcks(WaitAckMap* waitAcks, WaitAckMap* receivedAcks, WaitAckNotification* notification) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, wait] : *waitAcks) {
    (void)wait;
    entries_.emplace(id, AckEntry{id, waitAcks, receivedAcks, notification});
  }
}

void AckCache::UnregWaitAcks(WaitAckMap* waitAcks) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, wait] : *waitAcks) {
    (void)wait;
    entries_.erase(id);
  }
}

bool AckCache::WaitForAckCompletion(WaitAckMap* waitAcks, WaitAckNotification* notification, int timeoutMs) {
  std::unique_lock<std::mutex> lock(notification->mutex);
  // Checked under the lock, because acknowledgements that came in before this call have already
  // notified, and waiting now would last the full timeout.
  if (waitAcks->empty()) return true;
  notification->cond.wait_for(lock, std::chrono::milliseconds(timeoutMs));
  return waitAcks->empty();
}

void AckCache::ReceivedAck(const std::string& ackId, const IpAddr* from) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(ackId);
  if (it == entries_.end()) return;
  AckEntry& entry = it->second;
  {
    std::lock_guard<std::mutex> notifyLock(entry.notification->mutex);
    auto waiting = entry.wait_acks->find(ackId);
    // Returning here skips the erase at the end, so a later acknowledgement from the right node
    // still finds its entry.
    if (waiting != entry.wait_acks->end() && !IsFromNode(waiting->second, from)) return;
    if (waiting != entry.wait_acks->end()) {
      entry.received_acks->emplace(ackId, waiting->second);
      entry.wait_acks->erase(waiting);
      // With three ids waiting, the first two acknowledgements only move entries; the third wakes
      // the sender.
      if (entry.wait_acks->empty()) entry.notification->cond.notify_all();
    }
  }
  entries_.erase(it);
}

size_t AckCache::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}
