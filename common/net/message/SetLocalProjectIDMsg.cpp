/*
 * Formats the payload fields as one line, taking just orig_parent_eid from path.
 */
#include "common/net/message/SetLocalProjectIDMsg.h"

#include <fmt/format.h>

std::string SetLocalProjectIDMsg::ToStr() const {
  return fmt::format("eid={} peid={} osd={} proj={}", entry_id, path.orig_parent_eid, target_id, project_id);
}
