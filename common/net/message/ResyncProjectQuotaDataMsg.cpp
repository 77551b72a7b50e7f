/*
 * Prints the announced length of the record stream, not its records.
 */
#include "common/net/message/ResyncProjectQuotaDataMsg.h"

#include <fmt/format.h>

std::string ResyncProjectQuotaDataMsg::ToStr() const { return fmt::format("(size={})", size); }
