// The text form of the two-member groups (mirror and standby) as the maps store them in etcd:
// value "master,second" with both ids in upper-case hexadecimal without leading zeros.
#pragma once

#include <cstdint>
#include <string>

namespace group_text {

std::string FormatMembers(uint16_t first, uint16_t second);
// Split at "," with empty pieces dropped; the first two pieces read as hexadecimal of either case
// (no number reads as 0), further pieces ignored. False, with both set to 0, for fewer than two.
bool ParseMembers(const std::string& value, uint16_t* first, uint16_t* second);

}  // namespace group_text
