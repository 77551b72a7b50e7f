// Who writes a database record and about what: the caller text (operation name, ".", a number
// fixed for the call site) and a clue (usually the record's key). Only log lines read it.
#pragma once

#include <string>

struct CallContext {
  std::string caller;
  std::string clue;

  // "(caller={} clue={})"
  std::string ToStr() const { return "(caller=" + caller + " clue=" + clue + ")"; }
};
