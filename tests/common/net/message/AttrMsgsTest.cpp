#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SetDirPatternMsg.h"
#include "common/net/message/SetProjectIDMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "tests/common/net/message/PayloadTestUtil.h"

namespace {

struct Variant {
  uint16_t features;
  uint8_t msgFlags;
};

const EntryInfo kFile(5, "1-ABC-5", "9-F-5", "a", DirEntryType::kRegularFile, 0);

FileEvent Event() {
  FileEvent fe;
  fe.SetType(FileEventType::kSetAttr, true);
  fe.path = "/a";
  fe.uid = "1";
  fe.gid = "2";
  fe.comm = "chmod";
  fe.pid = 3;
  return fe;
}

void FillSetAttr(SetAttrMsg& m) {
  m.valid_attrs = SetAttrMsg::kAttrMtime;
  m.mode = 0100600;
  m.mtime_sec = 1700000000;
  m.mtime_nsec = 500;
  m.atime_sec = -5;
  m.atime_nsec = 600;
  m.uid = 10;
  m.gid = 20;
  m.ei = kFile;
  m.entry_timestamps = TimesLike(40);
  m.fe = Event();
}

TEST(SetAttrMsgTest, NanosecondsOfBothTimesWithBit8) {
  SetAttrMsg m;
  FillSetAttr(m);
  m.set_feature_flags(SetAttrMsg::kFlagNs);
  std::string attrs = WireBuilder().u32(8).u32(0100600).i64(1700000000).i64(500).i64(-5).i64(600).u32(10).u32(20).bytes();
  EXPECT_EQ(attrs.size(), 48u);
  EXPECT_EQ(PayloadOf(m), WireBuilder().raw(attrs).entry(2, 0, "1-ABC-5", "9-F-5", "a", 5).bytes());
  std::unique_ptr<SetAttrMsg> back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->atime_nsec, 600);
}

TEST(SetAttrMsgTest, ForwardedFromACallerWithoutBit8Has32ByteTimestamps) {
  SetAttrMsg m;
  FillSetAttr(m);
  m.set_msg_flags(kMsgFlagForwarded);
  m.set_feature_flags(SetAttrMsg::kFlagFileEvent);
  m.SetOrigin(NodeType::kClient, 8);
  std::string attrs = WireBuilder().u32(8).u32(0100600).i64(1700000000).i64(-5).u32(10).u32(20).bytes();
  EXPECT_EQ(attrs.size(), 32u);
  EXPECT_EQ(PayloadOf(m), WireBuilder()
                              .raw(attrs)
                              .entry(2, 0, "1-ABC-5", "9-F-5", "a", 5)
                              .times(40, false)
                              .u32(0x10000 | 2)
                              .str1("/a")
                              .u8(0)
                              .str1("1")
                              .str1("2")
                              .str1("chmod")
                              .u32(3)
                              .u8(3)
                              .u32(8)
                              .bytes());
}

TEST(SetAttrMsgTest, RoundTripsInEveryFlagVariant) {
  const Variant variants[] = {{0, 0}, {0x1, 0}, {0x4, 0}, {0x8, 0}, {0x1D, 0}, {0x8, kMsgFlagForwarded},
                              {0x1D, kMsgFlagForwarded}, {0, kMsgFlagForwarded}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(testing::Message() << std::hex << v.features << " " << int(v.msgFlags));
    SetAttrMsg m;
    FillSetAttr(m);
    m.set_feature_flags(v.features);
    m.set_msg_flags(v.msgFlags);
    EXPECT_TRUE(CheckRoundTrip(m));
  }
}

TEST(XAttrMsgsTest, SetXAttrLayoutWithEmptyValue) {
  SetXAttrMsg m;
  m.ei = kFile;
  m.name = "user.k";
  m.flags = 1;
  EXPECT_EQ(PayloadOf(m), WireBuilder().entry(2, 0, "1-ABC-5", "9-F-5", "a", 5).str1("user.k").u32(0).u32(1).bytes());
  std::unique_ptr<SetXAttrMsg> back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->value.empty());
}

