/*
 * Packs key-value pairs into length-prefixed batch packets, sends each over a socket and waits for
 * its acknowledgement before returning. One encoding routine runs twice per batch, first on a
 * bufferless encoder to learn the size, then into a block of exactly that size. Decoding reverses
 * the layout, and a lone zero word closes the stream.
 */
#include "mds/resync/KvBatchPacket.h"

#include <cstring>
#include <memory>
#include <utility>

#include "common/net/message/Decoder.h"
#include "common/net/message/EncDec.h"
#include "common/net/message/ResyncKVMsg.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/Log.h"
#include "mds/resync/SyncSlaveBase.h"

namespace resynckv {

// A setting of 5 gives 2; 1, 0 or a negative one gives 1.
unsigned long BatchMax(long syncBatchSize) {
  if (syncBatchSize < 2) syncBatchSize = 2;
  return static_cast<unsigned long>(syncBatchSize / 2);
}

void EncodeBatch(Encoder& enc, const KeyValueList& batch) {
  const uint32_t head = enc.position();
  enc.Put<uint32_t>(0);
  enc.Put<uint32_t>(0);
  // Patching rewrites these eight bytes, so it is done only if both placeholders fitted.
  const bool headFits = enc.Ok();
  for (const auto& [key, value] : batch) enc % encdec::Str(key, 1) % encdec::Str(value, 1);
  if (headFits) {
    enc.PatchU32(head, enc.position() - head);
    enc.PatchU32(head + 4, static_cast<uint32_t>(batch.size()));
  }
}

bool DecodeBatch(const char* buf, size_t len, KeyValueList* out) {
  out->clear();
  Decoder dec(buf, len);
  uint32_t total = 0;
  uint32_t count = 0;
  dec.Get(total);
  dec.Get(count);
  if (!dec.Good() || total > len) return false;
  // Each pair takes at least two length words and two NULs: a count beyond that is a lie.
  if (count > dec.Remaining() / 10) return false;
  out->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string key;
    std::string value;
    dec % encdec::Str(key, 1) % encdec::Str(value, 1);
    if (!dec.Good()) return false;
    out->emplace_back(std::move(key), std::move(value));
  }
  // Catches pairs that ran past total as well as a total larger than its pairs.
  return dec.position() == total;
}

OrvuErr StreamSyncBatch(Socket& sock, const KeyValueList& batch) {
  Encoder measure;
  EncodeBatch(measure, batch);
  const uint32_t size = measure.position();
  // A saturated measure is a collection whose length does not fit a u32.
  if (size > UINT32_MAX - 4u) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to encode the resync packet");
    return OrvuErr::InternalError;
  }
  // The check above keeps this sum from wrapping. One pair "ab", "c" measures 8 + 7 + 6 = 21, so
  // 25 bytes are sent.
  const uint32_t total = size + 4;
  std::unique_ptr<char[]> block(resyncpkt::AllocPacket(total));
  if (!block) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to allocate memory for resync packet");
    return OrvuErr::OutOfMemory;
  }
  Encoder enc(block.get(), total);
  enc.Put<uint32_t>(size);
  EncodeBatch(enc, batch);
  if (!enc.Ok() || enc.position() != total) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to encode the resync packet");
    return OrvuErr::InternalError;
  }
  sock.Send(block.get(), total, 0);
  // Frees the packet before the wait, which may be long.
  block.reset();
  return RecvAck(sock);
}

OrvuErr RecvAck(Socket& sock) { return resyncpkt::RecvIntAck(sock, ResyncKVMsg::kRespMsgType); }

// Cannot be mistaken for a batch: even an empty one announces size 8. No acknowledgement is
// awaited here.
void SendEndMarker(Socket& sock) {
  std::unique_ptr<char[]> block(resyncpkt::AllocPacket(4));
  if (!block) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to allocate memory for resync packet");
    return;
  }
  std::memset(block.get(), 0, 4);
  sock.Send(block.get(), 4, 0);
}

}  // namespace resynckv
