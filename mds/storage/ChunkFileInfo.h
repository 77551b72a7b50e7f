// The chunk report of one stripe target, as a file inode keeps it: one per target, in the order
// of the stripe pattern's target list. StatData::UpdateAttrs folds the list into the file's size,
// block counts and times.
#pragma once

#include <cstdint>

#include "common/net/message/StatData.h"

struct ChunkFileInfo {
  uint64_t version = 0;  // 0: no report from this target yet
  int64_t size = 0;      // chunk-file size in bytes
  uint64_t blocks = 0;   // 512-byte units
  StatTime mtime;
  StatTime atime;
  uint32_t chunk_size = 0;
  uint32_t chunk_size_log2 = 0;
  uint64_t whole_chunks = 0;  // size >> chunk_size_log2

  // Chunks of the chunk file, a partly filled last one included.
  uint64_t NumChunks() const {
    uint64_t partial = chunk_size != 0 && (static_cast<uint64_t>(size) & (chunk_size - 1)) != 0 ? 1 : 0;
    return whole_chunks + partial;
  }
};
