#include "common/threading/MultiWorkQueue.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "common/threading/AbstractApp.h"
#include "common/threading/ListWorkContainer.h"
#include "common/threading/QueueConfig.h"
#include "common/threading/Work.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/Time.h"

PersonalWorkQueue::~PersonalWorkQueue() {
  // A waker that took this waiter may still be inside notify_one (a few instructions).
  while (wakers_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  for (Work* w : works) delete w;
  for (const Held& h : held) delete h.work;
  for (Work* w : lent_in_) delete w;
  if (call_fd_ >= 0) close(call_fd_);
  // Whatever owned it, what it held counts no more.
  MultiWorkQueue::PublishHolds(0, &published_holds);
}

bool PersonalWorkQueue::EnableCalls() {
  if (call_fd_ < 0) call_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return call_fd_ >= 0;
}

MultiWorkQueue::MultiWorkQueue(unsigned short id, unsigned short slowFetchMs)
    : id_(id),
      slow_fetch_ms_(slowFetchMs),
      direct_list_(new ListWorkContainer()),
      indirect_list_(new ListWorkContainer()),
      containers_{direct_list_, indirect_list_} {}

MultiWorkQueue::~MultiWorkQueue() {
  if (hold_group_) {
    std::lock_guard<std::mutex> group(hold_group_->mutex);
    std::erase(hold_group_->queues, this);
  }
  delete direct_list_;
  delete indirect_list_;
}

void MultiWorkQueue::SignalLocked(PersonalWorkQueue* personal) {
  if (personal->signalled_ || personal->call_fd_ < 0) return;
  personal->signalled_ = true;
  const uint64_t one = 1;
  // Cannot fill up: the count is read back to 0 at the follower's EndFollowUp. A failed write
  // (none is known for an eventfd) leaves the follower to its own time-out.
  if (write(personal->call_fd_, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
    ORVU_LOG(LogTopic::kWorkqueues, kLogWarn, "Failed to call a waiting worker");
  }
}

void MultiWorkQueue::ClearSignalLocked(PersonalWorkQueue* personal) {
  if (!personal->signalled_) return;
  personal->signalled_ = false;
  uint64_t count = 0;
  if (read(personal->call_fd_, &count, sizeof(count)) < 0) {
    // EAGAIN only: nothing to clear
  }
}

void MultiWorkQueue::CallFollowerLocked() {
  // One work, one follower: the others keep waiting on their own connections.
  for (PersonalWorkQueue* f : following_) {
    if (f->called_ || f->call_fd_ < 0) continue;
    f->called_ = true;
    SignalLocked(f);
    return;
  }
}

void MultiWorkQueue::SetBusyLocked(PersonalWorkQueue* personal) {
  if ((personal->held.empty() && personal->lent_in_.empty()) || personal->busy_since_ns_ != 0) return;
  personal->busy_since_ns_ = Work::NowNs();
  holders_.push_back(personal);
  holds_seen_ = true;
  holders_count_.store(holders_.size(), std::memory_order_release);
}

void MultiWorkQueue::ClearBusyLocked(PersonalWorkQueue* personal) {
  if (personal->busy_since_ns_ == 0) return;
  personal->busy_since_ns_ = 0;
  std::erase(holders_, personal);
  holders_count_.store(holders_.size(), std::memory_order_release);
}

void MultiWorkQueue::FileKeptLocked(PersonalWorkQueue* personal, std::vector<Work*>* kept) {
  if (kept == nullptr || kept->empty()) return;
  const uint64_t now = Work::NowNs();
  last_keep_ns_.store(now, std::memory_order_relaxed);
  for (Work* w : *kept) personal->held.push_back(PersonalWorkQueue::Held{w, now, ++personal->next_held_id});
  kept->clear();
}

namespace {

// What CoresBusy measures, process-wide: every queue's workers run on the same cores.
struct CoreLoad {
  std::atomic<uint64_t> next_ns{0};
  std::atomic<uint64_t> last_wall_ns{0};
  std::atomic<uint64_t> last_cpu_ns{0};
  // Busy until measured: what a server did before it measured.
  std::atomic<bool> busy{true};
  std::atomic<int> forced{-1};
  std::atomic<unsigned> forced_cores{0};
  unsigned cores = 1;
  unsigned Cores() const {
    const unsigned forced_n = forced_cores.load(std::memory_order_relaxed);
    return forced_n != 0 ? forced_n : cores;
  }
  CoreLoad() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The main thread's: a worker bound to one NUMA node (enable_worker_numa_affinity) would
    // count only that node's.
    if (sched_getaffinity(getpid(), sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
      cores = static_cast<unsigned>(CPU_COUNT(&allowed));
    }
  }
};

CoreLoad& Load() {
  static CoreLoad load;
  return load;
}

// The real clocks, whatever clock the tests give Time.
uint64_t ClockNs(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

bool MultiWorkQueue::CoresBusy() {
  CoreLoad& load = Load();
  if (const int forced = load.forced.load(std::memory_order_relaxed); forced >= 0) return forced != 0;
  const uint64_t now = ClockNs(CLOCK_MONOTONIC);
  uint64_t due = load.next_ns.load(std::memory_order_relaxed);
  // One caller per window measures; the others read what it found.
  if (now < due || !load.next_ns.compare_exchange_strong(due, now + uint64_t{kLoadWindowMs} * 1000000)) {
    return load.busy.load(std::memory_order_relaxed);
  }
  const uint64_t cpu = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
  const uint64_t wall = now - load.last_wall_ns.exchange(now, std::memory_order_relaxed);
  const uint64_t used = cpu - load.last_cpu_ns.exchange(cpu, std::memory_order_relaxed);
  // The first look (and one after a long quiet) has no window: it keeps what was found before.
  if (due != 0 && wall < uint64_t{kLoadWindowMs} * 4 * 1000000) {
    load.busy.store(BusyAfter(load.busy.load(std::memory_order_relaxed), used, wall, load.Cores()),
                    std::memory_order_relaxed);
  }
  return load.busy.load(std::memory_order_relaxed);
}

bool MultiWorkQueue::BusyAfter(bool was_busy, uint64_t used_ns, uint64_t wall_ns, unsigned cores) {
  const uint64_t budget = wall_ns * cores;
  if (used_ns * 100 >= budget * kBusyPercent) return true;
  if (used_ns * 100 < budget * kIdlePercent) return false;
  return was_busy;
}

namespace {

struct HoldCount {
  std::atomic<uint64_t> held{0};
  std::atomic<uint64_t> holders{0};
};

HoldCount& Holds() {
  static HoldCount holds;
  return holds;
}

}  // namespace

void MultiWorkQueue::PublishHolds(size_t holds, size_t* published) {
  if (holds == *published) return;
  HoldCount& h = Holds();
  if (*published == 0) h.holders.fetch_add(1, std::memory_order_relaxed);
  if (holds == 0) h.holders.fetch_sub(1, std::memory_order_relaxed);
  // Unsigned wrap-around adds the difference either way.
  h.held.fetch_add(static_cast<uint64_t>(holds) - static_cast<uint64_t>(*published),
                   std::memory_order_relaxed);
  *published = holds;
}

size_t MultiWorkQueue::FairHolds() {
  HoldCount& h = Holds();
  const uint64_t holders = h.holders.load(std::memory_order_relaxed);
  const uint64_t held = h.held.load(std::memory_order_relaxed);
  if (holders == 0) return 0;
  return static_cast<size_t>((held + holders - 1) / holders);
}

void MultiWorkQueue::ForceCoresBusy(int busy) { Load().forced.store(busy < 0 ? -1 : (busy != 0), std::memory_order_relaxed); }

void MultiWorkQueue::ForceCores(unsigned cores) { Load().forced_cores.store(cores, std::memory_order_relaxed); }

size_t MultiWorkQueue::BusyShare() {
  if (!CoresBusy()) return 0;
  const uint64_t held = Holds().held.load(std::memory_order_relaxed);
  const uint64_t cores = Load().Cores();
  return std::clamp(static_cast<size_t>((held + cores - 1) / cores), kSharedHolds, kMaxHeld);
}

bool MultiWorkQueue::MoreHoldersThanCores() {
  return Holds().holders.load(std::memory_order_relaxed) > Load().Cores();
}

bool MultiWorkQueue::SharesLocked(const PersonalWorkQueue* personal) {
  return personal->last_serve_ns < kShortServeNs || CoresBusy();
}

void MultiWorkQueue::HandToHolderLocked(PersonalWorkQueue* personal) {
  // One that served several peers in a row keeps them: it waits on several already.
  const size_t n = personal->held.size();
  if (n >= kSharedHolds) return;
  // With no colleague idle the connection would wait for this worker alone anyway, and sharing
  // frees it for what the listeners queue.
  if (!SharesLocked(personal) && !any_waiters_.empty()) return;
  // A worker that waits for peers lends what it holds before each wait: a connection shared
  // with it would move away and back on every forwarded request.
  if (personal->waits_for_peers_) return;
  // On busy cores up to the busy share: as many holding workers as cores.
  const size_t cap = std::max(kSharedHolds, BusyShare());
  if (HandAmongLocked(personal, false, cap, true) || HandInGroupLocked(personal, false, cap, true)) return;
  // On busy cores a colleague serving the one connection it keeps takes this one too, from its
  // next fetch. The peers of the two then wait for each other's requests, but only the cores
  // would have made them wait otherwise: a worker of its own would be one more for the busy
  // cores to take turns on, and one more sleep and wake-up per request.
  if (!CoresBusy()) return;
  if (HandAmongLocked(personal, true, cap, true)) return;
  (void)HandInGroupLocked(personal, true, cap, true);
}

void MultiWorkQueue::GatherLocked(PersonalWorkQueue* personal) {
  if (personal->held.empty() || personal->waits_for_peers_) return;
  const size_t share = BusyShare();
  if (personal->held.size() >= share || !MoreHoldersThanCores()) return;
  if (HandAmongLocked(personal, false, share, false) || HandInGroupLocked(personal, false, share, false)) return;
  if (HandAmongLocked(personal, true, share, false)) return;
  (void)HandInGroupLocked(personal, true, share, false);
}

bool MultiWorkQueue::HandAmongLocked(PersonalWorkQueue* personal, bool serving, size_t cap, bool whole) {
  for (PersonalWorkQueue* f : serving ? serving_ : following_) {
    const size_t n = personal->held.size();
    if (n == 0) return true;
    if (f == personal || f->call_fd_ < 0 || f->waits_for_peers_) continue;
    if (serving && f->waited_in_request_) continue;
    // A serving worker's request counts; a follower's own `held` is its own until EndFollowUp,
    // so it counts from when it began.
    const size_t has = serving ? f->held.size() + f->lent_in_.size() + 1 : f->follow_holds_ + f->lent_in_.size();
    if ((!serving && has == 0) || has >= cap) continue;
    // Gathering moves connections only towards workers keeping as many or more, so that two
    // workers do not pass the same ones back and forth.
    if (whole ? has + n > cap : has < n) continue;
    const size_t take = whole ? n : std::min(n, cap - has);
    for (size_t i = n - take; i < n; ++i) f->lent_in_.push_back(personal->held[i].work);
    personal->held.resize(n - take);
    last_keep_ns_.store(Work::NowNs(), std::memory_order_relaxed);
    if (serving) {
      // A slow request lets them go as it would its own (LetGoStalledHolds).
      SetBusyLocked(f);
    } else {
      SignalLocked(f);
    }
    if (whole) return true;
  }
  return personal->held.empty();
}

bool MultiWorkQueue::HandInGroupLocked(PersonalWorkQueue* personal, bool serving, size_t cap, bool whole) {
  if (!hold_group_) return false;
  std::lock_guard<std::mutex> group(hold_group_->mutex);
  for (MultiWorkQueue* q : hold_group_->queues) {
    if (q == this) continue;
    std::unique_lock<std::mutex> other(q->mutex_, std::try_to_lock);
    if (other.owns_lock() && q->HandAmongLocked(personal, serving, cap, whole)) return true;
  }
  return false;
}

void MultiWorkQueue::ShareHolds(const std::vector<MultiWorkQueue*>& queues) {
  auto group = std::make_shared<HoldGroup>();
  group->queues = queues;
  for (MultiWorkQueue* q : queues) q->hold_group_ = group;
}

void MultiWorkQueue::EndServingLocked(PersonalWorkQueue* personal) {
  if (personal->serving_) {
    personal->serving_ = false;
    std::erase(serving_, personal);
  }
  if (personal->lent_in_.empty()) return;
  const uint64_t now = Work::NowNs();
  for (Work* w : personal->lent_in_) personal->held.push_back(PersonalWorkQueue::Held{w, now, ++personal->next_held_id});
  personal->lent_in_.clear();
}

void MultiWorkQueue::LetGoStalledHolds(std::unique_lock<std::mutex>& lock) {
  if (holders_.empty()) return;
  const uint64_t now = Work::NowNs();
  std::vector<Work*> go;
  for (PersonalWorkQueue* holder : holders_) {
    if ((holder->held.empty() && holder->lent_in_.empty()) || now - holder->busy_since_ns_ < kStalledHoldMs * 1000000) {
      continue;
    }
    for (const PersonalWorkQueue::Held& h : holder->held) go.push_back(h.work);
    holder->held.clear();
    go.insert(go.end(), holder->lent_in_.begin(), holder->lent_in_.end());
    holder->lent_in_.clear();
  }
  if (go.empty()) return;
  ORVU_LOG(LogTopic::kWorkqueues, kLogDbg, "Letting go of {} connections held by busy workers", go.size());
  lock.unlock();
  for (Work* w : go) {
    delete w->TakeFollowUp(false);
    delete w;
  }
  lock.lock();
}

int MultiWorkQueue::ReleaseStalledHolds() {
  const uint64_t now = Work::NowNs();
  const uint64_t check_ns = uint64_t{kStalledCheckMs} * 1000000;
  if (holders_count_.load(std::memory_order_acquire) == 0) {
    // A worker that keeps connections may start a slow round at any time: while any may still
    // hold one, the caller looks again soon.
    const uint64_t last = last_keep_ns_.load(std::memory_order_relaxed);
    return last != 0 && now - last < uint64_t{kQuietCheckMs} * 1000000 ? kStalledCheckMs : -1;
  }
  // At most one look under the mutex per half check interval, whoever calls.
  uint64_t due = next_stall_check_ns_.load(std::memory_order_relaxed);
  if (now < due || !next_stall_check_ns_.compare_exchange_strong(due, now + check_ns / 2)) return kStalledCheckMs;
  std::unique_lock<std::mutex> lock(mutex_);
  LetGoStalledHolds(lock);
  return kStalledCheckMs;
}

Work* MultiWorkQueue::FetchOrFollow(HighResolutionCidrStatsMap& stats, int pre_cidr_id,
                                    PersonalWorkQueue* personal, std::vector<Work*>* kept, bool may_take,
                                    bool* follow, bool* waiting, size_t* idle) {
  *follow = false;
  *waiting = false;
  *idle = 0;
  Work* delay_work = nullptr;
  Work* w = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ClearBusyLocked(personal);
    EndServingLocked(personal);
    const bool newcomer = personal->held.empty();
    if (!kept->empty()) {
      // What the request just served did decides (a server whose requests stop forwarding
      // shares again).
      personal->waits_for_peers_ = personal->waited_in_request_;
      personal->waited_in_request_ = false;
    }
    FileKeptLocked(personal, kept);
    if (newcomer && !personal->held.empty()) HandToHolderLocked(personal);
    GatherLocked(personal);
    // Now, not at the worker's next round: the busy share others and this worker work out from
    // here on counts what it keeps and no longer what it gave away.
    PublishHolds(personal->held.size(), &personal->published_holds);
    const bool any = !personal->works.empty() || total_pending_ != 0;
    *waiting = any;
    // The busy slot of the last work is released only for a new one: a worker serving its held
    // connections stays busy for their network.
    MergeStatsLocked(stats, pre_cidr_id, any && may_take);
    if (any && may_take) {
      w = TakeLocked(lock, personal, false, &delay_work);
      SetBusyLocked(personal);
    } else {
      // Without a way to call it back, a follower would keep queued works waiting for its whole
      // wait: it stays only while another worker idles for them.
      *follow = any || personal->call_fd_ >= 0 || !any_waiters_.empty();
      if (*follow) {
        personal->following_ = true;
        personal->follow_holds_ = personal->held.size();
        following_.push_back(personal);
      }
      // Spreading ready connections over idle colleagues stops where handing them over starts,
      // and with idle cores every ready one but the first goes on.
      const size_t holds = personal->held.size();
      *idle = holds > std::max(kSharedHolds, BusyShare()) || (holds > 1 && !SharesLocked(personal)) ? any_waiters_.size()
                                                                                                     : 0;
    }
  }
  delete delay_work;
  return w;
}

bool MultiWorkQueue::EndFollowUp(PersonalWorkQueue* personal, bool busy) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!personal->following_) return false;
  personal->following_ = false;
  std::erase(following_, personal);
  const bool called = personal->called_;
  ClearSignalLocked(personal);
  personal->called_ = false;
  if (!personal->lent_in_.empty()) {
    const uint64_t now = Work::NowNs();
    last_keep_ns_.store(now, std::memory_order_relaxed);
    for (Work* w : personal->lent_in_)
      personal->held.push_back(PersonalWorkQueue::Held{w, now, ++personal->next_held_id});
    personal->lent_in_.clear();
  }
  // Busy with its own peers first: the work it was called for goes to another follower, if any;
  // else whoever fetches next takes it, this worker at its next round at the latest.
  if (called && busy && total_pending_ != 0) CallFollowerLocked();
  if (busy) {
    SetBusyLocked(personal);
    personal->serving_ = true;
    serving_.push_back(personal);
  }
  return called && !busy;
}

bool MultiWorkQueue::LendHeld(PersonalWorkQueue* personal) {
  PersonalWorkQueue* adopter = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    personal->waited_in_request_ = true;
    // What a colleague handed it is lent on with the rest.
    EndServingLocked(personal);
    if (personal->held.empty()) return false;
    auto it = std::find_if(any_waiters_.begin(), any_waiters_.end(),
                           [](const PersonalWorkQueue* w) { return w->adopts_; });
    PersonalWorkQueue* follower = nullptr;
    if (it != any_waiters_.end()) {
      adopter = *it;
      any_waiters_.erase(it);
      adopter->waiter_list_ = nullptr;
      adopter->wakers_.fetch_add(1, std::memory_order_relaxed);
      // The ids are the lender's: the moved works get new ones in the adopter's sequence.
      for (const PersonalWorkQueue::Held& h : personal->held) {
        adopter->held.push_back(PersonalWorkQueue::Held{h.work, h.since_ns, ++adopter->next_held_id});
      }
    } else {
      for (PersonalWorkQueue* f : following_) {
        if (f != personal && f->call_fd_ >= 0) {
          follower = f;
          break;
        }
      }
      if (follower == nullptr) return false;
      SignalLocked(follower);
      for (const PersonalWorkQueue::Held& h : personal->held) follower->lent_in_.push_back(h.work);
    }
    personal->held.clear();
    ClearBusyLocked(personal);
  }
  Deliver(adopter);
  return true;
}

