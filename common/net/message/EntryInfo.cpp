#include "common/net/message/EntryInfo.h"

#include <fmt/format.h>

std::string EntryInfo::str() const {
  std::string letters;
  if (flags & kFlagInlined) letters += 'i';
  if (flags & kFlagMirrored) letters += 'm';
  if (flags & kFlagU) letters += 'u';
  return fmt::format("(owner={} peid={} eid={} f={} type={}{})", owner_node_id, parent_entry_id, entry_id, file_name,
                     static_cast<uint32_t>(entry_type), letters);
}
