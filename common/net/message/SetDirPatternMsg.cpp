/*
 * Formats uid and entry only; uid prints even when kFlagUid is clear.
 */
#include "common/net/message/SetDirPatternMsg.h"

#include <fmt/format.h>

std::string SetDirPatternMsg::ToStr() const { return fmt::format("(uid={} ei={})", uid, ei.str()); }
