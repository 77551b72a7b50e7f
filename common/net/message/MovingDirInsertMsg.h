// The destination's half of a directory move (MovingDirInsertMsg, 2043; reply
// MovingDirInsertRespMsg, 2044, a u32 result): the moved directory's dentry record, to be created
// under new_name in the destination directory ei. Sent by the server that holds the source
// dentry, before it removes that dentry. Inside the mirrored frame (MirroredPayloadFrame.h);
// [bit] is a feature_flags bit, fwd a field present only in the copy forwarded to the secondary:
//   EntryInfo ei, string new_name (padded to 4), u32 client, u32 serlen, serlen raw bytes
//   (the dentry record), [0x2] u64 extra_u64, fwd: the directory's timestamps (64 bytes with
//   0x1, else 32), [kMsgFlagSeqNo] unpadded path
// 0x4 announces a sender that knows feature 12 of its peer; it changes nothing here.
// A request may end in the move's source, after everything above (in the copy forwarded to the
// secondary, after the frame's origin trailer: MirroredPayloadFrame.h):
//   EntryInfo from_dir (the source directory), string old_name (padded to 4)
// A reader that stops before it takes the request as it was (bytes after the last field are
// ignored, and so are bytes here that do not make a source); without it the destination cannot
// ask the source whether the move settled, nor a secondary that takes over.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/net/message/Decoder.h"
#include "common/net/message/EntryInfo.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/MirroredTimestamps.h"
#include "common/net/message/PayloadFields.h"

class MovingDirInsertMsg : public MirroredMessageBase<MovingDirInsertMsg> {
 public:
  static constexpr uint16_t kMsgType = 2043;
  static constexpr uint16_t kRespMsgType = 2044;

  static constexpr uint16_t kMovingDirInsertFullTimestamps = 0x1;
  static constexpr uint16_t kMovingDirInsertExtraU64 = 0x2;
  static constexpr uint16_t kMovingDirInsertPeerFeature12 = 0x4;
  static constexpr uint16_t kFeatureMask = 0x7;
  // The largest dentry record a sender puts into one request.
  static constexpr uint32_t kMaxRecordLen = 8192;

  MovingDirInsertMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  bool IsSupportsOriginalClientID() const override { return true; }
  // "ei={} new_name={} client={}"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    auto bit = [obj](uint16_t b) { return obj->IsFeatureFlagSet(b); };
    uint32_t serlen = static_cast<uint32_t>(obj->serial_buf.size());
    ctx % obj->ei % encdec::Str(obj->new_name, 4) % obj->client % serlen;
    // A statement of its own: serlen must have been read before the bytes are.
    ctx % encdec::RawBytes(obj->serial_buf, serlen);
    if (bit(kMovingDirInsertExtraU64)) ctx % obj->extra_u64;
    if (obj->IsForwarded()) ctx % encdec::Timestamps(obj->timestamps, bit(kMovingDirInsertFullTimestamps));
    if (obj->IsMsgFlagSet(kMsgFlagSeqNo)) ctx % encdec::Str(obj->path, 1);
    if (!obj->IsForwarded()) EncodeSource(obj, ctx);
  }
  // The forwarded copy's source follows the origin trailer.
  template <class This, class Ctx>
  static void EncodeForwardedTail(This obj, Ctx& ctx) {
    EncodeSource(obj, ctx);
  }
  template <class This, class Ctx>
  static void EncodeSource(This obj, Ctx& ctx) {
    if constexpr (std::is_same_v<Ctx, Decoder>) {
      // Senders that name no source end here; bytes that do not make one are ignored.
      if (ctx.Remaining() == 0) return;
      Decoder tail(ctx.data() + ctx.position(), ctx.Remaining());
      EntryInfo from;
      std::string name;
      tail % from % encdec::Str(name, 4);
      if (!tail.Good()) return;
      obj->from_dir = std::move(from);
      obj->old_name = std::move(name);
      ctx.Skip(tail.position());
    } else {
      if (obj->from_dir.entry_id.empty()) return;
      ctx % obj->from_dir % encdec::Str(obj->old_name, 4);
    }
  }

  bool HasSource() const { return !from_dir.entry_id.empty() && !old_name.empty(); }

  EntryInfo ei;  // the destination directory
  std::string new_name;
  uint32_t client = 0;  // the client of the rename; the receiver keys its session with it
  std::vector<char> serial_buf;
  uint64_t extra_u64 = 0;  // carried, not interpreted
  MirroredTimestamps timestamps;
  std::string path;    // the new path, for the destination's large-directory statistics
  EntryInfo from_dir;  // the source directory (its id, owner and mirrored flag); empty: not named
  std::string old_name;
};
