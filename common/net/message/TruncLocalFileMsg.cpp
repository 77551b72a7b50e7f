/*
 * Renders a chunk truncation as text: osd is target_id, fsize is local_pos, and path_ref is not
 * consulted.
 */
#include "common/net/message/TruncLocalFileMsg.h"

#include <fmt/format.h>

std::string TruncLocalFileMsg::ToStr() const {
  return fmt::format("eid={} peid={} osd={} fsize={} user={} group={} proj={}", entry_id, path.orig_parent_eid,
                     target_id, local_pos, uid, gid, project_id);
}
