/*
 * Prints cf even when kFlagMoveRecords leaves it unused, and omits extra.
 */
#include "common/net/message/ResyncKVMsg.h"

#include <fmt/format.h>

std::string ResyncKVMsg::ToStr() const { return fmt::format("(cf={})", cf); }
