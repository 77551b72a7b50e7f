/*
 * Renders both fields as text; the bool mode prints as true or false.
 */
#include "common/net/message/OssResyncStartedMsg.h"

#include <fmt/format.h>

std::string OssResyncStartedMsg::ToStr() const { return fmt::format("(osd={} mode={})", osd, mode); }
