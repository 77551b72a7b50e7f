// Saved outcome of one executed mirrored request, replayed to a retried request with the same
// sequence number. Sessions keep outcomes only through this base; the request framework derives
// one outcome class per request type and builds them back from their encoded form.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/net/message/Encoder.h"
#include "common/net/message/NetMessage.h"
#include "common/toolkit/OrvuErr.h"

class Decoder;
class EntryInfo;

class MirroredMsgOutcome {
 public:
  virtual ~MirroredMsgOutcome() = default;
  // Answers a retried request with the saved reply.
  virtual void SendResponse(NetMessage::RespCtx& ctx) = 0;
  virtual bool NeedExecuteSlave() const = 0;
  virtual bool NeedToCache() const = 0;
  virtual OrvuErr GetResult() const = 0;
  virtual const EntryInfo* GetEntryInfo() const { return nullptr; }
  virtual uint32_t MsgType() const = 0;
  virtual void EncodeContents(Encoder& encoder) const = 0;

  // The saved form: the u32 request type, then the outcome's own contents.
  void Encode(Encoder& encoder) const {
    encoder.Put<uint32_t>(MsgType());
    EncodeContents(encoder);
  }
  // Builds the outcome of a saved form back, reading its tag and contents; null for a failed tag
  // read or an unknown tag (the decoder is then failed). fmt is the format version of the
  // enclosing session-store stream. A short form is read on with zero values: the caller checks
  // the decoder once at its end. Defined with the outcome classes (library mds_outcomes).
  static std::unique_ptr<MirroredMsgOutcome> Decode(Decoder& decoder, unsigned fmt);
};

// One outcome slot of a session: null outcome while its request is still executed. The slot's
// mutex orders the completing request's SetOutcome against a retry's GetOutcome on another
// worker; a retry reads the outcome through the returned address after GetOutcome returned.
struct MirroredMsgOutcomeUniquePtr {
  // False only once a mirror master knows that its secondary keeps no slot of this number (the
  // request ran here alone: a read, a change that failed): acknowledging it then needs no word
  // to the secondary. True for a new slot, a forwarded request and every slot that was written
  // out, since a copy of it may live elsewhere.
  std::atomic<bool> buddy_may_hold{true};

  std::unique_ptr<MirroredMsgOutcome>* GetOutcome() {
    std::lock_guard<std::mutex> guard(mutex);
    return &outcome;
  }
  // Takes over o; the outcome held before, if any, is destroyed.
  void SetOutcome(std::unique_ptr<MirroredMsgOutcome>&& o) {
    std::unique_ptr<MirroredMsgOutcome> old;
    {
      std::lock_guard<std::mutex> guard(mutex);
      old = std::move(outcome);
      outcome = std::move(o);
    }
  }

  std::mutex mutex;
  std::unique_ptr<MirroredMsgOutcome> outcome;
};

using MirroredMsgOutcomeSharedPtr = std::shared_ptr<MirroredMsgOutcomeUniquePtr>;