Work* MultiWorkQueue::Reclaim(PersonalWorkQueue* personal, std::vector<Work*>* kept, uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(personal->held.begin(), personal->held.end(),
                         [id](const PersonalWorkQueue::Held& h) { return h.id == id; });
  Work* found = nullptr;
  if (it != personal->held.end()) {
    found = it->work;
    personal->held.erase(it);
  }
  FileKeptLocked(personal, kept);
  if (personal->held.empty() && personal->lent_in_.empty()) {
    ClearBusyLocked(personal);
  } else {
    SetBusyLocked(personal);
  }
  return found;
}

void MultiWorkQueue::LeaveHolds(PersonalWorkQueue* personal, std::vector<Work*>* kept) {
  std::vector<Work*> go;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ClearBusyLocked(personal);
    EndServingLocked(personal);
    for (const PersonalWorkQueue::Held& h : personal->held) go.push_back(h.work);
    personal->held.clear();
    if (kept != nullptr) go.insert(go.end(), kept->begin(), kept->end());
    go.insert(go.end(), personal->lent_in_.begin(), personal->lent_in_.end());
    personal->lent_in_.clear();
    if (personal->following_) {
      personal->following_ = false;
      std::erase(following_, personal);
      ClearSignalLocked(personal);
      // A call it cannot answer any more goes on.
      if (personal->called_ && total_pending_ != 0) CallFollowerLocked();
    }
    personal->called_ = false;
  }
  PublishHolds(0, &personal->published_holds);
  if (kept != nullptr) kept->clear();
  for (Work* w : go) {
    delete w->TakeFollowUp(false);
    delete w;
  }
}

