#include "mds/session/LockState.h"

#include "common/net/message/EncDec.h"

namespace {

template <class C>
auto Coll(C& c) {
  return encdec::Collection<true>(c);
}

// The fields of one block version after the marker and version words; the unmarked layout is
// version 1.
template <class This, class Ctx>
void Fields(This s, Ctx& ctx, uint32_t version) {
  ctx % s->exclusive_append_flock_ % s->exclusive_entry_flock_ % Coll(s->shared_entry_flocks_) %
      Coll(s->exclusive_range_flocks_) % Coll(s->shared_range_flocks_);
  if (version < 2) return;
  ctx % Coll(s->win_exclusive_range_flocks_) % Coll(s->win_shared_range_flocks_);
  if (version < 3) return;
  ctx % Coll(s->append_flock_waiters_) % s->append_flock_waiter_ids_ % Coll(s->exclusive_entry_flock_waiters_) %
      Coll(s->shared_entry_flock_waiters_) % s->entry_flock_waiter_ids_ % Coll(s->exclusive_range_flock_waiters_) %
      Coll(s->shared_range_flock_waiters_) % s->range_flock_waiter_ids_ %
      Coll(s->win_exclusive_range_flock_waiters_) % Coll(s->win_shared_range_flock_waiters_) %
      s->win_range_flock_waiter_ids_;
  if (version < 4) return;
  ctx % s->win_range_flock_granted_ids_;
}

}  // namespace

void LockState::Encode(Encoder& enc) const {
  enc.Put<uint32_t>(kMarker);
  enc.Put<uint32_t>(kVersion);
  Fields(this, enc, kVersion);
}

void LockState::Decode(Decoder& dec) {
  // Peek at the first word: without the marker it already belongs to the first record.
  uint32_t first = 0;
  Decoder peek = dec;
  peek.Get(first);
  if (!peek.Good()) {
    dec.Fail();
    return;
  }
  uint32_t version = 1;
  if (first == kMarker) {
    dec.Get(first);
    dec.Get(version);
    if (!dec.Good()) return;
    if (version > kVersion) version = kVersion;
  }
  Fields(this, dec, version);
}
