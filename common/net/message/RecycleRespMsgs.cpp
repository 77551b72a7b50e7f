/*
 * Formats recycle bins and two replies as text; the bin map appears just as its size.
 */
#include "common/net/message/RecycleRespMsgs.h"

#include <fmt/format.h>

namespace recycle {

std::string Recycle::ToStr() const {
  return fmt::format("(codever={} path={} active={} expire_time={} inode_used={} space_used={} threads={})", codever,
                     path, active, expire_time, inode_used, space_used, threads);
}

std::string RecycleRespMsg::ToStr() const {
  return fmt::format("(op={} err={} mapsize={})", op, OrvuErrToStr(err), recycles.size());
}

// Tasks are left out entirely, even their number, so a reply with none prints the same.
std::string RecycleTaskOpRespMsg::ToStr() const {
  return fmt::format("(op={}, err={})", op, OrvuErrToStr(err));
}

}  // namespace recycle
