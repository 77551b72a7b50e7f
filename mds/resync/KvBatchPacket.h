// The batch packet of the column-family resync streams (request ResyncKVMsg 2143), written by
// DisposalSyncer and KVColumnFamilyResyncer. After the u32 pack_size of the resync packet:
//   u32 total    byte length of total, count and the pairs (equal to pack_size)
//   u32 count    number of pairs
//   pairs        in key order: key as u32 length, bytes, one NUL; then the value the same way
// The end marker is a u32 0 alone. Every batch packet is acknowledged by a ResyncKVRespMsg.
// The receivers read the same collection (DecodeBatch); pairs may hold NUL bytes inside.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/toolkit/OrvuErr.h"

class Encoder;
class Socket;

namespace resynckv {

using KeyValueList = std::vector<std::pair<std::string, std::string>>;

// The pairs a batch asks for: half of "sync_batch_size"; a setting below 2 reads as 2, so a
// stream always advances.
unsigned long BatchMax(long syncBatchSize);
// Writes total, count and the pairs (total and count filled in after the pairs).
void EncodeBatch(Encoder& enc, const KeyValueList& batch);
// Encodes and sends one batch packet, then waits for its acknowledgement: the ack's result,
// OutOfMemory (nothing sent), InternalError when the batch does not fit a packet (nothing sent),
// an empty ack, RpcSendFailed for an ack of another type.
OrvuErr StreamSyncBatch(Socket& sock, const KeyValueList& batch);
OrvuErr RecvAck(Socket& sock);
// Reads one collection from buf: total and count inside buf, count pairs each with its NUL, the
// read position then equal to total; bytes after total are ignored. False on any mismatch, out
// then holding what was read before it.
bool DecodeBatch(const char* buf, size_t len, KeyValueList* out);
// The end-of-stream marker; nothing is written when its 4 bytes cannot be allocated.
void SendEndMarker(Socket& sock);

}  // namespace resynckv
