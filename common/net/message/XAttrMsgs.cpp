/*
 * Renders the four extended attribute requests as text; fe is printed whether or not its feature
 * bit is set, and a value's bytes are left out.
 */
#include "common/net/message/XAttrMsgs.h"

#include <fmt/format.h>

std::string SetXAttrMsg::ToStr() const { return fmt::format("ei={} fe={} name={}", ei.str(), fe.ToStr(), name); }

std::string RemoveXAttrMsg::ToStr() const { return fmt::format("ei={} fe={} name={}", ei.str(), fe.ToStr(), name); }

std::string GetXAttrMsg::ToStr() const { return fmt::format("ei={} fe={} name={}", ei.str(), fe.ToStr(), name); }

std::string ListXAttrMsg::ToStr() const {
  return fmt::format("(ei={} fe={} size={})", ei.str(), fe.ToStr(), size);
}
