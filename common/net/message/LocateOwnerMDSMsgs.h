// The search for the metadata server that owns a path (2035) and its answer (2036). The asker
// starts at the root's server and goes on with the owner each answer names, sending the same
// path with the depth reached so far.
//
// Payloads (after the u32 compat word when kCompatFlagLeadingWord is set), little-endian:
//   LocateOwnerMDSMsg     2035: u32 search_depth, u32 curr_depth, EntryInfo entry,
//                               path (u32 length, bytes, one NUL, no padding)
//   LocateOwnerMDSRespMsg 2036: u32 result (OrvuErr), EntryInfo entry, u32 depth
// The decoder normalises the received path text (runs of slashes, a trailing slash) and records
// its separators anew, so a peer's slash positions are never trusted.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/toolkit/OrvuErr.h"
#include "common/toolkit/Path.h"

// An entry and the number of path elements it lies below the root.
class EntryInfoWithDepth : public EntryInfo {
 public:
  EntryInfoWithDepth() = default;
  EntryInfoWithDepth(EntryInfo info, uint32_t d) : EntryInfo(std::move(info)), depth(d) {}

  bool operator==(const EntryInfoWithDepth&) const = default;

  uint32_t depth = 0;
};

namespace locateowner {
// The path as a field: written as an unpadded string, read back into normal form.
template <class P>
struct PathRef {
  P& path;
};
Encoder& operator%(Encoder& enc, PathRef<const Path> ref);
Decoder& operator%(Decoder& dec, PathRef<Path> ref);
}  // namespace locateowner

class LocateOwnerMDSMsg : public NetMessageEncDec<LocateOwnerMDSMsg> {
 public:
  static constexpr uint16_t kMsgType = 2035;
  static constexpr uint16_t kRespMsgType = 2036;

  LocateOwnerMDSMsg() : NetMessageEncDec(kMsgType) {}
  LocateOwnerMDSMsg(uint32_t searchDepth, uint32_t currDepth, EntryInfo ei, Path p)
      : NetMessageEncDec(kMsgType), search_depth(searchDepth), curr_depth(currDepth), entry(std::move(ei)),
        path(std::move(p)) {}

  // "(path={} ei={} search_depth={} curr_depth={}"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    using P = std::conditional_t<std::is_const_v<std::remove_pointer_t<This>>, const Path, Path>;
    ctx % obj->search_depth % obj->curr_depth % obj->entry % locateowner::PathRef<P>{obj->path};
  }

  uint32_t search_depth = 0;
  uint32_t curr_depth = 0;
  EntryInfo entry;
  Path path;
};

class LocateOwnerMDSRespMsg : public NetMessageEncDec<LocateOwnerMDSRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2036;

  LocateOwnerMDSRespMsg() : NetMessageEncDec(kMsgType) {}
  LocateOwnerMDSRespMsg(OrvuErr res, EntryInfoWithDepth found) : NetMessageEncDec(kMsgType), result(res), entry(std::move(found)) {}

  // "result={} ei={} depth={}"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    using E = std::conditional_t<std::is_const_v<std::remove_pointer_t<This>>, const EntryInfo, EntryInfo>;
    ctx % obj->result % static_cast<E&>(obj->entry) % obj->entry.depth;
  }

  OrvuErr result = OrvuErr::OK;
  EntryInfoWithDepth entry;
};
