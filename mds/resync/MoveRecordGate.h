// Orders the changes of the move records of mirrored directories (the rename road's
// MoveIntentStore) against the resync job that copies them whole to the secondary: a change holds
// the gate shared from its write through its copy to the secondary; the job holds it exclusively
// from its listing of the records until it has reported its end. So a change is either in the
// job's copy or copied (or marks the pair) when no job runs any more, never lost in between.
#pragma once

#include <shared_mutex>

namespace resync {

std::shared_mutex& MoveRecordGate();

}  // namespace resync
