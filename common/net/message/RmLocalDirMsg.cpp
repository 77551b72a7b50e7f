/*
 * Renders the request as text; tiering is printed even without its flag.
 */
#include "common/net/message/RmLocalDirMsg.h"

#include <fmt/format.h>

std::string RmLocalDirMsg::ToStr() const { return fmt::format("ei={} client={} tiering={}", ei.str(), client, tiering); }
