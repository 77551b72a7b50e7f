// A two-segment least-recently-used cache of shared objects by key, one mutex over all of it.
// An entry enters the probation list; its next lookup moves it to the protected list. Trims run
// before a new or promoted entry is added, drop at most one entry per lookup and skip every
// object still held outside the cache (Held), so a list may exceed capacity. An entry trimmed
// from probation by a miss gives its object to the new key (Reset) instead of being freed.
//
// The objects' own locks come after the mutex; MakeShared, Reset and Held run under it and must
// take no lock that may be held while the mutex is wanted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

template <class Key, class Value, class Context>
class LruCache {
 public:
  struct LruHandle {
    Key key{};
    std::shared_ptr<Value> value;
    uint32_t hits = 0;
    bool in_protected = false;
    LruHandle* next = nullptr;
    LruHandle* prev = nullptr;
  };

  LruCache(uint32_t capacity, uint32_t promoteAfter) : capacity_(capacity), promote_after_(promoteAfter) {
    Link(&probation_head_, &probation_tail_);
    Link(&protected_head_, &protected_tail_);
  }
  virtual ~LruCache() = default;
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // A new object for ctx; none by default.
  virtual std::shared_ptr<Value> MakeShared(const Context& ctx) {
    (void)ctx;
    return nullptr;
  }
  // Turns an object nobody else holds into the object of ctx; by default it is just dropped.
  virtual void Reset(std::shared_ptr<Value> value, const Context& ctx) {
    (void)ctx;
    value.reset();
  }
  // Whether somebody besides the cache still needs the object: it must then stay.
  virtual bool Held(const std::shared_ptr<Value>& value) { return value.use_count() > 1; }

  // The object of key; on a miss (with create) a reused or new one. Empty for a miss without
  // create, or when MakeShared gives nothing.
  std::shared_ptr<Value> Get(const Key& key, const Context& ctx, bool create) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it != map_.end()) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      LruHandle* h = it->second.get();
      ++h->hits;
      Unlink(h);
      if (h->hits <= promote_after_) {
        PushFront(h, false);
      } else {
        const uint32_t cap = capacity_.load(std::memory_order_relaxed);
        if (protected_count_ > cap && cap > 0) TrimList(true, cap, cap);
        PushFront(h, true);
      }
      return h->value;
    }
    misses_.fetch_add(1, std::memory_order_relaxed);
    if (!create) return nullptr;
    const uint32_t cap = capacity_.load(std::memory_order_relaxed);
    std::shared_ptr<LruHandle> handle;
    if (probation_count_ > cap && cap > 0) handle = TrimList(false, cap, cap);
    if (handle) {
      handle->key = key;
      handle->hits = 1;
      handle->in_protected = false;
      Reset(handle->value, ctx);
    } else {
      std::shared_ptr<Value> value = MakeShared(ctx);
      if (!value) return nullptr;
      handle = std::make_shared<LruHandle>();
      handle->key = key;
      handle->value = std::move(value);
      handle->hits = 1;
    }
    PushFront(handle.get(), false);
    map_.emplace(key, handle);
    return handle->value;
  }

  // Takes key's entry out when it holds value (any value when value is null); true when it did.
  bool Erase(const Key& key, const Value* value) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end() || (value != nullptr && it->second->value.get() != value)) return false;
    Unlink(it->second.get());
    map_.erase(it);
    return true;
  }

  // Every entry's object, under the mutex.
  template <class Fn>
  void ForEach(Fn&& fn) {
    std::lock_guard lock(mutex_);
    for (auto& [key, handle] : map_) fn(handle->value);
  }

  // Sets the capacity; with trim, then runs a trim pass: at most capacity cycles, while the two
  // lists together exceed it, each dropping at most one unheld entry from each list that is over.
  void SetCapacity(uint32_t capacity, bool trim) {
    capacity_.store(capacity, std::memory_order_relaxed);
    if (!trim || capacity == 0) return;
    std::lock_guard lock(mutex_);
    for (uint32_t cycle = 0; cycle < capacity && protected_count_.load() + probation_count_.load() > capacity; ++cycle) {
      bool dropped = false;
      if (protected_count_ > capacity) dropped |= TrimList(true, capacity, capacity) != nullptr;
      if (probation_count_ > capacity) dropped |= TrimList(false, capacity, capacity) != nullptr;
      if (!dropped) break;
    }
  }

  uint32_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  uint32_t promote_after() const { return promote_after_; }
  // Read without the mutex: an approximate figure.
  size_t Size() const {
    return size_t{protected_count_.load(std::memory_order_relaxed)} + probation_count_.load(std::memory_order_relaxed);
  }
  uint32_t protected_count() {
    std::lock_guard lock(mutex_);
    return protected_count_;
  }
  uint32_t probation_count() {
    std::lock_guard lock(mutex_);
    return probation_count_;
  }
  int64_t TakeHits() { return hits_.exchange(0); }
  int64_t TakeMisses() { return misses_.exchange(0); }

 private:
  static void Link(LruHandle* a, LruHandle* b) {
    a->next = b;
    b->prev = a;
  }
  void Unlink(LruHandle* h) {
    Link(h->prev, h->next);
    h->next = h->prev = nullptr;
    Count(h->in_protected)--;
  }
  void PushFront(LruHandle* h, bool toProtected) {
    LruHandle* head = toProtected ? &protected_head_ : &probation_head_;
    h->in_protected = toProtected;
    Link(h, head->next);
    Link(head, h);
    Count(toProtected)++;
  }
  // Written under the mutex, read without it by Size.
  std::atomic<uint32_t>& Count(bool isProtected) { return isProtected ? protected_count_ : probation_count_; }

  // Walks the list from its tail: a held entry goes back to the head and costs one step of the
  // budget; the first unheld one leaves the map and is returned (its handle and object with it).
  std::shared_ptr<LruHandle> TrimList(bool isProtected, uint32_t cap, uint32_t budget) {
    LruHandle* tail = isProtected ? &protected_tail_ : &probation_tail_;
    LruHandle* head = isProtected ? &protected_head_ : &probation_head_;
    while (budget > 0 && Count(isProtected) > cap && tail->prev != head) {
      LruHandle* h = tail->prev;
      Unlink(h);
      if (Held(h->value)) {
        PushFront(h, isProtected);
        --budget;
        continue;
      }
      auto it = map_.find(h->key);
      std::shared_ptr<LruHandle> handle = it->second;
      map_.erase(it);
      return handle;
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::unordered_map<Key, std::shared_ptr<LruHandle>> map_;
  LruHandle probation_head_, probation_tail_, protected_head_, protected_tail_;
  std::atomic<uint32_t> protected_count_{0};
  std::atomic<uint32_t> probation_count_{0};
  std::atomic<int64_t> misses_{0};
  std::atomic<int64_t> hits_{0};
  std::atomic<uint32_t> capacity_;
  uint32_t promote_after_;
};
