// The database's name for the shared stack dump of the toolkit.
#pragma once

#include "common/toolkit/DumpStack.h"

namespace kv {

inline void DumpStack() { ::DumpStack(); }

}  // namespace kv
