/*
 * Turns an operation kind into text by indexing a constant name table, with decimal text as the
 * fallback for values outside it.
 */
#include "mds/stats/OpToStringMapping.h"

#include <iterator>

#include "common/toolkit/StringTk.h"

namespace {

// Indexed by kind.
constexpr const char* kNames[] = {
    "sum",       "ack",        "close",    "getei",     "nodeinfo",  "findowner",   "link",
    "mkdir",     "mkfile",     "readdir",  "refreshei", "mdsinfo",   "rmdir",       "rmlink",
    "mvdir",     "mvfile",     "open",     "rename",    "setdirect", "setattr",     "setpattern",
    "stat",      "statfs",     "trunc",    "symlnk",    "unlink",    "lookup",      "lstat",
    "lrevalid",  "lopen",      "lcreate",  "mkfs",      "hardlink",  "flockappend", "flockentry",
    "flockrange", "dirparent", "listxattr", "getxattr", "rmxattr",   "setxattr",
};
// Catches a name added or dropped without a matching change here; two swapped names still build,
// so the order needs care.
static_assert(std::size(kNames) == 41, "one name per kind");

}  // namespace

// For example, 40 gives "setxattr", while 41 gives "41" and -1 gives "-1".
std::string OpToStringMapping::MapMdsOpNum(int op_type) {
  if (op_type >= 0 && op_type < static_cast<int>(std::size(kNames))) return kNames[op_type];
  return StringTk::IntToStr(op_type);
}