TEST(XAttrMsgsTest, RoundTripsInEveryFlagVariant) {
  const Variant variants[] = {{0, 0}, {0x2, 0}, {0x1, kMsgFlagForwarded}, {0x3, kMsgFlagForwarded}, {0, kMsgFlagForwarded}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(testing::Message() << std::hex << v.features << " " << int(v.msgFlags));
    SetXAttrMsg set;
    set.ei = kFile;
    set.name = "user.k";
    set.value = {'v', '\0', 'w'};
    set.flags = 2;
    set.fe = Event();
    set.entry_timestamps = TimesLike(7);
    set.set_feature_flags(v.features);
    set.set_msg_flags(v.msgFlags);
    std::unique_ptr<SetXAttrMsg> back = CheckRoundTrip(set);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, set.value);

    RemoveXAttrMsg rm;
    rm.ei = kFile;
    rm.name = "user.k";
    rm.fe = Event();
    rm.entry_timestamps = TimesLike(7);
    rm.set_feature_flags(v.features);
    rm.set_msg_flags(v.msgFlags);
    EXPECT_TRUE(CheckRoundTrip(rm));

    RefreshEntryInfoMsg refresh;
    refresh.ei = kFile;
    refresh.fe = Event();
    refresh.entry_timestamps = TimesLike(7);
    refresh.set_feature_flags(v.features);
    refresh.set_msg_flags(v.msgFlags);
    EXPECT_TRUE(CheckRoundTrip(refresh));
  }
}

TEST(XAttrMsgsTest, ValueCountBeyondThePayloadIsRefused) {
  SetXAttrMsg m;
  m.ei = kFile;
  m.name = "user.k";
  m.value = {'a', 'b'};
  std::string bytes = PayloadOf(m);
  size_t countAt = bytes.size() - 4 - 2 - 4;
  ASSERT_EQ(bytes.substr(countAt, 4), WireBuilder().u32(2).bytes());
  bytes.replace(countAt, 4, std::string("\x07\0\0\0", 4));
  EXPECT_FALSE(DecodeLike<SetXAttrMsg>(m, bytes));
}

// Raid0, chunk 65536, pool 1, four targets by default, targets 101 and 102.
std::string PatternBlock() {
  return WireBuilder().u32(30).u32(1).u32(65536).u16(1).u32(4).u16list({101, 102}).bytes();
}

std::unique_ptr<StripePattern> Pattern() {
  std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 65536, 1, 4);
  p->MutableStripeOsds() = {101, 102};
  return p;
}

TEST(SetDirPatternMsgTest, LayoutWithAndWithoutUidAndForwarded) {
  const EntryInfo dir(1, "root", "D-1", "d", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  const std::string ei = WireBuilder().entry(1, 2, "root", "D-1", "d", 1).bytes();
  const struct {
    uint16_t features;
    uint8_t msg_flags;
    std::string tail;
  } variants[] = {
      {0, 0, ""},
      {SetDirPatternMsg::kFlagUid, 0, WireBuilder().u32(1000).bytes()},
      {SetDirPatternMsg::kFlagUid, kMsgFlagForwarded, WireBuilder().u32(1000).u8(3).u32(77).bytes()},
      {0, kMsgFlagForwarded, WireBuilder().u8(3).u32(77).bytes()},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.features * 256 + v.msg_flags);
    SetDirPatternMsg m;
    m.ei = dir;
    m.pattern = Pattern();
    m.uid = 1000;
    m.set_feature_flags(v.features);
    m.set_msg_flags(v.msg_flags);
    m.SetOrigin(NodeType::kClient, 77);
    EXPECT_EQ(PayloadOf(m), ei + PatternBlock() + v.tail);
    std::unique_ptr<SetDirPatternMsg> back = CheckRoundTrip(m);
    ASSERT_TRUE(back);
    ASSERT_NE(back->pattern, nullptr);
    EXPECT_EQ(back->pattern->chunk_size(), 65536u);
    EXPECT_EQ(back->pattern->ImmutableStripeOsds(), (std::vector<uint16_t>{101, 102}));
    EXPECT_EQ(back->uid, v.features ? 1000u : 0u);
  }
}

