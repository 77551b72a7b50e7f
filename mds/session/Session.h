// One session: what the server keeps for one peer between requests. A client session (type
// client) is keyed by the client's node id; a metadata-server session (type mds) by a u64 whose
// bits 63..48 are the sending server's mirror group and bits 31..0 the client id. The session
// owns its open-file store and the saved outcomes of its mirrored requests by sequence number.
// Destroying a session does not free its session files: whoever destroys it empties the file
// store first or has moved the files into another store.
#pragma once

#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <utility>

#include "common/toolkit/NodeType.h"
#include "mds/session/MirroredMsgOutcome.h"
#include "mds/session/SessionFileStore.h"

class Decoder;
class Encoder;

// The version of a session store image, handed down to the saved-outcome reader (version 3
// lacks one flag byte of the saved outcome of an open request). Writers write 4.
enum SessionVersionFormat : uint32_t {
  kSessionVersion3 = 3,
  kSessionVersion4 = 4,
};

class Session {
 public:
  static constexpr uint32_t kOutcomeMemEstimate = 52;

  Session(uint32_t id, NodeType type, uint64_t key, SessionFileOps* fileOps);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint32_t id() const { return id_; }
  NodeType type() const { return type_; }
  uint64_t key() const { return key_; }
  uint32_t outcome_mem_estimate() const { return outcome_mem_estimate_; }
  SessionFileStore* file_store() { return &file_store_; }
  // What the session counts against the address that created it; released with the session.
  void set_origin_hold(std::shared_ptr<void> hold) { origin_hold_ = std::move(hold); }

  // Erases every slot up to seqdone, then returns the slot of seqno (inserted empty when missing)
  // and whether it was inserted. With noSlot: a fresh holder that is not kept, and true.
  // buddyHeld, when given, is set to whether an erased slot may also be held by the mirror
  // secondary (MirroredMsgOutcomeUniquePtr::buddy_may_hold), i.e. whether the secondary must
  // hear of this seqdone.
  // A client's seqdone says that it has the answers of every number up to it and sends none of
  // them again (kRaise keeps the highest such number below the request carrying it: a client
  // cannot report its own request done). With kRefuse, a seqno at or below that mark without a
  // slot is a late copy of a request already answered and released (queued from a connection
  // its client gave up on while the retry was answered): an empty holder and false, so that it
  // is refused instead of executed a second time. Another server's seqdone only frees memory
  // (a number below it may come again after its slot was dropped there), so it uses kNone.
  // kRefuse also refuses a new slot while the session holds kMaxSlots: a client that never
  // reports its numbers done (or numbers them at random) would otherwise grow the table until
  // memory runs out; kCap refuses that alone (a primary's request from any other sender, whose
  // seqdone promises nothing). *refused, when given, says which refusal an empty holder is.
  enum class DoneMark { kNone, kRaise, kRefuse, kCap };
  enum class SlotRefusal { kNone, kReleased, kTooMany };
  static constexpr size_t kMaxSlots = size_t{1} << 16;
  std::pair<MirroredMsgOutcomeSharedPtr, bool> AcquireManagedMirroredMsgOutcome(uint64_t seqdone, uint64_t seqno,
                                                                                bool noSlot,
                                                                                bool* buddyHeld = nullptr,
                                                                                DoneMark mark = DoneMark::kNone,
                                                                                SlotRefusal* refused = nullptr);
  // The same, but erases only the slot of seqdone itself (and so raises no done mark).
  std::pair<MirroredMsgOutcomeSharedPtr, bool> AcquireManagedMirroredMsgOutcomeSelective(
      uint64_t seqdone, uint64_t seqno, bool noSlot, bool* buddyHeld = nullptr, DoneMark mark = DoneMark::kNone,
      SlotRefusal* refused = nullptr);
  // Gives the slot of seqno a new empty holder and returns it.
  MirroredMsgOutcomeSharedPtr ClearManagedMirroredMsgOutcome(uint64_t seqno);
  void DropOutcome(uint64_t seqno);
  // The highest saved or released sequence number plus 1; 1 without any.
  uint64_t GetSeqNoBase();
  // The sequence number below the oldest saved slot; 0 without any slot or when the oldest is 0.
  uint64_t GetLastUnusedSeqNo();
  size_t GetOutcomeCount();
  // Under the outcomes' mutex: the number of saved slots, the lowest sequence number (1 when
  // there is none or it is 0) and the highest (0 when there is none).
  void GetOutcomeRange(size_t* count, uint64_t* first, uint64_t* last);
  // Under the outcomes' mutex: false when seqno is below the lowest saved sequence number (1
  // when there is none or it is 0), nothing erased; else erases every slot up to seqno.
  bool EraseOutcomesUpTo(uint64_t seqno);

  // Erases the slots whose request was still running (no outcome), each with a WARN line.
  void DropEmptyStateSlots();

  // One session record: u32 id, u32 type, u64 key, the open-file list, u32 slot count, then
  // per slot in ascending sequence number u64 seqno, u8 1 when an outcome follows (0 while its
  // request ran) and the saved outcome. The caller keeps the session's files unchanged. Every
  // saved outcome written counts as held elsewhere from then on (the image may be a secondary's
  // resync).
  static void Encode(const Session* session, Encoder& enc);
  // Reads one record into a new session (empty file store, no slots); slots without outcome
  // are dropped. The caller checks the decoder and then whether id, type and key are the ones
  // it expects.
  static void DecodeFmt(SessionVersionFormat version, Session* session, Decoder& dec);

 private:
  std::pair<MirroredMsgOutcomeSharedPtr, bool> AcquireSlotUnlocked(uint64_t seqno, bool noSlot);
  // The refusal kRefuse makes of seqno, under the outcomes' mutex.
  // by_mark: a number at or below the done mark is refused too.
  SlotRefusal RefusalUnlocked(uint64_t seqno, bool by_mark) const;

  std::shared_ptr<void> origin_hold_;
  // Fixed once the session is in a store; only a decode into a new session writes them.
  uint32_t id_;
  NodeType type_;
  uint64_t key_;
  const uint32_t outcome_mem_estimate_ = kOutcomeMemEstimate;
  SessionFileStore file_store_;
  std::mutex outcomes_mutex_;
  std::map<uint64_t, MirroredMsgOutcomeSharedPtr> outcomes_;
  // The highest number a client's seqdone released, below the request that carried it. In
  // memory only: a session read from its file or a resync starts at 0, and a late copy is then
  // executed as before.
  uint64_t done_mark_ = 0;
};
