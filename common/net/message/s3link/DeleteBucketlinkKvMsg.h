// The deletion of one preload record (cf_s3_file) on the mirror secondary (1188), sent by the
// master once it has preloaded the file and deleted its own record; the answer is
// DeleteBucketlinkKvRespMsg (1189, SimpleRespMsgs.h) carrying the database's result.
//
// Payload, after the compat word when kCompatFlagLeadingWord is set:
//   string key: u32 byte count, the bytes, one NUL; no padding.
// The request declares no feature bits and no mirroring support, so a header carrying either is
// refused before the payload is read.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/NetMessageFamilies.h"

class DeleteBucketlinkKvMsg : public NetMessageEncDec<DeleteBucketlinkKvMsg> {
 public:
  static constexpr uint16_t kMsgType = 1188;
  static constexpr uint16_t kRespMsgType = 1189;

  DeleteBucketlinkKvMsg() : NetMessageEncDec(kMsgType) {}
  explicit DeleteBucketlinkKvMsg(std::string record_key) : NetMessageEncDec(kMsgType), key(std::move(record_key)) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->key, 1);
  }

  std::string key;
};
