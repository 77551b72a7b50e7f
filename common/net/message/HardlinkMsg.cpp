/*
 * Formats the hard link request as text, source before target, unlike the payload order;
 * timestamps are left out.
 */
#include "common/net/message/HardlinkMsg.h"

#include <fmt/format.h>

std::string HardlinkMsg::ToStr() const {
  return fmt::format("from={} from_dir={} to_dir={} from_name={} to_name={} fe={}", from.str(), from_dir.str(),
                     to_dir.str(), from_name, to_name, fe.ToStr());
}
