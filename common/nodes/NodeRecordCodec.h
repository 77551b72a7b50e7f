// Wire form of NIC records, the NIC lists of node records. The node records themselves are
// written by Node::EncodeNode and read by Node::DecodeVec (layout in NodeRecordCodec.cpp).
//
// NIC record by format bits (little-endian):
//   bit 4 (extended): u32 0xFFFFFFFF, u8 family (0 IPv4, 1 IPv6), 3 zero bytes, 16-byte address
//                     (IPv4 in its first 4 bytes, network order), 16-byte name, u8 type, 3 zero
//   bit 1 (IPv6-capable, without 4): the same with the NIC's mark in place of 0xFFFFFFFF
//   neither: IPv4 only: 4-byte address, 16-byte name, u8 type, 3 zero; an IPv6 NIC writes nothing
//   then bit 2 adds u32 state, bit 8 u32 link layer, in that order.
// With bit 4 the reader takes a first u32 other than 0xFFFFFFFF as the IPv4 address of a plain
// record. Names are read as at most 15 characters.
#pragma once

#include <cstdint>
#include <list>

#include "common/net/sock/NicAddress.h"

class Decoder;
class Encoder;

namespace nicrecord {

constexpr uint32_t kFmtIpv6 = 1;
constexpr uint32_t kFmtState = 2;
constexpr uint32_t kFmtExtended = 4;
constexpr uint32_t kFmtLinkLayer = 8;

// False when the NIC writes nothing in this format (an IPv6 NIC in the IPv4-only form).
bool EncodeFmt(uint32_t format, const NicAddress& nic, Encoder& enc);
void DecodeFmt(uint32_t format, NicAddress& nic, Decoder& dec);

// u32 count of the records actually written, then the records.
void EncodeList(uint32_t format, const std::list<NicAddress>& nics, Encoder& enc);
// Replaces out; keeps the records read before a failure.
void DecodeList(uint32_t format, std::list<NicAddress>& out, Decoder& dec);

}  // namespace nicrecord
