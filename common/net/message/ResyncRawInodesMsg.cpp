/*
 * Formats the raw-inode resync request and decodes it, normalising base_path once the base class
 * has read the fields.
 */
#include "common/net/message/ResyncRawInodesMsg.h"

#include <fmt/format.h>

#include "common/toolkit/Path.h"

std::string ResyncRawInodesMsg::ToStr() const {
  return fmt::format("(base_path={} has_xattrs={} whole_dir={} is_casefold={})", base_path, has_xattrs, whole_dir,
                     is_casefold);
}

bool ResyncRawInodesMsg::DecodePayload(const char* buf, size_t len) {
  if (!NetMessageEncDec::DecodePayload(buf, len)) return false;
  // Reached only after a good decode; "a//b/" becomes "a/b".
  base_path = Path(base_path).str();
  return true;
}
