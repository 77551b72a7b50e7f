// Crash points of the garbage-collection works for kill-and-restart tests, armed as every kill
// point is (kv::KillPoint): ORVU_GC_KILL_POINT or ORVU_KILL_POINT names one, "name" or "name:n".
#pragma once

namespace cleanup {

// "gc_chunks_unlinked": the data is gone, the entry is still there.
inline constexpr const char* kKillChunksUnlinked = "gc_chunks_unlinked";
// "gc_entry_deleted": the entry is gone, the mirror peer was not told yet.
inline constexpr const char* kKillEntryDeleted = "gc_entry_deleted";

void KillPoint(const char* name);

}  // namespace cleanup
