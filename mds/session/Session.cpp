#include "mds/session/Session.h"

#include <memory>

Session::Session(uint32_t id, NodeType type, uint64_t key, SessionFileOps* fileOps)
    : id_(id), type_(type), key_(key), file_store_(fileOps) {}

std::pair<MirroredMsgOutcomeSharedPtr, bool> Session::AcquireSlotUnlocked(uint64_t seqno, bool noSlot) {
  if (noSlot) return {std::make_shared<MirroredMsgOutcomeUniquePtr>(), true};
  auto [it, inserted] = outcomes_.try_emplace(seqno);
  if (inserted) it->second = std::make_shared<MirroredMsgOutcomeUniquePtr>();
  return {it->second, inserted};
}

std::pair<MirroredMsgOutcomeSharedPtr, bool> Session::AcquireManagedMirroredMsgOutcome(uint64_t seqdone,
                                                                                       uint64_t seqno,
                                                                                       bool noSlot) {
  std::lock_guard<std::mutex> guard(outcomes_mutex_);
  outcomes_.erase(outcomes_.begin(), outcomes_.upper_bound(seqdone));
  return AcquireSlotUnlocked(seqno, noSlot);
}

std::pair<MirroredMsgOutcomeSharedPtr, bool> Session::AcquireManagedMirroredMsgOutcomeSelective(uint64_t seqdone,
                                                                                                uint64_t seqno,
                                                                                                bool noSlot) {
  std::lock_guard<std::mutex> guard(outcomes_mutex_);
  outcomes_.erase(seqdone);
  return AcquireSlotUnlocked(seqno, noSlot);
}

MirroredMsgOutcomeSharedPtr Session::ClearManagedMirroredMsgOutcome(uint64_t seqno) {
  std::lock_guard<std::mutex> guard(outcomes_mutex_);
  auto holder = std::make_shared<MirroredMsgOutcomeUniquePtr>();
  outcomes_[seqno] = holder;
  return holder;
}

void Session::DropOutcome(uint64_t seqno) {
  std::lock_guard<std::mutex> guard(outcomes_mutex_);
  outcomes_.erase(seqno);
}

uint64_t Session::GetSeqNoBase() {
  std::lock_guard<std::mutex> guard(outcomes_mutex_);
  return outcomes_.empty() ? 1 : outcomes_.rbegin()->first + 1;
}

uint64_t Session::GetLastUnusedSeqNo() {
  std::lock_guard<std::mutex> guard(outcomes_mutex_);
  if (outcomes_.empty()) return 0;
  uint64_t lowest = outcomes_.begin()->first;
  return lowest == 0 ? 0 : lowest - 1;
}

size_t Session::GetOutcomeCount() {
  std::lock_guard<std::mutex> guard(outcomes_mutex_);
  return outcomes_.size();
}
