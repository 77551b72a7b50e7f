/*
 * Converts a pair of ids to and from one comma-separated text, for example 10 and 255 to A,FF.
 */
#include "common/cluster/GroupMapText.h"

#include <vector>

#include "common/toolkit/StringTk.h"

namespace group_text {

std::string FormatMembers(uint16_t first, uint16_t second) {
  return StringTk::UIntToHexStr(first) + "," + StringTk::UIntToHexStr(second);
}

bool ParseMembers(const std::string& value, uint16_t* first, uint16_t* second) {
  std::vector<std::string> pieces;
  StringTk::explode(value, ',', &pieces);
  // Because empty pieces are dropped, ",A" fails with one piece while "A,,FF" passes with two.
  if (pieces.size() < 2) {
    *first = 0;
    *second = 0;
    return false;
  }
  *first = static_cast<uint16_t>(StringTk::StrHexToUInt(pieces[0]));
  *second = static_cast<uint16_t>(StringTk::StrHexToUInt(pieces[1]));
  return true;
}

}  // namespace group_text
