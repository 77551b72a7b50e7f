// A set of identical resync streamer threads (the tree syncers, the log syncers): started
// together, grown or shrunk while they run (a resizable set follows its configured size while it
// is joined), stopped at once or once idle, joined, and their figures summed for the statistics.
//
// Only the job's thread starts, resizes and joins a set. CollectFigures and
// SetOnlyTerminateIfIdle may be called from any thread; they take the read lock, the list changes
// under the write lock. Threads removed by shrinking are stopped and joined under the read lock,
// so that statistics can still be read meanwhile; their figures are kept in the retired figures.
//
// T is a SyncSlaveBase thread; SyncSlaveFigures(const T&) gives its figures (four u64, unused
// ones 0). The concrete set says how to make thread i (AddSlave) and how many the configuration
// asks for (GetNewSize). Threads are joined before the set is destroyed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "common/toolkit/Log.h"

template <class T>
class SyncSlaves {
 public:
  using Figures = std::array<uint64_t, 4>;
  // Starts one thread (Thread::Start); tests make it throw.
  using StartFn = std::function<void(T&)>;
  static constexpr int kJoinStepMs = 10000;

  SyncSlaves(const SyncSlaves&) = delete;
  SyncSlaves& operator=(const SyncSlaves&) = delete;

  // Starts every thread in order; false (the set emptied) when one cannot be started.
  bool Start() {
    std::unique_lock lock(mutex_);
    for (size_t i = 0; i < slaves_.size(); ++i) {
      try {
        StartSlave(*slaves_[i]);
      } catch (const std::system_error& e) {
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to start the thread err={}", e.what());
        for (size_t j = 0; j < i; ++j) {
          slaves_[j]->TerminateSelf();
          slaves_[j]->Join();
        }
        slaves_.clear();
        return false;
      }
    }
    return true;
  }

  // Grows or shrinks a resizable set to n running threads; a fixed set is left alone.
  void Resize(unsigned n) {
    if (!resizable_) return;
    std::unique_lock lock(mutex_);
    const unsigned c = static_cast<unsigned>(slaves_.size());
    if (n == c) return;
    if (n > c) {
      for (unsigned i = c; i < n; ++i) {
        AddSlave(i);
        try {
          StartSlave(*slaves_.back());
        } catch (const std::system_error& e) {
          ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to start the thread err={}", e.what());
          ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to extend SyncSlaves from {} to {}", c, n);
          slaves_.pop_back();
          break;
        }
      }
      ORVU_LOG(LogTopic::kMirroring, kLogInfo, "SyncSlaves extended from {} to {}", c, n);
      return;
    }
    lock.unlock();
    {
      // Only this thread changes the list, so positions n .. c-1 stay put meanwhile.
      std::shared_lock read(mutex_);
      for (unsigned i = n; i < c; ++i) {
        T& t = *slaves_[i];
        t.set_only_terminate_if_idle(false);
        t.TerminateSelf();
        t.Join();
      }
      // The stopped threads' figures move to the retired ones in one step for a reader.
      std::lock_guard retired(retired_mutex_);
      for (unsigned i = n; i < c; ++i) {
        const Figures f = SyncSlaveFigures(*slaves_[i]);
        for (size_t k = 0; k < f.size(); ++k) retired_[k] += f[k];
      }
      counted_ = n;
    }
    lock.lock();
    slaves_.resize(n);
    counted_ = SIZE_MAX;
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "SyncSlaves shrinked from {} to {}", c, n);
  }

  // Waits for every thread; a resizable set follows GetNewSize() while the first one runs.
  void Join() {
    if (!resizable_) {
      std::shared_lock read(mutex_);
      for (auto& t : slaves_) t->Join();
      return;
    }
    for (;;) {
      T* first = nullptr;
      {
        std::shared_lock read(mutex_);
        if (!slaves_.empty()) first = slaves_.front().get();
      }
      if (first == nullptr) break;
      // Throws "Failed to pthread_timedjoin_np" for anything but a time-out.
      if (first->TimedJoin(join_step_ms_)) break;
      const unsigned want = GetNewSize();
      if (want != size()) Resize(want);
    }
    std::shared_lock read(mutex_);
    for (auto& t : slaves_) t->Join();
  }

  void SetOnlyTerminateIfIdle(bool idle) {
    std::shared_lock read(mutex_);
    only_terminate_if_idle_.store(idle);
    for (auto& t : slaves_) {
      t->set_only_terminate_if_idle(idle);
      t->TerminateSelf();
    }
  }

  // The live threads' figures plus the retired ones, field by field.
  Figures CollectFigures() {
    std::shared_lock read(mutex_);
    std::lock_guard retired(retired_mutex_);
    Figures sum = retired_;
    for (size_t i = 0; i < slaves_.size() && i < counted_; ++i) {
      const Figures f = SyncSlaveFigures(*slaves_[i]);
      for (size_t k = 0; k < f.size(); ++k) sum[k] += f[k];
    }
    return sum;
  }

  unsigned size() {
    std::shared_lock read(mutex_);
    return static_cast<unsigned>(slaves_.size());
  }
  // Thread i, for the job's own steps and for tests; valid until the set shrinks below i.
  T* slave(unsigned i) {
    std::shared_lock read(mutex_);
    return i < slaves_.size() ? slaves_[i].get() : nullptr;
  }
  bool resizable() const { return resizable_; }
  void set_start_fn(StartFn fn) { start_fn_ = std::move(fn); }
  void set_join_step_ms(int ms) { join_step_ms_ = ms; }

  // The set's way of starting one thread: clear its stop request, start it, hand it the set's
  // only-when-idle flag, and when that is set ask it to stop once idle.
  void StartSlave(T& t) {
    t.ClearTerminate();
    if (start_fn_) {
      start_fn_(t);
    } else {
      t.Start();
    }
    const bool idle = only_terminate_if_idle_.load();
    t.set_only_terminate_if_idle(idle);
    if (idle) t.TerminateSelf();
  }

 protected:
  explicit SyncSlaves(bool resizable) : resizable_(resizable) {}
  // Not deleted through this type; the job owns the concrete set. Threads still running are
  // stopped and joined first.
  ~SyncSlaves() {
    for (auto& t : slaves_) {
      if (t->started() && !t->joined()) {
        t->TerminateSelf();
        t->Join();
      }
    }
  }

  // Appends thread index to the list (the write lock is held, or the set is being built).
  virtual void AddSlave(unsigned index) = 0;
  virtual unsigned GetNewSize() = 0;

  // Builds threads 0 .. n-1; called by the concrete set's constructor.
  void Populate(unsigned n) {
    for (unsigned i = 0; i < n; ++i) AddSlave(i);
  }
  std::vector<std::unique_ptr<T>>& slaves() { return slaves_; }
  Figures retired() {
    std::lock_guard retired(retired_mutex_);
    return retired_;
  }
  std::shared_mutex& list_mutex() { return mutex_; }

 private:
  std::shared_mutex mutex_;
  std::vector<std::unique_ptr<T>> slaves_;
  std::atomic<bool> only_terminate_if_idle_{false};
  // Written while shrinking under the read lock, hence a lock of their own; counted_ is how many
  // live threads a sum still includes (all but those just retired).
  std::mutex retired_mutex_;
  Figures retired_{};
  size_t counted_ = SIZE_MAX;
  const bool resizable_;
  StartFn start_fn_;
  int join_step_ms_ = kJoinStepMs;
};
