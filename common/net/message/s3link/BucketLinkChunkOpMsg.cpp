/*
 * Builds the one-line texts of the chunk operation request and its reply; the reply prints err as
 * its number, and neither text shows every field.
 */
#include "common/net/message/s3link/BucketLinkChunkOpMsg.h"

#include <fmt/format.h>

namespace s3link {

std::string BucketLinkChunkOpMsg::ToStr() const {
  return fmt::format("(op={}.{} s3i={} fsize={} idx={} osd={} upload={} put_bid={} partno={}.{} project_id={})", op,
                     eid, s3i.ToStr(), fsize, idx, osd, upload, put_bid, partno, partno_width, project_id);
}

std::string BucketLinkChunkOpRespMsg::ToStr() const {
  return fmt::format("(err={} msg={})", static_cast<int32_t>(err), msg);
}

}  // namespace s3link
