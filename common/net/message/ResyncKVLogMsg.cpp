/*
 * Prints the one payload field; the feature flags stay out of the text.
 */
#include "common/net/message/ResyncKVLogMsg.h"

#include <fmt/format.h>

std::string ResyncKVLogMsg::ToStr() const { return fmt::format("(has_xattrs={})", has_xattrs); }
