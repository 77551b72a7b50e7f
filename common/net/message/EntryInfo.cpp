#include "common/net/message/EntryInfo.h"

#include <fmt/format.h>

#include "common/toolkit/AuditLog.h"

std::string EntryInfo::str() const {
  std::string letters;
  if (flags & kFlagInlined) letters += 'i';
  if (flags & kFlagMirrored) letters += 'm';
  if (flags & kFlagU) letters += 'u';
  // Ids and names come from clients: a control character must not reach a log line raw.
  return fmt::format("(owner={} peid={} eid={} f={} type={}{})", owner_node_id, EscapeAuditText(parent_entry_id),
                     EscapeAuditText(entry_id), EscapeAuditText(file_name), static_cast<uint32_t>(entry_type),
                     letters);
}
