// Names of the counted metadata-operation kinds, for log lines and counter readers.
#pragma once

#include <string>

namespace OpToStringMapping {

// The kind's name ("sum", "ack", ... "setxattr"); any value outside 0..40 as its signed decimal.
std::string MapMdsOpNum(int op_type);

}  // namespace OpToStringMapping
