/*
 * Turns a quota test result into fixed text; the strings are literals, so callers must not free
 * them.
 */
#include "mds/quota/QuotaData.h"

namespace QuotaData {

const char* QuotaExceededErrorTypeToStr(QuotaExceededErrorType type) {
  switch (type) {
    case QuotaExceededErrorType::kNotExceeded: return "Quota not exceeded.";
    case QuotaExceededErrorType::kUserSize: return "User size quota exceeded.";
    case QuotaExceededErrorType::kUserInode: return "User inode quota exceeded.";
    case QuotaExceededErrorType::kGroupSize: return "Group size quota exceeded.";
    case QuotaExceededErrorType::kGroupInode: return "Group inode quota exceeded.";
  }
  // Reached only by a value that matches no enumerator, such as a cast 5.
  return "Unknown Type";
}

}  // namespace QuotaData
