/*
 * Passes the name unchanged to kv::KillPoint, so both share one arming.
 */
#include "mds/cleanup/GcKillPoint.h"

#include "mds/kv/KillPoint.h"

namespace cleanup {

void KillPoint(const char* name) { kv::KillPoint(name); }

}  // namespace cleanup
