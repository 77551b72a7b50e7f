// One chunk operation of a bucket-linked file, sent to the storage server of the chunk's target
// (2187), and its reply (2188). This server only sends the request and reads the reply.
//
// BucketLinkChunkOpMsg payload, little-endian, packed; strings padded to 4 counted from their
// length word (EncDec.h):
//   [compat flag kCompatFlagLeadingWord] u32 compat_word,
//   u32 op, ChunkS3Info s3i (ChunkS3Info.h), u8 mirrored (any non-zero byte reads 1),
//   s64 idx, u32 stripe_width, s64 fsize, u16 osd, string eid, PathInfo path_info (u32, string),
//   string upload, u32 put_bid, u32 partno, u16 partno_width, string s3_key,
//   [feature kFeatureProjectId] u64 project_id,
//   u32 ec_param3, u32 ec_param4.
// The sender points path_info at a PathInfo it keeps alive until the request is encoded; a
// decoded request holds its own copy and points there, which is why requests are not copied.
//
// BucketLinkChunkOpRespMsg payload; strings unpadded (u32 length, the bytes, one NUL):
//   [kCompatFlagLeadingWord] u32 compat_word, u32 result, i32 err, u16 osd, string msg,
//   parts: u32 total length including this 8-byte head, u32 count, per part i32 part_no and
//   string etag. A total that differs from the bytes read refuses the payload.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/net/message/ChunkS3Info.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/PathInfo.h"
#include "common/toolkit/OrvuErr.h"

namespace s3link {

// One uploaded part as a storage server reports it.
struct ChunkOpPart {
  static constexpr uint32_t kMinWireLen = 9;

  int32_t part_no = 0;
  std::string etag;

  bool operator==(const ChunkOpPart&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->part_no % encdec::Str(obj->etag, 1);
  }
};

}  // namespace s3link

template <>
struct encdec::MinWireSize<s3link::ChunkOpPart> {
  static constexpr uint32_t value = s3link::ChunkOpPart::kMinWireLen;
};

namespace s3link {

class BucketLinkChunkOpMsg : public NetMessageEncDec<BucketLinkChunkOpMsg> {
 public:
  static constexpr uint16_t kMsgType = 2187;
  static constexpr uint16_t kRespMsgType = 2188;

  // The operation codes this side sends; what each does is the storage server's.
  static constexpr uint32_t kOpImport = 1;
  static constexpr uint32_t kOpUploadPart = 2;

  static constexpr uint16_t kFeatureImport = 0x01;
  static constexpr uint16_t kFeatureUpload = 0x02;
  static constexpr uint16_t kFeatureProjectId = 0x04;
  static constexpr uint16_t kFeatureMask = 0x17;  // 0x10 is accepted and never set here

  BucketLinkChunkOpMsg() : NetMessageEncDec(kMsgType) {}
  BucketLinkChunkOpMsg(const BucketLinkChunkOpMsg&) = delete;
  BucketLinkChunkOpMsg& operator=(const BucketLinkChunkOpMsg&) = delete;

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "(op={}.{} s3i={} fsize={} idx={} osd={} upload={} put_bid={} partno={}.{} project_id={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    using encdec::Str;
    ctx % obj->op % obj->s3i;
    if constexpr (std::is_same_v<Ctx, Encoder>) {
      ctx % static_cast<uint8_t>(obj->mirrored ? 1 : 0);
    } else {
      uint8_t mirrored = 0;
      ctx % mirrored;
      obj->mirrored = mirrored != 0;
    }
    ctx % obj->idx % obj->stripe_width % obj->fsize % obj->osd % Str(obj->eid, 4);
    if constexpr (std::is_same_v<Ctx, Encoder>) {
      static const PathInfo kNone;
      ctx % (obj->path_info ? *obj->path_info : kNone);
    } else {
      ctx % obj->own_path_info_;
      obj->path_info = &obj->own_path_info_;
    }
    ctx % Str(obj->upload, 4) % obj->put_bid % obj->partno % obj->partno_width % Str(obj->s3_key, 4);
    if (obj->IsFeatureFlagSet(kFeatureProjectId)) ctx % obj->project_id;
    ctx % obj->ec_param3 % obj->ec_param4;
  }

  uint32_t op = 0;
  ChunkS3Info s3i;
  bool mirrored = false;
  int64_t idx = -1;
  uint32_t stripe_width = 0;
  int64_t fsize = 0;
  uint16_t osd = 0;
  std::string eid;
  const PathInfo* path_info = nullptr;  // not owned by a request being built
  std::string upload;
  uint32_t put_bid = 0;
  uint32_t partno = 0;
  uint16_t partno_width = 0;
  std::string s3_key;
  uint64_t project_id = 0;  // with kFeatureProjectId
  uint32_t ec_param3 = 0;
  uint32_t ec_param4 = 0;

 private:
  PathInfo own_path_info_;  // a decoded request's path_info
};

class BucketLinkChunkOpRespMsg : public NetMessageEncDec<BucketLinkChunkOpRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2188;

  BucketLinkChunkOpRespMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return 0; }
  // "(err={} msg={})", err as a number
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result % obj->err % obj->osd % encdec::Str(obj->msg, 1) % encdec::Collection<true>(obj->parts);
  }

  uint32_t result = 0;  // a check's answer, 1 = yes
  OrvuErr err = OrvuErr::OK;
  uint16_t osd = 0;  // the target that answered
  std::string msg;
  std::vector<ChunkOpPart> parts;
};

}  // namespace s3link
