/*
 * Formats a listing's request fields as text, without its objects or truncated flag.
 */
#include "mds/tiering/s3io/Context.h"

#include <fmt/format.h>

namespace tiering {

std::string ListObjectsContext::ToStr() const {
  return fmt::format("(bcfg={} prefix={} marker={} batch={})", bcfg.ToStr(), prefix, marker, batch);
}

}  // namespace tiering
