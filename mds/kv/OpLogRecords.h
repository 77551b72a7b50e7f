// In-memory records of op-log entries and the writer of their stored values. A value is byte 0
// the kv::LogType, then the record's fields little-endian and unaligned: u32 as 4 bytes,
// a string as its u32 length, the bytes and one 0 byte. At most kOpLogValueMax bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mds/kv/DisposalEntry.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/RecycleKv.h"

namespace kv {

// One change of an on-disk metadata file: path, FileType, FileOpType.
struct FileOp {
  std::string path;
  FileType type = FileType::kEntryIdOrInode;
  FileOpType op = FileOpType::kCreated;
};

// Key/value record changes. A tiering remove carries the entry prefix as key and an empty value
// and covers the entry's records [key + ":a", key + ":{"); a link-export remove covers the range
// [key, value); a redo-log remove the record of the key.
struct TieringOp {
  std::string key;
  std::string value;
  KvOpType op = KvOpType::kPut;
};

struct RedoLogOp {
  std::string key;
  std::string value;
  KvOpType op = KvOpType::kPut;
};

// A change of cf_disposal: put `entry` under `key`, or remove `key` (entry then a new record).
// Value: u8 type, string key (unpadded), the entry in its current layout, u32 op.
struct DisposalOp {
  std::string key;
  DisposalEntry entry;
  KvOpType op = KvOpType::kPut;
};

// A change of a file's recycle-bin records: op 1 added or rewritten (the new record), op 2
// removed (the removed record, or a new one when there was none). The key is the entry id.
struct RecycleOp {
  std::string key;
  recycle::RecycleKv kv;
  KvOpType op = KvOpType::kPut;
};

struct ExportLinkOp {
  std::string key;
  std::string value;
  KvOpType op = KvOpType::kPut;
};

// One decoded op-log entry; only the member named by `type` is meaningful.
struct LogEntry {
  LogType type = LogType::kFileOp;
  FileOp file_op;
  TieringOp tiering_op;
  RedoLogOp redo_log_op;
  ExportLinkOp export_link_op;
  DisposalOp disposal_op;
  RecycleOp recycle_op;
};

// Bounded writer of one op-log value; a write that does not fit marks the value failed.
class OpLogValue {
 public:
  explicit OpLogValue(LogType type);
  void PutU8(uint8_t v);
  void PutU32(uint32_t v);
  void PutU64(uint64_t v);
  void PutStr(std::string_view s);
  void PutRaw(std::string_view bytes);
  bool ok() const { return ok_; }
  const std::string& data() const { return data_; }
  std::string& data() { return data_; }

 private:
  void Append(const void* p, size_t n);
  std::string data_;
  bool ok_ = true;
};

void EncodeFileOp(const FileOp& op, OpLogValue& value);
// Kind 2, a cf_disposal change: byte 0 kind, u32 K, key, 0, the entry, u32 op. `entryBytes`:
// the entry as DisposalEntry::Encode wrote it.
void EncodeDisposalOp(std::string_view key, std::string_view entryBytes, KvOpType op, OpLogValue& value);
// Reads a whole stored kind-2 value into entry->disposal_op and sets entry->type. False, leaving
// the entry as it was, for a value of another kind, a key or entry that does not decode, an
// unknown op or bytes left over.
bool DecodeDisposalOp(std::string_view value, LogEntry* entry);

// Kind 1, an S3 file log change: byte 0 kind, u32 K, key, 0, u32 V, value, 0, u32 op;
// 15 + K + V bytes.
inline constexpr size_t kTieringOpFixedSize = 15;
void EncodeTieringOp(const TieringOp& op, OpLogValue& value);
// Reads a whole stored kind-1 value into entry->tiering_op and sets entry->type. False, leaving
// the entry as it was, for a value of another kind, a length that runs past the end, a missing
// terminator, an unknown op or bytes left over.
bool DecodeTieringOp(std::string_view value, LogEntry* entry);

// Kind 3, a cf_redo_log change, and kind 5, a cf_link_export change: the layout of kind 1
// (u32 K, key, 0, u32 V, value, 0, u32 op). A redo-log remove has an empty value; a link-export
// remove carries the excluded end of its range as value.
void EncodeRedoLogOp(const RedoLogOp& op, OpLogValue& value);
void EncodeExportLinkOp(const ExportLinkOp& op, OpLogValue& value);
// Readers of whole stored kind-3 and kind-5 values, with the checks of DecodeTieringOp.
bool DecodeRedoLogOp(std::string_view value, LogEntry* entry);
bool DecodeExportLinkOp(std::string_view value, LogEntry* entry);

// Kind 4, a cf_recycle change: byte 0 kind, u32 op, u32 K, key, 0, the encoded record;
// 10 + K + 53 + E + P + F bytes.
void EncodeRecycleOp(const RecycleOp& op, OpLogValue& value);
// Reads a whole stored kind-4 value into entry->recycle_op and sets entry->type. False, leaving
// the entry as it was, for a value of another kind, an unknown op, a key or record that does
// not decode. Bytes after the record are ignored, as they are in a stored record.
bool DecodeRecycleOp(std::string_view value, LogEntry* entry);

}  // namespace kv
