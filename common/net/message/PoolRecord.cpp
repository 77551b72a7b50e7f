/*
 * Writes and reads storage pool records, with PoolItems as the one field list for both directions,
 * so writer and reader keep the same order. Readers bound each count by the bytes that remain
 * before they loop. They report failure only through the decoder's state and may leave a container
 * partly filled, so a caller must test dec.Good() before using the result.
 */
#include "common/net/message/PoolRecord.h"

namespace {

// Per layer: u32 entry count, then node id and target list per entry.
void PutGrouping(Encoder& enc, const CapacityPoolsRecord::Grouping& g) {
  enc % static_cast<uint32_t>(g.size());
  for (const auto& [node, targets] : g) enc % node % encdec::Collection<true>(targets);
}

void GetGrouping(Decoder& dec, CapacityPoolsRecord::Grouping& g) {
  uint32_t count = 0;
  dec % count;
  if (!dec.Good()) return;
  g.clear();
  // The smallest entry is a 4-byte node id plus the 8-byte head of an empty list, so a count of 3
  // needs 36 more bytes.
  if (!encdec::CountFits(dec, count, 4 + 8)) {
    dec.Fail();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t node = 0;
    std::list<uint16_t> targets;
    dec % node % encdec::Collection<true>(targets);
    if (!dec.Good()) return;
    // A node id met twice keeps its later list.
    g[node] = std::move(targets);
  }
}

void PutGroupedLayers(Encoder& enc, const std::vector<CapacityPoolsRecord::Grouping>& grouped) {
  uint32_t head = enc.position();
  enc % uint32_t{0};
  // Taken right after the placeholder goes out, so it speaks for those four bytes and not for what
  // follows. Without a buffer there is nothing to patch.
  bool lengthFits = enc.buffer() != nullptr && enc.capacity() != 0;
  enc % static_cast<uint32_t>(grouped.size());
  for (const auto& g : grouped) PutGrouping(enc, g);
  if (lengthFits) enc.PatchU32(head, enc.position() - head);
}

void GetGroupedLayers(Decoder& dec, std::vector<CapacityPoolsRecord::Grouping>& grouped) {
  uint32_t head = dec.position();
  uint32_t total = 0;
  uint32_t count = 0;
  dec % total % count;
  if (!dec.Good()) return;
  grouped.clear();
  if (!encdec::CountFits(dec, count, 4)) {
    dec.Fail();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    CapacityPoolsRecord::Grouping g;
    GetGrouping(dec, g);
    if (!dec.Good()) return;
    grouped.push_back(std::move(g));
  }
  // The length counts from its own first byte: four empty layers give 8 + 4 * 4 = 24.
  if (dec.position() - head != total) dec.Fail();
}

template <class Ctx, class P>
void PoolItems(bool withEC, P& pool, Ctx& ctx) {
  ctx % pool.id % encdec::Str(pool.description, 1) % encdec::Collection<true>(pool.osds) %
      encdec::Collection<true>(pool.mirror_groups) % encdec::Collection<true>(pool.standby_groups) % pool.osd_pools %
      encdec::Collection<true>(pool.mirror_layers) % encdec::Collection<true>(pool.standby_layers);
  // These items must stay last, so that the plain form remains a prefix of the padded one.
  if (withEC) ctx % encdec::Collection<true>(pool.ec_groups) % encdec::Collection<true>(pool.ec_layers);
}

// The outer modulo turns a full 8 into 0: a length of 13 gives 3, a length of 16 gives 0.
uint32_t PadTo8(uint32_t len) { return (8 - len % 8) % 8; }

}  // namespace

Encoder& operator%(Encoder& enc, const CapacityPoolsRecord& rec) {
  enc % encdec::Collection<true>(rec.layers);
  PutGroupedLayers(enc, rec.grouped);
  return enc % encdec::Map(rec.osd_to_node);
}

Decoder& operator%(Decoder& dec, CapacityPoolsRecord& rec) {
  dec % encdec::Collection<true>(rec.layers);
  GetGroupedLayers(dec, rec.grouped);
  return dec % encdec::Map(rec.osd_to_node);
}

void PoolRecordCodec(bool with_ec, const PoolRecord& pool, Encoder& enc) {
  PoolItems(with_ec, pool, enc);
}

void PoolRecordCodec(bool with_ec, PoolRecord& pool, Decoder& dec) { PoolItems(with_ec, pool, dec); }

void PoolListCodec(bool padded, const std::vector<PoolRecord>& pools, Encoder& enc) {
  uint32_t head = enc.position();
  bool headFits = false;
  if (padded) {
    enc % static_cast<uint32_t>(pools.size()) % uint32_t{0};
  } else {
    enc % uint32_t{0} % uint32_t{0};
    headFits = enc.buffer() != nullptr && enc.capacity() != 0;
  }
  for (const PoolRecord& pool : pools) {
    uint32_t start = enc.position();
    PoolItems(padded, pool, enc);
    // Padding counts from the record's own start, not the message's, so the reader has to measure
    // from the same point.
    if (padded) enc.Skip(PadTo8(enc.position() - start));
  }
  if (!padded && headFits) {
    enc.PatchU32(head, enc.position() - head);
    enc.PatchU32(head + 4, static_cast<uint32_t>(pools.size()));
  }
}

void PoolListCodec(bool padded, std::vector<PoolRecord>& pools, Decoder& dec) {
  uint32_t head = dec.position();
  uint32_t first = 0;
  uint32_t count = 0;
  dec % first % count;
  // After the swap, first holds the reserved word, which is not checked.
  if (padded) std::swap(first, count);  // padded form: count, then a reserved word
  if (!dec.Good()) return;
  pools.clear();
  // A padded record takes at least 8 bytes, a plain one at least its fixed heads.
  if (!encdec::CountFits(dec, count, 8)) {
    dec.Fail();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t start = dec.position();
    PoolRecord pool;
    PoolItems(padded, pool, dec);
    if (padded) dec.Skip(PadTo8(dec.position() - start));
    if (!dec.Good()) return;
    pools.push_back(std::move(pool));
  }
  // Only the plain form carries a total length to compare with the bytes consumed.
  if (!padded && dec.position() - head != first) dec.Fail();
}
