// The client-list packet that the master of a metadata mirror group streams to its secondary
// after SyncClientsStartedMsg (3037); this is the one writer and the one reader.
//
// Body (after the u32 packet length, which the stream framing writes), little-endian:
//   u32 node count N (1 .. kMaxNodesPerPacket when written), u32 reserved 0,
//   N node records (Node::EncodeNode with RecordFlags(): IPv6-capable NIC lists, the sync NIC
//   list, no version text), each padded with zeros to a multiple of 8 from its first byte,
//   with the request's kFlagKeptIds: the kept-id section, u32 S = 8 + 4 * M, u32 M, M u32 ids.
// The section repeats the whole kept-id list in every packet. Without the flag any bytes after
// the records are ignored.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "common/nodes/Node.h"

class Encoder;

namespace clientlist {

constexpr uint32_t kMaxNodesPerPacket = 10000;
// A longer packet is bad data; nothing is allocated for it.
constexpr uint32_t kMaxPacketLen = 64u << 20;
constexpr uint32_t kHeadLen = 8;

NodeRecordFlags RecordFlags();

// Writes the body (measures it with an encoder without buffer).
void EncodeBody(const std::vector<std::shared_ptr<Node>>& nodes, const std::list<uint32_t>& kept_ids, Encoder& enc);
// Reads one body of len bytes. False on bad data (short, a record or section that does not
// decode, a section length other than 8 + 4 * M); nodes and kept_ids are then unchanged.
// Otherwise nodes gets the packet's nodes and, with_kept, kept_ids is replaced by the section's.
bool DecodeBody(const char* body, uint32_t len, bool with_kept, std::vector<std::shared_ptr<Node>>& nodes,
                std::list<uint32_t>& kept_ids);

}  // namespace clientlist
