/*
 * Keeps a session's table of request outcomes by sequence number and converts the session to and
 * from its stored record. A request first frees the slots its seqdone covers; then its own number
 * is refused, matched to an existing slot or given a new empty one. The table and the done mark
 * are guarded by outcomes_mutex_; where a slot's own mutex is needed as well, it is taken second.
 */
#include "mds/session/Session.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include "common/net/message/Decoder.h"
#include "common/net/message/Encoder.h"
#include "common/toolkit/Log.h"

Session::Session(uint32_t id, NodeType type, uint64_t key, SessionFileOps* fileOps)
    : id_(id), type_(type), key_(key), file_store_(fileOps) {}

std::pair<MirroredMsgOutcomeSharedPtr, bool> Session::AcquireSlotUnlocked(uint64_t seqno, bool noSlot) {
  // This holder never enters the table, so a repeat of the request cannot find its outcome here.
  if (noSlot) return {std::make_shared<MirroredMsgOutcomeUniquePtr>(), true};
  auto [it, inserted] = outcomes_.try_emplace(seqno);
  // A new slot starts as a null pointer. It must be filled before the mutex is released, because
  // the walks over the table dereference each holder.
  if (inserted) it->second = std::make_shared<MirroredMsgOutcomeUniquePtr>();
  return {it->second, inserted};
}

std::pair<MirroredMsgOutcomeSharedPtr, bool> Session::AcquireManagedMirroredMsgOutcome(uint64_t seqdone,
                                                                                       uint64_t seqno, bool noSlot,
                                                                                       bool* buddyHeld,
                                                                                       DoneMark mark,
                                                                                       SlotRefusal* refused) {
  std::lock_guard<std::mutex> guard(outcomes_mutex_);
  const auto end = outcomes_.upper_bound(seqdone);
  if (buddyHeld != nullptr) {
    *buddyHeld = false;
    // Has to run before the erase below, which may destroy the holders. With slots 3, 5 and 9 and
    // seqdone 5, slots 3 and 5 are looked at and then erased.
    for (auto it = outcomes_.begin(); it != end && !*buddyHeld; ++it) *buddyHeld = it->second->buddy_may_hold;
  }
  outcomes_.erase(outcomes_.begin(), end);
  if ((mark == DoneMark::kRaise || mark == DoneMark::kRefuse) && seqno > 0) {
    // A seqdone of 10 on request 8 raises the mark only to 7, and a smaller value never lowers it.
    // The test for seqno > 0 keeps seqno - 1 from wrapping around.
    done_mark_ = std::max(done_mark_, std::min(seqdone, seqno - 1));
  }
  // Comes after the erase, so a request that reports old numbers done can make room for itself in
  // a full table.
  if ((mark == DoneMark::kRefuse || mark == DoneMark::kCap) && !noSlot) {
    const SlotRefusal refusal = RefusalUnlocked(seqno, mark == DoneMark::kRefuse);
    if (refused != nullptr) *refused = refusal;
    if (refusal != SlotRefusal::kNone) return {nullptr, false};
  }
  return AcquireSlotUnlocked(seqno, noSlot);
}

std::pair<MirroredMsgOutcomeSharedPtr, bool> Session::AcquireManagedMirroredMsgOutcomeSelective(
    uint64_t seqdone, uint64_t seqno, bool noSlot, bool* buddyHeld, DoneMark mark, SlotRefusal* refused) {
  std::lock_guard<std::mutex> guard(outcomes_mutex_);
  // Slots below seqdone stay. The mark is not raised here, yet kRefuse still compares seqno with
  // the mark left by calls of the other variant.
  auto it = outcomes_.find(seqdone);
  if (buddyHeld != nullptr) *buddyHeld = it != outcomes_.end() && it->second->buddy_may_hold;
  if (it != outcomes_.end()) outcomes_.erase(it);
  if ((mark == DoneMark::kRefuse || mark == DoneMark::kCap) && !noSlot) {
    const SlotRefusal refusal = RefusalUnlocked(seqno, mark == DoneMark::kRefuse);
    if (refused != nullptr) *refused = refusal;
    if (refusal != SlotRefusal::kNone) return {nullptr, false};
  }
  return AcquireSlotUnlocked(seqno, noSlot);
}

Session::SlotRefusal Session::RefusalUnlocked(uint64_t seqno, bool by_mark) const {
  // A number that has a slot passes even when the table is full or the mark is higher, so a retry
  // can still get its saved answer. With mark 7, 65536 slots and none for 5 or 9, kRefuse gives
  // kReleased for 5 and kTooMany for 9; kCap gives kTooMany for both.
  if (outcomes_.count(seqno) != 0) return SlotRefusal::kNone;
  if (by_mark && seqno <= done_mark_) return SlotRefusal::kReleased;
  return outcomes_.size() >= kMaxSlots ? SlotRefusal::kTooMany : SlotRefusal::kNone;
}

MirroredMsgOutcomeSharedPtr Session::ClearManagedMirroredMsgOutcome(uint64_t seqno) {
  std::lock_guard<std::mutex> guard(outcomes_mutex_);
  auto holder = std::make_shared<MirroredMsgOutcomeUniquePtr>();
  // Swaps the pointer, not the content: a request still working with the old holder keeps it alive
  // and does not write into the new one.
  outcomes_[seqno] = holder;
  return holder;
}

