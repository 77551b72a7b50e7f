// Message type to name, for log lines only: no decision depends on a name and names never go
// over the wire. A type without a name prints as its decimal number.
#pragma once

#include <map>
#include <string>

class OpCodes {
 public:
  // Never fails; the table is built once on first use and is read-only afterwards.
  static std::string ToStr(int type);
  // The name of a known type, or null; the table lives as long as the process, so a request's
  // path can name its type without building a string.
  static const std::string* Find(int type);

 private:
  OpCodes();
  std::map<int, std::string> names_;
};