void MultiWorkQueue::WakeOneLocked(std::list<PersonalWorkQueue*>& waiters) {
  if (waiters.empty()) return;
  PersonalWorkQueue* p = waiters.front();
  waiters.pop_front();
  p->waiter_list_ = nullptr;
  // Notified under the mutex: once released, the woken worker may finish and be destroyed.
  p->cond_.notify_one();
}

PersonalWorkQueue* MultiWorkQueue::TakeWaiterLocked(std::list<PersonalWorkQueue*>& waiters) {
  if (waiters.empty()) return nullptr;
  PersonalWorkQueue* p = waiters.front();
  waiters.pop_front();
  p->waiter_list_ = nullptr;
  p->wakers_.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void MultiWorkQueue::Deliver(PersonalWorkQueue* p) {
  if (p == nullptr) return;
  p->cond_.notify_one();
  p->wakers_.fetch_sub(1, std::memory_order_release);
}

void MultiWorkQueue::PassWakeUpLocked(bool direct_only) {
  bool direct_work = !direct_list_->IsEmpty();
  if (!direct_only && total_pending_ > 0 && !any_waiters_.empty()) {
    WakeOneLocked(any_waiters_);
  } else if (direct_work && !direct_waiters_.empty()) {
    WakeOneLocked(direct_waiters_);
  } else if (direct_work) {
    WakeOneLocked(any_waiters_);
  }
}

void MultiWorkQueue::WaitLocked(std::unique_lock<std::mutex>& lock, std::list<PersonalWorkQueue*>& waiters,
                                PersonalWorkQueue* personal, bool timed) {
  personal->waiter_list_ = &waiters;
  personal->waiter_pos_ = waiters.insert(waiters.end(), personal);
  if (timed && holds_seen_) {
    // A worker may start a slow round with held connections at any time after this wait began.
    personal->cond_.wait_for(lock,
                             std::chrono::milliseconds(holders_.empty() ? kQuietCheckMs : kStalledCheckMs));
  } else {
    personal->cond_.wait(lock);
  }
  if (personal->waiter_list_) {  // woke on its own: still registered
    personal->waiter_list_->erase(personal->waiter_pos_);
    personal->waiter_list_ = nullptr;
  }
}

// The worker is woken after the mutex is released: woken under it, the worker would run only to
// block on the mutex at once and need a second wake-up from the unlock.
void MultiWorkQueue::AddDirectWork(Work* work, unsigned userId) {
  PersonalWorkQueue* any = nullptr;
  PersonalWorkQueue* direct = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    direct_list_->AddWork(work, userId);
    ++pending_[work->GetCidrId()];
    ++total_pending_;
    any = TakeWaiterLocked(any_waiters_);
    direct = TakeWaiterLocked(direct_waiters_);
    if (any == nullptr && direct == nullptr) CallFollowerLocked();
  }
  Deliver(any);
  Deliver(direct);
}