void Session::DropOutcome(uint64_t seqno) {
  std::lock_guard<std::mutex> guard(outcomes_mutex_);
  outcomes_.erase(seqno);
}

// With slots 5 and 9 and mark 7 the result is 10; without slots and with mark 7 it is 8.
uint64_t Session::GetSeqNoBase() {
  std::lock_guard<std::mutex> guard(outcomes_mutex_);
  // Past the released numbers too: new requests at or below them would be refused as late copies.
  return std::max(outcomes_.empty() ? 0 : outcomes_.rbegin()->first, done_mark_) + 1;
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

void Session::GetOutcomeRange(size_t* count, uint64_t* first, uint64_t* last) {
  std::lock_guard<std::mutex> guard(outcomes_mutex_);
  *count = outcomes_.size();
  *first = outcomes_.empty() || outcomes_.begin()->first == 0 ? 1 : outcomes_.begin()->first;
  *last = outcomes_.empty() ? 0 : outcomes_.rbegin()->first;
}

bool Session::EraseOutcomesUpTo(uint64_t seqno) {
  std::lock_guard<std::mutex> guard(outcomes_mutex_);
  // With slots 5, 6 and 9, seqno 4 gives false and 6 erases two slots. On an empty table seqno 3
  // gives true although nothing is erased.
  const uint64_t first = outcomes_.empty() || outcomes_.begin()->first == 0 ? 1 : outcomes_.begin()->first;
  if (seqno < first) return false;
  outcomes_.erase(outcomes_.begin(), outcomes_.upper_bound(seqno));
  return true;
}

void Session::DropEmptyStateSlots() {
  std::lock_guard<std::mutex> guard(outcomes_mutex_);
  for (auto it = outcomes_.begin(); it != outcomes_.end();) {
    bool empty;
    {
      // The inner scope unlocks the slot before the erase, which may destroy the holder together
      // with its mutex.
      std::lock_guard<std::mutex> slot(it->second->mutex);
      empty = it->second->outcome == nullptr;
    }
    if (!empty) {
      ++it;
      continue;
    }
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Dropped empty outcome client={} type={} mds_key={} seqno={}", id_,
             static_cast<uint32_t>(type_), key_, it->first);
    it = outcomes_.erase(it);
  }
}

void Session::Encode(const Session* session, Encoder& enc) {
  Session* s = const_cast<Session*>(session);  // only the mutexes are taken
  enc.Put<uint32_t>(s->id_);
  enc.Put<uint32_t>(static_cast<uint32_t>(s->type_));
  enc.Put<uint64_t>(s->key_);
  SessionFileStore::Encode(&s->file_store_, enc);

  std::lock_guard<std::mutex> guard(s->outcomes_mutex_);
  const uint32_t countAt = enc.position();
  // Placeholder for the slot count, patched after the loop if the encoder has a buffer to patch.
  enc.Put<uint32_t>(0);
  const bool countFits = enc.buffer() != nullptr && enc.capacity() != 0;
  uint32_t count = 0;
  for (const auto& [seqno, holder] : s->outcomes_) {
    enc.Put<uint64_t>(seqno);
    std::lock_guard<std::mutex> slot(holder->mutex);
    enc.Put<uint8_t>(holder->outcome ? 1 : 0);
    if (holder->outcome) {
      // After the outcome was read under its mutex, so after a master marked the slot as its
      // own (which comes before the outcome is saved): an image that carries it wins.
      holder->buddy_may_hold = true;
      holder->outcome->Encode(enc);
    }
    ++count;
  }
  if (countFits) enc.PatchU32(countAt, count);
  ORVU_LOG(LogTopic::kSessions, kLogInfo, "Handled session client={} type={} mds_key={} serde.size={}", s->id_,
           static_cast<uint32_t>(s->type_), s->key_, enc.position());
}

// Every slot consumes at least 9 bytes or fails the decoder, so a forged slot count ends at the
// end of the input.
void Session::DecodeFmt(SessionVersionFormat version, Session* session, Decoder& dec) {
  uint32_t type = 0;
  dec.Get(session->id_);
  dec.Get(type);
  dec.Get(session->key_);
  session->type_ = static_cast<NodeType>(type);
  SessionFileStore::Encode(&session->file_store_, dec);
  uint32_t count = 0;
  dec.Get(count);
  if (!dec.Good()) return;

  std::lock_guard<std::mutex> guard(session->outcomes_mutex_);
  session->outcomes_.clear();
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t seqno = 0;
    dec.Get(seqno);
    if (!dec.Good()) break;
    auto holder = std::make_shared<MirroredMsgOutcomeUniquePtr>();
    session->outcomes_[seqno] = holder;
    uint8_t present = 0;
    dec.Get(present);
    if (!dec.Good()) break;
    if (present == 0) continue;
    std::unique_ptr<MirroredMsgOutcome> outcome = MirroredMsgOutcome::Decode(dec, version);
    if (!dec.Good() || !outcome) {
      // A null outcome must fail the decoder too, since the caller learns of a bad record only
      // from there.
      dec.Fail();
      break;
    }
    holder->SetOutcome(std::move(outcome));
  }
  // Requests that were still running when the image was written are not restored.
  for (auto it = session->outcomes_.begin(); it != session->outcomes_.end();) {
    bool empty;
    {
      std::lock_guard<std::mutex> slot(it->second->mutex);
      empty = it->second->outcome == nullptr;
    }
    it = empty ? session->outcomes_.erase(it) : std::next(it);
  }
}
