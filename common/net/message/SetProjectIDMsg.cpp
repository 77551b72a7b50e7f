/*
 * Formats the request's main fields, leaving out delete_projid, ignore_existing and the
 * flag-dependent ones.
 */
#include "common/net/message/SetProjectIDMsg.h"

#include <fmt/format.h>

std::string SetProjectIDMsg::ToStr() const {
  return fmt::format("parent_entry_info={}, projid={}, filename={}, file_eid={}, file_type_id={}",
                     parent_entry_info.str(), projid, filename, file_eid, file_type_id);
}
