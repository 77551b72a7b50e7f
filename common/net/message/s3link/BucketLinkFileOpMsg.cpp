/*
 * Formats the file operation request and reply as text; the request's text leaves out the op.
 */
#include "common/net/message/s3link/BucketLinkFileOpMsg.h"

#include <fmt/format.h>

namespace s3link {

std::string BucketLinkFileOpMsg::ToStr() const { return fmt::format("(pei={} f={})", parent.str(), name); }

std::string BucketLinkFileOpRespMsg::ToStr() const {
  return fmt::format("(err={} msg={})", OrvuErrToStr(result), msg);
}

}  // namespace s3link
