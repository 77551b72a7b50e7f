// One tiering run of one tiering rule. Shared by std::shared_ptr between the tiering recorder,
// the tiering works, the tiering request handlers and the bucket-link export; it lives until the
// last holder lets go. The state and the five counters are atomics that any holder changes
// without a lock; the ids and times are plain fields set by whoever builds or ends the run.
//
// Record form, 65 bytes, little-endian, packed:
//   u32 tiering_id, u32 history_id, i64 start_time, i64 end_time, u8 state,
//   u64 nr_queued, u64 nr_done, u64 nr_failed, u64 nr_skipped, u64 nr_deferred
// A value shorter than 65 bytes is a failed read; bytes after the 65th are not read.
//
// Collection form (the history value and the tiering statistics reply): u32 total length
// (8 + 65 x count, head included), u32 count, the records newest first. It is read through the
// generic collection codec (encdec::Collection<true> over a sequence of std::shared_ptr).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/net/message/EncDec.h"

struct TieringRecord {
  static constexpr uint32_t kEncodedSize = 65;

  // Stages of a run.
  static constexpr uint8_t kNew = 0;
  static constexpr uint8_t kRunning = 1;
  static constexpr uint8_t kRequested = 2;
  static constexpr uint8_t kFinished = 3;
  static constexpr uint8_t kAborted = 4;
  static constexpr uint8_t kStopped = 5;

  TieringRecord() = default;
  TieringRecord(uint32_t tiering, uint32_t history, int64_t start)
      : tiering_id(tiering), history_id(history), start_time(start) {}
  TieringRecord(const TieringRecord&) = delete;
  TieringRecord& operator=(const TieringRecord&) = delete;

  // Nanoseconds of the system clock since the Unix epoch.
  static int64_t NowNs();

  static void Encode(const TieringRecord* r, Encoder& enc);
  static void Encode(TieringRecord* r, Decoder& dec);

  uint32_t tiering_id = 0;
  uint32_t history_id = 0;
  int64_t start_time = 0;
  // 0 until the run ends; atomic, since the end of a scan and an abort race with readers.
  std::atomic<int64_t> end_time{0};
  std::atomic<uint8_t> state{kNew};
  std::atomic<uint64_t> nr_queued{0};
  std::atomic<uint64_t> nr_done{0};
  std::atomic<uint64_t> nr_failed{0};
  std::atomic<uint64_t> nr_skipped{0};
  std::atomic<uint64_t> nr_deferred{0};
};

// The shared records of a collection; a record read from the wire is a new one.
Encoder& operator%(Encoder& enc, const std::shared_ptr<TieringRecord>& r);
Decoder& operator%(Decoder& dec, std::shared_ptr<TieringRecord>& r);
