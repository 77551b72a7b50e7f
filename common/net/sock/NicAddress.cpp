/*
 * Implements copying, naming and state changes of an address record, keeping its timestamps in
 * step with them.
 */
#include "common/net/sock/NicAddress.h"

#include <cstring>

NicAddress::NicAddress() {
  clock_gettime(CLOCK_REALTIME, &creation_time_);
  state_change_time_ = creation_time_;
}

NicAddress::NicAddress(const NicAddress& other) { CopyFrom(other); }

NicAddress& NicAddress::operator=(const NicAddress& other) {
  if (this != &other) {
    CopyFrom(other);
    std::lock_guard<std::mutex> lock(mutex_);
    // The recorded failures belong to the address held before, so they are dropped under the lock
    // that guards the map.
    unreachable_.clear();
  }
  return *this;
}

void NicAddress::CopyFrom(const NicAddress& other) {
  ip = other.ip;
  type = other.type;
  scope = other.scope;
  mark = other.mark;
  metric = other.metric;
  prefix_len = other.prefix_len;
  state_.store(other.state_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  link_layer_.store(other.link_layer_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  std::memcpy(name_, other.name_, kNameSize);
  // A copy keeps the source's times instead of starting its own.
  creation_time_ = other.creation_time_;
  state_change_time_ = other.state_change_time_;
}

void NicAddress::set_name(const std::string& name) {
  std::memset(name_, 0, kNameSize);
  // At most 15 bytes are written over the zeroed buffer, so the name stays terminated.
  std::memcpy(name_, name.data(), std::min(name.size(), kNameSize - 1));
}

void NicAddress::set_state(int32_t s) {
  std::lock_guard<std::mutex> lock(mutex_);
  // exchange returns the old value, so setting the same state again leaves the time alone.
  if (state_.exchange(s, std::memory_order_relaxed) != s) clock_gettime(CLOCK_REALTIME, &state_change_time_);
}
