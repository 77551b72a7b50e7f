/*
 * Converts op-log changes to and from their stored bytes. Encoders append fields to a bounded
 * OpLogValue whose constructor has already written the leading kind byte; an overflow is
 * remembered, so ok() can be asked once at the end. Decoding enters at DecodeLogEntry, which picks
 * a reader by that byte, and the reader fills the caller's entry only after its checks succeed.
 * The encoder and decoder of a kind must keep the same field order, since nothing in the bytes
 * names the fields.
 */
#include "mds/kv/OpLogRecords.h"
#include "mds/kv/OpLogDecode.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "common/net/message/Decoder.h"

namespace kv {

// Pads to 20 digits, the width of the largest uint64_t, so that byte order equals numeric order:
// without the zeros "10" would sort before "9". The 24 bytes leave room for the terminator.
std::string OpLogKey(uint64_t seqId) {
  char key[24];
  std::snprintf(key, sizeof(key), "%020" PRIu64, seqId);
  return key;
}

OpLogValue::OpLogValue(LogType type) { PutU8(static_cast<uint8_t>(type)); }

// Once a piece does not fit, ok_ stays false and later pieces are dropped too, so a shorter field
// cannot slip in after a missing one.
void OpLogValue::Append(const void* p, size_t n) {
  // Subtracting from the maximum avoids the wrap that data_.size() + n could have.
  if (!ok_ || n > kOpLogValueMax - data_.size()) {
    ok_ = false;
    return;
  }
  data_.append(static_cast<const char*>(p), n);
}

void OpLogValue::PutU8(uint8_t v) { Append(&v, 1); }

// Built by shifts, so the stored order is little-endian on any host: 258 becomes 02 01 00 00.
void OpLogValue::PutU32(uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  Append(b, sizeof(b));
}

void OpLogValue::PutU64(uint64_t v) {
  PutU32(static_cast<uint32_t>(v));
  PutU32(static_cast<uint32_t>(v >> 32));
}

// Length, bytes, terminator: "ab" becomes 02 00 00 00 61 62 00. The zero is not counted in the
// length, and ValueReader::Str requires it.
void OpLogValue::PutStr(std::string_view s) {
  if (s.size() > UINT32_MAX) {
    ok_ = false;
    return;
  }
  PutU32(static_cast<uint32_t>(s.size()));
  Append(s.data(), s.size());
  PutU8(0);
}

// Writes no length, so the reader must find the end of the bytes from their own content.
void OpLogValue::PutRaw(std::string_view bytes) { Append(bytes.data(), bytes.size()); }

namespace {

// Bounded little-endian reader over a stored value.
class ValueReader {
 public:
  explicit ValueReader(std::string_view data) : data_(data) {}
  bool U8(uint8_t* v) {
    // pos_ never exceeds the size, so the unsigned difference cannot wrap.
    if (data_.size() - pos_ < 1) return false;
    *v = static_cast<uint8_t>(data_[pos_++]);
    return true;
  }
  bool U32(uint32_t* v) {
    if (data_.size() - pos_ < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
    *v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    pos_ += 4;
    return true;
  }
  bool Str(std::string* s) {
    uint32_t len = 0;
    if (!U32(&len)) return false;
    // The bytes and their terminator must both lie inside what remains.
    size_t remain = data_.size() - pos_;
    // With 3 bytes left, a length of 2 fits and 3 does not, as the terminator needs one; testing
    // for an empty remainder first keeps remain - 1 from wrapping.
    if (remain < 1 || len > remain - 1) return false;
    if (data_[pos_ + len] != '\0') return false;
    s->assign(data_.data() + pos_, len);
    pos_ += size_t(len) + 1;
    return true;
  }
  bool AtEnd() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

void EncodeTieringOp(const TieringOp& op, OpLogValue& value) {
  value.PutStr(op.key);
  value.PutStr(op.value);
  value.PutU32(static_cast<uint32_t>(op.op));
}

namespace {

// The key/value/op layout shared by kinds 1, 3 and 5.
template <class Op>
bool DecodeKeyValueOp(std::string_view value, LogType type, Op* out) {
  ValueReader in(value);
  uint8_t kind = 0;
  uint32_t op = 0;
  // Filled locally and moved out at the end, so a failed decode leaves the caller's entry as it
  // was.
  Op decoded;
  if (!in.U8(&kind) || kind != static_cast<uint8_t>(type)) return false;
  // AtEnd() also rejects a value with bytes after the operation word.
  if (!in.Str(&decoded.key) || !in.Str(&decoded.value) || !in.U32(&op) || !in.AtEnd()) return false;
  if (op != static_cast<uint32_t>(KvOpType::kPut) && op != static_cast<uint32_t>(KvOpType::kRemove)) return false;
  decoded.op = static_cast<KvOpType>(op);
  *out = std::move(decoded);
  return true;
}

template <class Op>
void EncodeKeyValueOp(const Op& op, OpLogValue& value) {
  value.PutStr(op.key);
  value.PutStr(op.value);
  value.PutU32(static_cast<uint32_t>(op.op));
}

}  // namespace

bool DecodeTieringOp(std::string_view value, LogEntry* entry) {
  if (!DecodeKeyValueOp(value, LogType::kTieringOp, &entry->tiering_op)) return false;
  entry->type = LogType::kTieringOp;
  return true;
}

void EncodeRedoLogOp(const RedoLogOp& op, OpLogValue& value) { EncodeKeyValueOp(op, value); }
void EncodeExportLinkOp(const ExportLinkOp& op, OpLogValue& value) { EncodeKeyValueOp(op, value); }

bool DecodeRedoLogOp(std::string_view value, LogEntry* entry) {
  if (!DecodeKeyValueOp(value, LogType::kRedoLogOp, &entry->redo_log_op)) return false;
  entry->type = LogType::kRedoLogOp;
  return true;
}

bool DecodeExportLinkOp(std::string_view value, LogEntry* entry) {
  if (!DecodeKeyValueOp(value, LogType::kExportLinkOp, &entry->export_link_op)) return false;
  entry->type = LogType::kExportLinkOp;
  return true;
}

void EncodeFileOp(const FileOp& op, OpLogValue& value) {
  value.PutStr(op.path);
  value.PutU32(static_cast<uint32_t>(op.type));
  value.PutU32(static_cast<uint32_t>(op.op));
}

void EncodeDisposalOp(std::string_view key, std::string_view entryBytes, KvOpType op, OpLogValue& value) {
  value.PutStr(key);
  value.PutRaw(entryBytes);
  value.PutU32(static_cast<uint32_t>(op));
}

bool DecodeDisposalOp(std::string_view value, LogEntry* entry) {
  // Read with Decoder rather than ValueReader because the entry has its own format, which
  // DisposalEntry::Encode reads from a Decoder.
  Decoder dec(value.data(), value.size());
  uint8_t type = 0xFF;
  DisposalOp op;
  uint32_t opWord = 0;
  dec % type % encdec::Str(op.key, 1);
  DisposalEntry::Encode(&op.entry, dec);
  dec % opWord;
  if (!dec.Good() || dec.Remaining() != 0 || type != static_cast<uint8_t>(LogType::kDisposalOp)) return false;
  if (opWord != static_cast<uint32_t>(KvOpType::kPut) && opWord != static_cast<uint32_t>(KvOpType::kRemove)) {
    return false;
  }
  op.op = static_cast<KvOpType>(opWord);
  entry->type = LogType::kDisposalOp;
  entry->disposal_op = std::move(op);
  return true;
}

// Puts the operation word before the key, unlike the other kinds, where it comes last;
// DecodeRecycleOp reads in this order.
void EncodeRecycleOp(const RecycleOp& op, OpLogValue& value) {
  value.PutU32(static_cast<uint32_t>(op.op));
  value.PutStr(op.key);
  // A key that did not fit has already spoiled the value, so encoding the record would be wasted
  // work.
  if (!value.ok()) return;
  // The record has no fixed size: measured, written, then bounded by the value like any field.
  Encoder measure;
  recycle::RecycleKv::Encode(&op.kv, measure);
  // The first encoder has no buffer and only advances its position, which gives the exact size for
  // the second.
  std::string bytes(measure.position(), '\0');
  Encoder enc(bytes.data(), static_cast<uint32_t>(bytes.size()));
  recycle::RecycleKv::Encode(&op.kv, enc);
  value.PutRaw(bytes);
}

bool DecodeRecycleOp(std::string_view value, LogEntry* entry) {
  Decoder dec(value.data(), value.size());
  uint8_t type = 0xFF;
  uint32_t opWord = 0;
  RecycleOp op;
  dec % type % opWord % encdec::Str(op.key, 1);
  recycle::RecycleKv::Encode(&op.kv, dec);
  if (!dec.Good() || type != static_cast<uint8_t>(LogType::kRecycleOp)) return false;
  if (opWord != static_cast<uint32_t>(KvOpType::kPut) && opWord != static_cast<uint32_t>(KvOpType::kRemove)) {
    return false;
  }
  op.op = static_cast<KvOpType>(opWord);
  entry->type = LogType::kRecycleOp;
  entry->recycle_op = std::move(op);
  return true;
}

bool DecodeFileOp(std::string_view value, LogEntry* entry) {
  ValueReader in(value);
  uint8_t kind = 0xFF;
  uint32_t type = 0;
  uint32_t op = 0;
  FileOp decoded;
  if (!in.U8(&kind) || kind != static_cast<uint8_t>(LogType::kFileOp)) return false;
  if (!in.Str(&decoded.path) || !in.U32(&type) || !in.U32(&op) || !in.AtEnd()) return false;
  decoded.type = static_cast<FileType>(type);
  decoded.op = static_cast<FileOpType>(op);
  entry->type = LogType::kFileOp;
  entry->file_op = std::move(decoded);
  return true;
}

bool DecodeLogEntry(std::string_view value, LogEntry* entry) {
  if (value.empty()) return false;
  // The cast through uint8_t keeps a byte of 0x80 or more from turning negative where char is
  // signed.
  switch (static_cast<LogType>(static_cast<uint8_t>(value[0]))) {
    case LogType::kFileOp:
      return DecodeFileOp(value, entry);
    case LogType::kTieringOp:
      return DecodeTieringOp(value, entry);
    case LogType::kDisposalOp:
      return DecodeDisposalOp(value, entry);
    case LogType::kRedoLogOp:
      return DecodeRedoLogOp(value, entry);
    case LogType::kRecycleOp:
      return DecodeRecycleOp(value, entry);
    case LogType::kExportLinkOp:
      return DecodeExportLinkOp(value, entry);
  }
  return false;
}

}  // namespace kv
