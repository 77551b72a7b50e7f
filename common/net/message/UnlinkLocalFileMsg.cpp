/*
 * Renders a chunk removal as text, taking the parent from path and not from path_ref.
 */
#include "common/net/message/UnlinkLocalFileMsg.h"

#include <fmt/format.h>

std::string UnlinkLocalFileMsg::ToStr() const {
  return fmt::format("eid={} peid={} osd={}", entry_id, path.orig_parent_eid, target_id);
}
