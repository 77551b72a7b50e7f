/*
 * Formats the record as one line of text, without dir_path.
 */
#include "mds/kv/RedoRmDirEntry.h"

#include <fmt/format.h>

std::string RedoRmDirEntry::ToStr() const {
  return fmt::format("(peid={} eid={} dir={} mirrored={} insert_time={})", peid, eid, dir, mirrored, insert_time);
}
