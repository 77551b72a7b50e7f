/*
 * Extracts the session-file id from a client's handle and builds the byte-range lock request's
 * text.
 */
#include "common/net/message/FLockMsgs.h"

#include <fmt/format.h>

#include "common/toolkit/StringTk.h"

uint32_t SessionFileIdOfHandle(const std::string& handle) {
  const size_t hash = handle.find('#');
  if (hash == std::string::npos) return 0;
  // "1A#x" yields 26; text after the first "#" never reaches the parser.
  return StringTk::StrHexToUInt(handle.substr(0, hash));
}

std::string FLockRangeMsg::ToStr() const {
  return fmt::format("ei={} fe={} range={}-{}", entry_info.str(), file_event.ToStr(), start, end);
}
