// File data of the FUSE test client: the bytes of a file live in the test storage server's chunk
// files, <dir>/<target id>/<chunk path of the file's PathInfo and entry id>, laid out as a
// Raid0 stripe over the target list of the file's pattern: chunk j of the file is on target
// j mod n, at the local offset the storage side computes (MsgHelperTrunc::getNodeLocalOffset).
// The metadata server never sees this data; it learns sizes from the storage server's answers.
// Pure functions over the local file system; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PathInfo;

namespace fusetest {

// One piece of a byte range of the file, inside one chunk.
struct ChunkPiece {
  uint32_t index = 0;    // the stripe position (index into the target list)
  uint16_t target = 0;
  int64_t local_off = 0;  // in the target's chunk file
  int64_t file_off = 0;
  size_t len = 0;
};

// The pieces of [off, off + len) for a chunk size (a power of two) and a target list; empty when
// either is unusable or off is negative.
std::vector<ChunkPiece> SplitRange(int64_t off, size_t len, uint32_t chunk, const std::vector<uint16_t>& targets);

// The file length that chunk files of these local lengths (one per stripe position, in order)
// make: the end of the furthest byte any of them holds.
int64_t FileLength(const std::vector<int64_t>& local_lengths, uint32_t chunk);

// The chunk file of target for the file; empty when dir is empty or the ids would lead out of it.
std::string ChunkFilePath(const std::string& dir, uint16_t target, const PathInfo& path, const std::string& eid);

// One file's data as the open gave it.
struct FileLayout {
  std::string dir;
  uint32_t chunk = 0;
  std::vector<uint16_t> targets;
  const PathInfo* path = nullptr;
  std::string eid;
};

// Writes size bytes at off, making chunk files and their directories as needed; the bytes
// written or -errno. *maxidx rises to the highest stripe position written.
long WriteData(const FileLayout& layout, int64_t off, const char* data, size_t size, int32_t* maxidx);
// Reads up to size bytes at off, no further than the file's length; holes read as zeros.
long ReadData(const FileLayout& layout, int64_t off, size_t size, std::vector<char>* out);
// The file's length from its chunk files; -errno when one cannot be looked at.
int64_t DataLength(const FileLayout& layout);

}  // namespace fusetest
