#include "common/cluster/GroupIdGen.h"

#include <set>

uint16_t GroupIdGen::GenerateID(const std::list<uint16_t>* ids) {
  if (ids == nullptr || ids->empty()) return 1;
  const std::set<uint16_t> used(ids->begin(), ids->end());
  const uint16_t largest = *used.rbegin();
  if (largest < 0xFFFF) return static_cast<uint16_t>(largest + 1);
  // Ids are only reused once the top of the range is taken, so a freed id is not handed out
  // again while higher ones remain.
  if (*used.begin() > 1) return 1;
  for (auto a = used.begin(), b = std::next(a); b != used.end(); ++a, ++b) {
    if (hasGap(*a, *b)) return static_cast<uint16_t>(*a + 1);
  }
  return 0;
}
