/*
 * Renders the request as text; the store bytes are left out.
 */
#include "common/net/message/ResyncSessionStoreMsg.h"

#include <fmt/format.h>

std::string ResyncSessionStoreMsg::ToStr() const {
  return fmt::format("type={} buflen={}", NodeTypeToStr(static_cast<NodeType>(type)), buflen);
}
