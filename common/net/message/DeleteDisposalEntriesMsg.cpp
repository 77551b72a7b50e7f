#include "common/net/message/DeleteDisposalEntriesMsg.h"

#include <fmt/format.h>

std::string DeleteDisposalEntriesMsg::ToStr() const {
  return fmt::format("eid={} peid={} tiering={} bucket={} project={} s3_size={} delete={} move_to_err={}", eid, peid,
                     tiering, DefaultBucketId(), project_id, s3_size, del, move_to_err);
}
