/*
 * Formats both directory creation requests as one-line text. Mode values are cast to signed
 * 32-bit, so one with the top bit set prints as negative.
 */
#include "common/net/message/MkDirMsg.h"

#include <fmt/format.h>

std::string MkDirMsg::ToStr() const {
  return fmt::format("(name={} fe={} pei={} u={} g={} m={} umask={})", name, fe.ToStr(), pei.str(), u, g,
                     static_cast<int32_t>(m), static_cast<int32_t>(umask));
}

std::string MkLocalDirMsg::ToStr() const {
  return fmt::format("ei={} client={} u={} g={} m={} proj={} parent_mds={} link={} tiering={} seek={}", ei.str(),
                     client, u, g, static_cast<int32_t>(m), proj, parent_mds, link, tiering, seek);
}
