#include "common/net/message/EncDec.h"

namespace encdec {

Encoder& operator%(Encoder& enc, const RawStringEnc& s) {
  enc.Put<uint32_t>(s.len);
  enc.PutBlock(s.str, s.len);
  enc.Put<uint8_t>(0);
  enc.Skip(StringPadding(s.len, s.align));
  return enc;
}

namespace {

// Reads the length word, the bytes and the NUL, then the padding. Returns the offset of the
// bytes in the input when the length word was read, or -1 when it was not.
int64_t ReadStringField(Decoder& dec, uint32_t align, uint32_t& len) {
  len = 0;
  dec.Get(len);
  if (!dec.Good()) return -1;
  uint32_t start = dec.position();
  dec.Skip(static_cast<size_t>(len) + 1);
  if (dec.Good() && dec.data()[start + len] != '\0') dec.Fail();
  dec.Skip(StringPadding(len, align));
  return start;
}

}  // namespace

Decoder& operator%(Decoder& dec, const StdString& s) {
  uint32_t len = 0;
  int64_t start = ReadStringField(dec, s.align, len);
  if (start >= 0 && dec.Good()) {
    s.str.assign(dec.data() + start, len);
  } else {
    s.str.clear();
  }
  return dec;
}

Decoder& operator%(Decoder& dec, const RawStringDec& s) {
  uint32_t len = 0;
  int64_t start = ReadStringField(dec, s.align, len);
  if (start >= 0) {
    s.str = dec.data() + start;
    s.len = len;
  }
  return dec;
}

}  // namespace encdec
