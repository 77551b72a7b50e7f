// Checks of keys and values meant for a node kind, for operator requests: each check builds and
// drops its own key table of that kind, so it touches no shared state and may run on any thread.
// Fetching the run-time map from the master mgr needs the request client and lives above the node
// layer (common/nodes/ConfigDownload.h), in the same namespace.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/toolkit/NodeType.h"
#include "common/toolkit/OrvuErr.h"

namespace ConfigTk {

// OK when min <= v <= max; otherwise msg names the bounds and v, and the answer is InvalidArgument.
template <typename T>
OrvuErr RangeCheck(T v, T min, T max, std::string& msg) {
  if (v >= min && v <= max) return OrvuErr::OK;
  msg = fmt::format("Value must in [{}, {}], but curr is {}", min, max, v);
  return OrvuErr::InvalidArgument;
}

// The fixed ranges of a few keys, on the value text (already in normal form); any other key passes.
OrvuErr RangeTable(const std::string& key, const std::string& value, std::string& msg);

// Whether value may be given to key on a node of the given kind: the answer code and a message for
// the operator (empty with OK). for_set false judges the key only. May rewrite value into its
// normal form.
std::pair<OrvuErr, std::string> CheckKeyValueValid(NodeType type, const std::string& key, std::string& value,
                                                   bool for_set);

}  // namespace ConfigTk
