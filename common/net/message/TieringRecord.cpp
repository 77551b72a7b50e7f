/*
 * Converts run records between atomic fields and the packed wire form; the pointer operators
 * delegate to the two Encode overloads, whose field orders must match.
 */
#include "common/net/message/TieringRecord.h"

#include <chrono>

int64_t TieringRecord::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void TieringRecord::Encode(const TieringRecord* r, Encoder& enc) {
  // Each atomic is loaded separately, so a record encoded during a run can mix counters from
  // different moments.
  enc % r->tiering_id % r->history_id % r->start_time % r->end_time.load() % r->state.load() % r->nr_queued.load() %
      r->nr_done.load() % r->nr_failed.load() % r->nr_skipped.load() % r->nr_deferred.load();
}

void TieringRecord::Encode(TieringRecord* r, Decoder& dec) {
  uint8_t state = 0;
  int64_t end_time = 0;
  // Holds the counters in wire order: queued, done, failed, skipped, deferred; the stores below
  // rely on these positions.
  uint64_t counters[5] = {};
  dec % r->tiering_id % r->history_id % r->start_time % end_time % state;
  for (uint64_t& c : counters) dec % c;
  r->end_time.store(end_time);
  r->state.store(state);
  r->nr_queued.store(counters[0]);
  r->nr_done.store(counters[1]);
  r->nr_failed.store(counters[2]);
  r->nr_skipped.store(counters[3]);
  r->nr_deferred.store(counters[4]);
}

Encoder& operator%(Encoder& enc, const std::shared_ptr<TieringRecord>& r) {
  if (r) {
    TieringRecord::Encode(r.get(), enc);
  } else {
    // A hole in a sequence still takes its 65 bytes, so the head words stay true.
    TieringRecord empty;
    TieringRecord::Encode(&empty, enc);
  }
  return enc;
}

Decoder& operator%(Decoder& dec, std::shared_ptr<TieringRecord>& r) {
  // A new record replaces the pointer before reading, so other holders of the old one see no
  // change.
  r = std::make_shared<TieringRecord>();
  TieringRecord::Encode(r.get(), dec);
  return dec;
}
