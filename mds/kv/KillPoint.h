// Crash points for kill-and-restart tests of multi-step changes. In test builds
// (ORVU_KILL_POINTS) the environment variable ORVU_KILL_POINT (or ORVU_GC_KILL_POINT, which the
// collector's tests set) names one point, optionally with the pass at which it fires ("name" or
// "name:n", n from 1); the process then kills itself with SIGKILL there. Other builds compile
// the points to nothing.
#pragma once

namespace kv {

void KillPoint(const char* name);
// The same for a pause: ORVU_PAUSE_POINT="name:ms" makes each pass of the point sleep ms
// milliseconds (at most a minute), to hold a window open that is otherwise too short to hit;
// "name:ms:n" only the first n passes (a retry of the held request then goes through).
// Several points: a comma-separated list of these.
void PausePoint(const char* name);

}  // namespace kv
