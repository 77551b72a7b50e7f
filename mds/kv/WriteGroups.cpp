#include "mds/kv/WriteGroups.h"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kv {

namespace {
// A batch's layout: fixed64 sequence, fixed32 record count (both little-endian), then the
// records. Batches join by summing the counts and appending the records.
constexpr size_t kBatchHeader = 12;
constexpr size_t kBatchCountOffset = 8;
// Larger batches are written on their own, as are writers that find the open group this full:
// a group's write must not wait on a huge copy, and its count must not wrap.
constexpr size_t kMaxGroupBytes = 1u << 20;
// A leader writes at most this many groups in a row before it hands the lead on, so that its
// own call returns soon.
constexpr int kMaxRounds = 4;
// The states of a group's `turn`.
constexpr uint32_t kTurnWait = 0;
constexpr uint32_t kTurnLead = 1;
constexpr uint32_t kTurnDone = 2;

// A group's write takes a few microseconds; sleeping and being woken costs more than that on
// many machines. A few waiters poll for a short while instead; the rest sleep at once so that
// pollers never crowd out the leader.
constexpr auto kPollFor = std::chrono::microseconds(50);
std::atomic<int> g_pollers{0};

int MaxPollers() {
  static const int max = static_cast<int>(std::min(3u, std::thread::hardware_concurrency() / 2));
  return max;
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

uint32_t WaitChange(std::atomic<uint32_t>& word, uint32_t from) {
  uint32_t now = word.load(std::memory_order_acquire);
  if (now != from) return now;
  if (g_pollers.fetch_add(1, std::memory_order_relaxed) < MaxPollers()) {
    auto until = std::chrono::steady_clock::now() + kPollFor;
    do {
      for (int i = 0; i < 64; i++) {
        now = word.load(std::memory_order_acquire);
        if (now != from) break;
        CpuRelax();
      }
    } while (now == from && std::chrono::steady_clock::now() < until);
  }
  g_pollers.fetch_sub(1, std::memory_order_relaxed);
  if (now != from) return now;
  word.wait(from, std::memory_order_acquire);
  return word.load(std::memory_order_acquire);
}
}  // namespace

struct WriteGroups::Group {
  // Under the owner's mutex while the group is open; then only its leader reads them.
  std::vector<rocksdb::WriteBatch*> batches;
  size_t bytes = 0;
  // What the group's first member waits for: kTurnLead, or kTurnDone when another leader wrote
  // the group.
  std::atomic<uint32_t> turn{kTurnWait};
  // 1 once the group's write is done and `status` set; the other members wait for it.
  std::atomic<uint32_t> done{0};
  rocksdb::Status status;
};

rocksdb::Status WriteGroups::Write(rocksdb::DB* db, const rocksdb::WriteOptions& options,
                                   rocksdb::WriteBatch* batch) {
  if (batch->GetDataSize() >= kMaxGroupBytes) return db->Write(options, batch);
  std::shared_ptr<Group> group;
  bool first = false;
  bool leadNow = false;
  {
    std::lock_guard lock(mutex_);
    if (!open_ || open_->bytes + batch->GetDataSize() <= kMaxGroupBytes) {
      if (!open_) {
        open_ = std::make_shared<Group>();
        first = true;
      }
      group = open_;
      group->batches.push_back(batch);
      group->bytes += batch->GetDataSize();
      if (first && !leading_) {
        leading_ = true;
        open_.reset();
        leadNow = true;
      }
    }
  }
  // Concurrent calls have no order among them, so one that finds the group full may pass it.
  if (!group) return db->Write(options, batch);
  if (!first) {
    WaitChange(group->done, 0);
    return group->status;
  }
  if (!leadNow) {
    if (WaitChange(group->turn, kTurnWait) == kTurnDone) return group->status;
    std::lock_guard lock(mutex_);
    open_.reset();  // still this group: the previous leader left it open
  }
  Lead(db, options, group);
  return group->status;
}

void WriteGroups::Lead(rocksdb::DB* db, const rocksdb::WriteOptions& options, std::shared_ptr<Group> group) {
  for (int round = 1;; round++) {
    group->status = WriteGroup(db, options, *group);
    std::shared_ptr<Group> next;
    bool keep = false;
    {
      std::lock_guard lock(mutex_);
      last_group_size_ = group->batches.size();
      next = open_;
      if (!next) {
        leading_ = false;
      } else if (round < kMaxRounds) {
        // Writing the next group from this running thread spares waking its first member
        // before that write can start.
        keep = true;
        open_.reset();
      }
    }
    if (next && !keep) {
      next->turn.store(kTurnLead, std::memory_order_release);
      next->turn.notify_all();
    }
    group->done.store(1, std::memory_order_release);
    group->done.notify_all();
    group->turn.store(kTurnDone, std::memory_order_release);
    group->turn.notify_all();
    if (!keep) return;
    group = std::move(next);
  }
}

rocksdb::Status WriteGroups::WriteGroup(rocksdb::DB* db, const rocksdb::WriteOptions& options, Group& group) {
  // Every member waits on this write: nothing may escape it without an answer.
  try {
    if (group.batches.size() == 1) return db->Write(options, group.batches.front());
    std::string rep;
    rep.reserve(group.bytes);
    rep.append(kBatchHeader, '\0');
    uint32_t count = 0;
    for (rocksdb::WriteBatch* batch : group.batches) {
      rep.append(batch->Data(), kBatchHeader, std::string::npos);
      count += batch->Count();
    }
    for (size_t i = 0; i < 4; i++) rep[kBatchCountOffset + i] = static_cast<char>((count >> (8 * i)) & 0xff);
    rocksdb::WriteBatch merged(std::move(rep));
    return db->Write(options, &merged);
  } catch (const std::exception& e) {
    return rocksdb::Status::Aborted("write group failed", e.what());
  }
}

size_t WriteGroups::last_group_size() {
  std::lock_guard lock(mutex_);
  return last_group_size_;
}

size_t WriteGroups::open_group_size() {
  std::lock_guard lock(mutex_);
  return open_ ? open_->batches.size() : 0;
}

}  // namespace kv
