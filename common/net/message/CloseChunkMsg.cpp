#include "common/net/message/CloseChunkMsg.h"

#include <fmt/format.h>

std::string CloseChunkMsg::ToStr() const {
  return fmt::format("(fh={} peid={} osd={} sfid={} s3={} size={} flags={})", file_handle_id, path.orig_parent_eid,
                     target_id, client_id, s3.ToStr(), chunk_size, feature_flags());
}