void MultiWorkQueue::AddIndirectWork(Work* work, unsigned userId) {
  PersonalWorkQueue* any = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    indirect_list_->AddWork(work, userId);
    ++pending_[work->GetCidrId()];
    ++total_pending_;
    any = TakeWaiterLocked(any_waiters_);
    if (any == nullptr) CallFollowerLocked();
  }
  Deliver(any);
}

void MultiWorkQueue::AddPersonalWork(Work* work, PersonalWorkQueue* personal) {
  std::lock_guard<std::mutex> lock(mutex_);
  personal->works.push_back(work);
  if (personal->waiter_list_) {
    personal->waiter_list_->erase(personal->waiter_pos_);
    personal->waiter_list_ = nullptr;
    personal->cond_.notify_one();
  } else if (personal->following_) {
    // Waiting on its held connections: called there.
    SignalLocked(personal);
  }
}

void MultiWorkQueue::IncNumWorkers() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.stats[-1].busy_workers;
}

bool MultiWorkQueue::MergeStatsLocked(const HighResolutionCidrStatsMap& stats, int pre_cidr_id,
                                      bool release) {
  for (const auto& [cidr, entry] : stats.stats) stats_.stats[cidr].AddTraffic(entry);
  if (!release) return false;
  HighResolutionStats& pre = stats_.stats[pre_cidr_id];
  if (pre.busy_workers == 0) return false;
  ORVU_LOG(LogTopic::kWorkqueues, kLogCtx, "Decrease busy workers pre_cidr_id={} busy_workers={}",
           pre_cidr_id, pre.busy_workers);
  --pre.busy_workers;
  return true;
}

