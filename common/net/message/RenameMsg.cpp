/*
 * Renders the rename and moved-entry messages as one-line text, in which record buffers appear by
 * byte count at most, never by content.
 */
#include "common/net/message/RenameMsg.h"

#include <fmt/format.h>

std::string RenameMsg::ToStr() const {
  // The type prints as its number, so a value outside the enum still shows.
  return fmt::format("from={} to={} old_name={} new_name={} type={} fe={}", from.str(), to.str(), old_name, new_name,
                     static_cast<uint32_t>(type), fe.ToStr());
}

std::string MovingFileInsertMsg::ToStr() const {
  return fmt::format("(client={} new_name={} from_ei={} to_dir={} serlen={} session_len={})", client, new_name,
                     from_ei.str(), to_dir.str(), serialized_file.size(), session_len);
}

std::string MovingDentryInsertMsg::ToStr() const {
  return fmt::format("(client={} new_name={} from_ei={} to_dir={} serlen={})", client, new_name, from_ei.str(),
                     to_dir.str(), serialized_dentry.size());
}

// clients counts the outer map's keys: two clients with three re-keyed files each give clients=2,
// not 6.
std::string MovingFileInsertRespMsg::ToStr() const {
  return fmt::format("result={} inode_buflen={} clients={}", static_cast<int32_t>(result), inode_buf.size(),
                     session_files.size());
}
