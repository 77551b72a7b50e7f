/*
 * Summarises the move request as text, leaving out its source directory.
 */
#include "common/net/message/MovingDirInsertMsg.h"

#include <fmt/format.h>

std::string MovingDirInsertMsg::ToStr() const {
  return fmt::format("ei={} new_name={} client={}", ei.str(), new_name, client);
}
