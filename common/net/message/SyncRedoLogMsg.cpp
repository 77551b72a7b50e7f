/*
 * Formats a redo-log request as text, giving the value's byte count instead of its bytes.
 */
#include "common/net/message/SyncRedoLogMsg.h"

#include <fmt/format.h>

std::string SyncRedoLogMsg::ToStr() const { return fmt::format("op={} key={} val_len={}", op, key, val.size()); }