TEST(SetDirPatternMsgTest, RefusedPatternBlocks) {
  SetDirPatternMsg m;
  m.ei = kFile;
  m.pattern = Pattern();
  const std::string ei = WireBuilder().entry(2, 0, "1-ABC-5", "9-F-5", "a", 5).bytes();
  const std::string blocks[] = {
      WireBuilder().u32(30).u32(1).u32(0).u16(1).u32(4).u16list({101, 102}).bytes(),  // chunk size 0
      WireBuilder().u32(30).u32(9).u32(65536).u16(1).u32(4).u16list({101, 102}).bytes(),  // unknown type
      WireBuilder().u32(14).u32(0).u32(0).u16(0).bytes(),  // what a sender without a pattern writes
  };
  for (const std::string& b : blocks) EXPECT_FALSE(DecodeLike<SetDirPatternMsg>(m, ei + b));
  SetDirPatternMsg empty;
  empty.ei = kFile;
  EXPECT_FALSE(DecodeLike<SetDirPatternMsg>(empty, PayloadOf(empty)));
  EXPECT_EQ(m.ToStr(), "(uid=0 ei=" + kFile.str() + ")");
}

TEST(SetOssPatternMsgTest, PayloadIsThePatternBlockAlone) {
  std::unique_ptr<StripePattern> p = Pattern();
  SetOssPatternMsg m(p.get());
  EXPECT_EQ(PayloadOf(m), PatternBlock());
  std::unique_ptr<SetOssPatternMsg> back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  ASSERT_NE(back->pattern, nullptr);
  EXPECT_EQ(back->pattern, back->owned.get());
  EXPECT_TRUE(back->pattern->IsStripeEntryEquals(*p));
  m.header().compat_flags = kCompatFlagDefault | kCompatFlagLeadingWord;
  m.set_compat_word(9);
  EXPECT_EQ(PayloadOf(m), WireBuilder().u32(9).bytes() + PatternBlock());
}

void FillProject(SetProjectIDMsg& m) {
  m.parent_entry_info = EntryInfo(5, "root", "1-ABC-5", "dir", DirEntryType::kDirectory, 0);
  m.projid = 5;
  m.delete_projid = 0;
  m.filename = "a";
  m.file_type_id = 2;
  m.file_eid = "9-F-5";
  m.ignore_existing = true;
  m.fe = Event();
  m.file_ei = kFile;
  m.use_file_ei = true;
}

TEST(SetProjectIDMsgTest, EndsAfterForceWithoutBit2) {
  SetProjectIDMsg m;
  FillProject(m);
  EXPECT_EQ(PayloadOf(m), WireBuilder()
                              .entry(1, 0, "root", "1-ABC-5", "dir", 5)
                              .u64(5)
                              .u64(0)
                              .str1("a")
                              .u8(2)
                              .str1("9-F-5")
                              .u8(1)
                              .bytes());
  m.set_feature_flags(SetProjectIDMsg::kFlagFileEntry);
  std::string head = WireBuilder()
                         .entry(1, 0, "root", "1-ABC-5", "dir", 5)
                         .u64(5)
                         .u64(0)
                         .str1("a")
                         .u8(2)
                         .str1("9-F-5")
                         .u8(1)
                         .bytes();
  EXPECT_EQ(PayloadOf(m), WireBuilder().raw(head).entry(2, 0, "1-ABC-5", "9-F-5", "a", 5).u8(1).bytes());
}

TEST(SetProjectIDMsgTest, RoundTripsInEveryFlagVariant) {
  const Variant variants[] = {{0, 0}, {0x1, 0}, {0x2, 0}, {0x3, 0}, {0x3, kMsgFlagForwarded}, {0, kMsgFlagForwarded}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(testing::Message() << std::hex << v.features << " " << int(v.msgFlags));
    SetProjectIDMsg m;
    FillProject(m);
    m.set_feature_flags(v.features);
    m.set_msg_flags(v.msgFlags);
    std::unique_ptr<SetProjectIDMsg> back = CheckRoundTrip(m);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->use_file_ei, (v.features & SetProjectIDMsg::kFlagFileEntry) != 0);
  }
}

}  // namespace
