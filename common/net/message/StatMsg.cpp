/*
 * Renders the stat request and its reply as text, with the reply's mode in octal.
 */
#include "common/net/message/StatMsg.h"

#include <fmt/format.h>

std::string StatMsg::ToStr() const { return fmt::format("ei={} fe={}", ei.str(), fe.ToStr()); }

std::string StatRespMsg::ToStr() const {
  return fmt::format("result={} size={} mode={:o} parent={}", OrvuErrToStr(result), stat.size, stat.mode,
                     parent_entry_id);
}
