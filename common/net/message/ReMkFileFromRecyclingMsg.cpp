/*
 * Formats a restore request as text from its entry and file name alone.
 */
#include "common/net/message/ReMkFileFromRecyclingMsg.h"

#include <fmt/format.h>

std::string ReMkFileFromRecyclingMsg::ToStr() const { return fmt::format("(ei={} file={} recycle)", ei.str(), file); }
