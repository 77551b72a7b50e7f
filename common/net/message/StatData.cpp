/*
 * Counts an inode's 512-byte blocks and records the per-target counts from which a sparse file's
 * total is summed.
 */
#include "common/net/message/StatData.h"

#include <execinfo.h>

#include <cstdlib>

#include "common/net/message/StripePattern.h"
#include "common/toolkit/Log.h"

int64_t StatData::BlockCount() const {
  if (flags & kFlagSparse) {
    uint64_t sum = 0;
    for (uint64_t b : target_blocks) sum += b;
    return static_cast<int64_t>(sum);
  }
  // (size + 511) >> 9 without the overflow of the addition near the top of the range.
  if (size >= 0) return size / 512 + (size % 512 != 0 ? 1 : 0);
  // Only a negative size gets here, so the addition cannot overflow: -1 gives 510 >> 9 = 0, and
  // -512 gives -1 >> 9 = -1.
  return (size + 511) >> 9;
}

void StatData::SetNumBlocks(size_t index, uint64_t blocks, const StripePattern& pattern) {
  if (target_blocks.empty()) target_blocks.resize(pattern.ImmutableStripeOsds().size(), 0);
  if (index < target_blocks.size()) {
    target_blocks[index] = blocks;
    return;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogErr, "Bug: osd > vec-size");
  if (!Logger::logger_) return;
  constexpr int kMaxFrames = 32;
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  char** symbols = backtrace_symbols(frames, count);
  Logger::logger_->LogBacktrace(count, symbols);
  // One free releases everything, since the strings lie in the same allocation as the array.
  std::free(symbols);
}
