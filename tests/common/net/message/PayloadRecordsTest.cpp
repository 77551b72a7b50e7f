/*
 * Checks the records embedded in message payloads one by one, without a message around them. Two
 * helpers encode or decode a single record, and WireBuilder supplies the expected bytes. Besides
 * the layouts, the tests fix the text forms used for display, the handling of unknown values and
 * flag bits, and the failure of input that is cut short or malformed.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/net/message/CarriedBlock.h"
#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/MirroredTimestamps.h"
#include "common/net/message/S3BucketInfo.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

template <class T>
std::string EncodeRecord(const T& rec) {
  return EncodeExact([&](Encoder& enc) { enc % rec; });
}

// The read itself reports nothing; a failure shows only in the decoder's state, which is asked for
// once at the end.
template <class T>
bool DecodeRecord(const std::string& bytes, T& out) {
  Decoder dec(bytes.data(), bytes.size());
  dec % out;
  return dec.Good();
}

TEST(EntryInfoTest, WireFormMatchesFieldOrder) {
  // 0x100 has no named flag here. Together with kFlagMirrored (2) it gives the 0x102 expected
  // below.
  EntryInfo ei(7, "peid", "eid1", "a", DirEntryType::kRegularFile, EntryInfo::kFlagMirrored | 0x100);
  std::string expected = WireBuilder().entry(2, 0x102, "peid", "eid1", "a", 7).bytes();
  std::string bytes = EncodeRecord(ei);
  // 8 bytes for type and flags, 12 each for "peid" and "eid1" (length, text, NUL, 3 padding), 8
  // for "a", 4 for the owner and 2 of final padding make 46.
  EXPECT_EQ(bytes.size(), 46u);
  EXPECT_EQ(bytes, expected);

  EntryInfo back;
  ASSERT_TRUE(DecodeRecord(bytes, back));
  EXPECT_EQ(back, ei);
  EXPECT_EQ(back.flags, 0x102u) << "unknown flag bits travel unchanged";
}

TEST(EntryInfoTest, EmptyStringsTake38Bytes) {
  EntryInfo ei;
  std::string bytes = EncodeRecord(ei);
  // Each empty string still takes 8 bytes: the length, the NUL and 3 bytes of padding. That gives
  // 8 + 3 * 8 + 4 + 2.
  EXPECT_EQ(bytes.size(), 38u);
  EXPECT_EQ(bytes, WireBuilder().entry(0, 0, "", "", "", 0).bytes());
}

TEST(EntryInfoTest, PaddingIsSkippedUnreadButRequired) {
  std::string bytes = WireBuilder().entry(1, 0, "p", "e", "n", 3).bytes();
  // The last two bytes are the padding after the owner id; their content must not matter.
  bytes[bytes.size() - 1] = '\x55';
  bytes[bytes.size() - 2] = '\x66';
  EntryInfo ei;
  EXPECT_TRUE(DecodeRecord(bytes, ei));
  EXPECT_EQ(ei.owner_node_id, 3u);

  // All fields are there but the padding word is cut.
  EntryInfo cut;
  EXPECT_FALSE(DecodeRecord(bytes.substr(0, bytes.size() - 1), cut));
}

TEST(EntryInfoTest, StringWithoutClosingNulFails) {
  std::string bytes = WireBuilder().entry(1, 0, "abc", "e", "n", 3).bytes();
  // Type and flags take 8 bytes, the length 4 and the text 3, so the NUL is at index 15.
  bytes[8 + 4 + 3] = 'x';  // the NUL after "abc"
  EntryInfo ei;
  EXPECT_FALSE(DecodeRecord(bytes, ei));
}

// Flag letters follow the type number in the fixed order i, m, u. The bit 0x80 in the third case
// has no letter and leaves no trace in the text.
TEST(EntryInfoTest, TextFormShowsNameAsFAndFlagLetters) {
  struct Case {
    uint32_t flags;
    const char* text;
  } cases[] = {
      {0, "(owner=9 peid=root eid=1-A f=dir type=1)"},
      {EntryInfo::kFlagInlined, "(owner=9 peid=root eid=1-A f=dir type=1i)"},
      {EntryInfo::kFlagInlined | EntryInfo::kFlagMirrored | EntryInfo::kFlagU | 0x80,
       "(owner=9 peid=root eid=1-A f=dir type=1imu)"},
      {EntryInfo::kFlagU, "(owner=9 peid=root eid=1-A f=dir type=1u)"},
  };
  for (const Case& c : cases) {
    EntryInfo ei(9, "root", "1-A", "dir", DirEntryType::kDirectory, c.flags);
    EXPECT_EQ(ei.str(), c.text);
  }
}

TEST(EntryInfoTest, TextFormEscapesControlCharacters) {
  EntryInfo ei(1, "p\n", "e\x1b", "a\nfake [ERR] line\x7f", DirEntryType::kRegularFile, 0);
  // Control characters come out as \x and two hex digits. A line break inside a name therefore
  // cannot start a new line in the output.
  EXPECT_EQ(ei.str(), "(owner=1 peid=p\\x0a eid=e\\x1b f=a\\x0afake [ERR] line\\x7f type=2)");
}

// Gives all eight numbers different values, in wire order: entry i has base + 10 * i seconds and
// one more as nanoseconds. For base -100, mtime (i = 2) gets -80 and -79.
MirroredTimestamps MakeTimes(int64_t base) {
  MirroredTimestamps ts;
  MirroredTimestamps::Time* all[] = {&ts.btime, &ts.ctime, &ts.mtime, &ts.atime};
  for (int i = 0; i < 4; ++i) {
    all[i]->sec = base + 10 * i;
    all[i]->nsec = base + 10 * i + 1;
  }
  return ts;
}

TEST(MirroredTimestampsTest, BothFormats) {
  MirroredTimestamps ts = MakeTimes(-100);
  for (bool ns : {true, false}) {
    SCOPED_TRACE(ns);
    std::string bytes = EncodeExact([&](Encoder& enc) { enc % encdec::Timestamps(ts, ns); });
    EXPECT_EQ(bytes, WireBuilder().times(-100, ns).bytes());
    EXPECT_EQ(bytes.size(), ns ? 64u : 32u);

    // Filled with other values first, so that a field the decoder leaves alone can be told from
    // one it has read.
    MirroredTimestamps back = MakeTimes(5000);
    Decoder dec(bytes.data(), bytes.size());
    dec % encdec::Timestamps(back, ns);
    ASSERT_TRUE(dec.Good());
    EXPECT_EQ(back.mtime.sec, -80);
    // The seconds-only form leaves the nanoseconds as they were.
    EXPECT_EQ(back.mtime.nsec, ns ? -79 : 5021);
  }
}

TEST(MirroredTimestampsTest, OnlyBitZeroOfTheFormatCounts) {
  MirroredTimestamps ts = MakeTimes(1);
  // 3 and 2 share bit 1 and differ only in bit 0, which alone decides between 64 and 32 bytes.
  std::string withNs = EncodeExact([&](Encoder& enc) { MirroredTimestamps::EncodeFmt(3, &ts, enc); });
  std::string secs = EncodeExact([&](Encoder& enc) { MirroredTimestamps::EncodeFmt(2, &ts, enc); });
  EXPECT_EQ(withNs.size(), 64u);
  EXPECT_EQ(secs.size(), 32u);
}

TEST(S3BucketInfoTest, WireFormAndText) {
  S3BucketInfo info{5, 0, S3BucketInfo::kUp, S3BucketInfo::kClean};
  std::string bytes = EncodeRecord(info);
  EXPECT_EQ(bytes, WireBuilder().u32(5).u32(0).u8(3).u8(0).bytes());
  EXPECT_EQ(info.ToStr(), "(5=up/clean 0)");

  S3BucketInfo back;
  ASSERT_TRUE(DecodeRecord(bytes, back));
  EXPECT_EQ(back, info);
  // The record takes 4 + 4 + 1 + 1 = 10 bytes, so 9 bytes lack the consistency byte.
  EXPECT_FALSE(DecodeRecord(bytes.substr(0, 9), back));
}

TEST(S3BucketInfoTest, StateAndConsistencyNames) {
  // The two halves of the text are looked up separately: an unlisted number gives "unknown" for
  // its own half only, as in "unknown/clean" for 9 and 0.
  struct Case {
    uint8_t state, consistency;
    const char* text;
  } cases[] = {
      {1, 1, "ManuallyUp/rebuild"}, {2, 2, "ManuallyDown/rebuild"}, {4, 3, "down/warning"},
      {0, 4, "unknown/unknown"},    {9, 0, "unknown/clean"},
  };
  for (const Case& c : cases) {
    S3BucketInfo info{1, 2, c.state, c.consistency};
    EXPECT_EQ(info.DefaultStateStr(), c.text);
  }
  EXPECT_EQ((S3BucketInfo{7, 8, 4, 3}).ToStr(), "(7=down/warning 8)");
}

TEST(FileEventTest, PlainEventTakes12Bytes) {
  FileEvent fe;
  fe.SetType(FileEventType::kUnlink, false);
  fe.path = "/a";
  std::string bytes = EncodeRecord(fe);
  EXPECT_EQ(bytes, WireBuilder().u32(9).str1("/a").u8(0).bytes());
  // 4 bytes of type word, 7 for the path (length, two characters, NUL, no padding) and 1 for the
  // second-path byte.
  EXPECT_EQ(bytes.size(), 12u);
}

TEST(FileEventTest, SecondPathAndCallerFieldsRoundTrip) {
  FileEvent fe;
  // The true sets 0x10000 above the type number 11. EventType() leaves that bit out again, as
  // checked below.
  fe.SetType(FileEventType::kRename, true);
  fe.path = "/old";
  fe.has_second_path = true;
  fe.second_path = "/new";
  fe.uid = "1000";
  fe.gid = "100";
  fe.comm = "mv";
  fe.pid = 4242;
  std::string bytes = EncodeRecord(fe);
  EXPECT_EQ(bytes, WireBuilder()
                       .u32(0x10000 | 11)
                       .str1("/old")
                       .u8(1)
                       .str1("/new")
                       .str1("1000")
                       .str1("100")
                       .str1("mv")
                       .u32(4242)
                       .bytes());
  FileEvent back;
  ASSERT_TRUE(DecodeRecord(bytes, back));
  EXPECT_EQ(back, fe);
  EXPECT_EQ(back.EventType(), 11u);
  EXPECT_EQ(back.ToStr(), "(path=/old pid=4242 uid=1000 gid=100)");
  // The pid ends the record and is required, so every shorter prefix has to fail, including the
  // empty one.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    FileEvent part;
    EXPECT_FALSE(DecodeRecord(bytes.substr(0, cut), part)) << cut;
  }
}

TEST(FileEventTest, AnyNonZeroSecondPathByteReadsAsTrue) {
  // The type word 4 lacks 0x10000, and the record is complete without uid, gid, comm and pid. The
  // second path depends on its own byte alone.
  std::string bytes = WireBuilder().u32(4).str1("/f").u8(7).str1("/g").bytes();
  FileEvent fe;
  ASSERT_TRUE(DecodeRecord(bytes, fe));
  EXPECT_TRUE(fe.has_second_path);
  EXPECT_EQ(fe.second_path, "/g");
}

TEST(FileEventTest, TypeNames) {
  EXPECT_STREQ(FileEventTypeToStr(0), "FLUSH");
  EXPECT_STREQ(FileEventTypeToStr(3), "CLOSE_WRITE");
  EXPECT_STREQ(FileEventTypeToStr(11), "RENAME");
  // 11 is the last number with a name, so 12 is the first to get the fallback text.
  EXPECT_STREQ(FileEventTypeToStr(12), "Unknown type");
  EXPECT_STREQ(FileEventTypeToStr(0xFFFF), "Unknown type");
}

TEST(CarriedBlockTest, Takes37Bytes) {
  // Seven different values in field order. The sizes add up to 1 + 3 * 4 + 3 * 8 = 37, with no
  // padding after the first byte.
  CarriedBlock b{1, 2, 3, 4, 5, 6, 7};
  std::string bytes = EncodeRecord(b);
  EXPECT_EQ(bytes, WireBuilder().u8(1).u32(2).u32(3).u32(4).u64(5).u64(6).u64(7).bytes());
  CarriedBlock back;
  ASSERT_TRUE(DecodeRecord(bytes, back));
  EXPECT_EQ(back, b);
}

}  // namespace
