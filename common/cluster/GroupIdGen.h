// The one rule by which every group map (buddy-mirror, standby, erasure-coding) and the group
// creators choose the id of a new group. Group id 0 is never a group; as a result it means that
// no id is free, and a caller must not store a group under it.
#pragma once

#include <cstdint>
#include <list>

struct GroupIdGen {
  // An id not in ids (which may hold repeats and 0): 1 for an empty list; the largest id + 1
  // while the largest is below 0xFFFF; otherwise the lowest free id from 1; 0 when none is free.
  // Reads only its argument; the maps call it under their own exclusive lock.
  static uint16_t GenerateID(const std::list<uint16_t>* ids);
  // True when an id lies strictly between a and b.
  static bool hasGap(uint16_t a, uint16_t b) { return static_cast<uint32_t>(a) + 1 < b; }
};
