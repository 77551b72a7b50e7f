#include "common/net/message/DeleteDisposalEntriesMsg.h"

#include <fmt/format.h>

std::string DeleteDisposalEntriesMsg::ToStr() const {
  return fmt::format("eid={} peid={} tiering={} bucket={} project={} s3_size={} quota_done={} deleted={} moved={} "
                     "from_err={}",
                     eid, peid, tiering, DefaultBucketId(), project, s3_size, quota_done, deleted, moved, from_err);
}
