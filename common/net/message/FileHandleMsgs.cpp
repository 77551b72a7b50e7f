/*
 * Formats the version request as text; without feature bit 0x2, fe still prints, with its defaults
 * if unset.
 */
#include "common/net/message/FileHandleMsgs.h"

#include <fmt/format.h>

std::string BumpFileVersionMsg::ToStr() const { return fmt::format("(ei={} fe={})", ei.str(), fe.ToStr()); }
