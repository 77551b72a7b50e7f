/*
 * Renders both removal requests as text; ei carries data only in a forwarded copy, since Encode
 * reads it only there.
 */
#include "common/net/message/UnlinkFileMsg.h"

#include <fmt/format.h>

std::string UnlinkFileMsg::ToStr() const {
  return fmt::format("name={} fe={} ei={} pei={}", name, fe.ToStr(), ei.str(), pei.str());
}

std::string RmDirMsg::ToStr() const { return fmt::format("name={} fe={} pei={}", name, fe.ToStr(), pei.str()); }
