// The owner search request and its answer: exact bytes with and without the leading compat word,
// the path brought into normal form on receipt, and the payloads that must be refused.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "tests/common/net/message/PayloadTestUtil.h"

namespace {

// The constructor takes the owner id first, while the wire form in DirBytes puts it last.
const EntryInfo kDir(7, "1-P", "2-E", "b", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);

// Produces no message by itself, so whatever CreateResponseMessage returns must come from the base
// class.
class RepliesOnly : public AbstractNetMessageFactory {
 public:
  std::unique_ptr<NetMessage> CreateMessage(unsigned short) override { return nullptr; }
};

// The entry spelled out by hand, with type 1 for a directory, so the expected bytes do not depend
// on the encoder under test.
std::string DirBytes() { return WireBuilder().entry(1, EntryInfo::kFlagMirrored, "1-P", "2-E", "b", 7).bytes(); }

TEST(LocateOwnerMDSMsgTest, GoldenBytesWithAndWithoutCompatWord) {
  for (bool word : {false, true}) {
    SCOPED_TRACE(word ? "compat word" : "no compat word");
    LocateOwnerMDSMsg m(3, 1, kDir, Path("/a/b/c"));
    if (word) {
      // The word is written only when this header flag is set, and then ahead of all fields. Its
      // four different bytes would show a wrong byte order.
      m.header().compat_flags |= kCompatFlagLeadingWord;
      m.set_compat_word(0x0A0B0C0D);
    }
    WireBuilder expected;
    if (word) expected.u32(0x0A0B0C0D);
    expected.u32(3).u32(1).raw(DirBytes()).str1("/a/b/c");
    EXPECT_EQ(PayloadOf(m), expected.bytes());
    std::unique_ptr<LocateOwnerMDSMsg> back = CheckRoundTrip(m);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->search_depth, 3u);
    EXPECT_EQ(back->curr_depth, 1u);
    EXPECT_EQ(back->entry, kDir);
    EXPECT_EQ(back->path, Path("/a/b/c"));
    // The separators of /a/b/c stand at offsets 0, 2 and 4; the list is not on the wire and is
    // rebuilt from the text on receipt.
    EXPECT_EQ(back->path.SlashPositions(), (std::vector<uint64_t>{0, 2, 4}));
  }
  LocateOwnerMDSMsg m(3, 1, kDir, Path("/a/b/c"));
  EXPECT_EQ(m.ToStr(), "(path=/a/b/c ei=" + kDir.str() + " search_depth=3 curr_depth=1");
}

TEST(LocateOwnerMDSMsgTest, ReceivedPathIsNormalisedAndItsSeparatorsRecorded) {
  struct Case {
    std::string wire;
    std::string text;
    std::vector<uint64_t> slashes;
  };
  // In the first case the doubled separator is merged and the last one dropped, leaving those at 0
  // and 2. A lone separator becomes an empty path, and a relative path stays relative.
  const Case cases[] = {
      {"/a//b/", "/a/b", {0, 2}},
      {"/", "", {}},
      {"a/b", "a/b", {1}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    std::string bytes = WireBuilder().u32(2).u32(0).raw(DirBytes()).str1(c.wire).bytes();
    std::unique_ptr<LocateOwnerMDSMsg> back = DecodeLike<LocateOwnerMDSMsg>(LocateOwnerMDSMsg(), bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->path.str(), c.text);
    EXPECT_EQ(back->path.SlashPositions(), c.slashes);
  }
}

TEST(LocateOwnerMDSMsgTest, LyingPathLengthIsRefused) {
  // Only 5 bytes follow the length, the text and its NUL. 7 is just too long, 0xFFFFFFFF would
  // wrap to 0 if 1 were added for the NUL in 32 bits, and 0x80000000 is negative as a signed
  // 32-bit value.
  for (uint32_t len : {7u, 0xFFFFFFFFu, 0x80000000u}) {
    SCOPED_TRACE(len);
    std::string bytes = WireBuilder().u32(2).u32(0).raw(DirBytes()).u32(len).raw("/a/b").u8(0).bytes();
    EXPECT_FALSE(DecodeLike<LocateOwnerMDSMsg>(LocateOwnerMDSMsg(), bytes));
  }
}

TEST(LocateOwnerMDSRespMsgTest, GoldenBytesAndFactoryRow) {
  EntryInfoWithDepth fresh;
  EXPECT_EQ(fresh, EntryInfoWithDepth(EntryInfo(), 0));
  for (bool word : {false, true}) {
    SCOPED_TRACE(word ? "compat word" : "no compat word");
    LocateOwnerMDSRespMsg r(OrvuErr::DontExist, EntryInfoWithDepth(kDir, 2));
    if (word) {
      r.header().compat_flags |= kCompatFlagLeadingWord;
      r.set_compat_word(9);
    }
    WireBuilder expected;
    if (word) expected.u32(9);
    // The result travels first as a u32, then the entry, and the depth last.
    expected.u32(static_cast<uint32_t>(OrvuErr::DontExist)).raw(DirBytes()).u32(2);
    EXPECT_EQ(PayloadOf(r), expected.bytes());
    std::unique_ptr<LocateOwnerMDSRespMsg> back = CheckRoundTrip(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->result, OrvuErr::DontExist);
    EXPECT_EQ(back->entry, EntryInfoWithDepth(kDir, 2));
  }
  RepliesOnly factory;
  // The reply is built from its type number alone, and the cast below proves that the number maps
  // to the right class.
  std::unique_ptr<NetMessage> made = factory.CreateResponseMessage(2036);
  ASSERT_TRUE(made);
  EXPECT_NE(dynamic_cast<LocateOwnerMDSRespMsg*>(made.get()), nullptr);
}

}  // namespace
