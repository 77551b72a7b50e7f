#include "common/net/message/MkFileMsg.h"

#include <fmt/format.h>

std::string MkFileMsg::ToStr() const {
  return fmt::format("name={} fe={} pei={} uid={} gid={} mode={} mask={} link.key={} link.id={} link.fsize={} etag={}",
                     name, fe.ToStr(), pei.str(), uid, gid, mode, mask, link_key, link_id, link_fsize, etag);
}

std::string MkFileWithPatternMsg::ToStr() const {
  return fmt::format("(name={} uid={} gid={} mode={} mask={} pei={} s3={}.{}.{}.{})", name, uid, gid, mode, mask,
                     pei.str(), link_id, link_key, link_fsize, etag);
}
