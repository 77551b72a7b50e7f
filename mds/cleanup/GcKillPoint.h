// Crash points of the garbage-collection works for kill-and-restart tests. In test builds
// (ORVU_KILL_POINTS) the environment variable ORVU_GC_KILL_POINT names one point, optionally
// with the pass at which it fires ("name" or "name:n", n from 1); the process then kills itself
// with SIGKILL there. Other builds compile the points to nothing.
#pragma once

namespace cleanup {

// "gc_chunks_unlinked": the data is gone, the entry is still there.
inline constexpr const char* kKillChunksUnlinked = "gc_chunks_unlinked";
// "gc_entry_deleted": the entry is gone, the mirror peer was not told yet.
inline constexpr const char* kKillEntryDeleted = "gc_entry_deleted";

void KillPoint(const char* name);

}  // namespace cleanup
