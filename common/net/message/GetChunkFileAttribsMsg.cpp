/*
 * Formats the attribute request as text from path alone; path_ref is not consulted.
 */
#include "common/net/message/GetChunkFileAttribsMsg.h"

#include <fmt/format.h>

std::string GetChunkFileAttribsMsg::ToStr() const {
  return fmt::format("eid={} peid={} osd={}", entry_id, path.orig_parent_eid, target_id);
}
