// Wire forms of the client-statistics request and reply.
#include <gtest/gtest.h>

#include "common/net/message/ClientStatsMsgs.h"
#include "tests/common/net/message/PayloadTestUtil.h"

TEST(ClientStatsMsgs, RequestAndReplyRoundTripForEveryFlagSet) {
  for (uint16_t flags = 0; flags < 8; flags++) {
    for (uint8_t compat : {uint8_t(0), uint8_t(kCompatFlagLeadingWord)}) {
      GetClientStatsMsg req("client-7", flags, "aux");
      req.header().compat_flags = compat;
      req.set_compat_word(0x11223344);
      auto back = CheckRoundTrip(req);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->start_key(), "client-7");
      EXPECT_EQ(back->aux_text(), (flags & 2) ? "aux" : "");
      if (compat) {
        EXPECT_EQ(back->compat_word(), 0x11223344u);
      }

      GetClientStatsRespMsg reply(flags | 1, {41, 0, 1, 0, 0, 0, 0, 0, 5}, {"10.0.0.1", ""}, {"10.0.0.0/8", ""},
                                  {"c1", ""});
      reply.header().compat_flags = compat;
      auto rb = CheckRoundTrip(reply);
      ASSERT_TRUE(rb);
      EXPECT_EQ(rb->values().size(), 9u);
      EXPECT_EQ(rb->entry_names().size(), 2u);
      EXPECT_EQ(rb->entry_cidrs().size(), (flags & 2) ? 2u : 0u);
      EXPECT_EQ(rb->entry_ids().size(), (flags & 4) ? 2u : 0u);
    }
  }
}

TEST(ClientStatsMsgs, RequestLayoutIsPaddedToFour) {
  GetClientStatsMsg req("abcd", 2, "x");
  std::string bytes = PayloadOf(req);
  // u32 4, "abcd", NUL, 3 padding; u32 1, "x", NUL, 2 padding.
  ASSERT_EQ(bytes.size(), 12u + 8u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x04\0\0\0", 4));
  EXPECT_EQ(bytes.substr(4, 8), std::string("abcd\0\0\0\0", 8));
  EXPECT_EQ(bytes.substr(12, 8), std::string("\x01\0\0\0x\0\0\0", 8));
}

TEST(ClientStatsMsgs, LyingListLengthsAreRefused) {
  GetClientStatsRespMsg reply(1, {1, 2}, {"a"}, {}, {});
  std::string bytes = PayloadOf(reply);
  std::string bigCount = bytes;
  bigCount[4] = '\x7f';  // u64 count far beyond the payload
  std::string bigTotal = bytes;
  bigTotal[0] = '\x40';
  std::string names = bytes;
  names[24 + 4] = 3;  // three names in a list holding one
  for (const std::string& b : {bigCount, bigTotal, names}) EXPECT_FALSE(DecodeLike<GetClientStatsRespMsg>(reply, b));
}
