#include "common/net/message/MkDirMsg.h"

#include <fmt/format.h>

std::string MkDirMsg::ToStr() const {
  return fmt::format("(name={} fe={} pei={} u={} g={} m={} umask={})", name, fe.ToStr(), pei.str(), u, g, m, umask);
}

std::string MkLocalDirMsg::ToStr() const {
  return fmt::format("ei={} client={} u={} g={} m={} proj={} parent_mds={} link={} tiering={} seek={}", ei.str(),
                     client, u, g, m, proj, parent_mds, link, tiering, seek);
}
