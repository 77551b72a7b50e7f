/*
 * Renders both attribute requests as text; fe is printed whether or not its flag is set.
 */
#include "common/net/message/SetAttrMsg.h"

#include <fmt/format.h>

std::string SetAttrMsg::ToStr() const {
  return fmt::format("ei={} fe={} valid_attrs={}", ei.str(), fe.ToStr(), static_cast<int32_t>(valid_attrs));
}

std::string RefreshEntryInfoMsg::ToStr() const { return fmt::format("ei={} fe={}", ei.str(), fe.ToStr()); }
