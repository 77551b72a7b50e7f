// Paul Hsieh's SuperFastHash, the one 32-bit hash of the system. Its values are stored (they pick
// the hash directories of the metadata tree) and exchanged (channel authentication), so the
// computation must stay bit-for-bit the same: 16-bit little-endian reads, a trailing odd byte
// taken as a sign-extended signed char, every sum modulo 2^32.
#pragma once

#include <cstdint>

// Answers 0 for a null pointer or a length below 1.
uint32_t SuperFastHash(const char* data, int len);
