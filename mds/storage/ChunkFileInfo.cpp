#include "mds/storage/ChunkFileInfo.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/DumpStack.h"
#include "common/toolkit/Log.h"

namespace {
constexpr uint32_t kTieringLayerS3 = 2;
constexpr int64_t kSparseSlackBlocks = 8;
}  // namespace

// Lives beside the chunk reports it reads: the message library that holds StatData knows none.
// File offsets are dealt to the targets chunk by chunk in list order, round and round, so every
// target before the one holding the end has best whole chunks and every target after it one less.
void StatData::UpdateAttrs(std::vector<ChunkFileInfo>& chunkInfos, std::shared_ptr<StripePattern>& pattern,
                           unsigned tieringLayer, EntryInfo* entryInfo, bool supportsS3Seek) {
  const size_t n = chunkInfos.size();
  if (n == 0 || !pattern) return;
  size_t known = static_cast<size_t>(
      std::count_if(chunkInfos.begin(), chunkInfos.end(), [](const ChunkFileInfo& c) { return c.version != 0; }));
  if (known == 0) return;
  // Until every target has reported, the stored times take part so they never move back.
  const bool allKnown = known == pattern->ImmutableStripeOsds().size();
  StatTime newMtime = allKnown ? chunkInfos[0].mtime : std::max(mtime, chunkInfos[0].mtime);
  StatTime newAtime = allKnown ? chunkInfos[0].atime : std::max(atime, chunkInfos[0].atime);

  SetNumBlocks(0, chunkInfos[0].blocks, *pattern);
  uint64_t best = chunkInfos[0].NumChunks();
  size_t last = 0;
  for (size_t j = 1; j < n; ++j) {
    const ChunkFileInfo& c = chunkInfos[j];
    uint64_t chunks = c.NumChunks();
    if (chunks >= best) {
      best = chunks;
      last = j;
    }
    newMtime = std::max(newMtime, c.mtime);
    newAtime = std::max(newAtime, c.atime);
    SetNumBlocks(j, c.blocks, *pattern);
  }

  int64_t newSize = 0;
  if (best == 0) {
    if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "File is empty ei={}", entryInfo ? entryInfo->str() : std::string());
    }
  } else {
    // Unsigned arithmetic: reports are outside input and must not overflow a signed value.
    uint64_t chunks = static_cast<uint64_t>(last) * best + (best - 1) * static_cast<uint64_t>(n - 1 - last);
    newSize = static_cast<int64_t>(uint64_t{pattern->chunk_size()} * chunks +
                                   static_cast<uint64_t>(chunkInfos[last].size));
    // The block count as it stands now: per-target counts refreshed, the size still the old one.
    int64_t blocks = BlockCount();
    bool sparse = blocks <= std::numeric_limits<int64_t>::max() - kSparseSlackBlocks &&
                  (newSize >> 9) > blocks + kSparseSlackBlocks;
    if (sparse) {
      flags |= kFlagSparse;
    } else {
      flags &= ~kFlagSparse;
    }
  }

  atime = newAtime;
  if (newSize != size || newMtime.sec != mtime.sec) ctime = newMtime;
  mtime = newMtime;
  size = newSize;

  if (tieringLayer == kTieringLayerS3 && newSize == 0 && !supportsS3Seek) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Unexpect file size ei={}", entryInfo ? entryInfo->str() : std::string());
    DumpStack();
  }
}
