#include "mds/kv/DisposalEntry.h"

#include <fmt/format.h>

void DisposalEntry::Encode(const DisposalEntry* obj, Encoder& enc) {
  // The marker is written as the constant: a different word would make the value read back in
  // the earlier layout.
  enc % obj->mirrored % obj->uid % obj->gid % kMarker % obj->tiering % obj->layer % obj->pattern %
      encdec::Collection<true>(obj->osds) % encdec::Str(obj->eid, 4) % obj->path_info % obj->version %
      obj->binfo % encdec::Str(obj->peid, 1) % obj->project % obj->s3_size;
}

void DisposalEntry::DecodeHead(DisposalEntry* obj, Decoder& dec, uint32_t& word4) {
  *obj = DisposalEntry();
  uint8_t mirrored = 0;
  dec % mirrored % obj->uid % obj->gid % word4 % obj->tiering % obj->layer % obj->pattern;
  obj->mirrored = mirrored != 0;
  dec % encdec::Collection<true>(obj->osds) % encdec::Str(obj->eid, 4) % obj->path_info;
}

void DisposalEntry::Encode(DisposalEntry* obj, Decoder& dec) {
  uint32_t word4 = 0;
  DecodeHead(obj, dec, word4);
  if (word4 == kMarker) {
    obj->marker = kMarker;
    dec % obj->version % obj->binfo % encdec::Str(obj->peid, 1);
    if (obj->version == 0) return;
    dec % obj->project;
    if (obj->version >= 2) dec % obj->s3_size;
    return;
  }
  // Earlier layout: the fourth word is the default bucket; the record is kept in the current one.
  obj->binfo.default_bucket_id = word4;
  obj->marker = kMarker;
  if (obj->version >= 2) dec % obj->s3_size;
}

void DisposalEntry::EncodeFmt(int fmt, DisposalEntry* obj, Decoder& dec) {
  uint32_t word4 = 0;
  DecodeHead(obj, dec, word4);
  if ((fmt & kFmtMarker) == 0) {
    // The sender predates the marker: the fourth word is always the default bucket.
    obj->binfo.default_bucket_id = word4;
  } else if (word4 == kMarker) {
    dec % obj->version % obj->binfo % encdec::Str(obj->peid, 1);
  } else {
    obj->binfo.default_bucket_id = word4;
  }
  obj->marker = kMarker;
  if (obj->version >= 1) dec % obj->project;
  if (obj->version >= 2) dec % obj->s3_size;
}

std::string DisposalEntry::ToStr() const {
  return fmt::format("(eid={} peid={} mirrored={} uid={} gid={} binfo={} tiering={} layer={} pattern={} project={})",
                     eid, peid, mirrored ? "true" : "false", uid, gid, binfo.ToStr(), tiering, layer, pattern,
                     project);
}
