/*
 * Formats two tiering requests as text from hand-picked fields, so the bucket credentials held in
 * info stay out; op prints as its number, 0 for kPut.
 */
#include "common/net/message/TieringFileMsgs.h"

#include <fmt/format.h>

std::string TieringCheckCleanMsg::ToStr() const {
  return fmt::format("eid={} tiering_id={} target={} op={}", info.entry_id, info.tiering_id, target,
                     static_cast<uint32_t>(info.op));
}

std::string UpdateInodeDiskDataMsg::ToStr() const {
  return fmt::format("eid={} layer={} project_id={} old_s3size={} file_size={}", entry.entry_id, layer, project_id,
                     old_s3size, file_size);
}