Work* MultiWorkQueue::PopListLocked(unsigned index) {
  Work* w = containers_[index]->GetAndPopNextWork();
  if (!w) throw Exception("Wont reach here: FetchWork got nothing");
  uint64_t& count = pending_[w->GetCidrId()];
  if (count > 0) --count;
  if (total_pending_ > 0) --total_pending_;
  return w;
}

Work* MultiWorkQueue::TakePersonalLocked(PersonalWorkQueue* personal) {
  Work* w = personal->works.front();
  personal->works.pop_front();
  return w;
}

void MultiWorkQueue::MarkBusyLocked(Work* work) {
  ++stats_.stats[work->GetCidrId()].busy_workers;
}

bool MultiWorkQueue::BypassDelayEnabled() {
  AbstractApp* app = Thread::CurrentApp();
  const QueueConfig* cfg = app ? app->queue_config() : nullptr;
  return cfg ? cfg->ResyncOplogDelayIgnoreReadonlyIo() : true;
}

Work* MultiWorkQueue::TakeLocked(std::unique_lock<std::mutex>& lock, PersonalWorkQueue* personal, bool wait,
                                 Work** delay_work) {
  Work* w = nullptr;
  bool from_personal = false;
  bool waited = false;
  for (;;) {
    if (!personal->works.empty()) {
      w = TakePersonalLocked(personal);
      from_personal = true;
      // A wake-up meant for a queued work must not be spent on a personal one.
      if (waited) PassWakeUpLocked(false);
      break;
    }
    if (total_pending_ == 0) {
      if (!wait) return nullptr;
      WaitLocked(lock, any_waiters_, personal, true);
      waited = true;
      // Given a busy colleague's connections: the caller waits on them next.
      if (!personal->held.empty()) return nullptr;
      LetGoStalledHolds(lock);
      continue;
    }
    unsigned next = (turn_ + 1) % 2;
    if (!containers_[next]->IsEmpty()) {
      turn_ = next;
      w = PopListLocked(next);
    } else if (!containers_[turn_]->IsEmpty()) {
      w = PopListLocked(turn_);
    } else {
      throw Exception("Wont reach here: FetchWork got nothing");
    }
    break;
  }
  if (from_personal && w->IsDelayFromResyncOplog() && BypassDelayEnabled()) {
    unsigned next = (turn_ + 1) % 2;
    int index = !containers_[next]->IsEmpty()    ? static_cast<int>(next)
                : !containers_[turn_]->IsEmpty() ? static_cast<int>(turn_)
                                                 : -1;
    Work* head = index >= 0 ? containers_[index]->PeekWork() : nullptr;
    if (head && head->CanSkipResyncOplogDelay()) {
      if (static_cast<unsigned>(index) == next) turn_ = next;
      *delay_work = w;
      w = PopListLocked(static_cast<unsigned>(index));
    }
  }
  MarkBusyLocked(w);
  return w;
}

