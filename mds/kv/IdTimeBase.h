// The time base of the entry-id counter, kept across runs. An entry id is the counter's sequence
// number and its time base (seconds); a run that starts within the second of the previous run's
// last base would begin that base's numbers again and hand out ids that still name entries.
#pragma once

#include <cstdint>

#include "common/toolkit/OrvuErr.h"

class MetaKV;

namespace kv {

inline constexpr const char* kIdTimeBaseKey = "id_time_base";

// The base this run starts from: past both the stored base of the previous run and the current
// second (which bounds every base that run raised to), stored synced before the caller uses it.
OrvuErr ReserveIdTimeBase(MetaKV& db, uint64_t now_secs, uint64_t* base);

}  // namespace kv
