#include "common/net/sock/AckCache.h"

#include <chrono>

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
  if (waitAcks->empty()) return true;
  notification->cond.wait_for(lock, std::chrono::milliseconds(timeoutMs));
  return waitAcks->empty();
}

void AckCache::ReceivedAck(const std::string& ackId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(ackId);
  if (it == entries_.end()) return;
  AckEntry& entry = it->second;
  {
    std::lock_guard<std::mutex> notifyLock(entry.notification->mutex);
    auto waiting = entry.wait_acks->find(ackId);
    if (waiting != entry.wait_acks->end()) {
      entry.received_acks->emplace(ackId, waiting->second);
      entry.wait_acks->erase(waiting);
      if (entry.wait_acks->empty()) entry.notification->cond.notify_all();
    }
  }
  entries_.erase(it);
}

size_t AckCache::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}
