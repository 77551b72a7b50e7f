/*
 * Writes and reads the row list as a block led by its byte length and row count, both patched in
 * once the rows are out. The reader empties the list first, so after a failure it holds only rows
 * decoded by this call.
 */
#include "common/net/message/QueryWorkTimeMsgs.h"

namespace worktime {

namespace {
// A row is at least its own 8-byte head.
constexpr uint32_t kMinRowBytes = 8;
}  // namespace

Encoder& operator%(Encoder& enc, RowListRef<const Rows> ref) {
  const uint32_t head = enc.position();
  enc.Put<uint32_t>(0);
  const bool lengthFits = enc.buffer() != nullptr && enc.capacity() != 0;
  enc.Put<uint32_t>(0);
  const bool countFits = enc.buffer() != nullptr && enc.capacity() != 0;
  uint32_t count = 0;
  for (const Row& row : ref.rows) {
    enc % row;
    ++count;
  }
  if (lengthFits) enc.PatchU32(head, enc.position() - head);
  if (countFits) enc.PatchU32(head + 4, count);
  return enc;
}

Decoder& operator%(Decoder& dec, RowListRef<Rows> ref) {
  ref.rows.clear();
  const uint32_t head = dec.position();
  uint32_t total = 0;
  uint32_t count = 0;
  dec % total % count;
  if (!dec.Good()) return dec;
  if (!encdec::CountFits(dec, count, kMinRowBytes)) {
    dec.Fail();
    return dec;
  }
  for (uint32_t i = 0; i < count; ++i) {
    Row row;
    dec % row;
    if (!dec.Good()) return dec;
    ref.rows.push_back(std::move(row));
  }
  // The total includes the 8-byte head: one row holding "ab" takes 8 + 3 bytes, so the total must
  // be 19.
  if (dec.position() - head != total) dec.Fail();
  return dec;
}

}  // namespace worktime
