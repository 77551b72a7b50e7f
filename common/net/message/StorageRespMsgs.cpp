/*
 * Copies a chunk attribute reply into the common attribute record and reads the redo reply's
 * status map.
 */
#include "common/net/message/StorageRespMsgs.h"

DynamicFileAttribs GetChunkFileAttribsRespMsg::ToDynAttrs() const {
  DynamicFileAttribs attrs;
  attrs.ver = ver;
  attrs.size = size;
  attrs.blocks = blocks;
  attrs.mtime_s = mtime_s;
  attrs.mtime_ns = mtime_ns;
  attrs.atime_s = atime_s;
  attrs.atime_ns = atime_ns;
  return attrs;
}

Decoder& operator%(Decoder& dec, GetECRedoStatusRespMsg::PrepRef r) {
  uint32_t count = 0;
  dec % count;
  if (!dec.Good()) return dec;
  r.in->clear();
  // Checked before the loop, as the count comes from the wire: 10 pairs need at least 10 * 29 =
  // 290 bytes.
  if (!encdec::CountFits(dec, count, GetECRedoStatusRespMsg::kMinPrepPairLen)) {
    dec.Fail();
    return dec;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::string key;
    dec % encdec::Str(key, 1);
    if (!dec.Good()) return dec;
    // A repeated key overwrites the earlier record.
    dec % (*r.in)[key];
    if (!dec.Good()) return dec;
  }
  return dec;
}
