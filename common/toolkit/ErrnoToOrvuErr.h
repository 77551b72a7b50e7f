// The one conversion of a system error number into a result code. Every place that turns a
// failed system call into an OrvuErr goes through this table.
#pragma once

#include "common/toolkit/OrvuErr.h"

// Numbers 0..130 are looked up in a fixed table; an unlisted number, a negative one and every
// number above 130 give InternalError.
OrvuErr ErrnoToOrvuErr(int err);

// The same table under the name some callers use.
inline OrvuErr SysErrToOrvuErr(int err) { return ErrnoToOrvuErr(err); }
