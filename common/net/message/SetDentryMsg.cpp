/*
 * Formats the request as one line, with parent rendered by EntryInfo::str().
 */
#include "common/net/message/SetDentryMsg.h"

#include <fmt/format.h>

std::string SetDentryMsg::ToStr() const { return fmt::format("(parent={} name={} linkid={})", parent.str(), name, linkid); }
