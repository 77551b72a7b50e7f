// Helpers for the namespace request payload tests: exact encoding, decoding under a given
// header, and the round-trip and truncation checks every flag variant goes through.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/net/message/NetMessage.h"
#include "tests/common/net/message/WireBuilder.h"

template <class M>
std::string PayloadOf(const M& msg) {
  return EncodeExact([&](Encoder& enc) { msg.EncodePayload(enc); });
}

// A fresh message that takes its header from `like` and decodes bytes; null when refused.
template <class M>
std::unique_ptr<M> DecodeLike(const NetMessage& like, const std::string& bytes) {
  auto out = std::make_unique<M>();
  out->header() = like.header();
  if (!out->DecodePayload(bytes.data(), bytes.size())) return nullptr;
  return out;
}

// Decodes the payload back, re-encodes it byte for byte, accepts trailing bytes and refuses
// every truncation. Returns the decoded copy for field checks.
template <class M>
std::unique_ptr<M> CheckRoundTrip(const M& msg) {
  std::string bytes = PayloadOf(msg);
  std::unique_ptr<M> back = DecodeLike<M>(msg, bytes);
  EXPECT_TRUE(back) << "flags=" << msg.feature_flags() << " msg_flags=" << int(msg.msg_flags());
  if (!back) return nullptr;
  EXPECT_EQ(PayloadOf(*back), bytes);
  EXPECT_TRUE(DecodeLike<M>(msg, bytes + std::string("\x01\x02\x03", 3))) << "trailing bytes are ignored";
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(DecodeLike<M>(msg, bytes.substr(0, cut))) << "cut at " << cut << " of " << bytes.size();
  }
  return back;
}

#include "common/net/message/MirroredTimestamps.h"

// The times WireBuilder::times(base, ...) writes.
inline MirroredTimestamps TimesLike(int64_t base) {
  MirroredTimestamps ts;
  MirroredTimestamps::Time* all[] = {&ts.btime, &ts.ctime, &ts.mtime, &ts.atime};
  for (int i = 0; i < 4; ++i) *all[i] = {base + 10 * i, base + 10 * i + 1};
  return ts;
}

// The 30-byte Raid0 block of chunk size 0x80000, pool 1, default 4 and targets 101 and 102.
inline std::string Raid0Block() {
  return WireBuilder().u32(30).u32(1).u32(0x80000).u16(1).u32(4).u32(12).u32(2).u16(101).u16(102).bytes();
}