Work* MultiWorkQueue::FetchWork(HighResolutionCidrStatsMap& stats, int pre_cidr_id,
                                PersonalWorkQueue* personal, bool adopt) {
  PersonalWorkQueue none;
  if (!personal) personal = &none;
  Work* delay_work = nullptr;
  Work* w = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool released = MergeStatsLocked(stats, pre_cidr_id, true);
    // Handed a colleague's connection while serving one that went: waited on from the next round.
    EndServingLocked(personal);
    personal->adopts_ = adopt && personal->held.empty();
    if (personal->held.empty()) w = TakeLocked(lock, personal, true, &delay_work);
    personal->adopts_ = false;
    // Given connections instead: the slot stays taken, as for any worker serving those it holds.
    if (w == nullptr && released) ++stats_.stats[pre_cidr_id].busy_workers;
  }
  delete delay_work;
  return w;
}

Work* MultiWorkQueue::FetchDirectWork(HighResolutionCidrStatsMap& stats, int pre_cidr_id,
                                      PersonalWorkQueue* personal) {
  PersonalWorkQueue none;
  if (!personal) personal = &none;
  Work* delay_work = nullptr;
  Work* w = nullptr;
  bool from_list = false;
  uint64_t pending_now = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    MergeStatsLocked(stats, pre_cidr_id, true);
    bool waited = false;
    for (;;) {
      if (!personal->works.empty()) {
        w = TakePersonalLocked(personal);
        if (waited) PassWakeUpLocked(true);
        break;
      }
      if (direct_list_->IsEmpty()) {
        WaitLocked(lock, direct_waiters_, personal);
        waited = true;
        continue;
      }
      w = PopListLocked(0);
      from_list = true;
      break;
    }
    if (!from_list && w->IsDelayFromResyncOplog() && BypassDelayEnabled()) {
      Work* head = direct_list_->PeekWork();
      if (head && head->CanSkipResyncOplogDelay()) {
        delay_work = w;
        w = PopListLocked(0);
      }
    }
    MarkBusyLocked(w);
    pending_now = total_pending_;
  }
  delete delay_work;
  if (from_list && w->timing()) {
    uint32_t queued = w->creation_time().ElapsedMicro();
    int level = static_cast<uint64_t>(slow_fetch_ms_) * 1000 < queued ? kLogInfo : kLogCtx;
    ORVU_LOG(LogTopic::kWorkqueues, level, "Get dwork={} queued={} pending_works={}", fmt::ptr(w),
             Time::Print(queued), pending_now);
  }
  return w;
}

