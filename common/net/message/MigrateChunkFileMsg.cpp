#include "common/net/message/MigrateChunkFileMsg.h"

#include <fmt/format.h>

std::string MigrateChunkFileMsg::ToStr() const {
  const PathInfo& p = path_ref ? *path_ref : path;
  return fmt::format("(eid={} from={} to={} uid={} gid={} peid={})", entry_id, from_id, to_id, uid, gid,
                     p.orig_parent_eid);
}
