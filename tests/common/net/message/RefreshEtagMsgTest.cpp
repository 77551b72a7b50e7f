// The ETag refresh request and its reply: exact bytes for each flag combination, the forwarded
// copy's own fields, and the payloads that must be refused.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/net/message/RefreshEtagMsg.h"
#include "tests/common/net/message/PayloadTestUtil.h"

namespace {

// Fills every field these tests look at, whatever the flags, so that the encoder alone decides
// what reaches the wire. The size has five different bytes, which would expose a wrong byte order
// or a cut to 32 bits.
RefreshEtagMsg MakeRequest(uint8_t msgFlags, uint16_t featureFlags) {
  RefreshEtagMsg m;
  m.set_msg_flags(msgFlags);
  m.set_feature_flags(featureFlags);
  m.ei = EntryInfo(9, "1-P", "2-E", "obj", DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);
  m.etag = "abc";
  m.filesize = 0x0102030405;
  m.full_path = "/l/obj";
  m.SetOrigin(NodeType::kClient, 0x11223344);
  return m;
}

// The wire form of the entry that MakeRequest sets; the two must be changed together.
std::string Entry() { return WireBuilder().entry(2, EntryInfo::kFlagMirrored, "1-P", "2-E", "obj", 9).bytes(); }

TEST(RefreshEtagMsgTest, GoldenBytesPerFlagCombination) {
  struct Case {
    uint8_t msg_flags;
    uint16_t feature_flags;
    std::string expected;
  };
  // The optional parts keep a fixed order after the etag: size, full path, origin. The size and
  // origin depend on the forwarded flag, the path on its feature flag. The sequence number flag
  // adds nothing to the payload.
  const Case cases[] = {
      {0, 0, WireBuilder().raw(Entry()).str4("abc").bytes()},
      {0, RefreshEtagMsg::kFlagFullPath, WireBuilder().raw(Entry()).str4("abc").str4("/l/obj").bytes()},
      {kMsgFlagForwarded | kMsgFlagSeqNo, 0,
       WireBuilder().raw(Entry()).str4("abc").i64(0x0102030405).u8(3).u32(0x11223344).bytes()},
      {kMsgFlagForwarded, RefreshEtagMsg::kFlagFullPath,
       WireBuilder().raw(Entry()).str4("abc").i64(0x0102030405).str4("/l/obj").u8(3).u32(0x11223344).bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "msg_flags=" << int(c.msg_flags) << " features=" << c.feature_flags);
    RefreshEtagMsg m = MakeRequest(c.msg_flags, c.feature_flags);
    EXPECT_EQ(PayloadOf(m), c.expected);
    std::unique_ptr<RefreshEtagMsg> back = CheckRoundTrip(m);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ei, m.ei);
    EXPECT_EQ(back->etag, "abc");
    bool fwd = c.msg_flags & kMsgFlagForwarded;
    // A field that did not travel stays at its default in the copy, although the sender had it
    // set.
    EXPECT_EQ(back->filesize, fwd ? 0x0102030405 : 0);
    EXPECT_EQ(back->full_path, c.feature_flags ? "/l/obj" : "");
    EXPECT_EQ(back->origin_node_id(), fwd ? 0x11223344u : 0u);
  }
  EXPECT_EQ(RefreshEtagMsg().GetFeatureMask(), 1);
  EXPECT_EQ(RefreshEtagMsg().filesize, 0);
}

TEST(RefreshEtagMsgTest, ForwardedCopyNeedsItsSizeAndOrigin) {
  // Used only for its header: DecodeLike copies the flags from it and takes the bytes from the
  // argument.
  RefreshEtagMsg fwd = MakeRequest(kMsgFlagForwarded, 0);
  std::string body = WireBuilder().raw(Entry()).str4("abc").bytes();
  // The same bytes a sender writes are refused as a forwarded copy: the size is missing.
  EXPECT_FALSE(DecodeLike<RefreshEtagMsg>(fwd, body));
  // Size present, origin pair missing or cut.
  std::string withSize = WireBuilder().raw(body).i64(5).bytes();
  // Without the origin pair the size alone is not enough.
  EXPECT_FALSE(DecodeLike<RefreshEtagMsg>(fwd, withSize));
  EXPECT_FALSE(DecodeLike<RefreshEtagMsg>(fwd, WireBuilder().raw(withSize).u8(3).bytes()));
  // The same bytes with the 5-byte origin complete are accepted, so the refusals above come from
  // the missing part.
  EXPECT_TRUE(DecodeLike<RefreshEtagMsg>(fwd, WireBuilder().raw(withSize).u8(3).u32(1).bytes()));
  // A string whose terminator is not NUL.
  std::string badEtag = WireBuilder().raw(Entry()).u32(3).raw("abcX").bytes();
  // "abcX" is as long as a correct "abc" with its NUL, so only the terminator can cause the
  // refusal.
  EXPECT_FALSE(DecodeLike<RefreshEtagMsg>(MakeRequest(0, 0), badEtag));
  // A length that runs far past the end.
  std::string lying = WireBuilder().raw(Entry()).u32(0xFFFFFFF0u).raw("abc").bytes();
  // Added to an offset of 16 or more in 32-bit arithmetic, this length would wrap to a small
  // number and seem to fit. The check must hold against that.
  EXPECT_FALSE(DecodeLike<RefreshEtagMsg>(MakeRequest(0, 0), lying));
}

TEST(RefreshEtagMsgTest, LeadingCompatWord) {
  RefreshEtagMsg m = MakeRequest(0, 0);
  // The flag makes both sides handle the word; it comes before the entry.
  m.header().compat_flags = kCompatFlagDefault | kCompatFlagLeadingWord;
  m.set_compat_word(0xCAFEF00D);
  EXPECT_EQ(PayloadOf(m), WireBuilder().u32(0xCAFEF00D).raw(Entry()).str4("abc").bytes());
  std::unique_ptr<RefreshEtagMsg> back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->compat_word(), 0xCAFEF00Du);
}

TEST(RefreshEtagMsgTest, ReplyBytesAndTexts) {
  RefreshEtagRespMsg r(OrvuErr::DontExist, -2, "new-etag");
  // DontExist travels as 8, and the size is signed, so -2 must come back as -2.
  EXPECT_EQ(PayloadOf(r), WireBuilder().u32(8).i64(-2).str4("new-etag").bytes());
  std::unique_ptr<RefreshEtagRespMsg> back = CheckRoundTrip(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->result, OrvuErr::DontExist);
  EXPECT_EQ(back->filesize, -2);
  EXPECT_EQ(back->new_etag, "new-etag");
  EXPECT_EQ(r.ToStr(), "result=DontExist filesize=-2 new_etag=new-etag");

  RefreshEtagMsg m = MakeRequest(0, RefreshEtagMsg::kFlagFullPath);
  // 4328719365 is 0x0102030405 in decimal. The text does not show the origin.
  EXPECT_EQ(m.ToStr(), "(ei=" + m.ei.str() + " etag=abc filesize=4328719365 full_path=/l/obj)");
}

}  // namespace
