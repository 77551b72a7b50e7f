/*
 * Formats a summary whose parent id comes from path, even when path_ref is set.
 */
#include "common/net/message/SetLocalAttrMsg.h"

#include <fmt/format.h>

std::string SetLocalAttrMsg::ToStr() const {
  return fmt::format("eid={} peid={} osd={} valid_attrs={} chunk_size={}", entry_id, path.orig_parent_eid, target_id,
                     valid_attribs, chunk_size);
}
