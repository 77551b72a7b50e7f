/*
 * Pins the wire form of AckMsg: a little-endian 32-bit length, the characters and one zero byte,
 * which decoding checks again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/net/message/AckMsg.h"
#include "common/net/message/Encoder.h"

namespace {

std::vector<uint8_t> Payload(const AckMsg& msg) {
  // An Encoder without a buffer still advances its position, so this first pass gives the exact
  // size for the second.
  Encoder measure(nullptr, 0);
  msg.EncodePayload(measure);
  std::vector<uint8_t> out(measure.position());
  Encoder enc(reinterpret_cast<char*>(out.data()), static_cast<uint32_t>(out.size()));
  msg.EncodePayload(enc);
  return out;
}

}  // namespace

TEST(AckMsgTest, PayloadIsLengthCharactersAndTerminator) {
  AckMsg ack("X");
  EXPECT_EQ(ack.msg_type(), 4003);
  EXPECT_EQ(Payload(ack), (std::vector<uint8_t>{1, 0, 0, 0, 'X', 0}));
  EXPECT_EQ(Payload(AckMsg("5F3A1B2C-1C-dgramLis-3")).size(), 22u + 5u);
}

TEST(AckMsgTest, DecodingNeedsTheWholeFieldAndItsTerminator) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
  };
  // The length leaves out the terminator. The last row claims 0x7FFFFFFF characters with two bytes
  // behind it, so the length must be checked before anything is read by it.
  const Case cases[] = {
      {{1, 0, 0, 0, 'X', 0}, true},
      {{1, 0, 0, 0, 'X', 0, 9, 9}, true},  // trailing bytes are ignored
      {{1, 0, 0, 0, 'X', 1}, false},
      {{1, 0, 0, 0, 'X'}, false},
      {{2, 0, 0}, false},
      {{0xFF, 0xFF, 0xFF, 0x7F, 'X', 0}, false},
  };
  for (const Case& c : cases) {
    AckMsg ack;
    bool ok = ack.DecodePayload(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(ok, c.ok) << c.bytes.size();
    if (ok) {
      EXPECT_EQ(ack.ack_id(), "X");
    }
  }
}
