// One interface address of a node (local or peer) and the small types that describe NIC lists.
// A copy takes every field but the unreachable-peer record and the lock, which start empty and
// new; state and link_layer are read and written atomically because other threads change them
// while the record is in use.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/toolkit/IpAddr.h"

enum NicAddrType : uint32_t {
  NICADDRTYPE_STANDARD = 0,  // "tcp"
  NICADDRTYPE_RDMA = 1,      // "rdma"
  NICADDRTYPE_NAMED = 2,     // "named": local stream (unix-domain) socket
};

// What a NIC list offers.
struct NicListCapabilities {
  bool supports_rdma = false;
};

class NicAddress {
 public:
  static constexpr size_t kNameSize = 16;  // interface names are at most 15 characters

  NicAddress();
  NicAddress(const NicAddress& other);
  NicAddress& operator=(const NicAddress& other);
  ~NicAddress() = default;

  // Copies at most 15 characters.
  void set_name(const std::string& name);
  const char* name() const { return name_; }

  int32_t state() const { return state_.load(std::memory_order_relaxed); }
  void set_state(int32_t s);
  int32_t link_layer() const { return link_layer_.load(std::memory_order_relaxed); }
  void set_link_layer(int32_t l) { link_layer_.store(l, std::memory_order_relaxed); }

  const struct timespec& creation_time() const { return creation_time_; }
  const struct timespec& state_change_time() const { return state_change_time_; }

  // The pool's record of local NICs from which this (peer) NIC could not be reached: local NIC
  // (null for a connection without one) to the wall-clock time of the first failure. Callers
  // hold unreachable_mutex().
  std::map<const NicAddress*, struct timespec>& unreachable() { return unreachable_; }
  std::mutex& unreachable_mutex() { return mutex_; }

  IpAddr ip;
  NicAddrType type = NICADDRTYPE_STANDARD;
  int32_t scope = -1;  // interface index
  int32_t mark = 0;
  int32_t metric = 0;
  uint8_t prefix_len = 0;  // netmask bit count

 private:
  void CopyFrom(const NicAddress& other);

  std::atomic<int32_t> state_{0};       // 0 up, otherwise down
  std::atomic<int32_t> link_layer_{0};  // 0 none, 1 InfiniBand, 2 Ethernet
  char name_[kNameSize] = {};
  struct timespec creation_time_ {};
  struct timespec state_change_time_ {};
  std::map<const NicAddress*, struct timespec> unreachable_;
  std::mutex mutex_;
};
