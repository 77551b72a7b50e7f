// Readers of whole stored op-log values for the resync's dispatch, beside the per-kind readers
// of OpLogRecords.h.
#pragma once

#include <string_view>

#include "mds/kv/OpLogRecords.h"

namespace kv {

// Kind 0, a metadata-file change: byte 0 kind, u32 P, path, 0, u32 FileType, u32 FileOpType.
bool DecodeFileOp(std::string_view value, LogEntry* entry);
// Any stored op-log value by its leading kind byte; false, leaving the entry as it was, for an
// empty value, an unknown kind or a record that does not fit its value.
bool DecodeLogEntry(std::string_view value, LogEntry* entry);

}  // namespace kv
