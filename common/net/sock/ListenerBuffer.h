// The bytes the stream listeners hold for requests they read themselves, from the first payload
// byte until a worker has copied the payload into its own buffer, counted over every listener of
// the process so that one cap (listener_buffer_bytes) bounds them however many connections send
// at once. A Reservation is one request's share; it gives its bytes back when it is reset or
// destroyed. Reservations may be moved between threads (listener to work); one holder at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class ListenerBuffer {
 public:
  // Up to this size a request is always taken: the cap throttles large payloads, never the
  // small requests of a healthy client.
  static constexpr size_t kAlwaysGranted = 4096;

  class Reservation {
   public:
    Reservation() = default;
    ~Reservation() { Reset(); }
    Reservation(Reservation&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
    Reservation& operator=(Reservation&& other) noexcept {
      if (this != &other) {
        Reset();
        bytes_ = other.bytes_;
        other.bytes_ = 0;
      }
      return *this;
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    // Makes the share `to` bytes (never smaller than now). False, and nothing changes, when
    // that takes every listener's total above limit and `to` is above kAlwaysGranted.
    bool GrowTo(size_t to, uint64_t limit);
    void Reset();
    size_t bytes() const { return bytes_; }

   private:
    size_t bytes_ = 0;
  };

  // Bytes reserved now, over all listeners.
  static uint64_t total() { return total_.load(std::memory_order_relaxed); }

 private:
  static std::atomic<uint64_t> total_;
};