int MultiWorkQueue::CombineIDs(int id1, int id2) {
  if (id1 < 0 || id2 < 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "id1={} and id2={} must be non-negative integers.", id1, id2);
    return -1;
  }
  int digits = 1;
  for (int rest = id2 / 10; rest > 0; rest /= 10) ++digits;
  double combined = static_cast<double>(id1) * std::pow(10.0, digits) + static_cast<double>(id2);
  // Tested as a double: a large id1 would overflow the conversion to an integer.
  if (combined >= 2147483648.0) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "id1={} and id2={} Combined ID exceeds max int.", id1, id2);
    return -1;
  }
  return static_cast<int>(static_cast<int64_t>(combined));
}

bool MultiWorkQueue::CanAddWork(int id1, int id2) {
  int cidr = CombineIDs(id1, id2);
  std::lock_guard<std::mutex> lock(mutex_);
  auto pending = pending_.find(cidr);
  if (pending != pending_.end() && pending->second != 0) {
    ORVU_LOG(LogTopic::kS3, kLogCtx, "cidr={} nr_pending={}", cidr, pending->second);
    return false;
  }
  uint32_t busy = 0;
  auto entry = stats_.stats.find(cidr);
  if (entry != stats_.stats.end()) busy = entry->second.busy_workers;
  if (busy > 1) {
    ORVU_LOG(LogTopic::kS3, kLogCtx, "cidr={} nr_busy={}", cidr, busy);
    return false;
  }
  ORVU_LOG(LogTopic::kS3, kLogCtx, "cidr={} nr_pending={} nr_busy={}", cidr, 0, busy);
  return true;
}

