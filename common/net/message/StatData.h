// The attributes of an inode: what a stat reply carries and what the dentry, file-inode and
// directory-inode records store. A plain value; copies own the block list. One writer/reader,
// EncodeFmt, serves every stored and wire form; the StatDataFormat bits pick the layout.
//
// Block in format F, in this order:
//   [F & (0x01|0x10)] u32 flags, u32 mode, then
//        with 0x01: s64 block count (written from BlockCount(); read into a one-entry
//        target_blocks when flags bit 0 is set, else implied by the size)
//        else with flags bit 0: the per-target block counts: u32 total length (8 + 8 * n, head
//        included), u32 n, n * u64
//   times: with 0x1000 s64 seconds and s64 nanoseconds of btime, atime, mtime, ctime in that
//        order; without it the four seconds only (nanoseconds untouched when read)
//   [unless 0x100] s64 size, u32 nlink, u32 stat_aux
//   u32 uid, u32 gid
//   [unless 0x10] u32 mode
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/net/message/EncDec.h"

class EntryInfo;
class StripePattern;
struct ChunkFileInfo;

using StatDataFormat = uint32_t;
constexpr StatDataFormat kStatFmtBlocks = 0x1;
constexpr StatDataFormat kStatFmtFlags = 0x10;
constexpr StatDataFormat kStatFmtNoSize = 0x100;
constexpr StatDataFormat kStatFmtNanos = 0x1000;
constexpr StatDataFormat kStatFmtClient = kStatFmtFlags | kStatFmtBlocks;                    // 17
constexpr StatDataFormat kStatFmtClientNanos = kStatFmtClient | kStatFmtNanos;              // 4113
constexpr StatDataFormat kStatFmtFileRecord = kStatFmtFlags | kStatFmtNanos;                // 0x1010

struct StatTime {
  int64_t sec = 0;
  int64_t nsec = 0;
  // Seconds first, then nanoseconds.
  auto operator<=>(const StatTime&) const = default;
};

struct StatData {
  // flags bit 0: the file is sparse; its per-target block counts are kept and stored.
  static constexpr uint32_t kFlagSparse = 0x1;

  uint32_t flags = 0;
  int64_t size = 0;
  StatTime btime;
  StatTime ctime;
  uint32_t nlink = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  StatTime mtime;
  StatTime atime;
  uint32_t stat_aux = 0;  // read and written back as read; never interpreted here
  // Read from a client form (which carries only the total), a sparse file's one entry is that total.
  std::vector<uint64_t> target_blocks;

  bool operator==(const StatData&) const = default;

  // With the sparse bit the sum of the per-target counts, else the size in 512-byte blocks
  // rounded up.
  int64_t BlockCount() const;

  // Stores one target's block count. An empty list first grows to the pattern's target count;
  // an index outside the list is a caller's bug: logged with the call stack, nothing stored.
  void SetNumBlocks(size_t index, uint64_t blocks, const StripePattern& pattern);

  // Folds the storage targets' chunk reports into size, block counts, sparse bit and times.
  // Defined with the chunk reports in the metadata storage library. entryInfo (may be null)
  // only names the file in log lines.
  void UpdateAttrs(std::vector<ChunkFileInfo>& chunkInfos, std::shared_ptr<StripePattern>& pattern,
                   unsigned tieringLayer, EntryInfo* entryInfo, bool supportsS3Seek);

  // Writes (const StatData*, Encoder) or reads (StatData*, Decoder) one block in format fmt.
  template <class This, class Ctx>
  static void EncodeFmt(StatDataFormat fmt, This obj, Ctx& ctx) {
    constexpr bool kWriting = std::is_same_v<std::remove_cvref_t<Ctx>, Encoder>;
    if (fmt & (kStatFmtBlocks | kStatFmtFlags)) {
      ctx % obj->flags % obj->mode;
      if (fmt & kStatFmtBlocks) {
        if constexpr (kWriting) {
          ctx % obj->BlockCount();
        } else {
          // The form carries the total only: a sparse file keeps it as its one count, so that
          // BlockCount() answers what the writer sent; otherwise it follows from the size.
          int64_t blocks = 0;
          ctx % blocks;
          if (obj->flags & kFlagSparse) obj->target_blocks.assign(1, static_cast<uint64_t>(blocks < 0 ? 0 : blocks));
        }
      } else if (obj->flags & kFlagSparse) {
        ctx % encdec::Collection<true>(obj->target_blocks);
      }
    }
    if (fmt & kStatFmtNanos) {
      ctx % obj->btime.sec % obj->btime.nsec % obj->atime.sec % obj->atime.nsec % obj->mtime.sec %
          obj->mtime.nsec % obj->ctime.sec % obj->ctime.nsec;
    } else {
      ctx % obj->btime.sec % obj->atime.sec % obj->mtime.sec % obj->ctime.sec;
    }
    if (!(fmt & kStatFmtNoSize)) ctx % obj->size % obj->nlink % obj->stat_aux;
    ctx % obj->uid % obj->gid;
    if (!(fmt & kStatFmtFlags)) ctx % obj->mode;
  }
};

namespace encdec {

// Field-list helper: one StatData block in a given format.
template <class T>
struct StatRef {
  T& stat;
  StatDataFormat format;
};
inline StatRef<const StatData> Stat(const StatData& s, StatDataFormat format) { return {s, format}; }
inline StatRef<StatData> Stat(StatData& s, StatDataFormat format) { return {s, format}; }

inline Encoder& operator%(Encoder& enc, StatRef<const StatData> r) {
  StatData::EncodeFmt(r.format, &r.stat, enc);
  return enc;
}
inline Encoder& operator%(Encoder& enc, StatRef<StatData> r) {
  StatData::EncodeFmt(r.format, &std::as_const(r.stat), enc);
  return enc;
}
inline Decoder& operator%(Decoder& dec, StatRef<StatData> r) {
  StatData::EncodeFmt(r.format, &r.stat, dec);
  return dec;
}

}  // namespace encdec
