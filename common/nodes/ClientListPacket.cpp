/*
 * Encodes and decodes the client-list body with one shared set of record flags, so both directions
 * agree on the record layout. The reader fills local containers and moves them to the caller's
 * only after its last check, which is what leaves the outputs untouched on bad data.
 */
#include "common/nodes/ClientListPacket.h"

#include "common/net/message/Decoder.h"
#include "common/net/message/Encoder.h"

namespace clientlist {

NodeRecordFlags RecordFlags() {
  NodeRecordFlags flags;
  flags.ipv6 = true;
  flags.sync_nics = true;
  return flags;
}

void EncodeBody(const std::vector<std::shared_ptr<Node>>& nodes, const std::list<uint32_t>& kept_ids, Encoder& enc) {
  Node::EncodeVec(nodes, RecordFlags(), enc);
  const uint32_t count = static_cast<uint32_t>(kept_ids.size());
  // The length counts its own head: three ids give 8 + 4 * 3 = 20, an empty list gives 8.
  enc.Put<uint32_t>(kHeadLen + 4 * count);
  enc.Put<uint32_t>(count);
  for (uint32_t id : kept_ids) enc.Put<uint32_t>(id);
}

bool DecodeBody(const char* body, uint32_t len, bool with_kept, std::vector<std::shared_ptr<Node>>& nodes,
                std::list<uint32_t>& kept_ids) {
  if (len < kHeadLen || body == nullptr) return false;
  Decoder dec(body, len);
  std::vector<std::shared_ptr<Node>> read;
  Node::DecodeVec(read, RecordFlags(), dec);
  if (!dec.Good()) return false;
  std::list<uint32_t> ids;
  if (with_kept) {
    const uint32_t start = dec.position();
    uint32_t size = 0;
    uint32_t count = 0;
    dec.Get(size);
    dec.Get(count);
    if (!dec.Good()) return false;
    // Checked before anything is read: a count beyond the bytes left is bad data.
    if (count > (len - dec.position()) / 4 || size != kHeadLen + 4 * count) return false;
    // count is bounded by now. Dividing the bytes left matters: 4 * 0x40000001 wraps to 4 in 32
    // bits, so a size of 12 alone would match that count.
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t id = 0;
      dec.Get(id);
      ids.push_back(id);
    }
    if (!dec.Good() || dec.position() - start != size) return false;
  }
  nodes = std::move(read);
  if (with_kept) kept_ids = std::move(ids);
  return true;
}

}  // namespace clientlist
