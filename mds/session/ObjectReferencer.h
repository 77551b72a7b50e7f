// Reference-counting holder of one heap object (a session or a session file). The count is only
// changed atomically; the holder's owner decides what a count of 0 means, the holder itself
// never frees anything because of it. Destroying the holder destroys the object when it owns it.
#pragma once

#include <atomic>
#include <cstdint>

template <typename T>
class ObjectReferencer;

template <typename T>
class ObjectReferencer<T*> {
 public:
  explicit ObjectReferencer(T* object) : object_(object) {}
  virtual ~ObjectReferencer() {
    if (ownsObject_) delete object_;
  }
  ObjectReferencer(const ObjectReferencer&) = delete;
  ObjectReferencer& operator=(const ObjectReferencer&) = delete;

  virtual T* reference() {
    refCount_.fetch_add(1, std::memory_order_acq_rel);
    return object_;
  }

  // Returns the count after the release.
  int64_t release() { return refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

  int64_t getRefCount() const { return refCount_.load(std::memory_order_acquire); }
  void setOwnsObject(bool owns) { ownsObject_ = owns; }
  T* getReferencedObject() const { return object_; }

 private:
  std::atomic<int64_t> refCount_{0};
  bool ownsObject_ = true;
  T* object_;
};
