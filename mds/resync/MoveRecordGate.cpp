/*
 * One gate for the whole process, constructed thread-safely on first use.
 */
#include "mds/resync/MoveRecordGate.h"

namespace resync {

std::shared_mutex& MoveRecordGate() {
  static std::shared_mutex gate;
  return gate;
}

}  // namespace resync
