/*
 * Maintains the shared record of what a worker is doing, and implements the works that synchronize
 * workers with a caller. SetWorkInfo attaches and fills the record, SetOpType then replaces the
 * kind with that of a request, and SetInfoMsgNull withdraws the message pointer. GetInfo and Snap
 * read the record under the same mutex. The queueing time of the running work is kept per thread
 * instead, so it needs no lock.
 */
#include "common/threading/Work.h"

#include <cctype>
#include <cstring>
#include <typeinfo>

#include "common/toolkit/Log.h"

namespace {
std::atomic<WorkInfo::MsgTextFn> g_msg_text_fn{nullptr};
thread_local uint64_t tls_queued_at_ns = 0;

uint64_t Ns(const struct timespec& ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint64_t Work::RunningQueuedAtNs() { return tls_queued_at_ns; }

uint64_t Work::NowNs() { return Ns(TimeFine().raw()); }

// Saving the old value lets scopes nest: after an inner scope of 200 inside one of 100, the thread
// reads 100 again.
Work::QueuedAtScope::QueuedAtScope(uint64_t queued_at_ns) : saved_(tls_queued_at_ns) {
  tls_queued_at_ns = queued_at_ns;
}

Work::QueuedAtScope::~QueuedAtScope() { tls_queued_at_ns = saved_; }

uint64_t Work::creation_ns() const { return Ns(creation_time_.raw()); }

void WorkInfo::SetMsgTextFn(MsgTextFn fn) { g_msg_text_fn.store(fn); }

bool WorkInfo::GetInfo(std::string& name, std::string& opType, std::string& details, TimeFine& start,
                       std::string& from) {
  if (!busy.load()) return false;
  std::lock_guard<std::mutex> lock(mutex);
  name = worker_name;
  opType = work_kind;
  if (msg != nullptr) {
    MsgTextFn fn = g_msg_text_fn.load();
    // The text is built under the mutex, so SetInfoMsgNull waits for it and the message cannot be
    // withdrawn while it is read.
    details = fn != nullptr ? fn(msg) : std::string("NoMsgDetails");
    from = NodeTypeToStr(peer_node_type) + "." + std::to_string(peer_node_id) + "." + peer_addr.ToStr();
  } else {
    details = work_detail;
    from.clear();
  }
  start = start_time;
  return true;
}

WorkInfo::Snapshot WorkInfo::Snap() {
  std::lock_guard<std::mutex> lock(mutex);
  Snapshot s;
  s.queue_id = queue_id;
  s.worker_name = worker_name;
  s.work_kind = work_kind;
  s.work_detail = work_detail;
  s.elapsed_us = start_time.ElapsedMicro();
  s.peer_node_type = peer_node_type;
  s.peer_node_id = peer_node_id;
  s.peer_addr = peer_addr;
  return s;
}

void Work::SetWorkInfo(std::shared_ptr<WorkInfo>& info) {
  // Both virtual calls run before the lock is taken, so an override never executes with the record
  // locked.
  std::string detail = ToStr();
  std::string kind = ClassName();
  {
    std::lock_guard<std::mutex> lock(info->mutex);
    info->work_kind = std::move(kind);
    info->work_detail = std::move(detail);
    // Only the first call for a busy period sets the start time; a later SetOpType changes the
    // kind without restarting the clock.
    if (!info->busy.load()) {
      info->start_time.SetToNow();
      info->busy.store(true);
    }
  }
  work_info_ = info;
}

void Work::SetOpType(const std::string& op_type, NetMessage* msg, NodeType peer_type, uint32_t peer_id,
                     const IpAddr& peer_addr) {
  if (!work_info_) return;
  WorkInfo& info = *work_info_;
  std::lock_guard<std::mutex> lock(info.mutex);
  info.work_kind = op_type;
  info.msg = msg;
  info.peer_node_type = peer_type;
  info.peer_node_id = peer_id;
  info.peer_addr = peer_addr;
  if (!info.busy.load()) {
    info.start_time.SetToNow();
    info.busy.store(true);
  }
}

void Work::SetInfoMsgNull() {
  if (!work_info_) return;
  std::lock_guard<std::mutex> lock(work_info_->mutex);
  work_info_->msg = nullptr;
}

// "11BarrierWork" gives "BarrierWork"; a nested name such as "N3foo3BarE" starts with a letter and
// stays whole.
std::string Work::ClassNameFromMangled(const char* mangled) {
  const char* p = mangled;
  if (*p == '*') ++p;
  while (isdigit(static_cast<unsigned char>(*p))) ++p;
  return *p ? std::string(p) : std::string("-");
}

std::string Work::ClassName() const {
  return ClassNameFromMangled(typeid(*this).name());
}

void BarrierWork::Process(char*, unsigned, char*, unsigned) {
  ORVU_LOG(LogTopic::kWorkqueues, kLogDbg, "Start blocking");
  // The barrier's count must include the releasing caller, which waits twice too; a pthread
  // barrier resets itself after each release.
  pthread_barrier_wait(barrier_);
  pthread_barrier_wait(barrier_);
  ORVU_LOG(LogTopic::kWorkqueues, kLogDbg, "Unblock done");
}

void BlockNotifyWork::Process(char*, unsigned, char*, unsigned) {
  // Counting under the mutex means a waiter that tests the count under it before sleeping cannot
  // miss an increment.
  std::lock_guard<std::mutex> lock(counter_->mutex);
  ++counter_->count;
  counter_->cond.notify_all();
}
