// The channel-authentication value. A connecting node sends it when it authenticates a channel and
// the receiving node compares it with its own, so the computation must stay bit-for-bit the same
// on every node: 32-bit SuperFastHash of the first half of the key bytes in the upper word and of
// the second half in the lower word.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cfg {

// The 64-bit value of a key of n bytes: h = n / 2, SuperFastHash of bytes [0, h) in the upper
// 32 bits, of bytes [h, n) in the lower 32 bits.
uint64_t ConnAuthHashOf(const char* data, size_t n);

// Compares a received value with the local one without a data-dependent branch, so the time taken
// tells a peer nothing about how close its guess was.
bool ConnAuthHashEquals(uint64_t local, uint64_t received);

}  // namespace cfg
