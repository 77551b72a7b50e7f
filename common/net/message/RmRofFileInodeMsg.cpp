/*
 * Renders the request as text, leaving out path, recycle_id and op_timestamps.
 */
#include "common/net/message/RmRofFileInodeMsg.h"

#include <fmt/format.h>

std::string RmRofFileInodeMsg::ToStr() const { return fmt::format("client={} ei={}", client, ei.str()); }
