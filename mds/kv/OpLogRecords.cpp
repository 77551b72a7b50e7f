#include "mds/kv/OpLogRecords.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "common/net/message/Decoder.h"

namespace kv {

std::string OpLogKey(uint64_t seqId) {
  char key[24];
  std::snprintf(key, sizeof(key), "%020" PRIu64, seqId);
  return key;
}

OpLogValue::OpLogValue(LogType type) { PutU8(static_cast<uint8_t>(type)); }

void OpLogValue::Append(const void* p, size_t n) {
  if (!ok_ || n > kOpLogValueMax - data_.size()) {
    ok_ = false;
    return;
  }
  data_.append(static_cast<const char*>(p), n);
}

void OpLogValue::PutU8(uint8_t v) { Append(&v, 1); }

void OpLogValue::PutU32(uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  Append(b, sizeof(b));
}

void OpLogValue::PutU64(uint64_t v) {
  PutU32(static_cast<uint32_t>(v));
  PutU32(static_cast<uint32_t>(v >> 32));
}

void OpLogValue::PutStr(std::string_view s) {
  if (s.size() > UINT32_MAX) {
    ok_ = false;
    return;
  }
  PutU32(static_cast<uint32_t>(s.size()));
  Append(s.data(), s.size());
  PutU8(0);
}

void OpLogValue::PutRaw(std::string_view bytes) { Append(bytes.data(), bytes.size()); }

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

}  // namespace kv