void MultiWorkQueue::ReplaceIndirectWorkList(AbstractWorkContainer* list) {
  delete indirect_list_;
  indirect_list_ = list;
  containers_[1] = list;
}

uint64_t MultiWorkQueue::indirect_work_list_size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return indirect_list_->GetSize();
}

uint64_t MultiWorkQueue::direct_work_list_size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return direct_list_->GetSize();
}

size_t MultiWorkQueue::waiting_workers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return any_waiters_.size() + direct_waiters_.size();
}

size_t MultiWorkQueue::following_workers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return following_.size();
}

uint64_t MultiWorkQueue::total_pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_pending_;
}

void MultiWorkQueue::ConvertStatsToStr(std::string& indirectText, std::string& directText,
                                       std::string& cidrText) {
  AbstractApp* app = Thread::CurrentApp();
  std::lock_guard<std::mutex> lock(mutex_);
  indirectText = indirect_list_->StatsToStr();
  directText = direct_list_->StatsToStr();
  for (const auto& [cidr, entry] : stats_.stats) {
    cidrText +=
        fmt::format("* Cidr={} BusyWorkers={} WorkReqsPerSec={} BytesReadPerSec={} BytesWrittenPerSec={}\n",
                    app ? app->IdToCidr(cidr) : std::string(), entry.busy_workers, entry.work_requests,
                    entry.bytes_read, entry.bytes_written);
  }
}

void MultiWorkQueue::TakeStats(HighResolutionCidrStatsMap* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  *out = stats_;
  // Every network that ever had a waiting work keeps its entry, at 0 once its works were taken,
  // so a reader sees the level fall to 0 rather than the network vanish.
  for (const auto& [cidr, count] : pending_) out->stats[cidr].queued_works = static_cast<uint32_t>(count);
  stats_.Clear();
}
