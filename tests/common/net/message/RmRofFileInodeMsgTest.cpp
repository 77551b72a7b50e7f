#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/net/message/RmRofFileInodeMsg.h"
#include "tests/common/net/message/PayloadTestUtil.h"

namespace {

void Fill(RmRofFileInodeMsg& m) {
  m.ei = EntryInfo(0x10002, "1-ABC-5", "9-F-5", "a", DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);
  m.recycle_id = 6;
  m.path = "/dir/a";
  m.client = 33;
  m.op_timestamps = 1700000000999;
}

// As the requesting servers send it: path before recycle_id, no time stamp.
TEST(RmRofFileInodeMsgTest, RequesterLayout) {
  RmRofFileInodeMsg m;
  Fill(m);
  EXPECT_EQ(m.compat_flags(), 1);
  EXPECT_EQ(m.user_id(), 0xFFFFFFFFu);
  EXPECT_EQ(m.feature_flags(), 0);
  EXPECT_EQ(PayloadOf(m),
            WireBuilder().entry(2, 2, "1-ABC-5", "9-F-5", "a", 0x10002).str4("/dir/a").u32(6).u32(33).bytes());
  std::unique_ptr<RmRofFileInodeMsg> back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ei, m.ei);
  EXPECT_EQ(back->path, "/dir/a");
  EXPECT_EQ(back->recycle_id, 6u);
  EXPECT_EQ(back->GetClientId(), 33u);
  EXPECT_EQ(back->op_timestamps, 0u);
  EXPECT_EQ(m.ToStr(), "client=33 ei=" + m.ei.str());
  EXPECT_EQ(m.GetFeatureMask(), 7);
  EXPECT_TRUE(m.IsSupportMirroring());
  EXPECT_TRUE(m.IsSupportsOriginalClientID());
  // A repeat's flag adds no field.
  const auto plain = PayloadOf(m);
  m.AddFeatureFlag(RmRofFileInodeMsg::kFlagOnce);
  EXPECT_EQ(PayloadOf(m), plain);
  back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsFeatureFlagSet(RmRofFileInodeMsg::kFlagOnce));
  EXPECT_EQ(back->op_timestamps, 0u);
}

// The primary's forwarded copy: time stamp, then the origin trailer; with a leading compat word.
TEST(RmRofFileInodeMsgTest, ForwardedAndLeadingWordVariants) {
  RmRofFileInodeMsg m;
  Fill(m);
  m.AddFeatureFlag(RmRofFileInodeMsg::kFlagOpTimestamps);
  m.set_msg_flags(kMsgFlagForwarded | kMsgFlagSeqNo);
  m.SetOrigin(NodeType::kMds, 4);
  EXPECT_EQ(PayloadOf(m), WireBuilder()
                              .entry(2, 2, "1-ABC-5", "9-F-5", "a", 0x10002)
                              .str4("/dir/a")
                              .u32(6)
                              .u32(33)
                              .u64(1700000000999)
                              .u8(1)
                              .u32(4)
                              .bytes());
  std::unique_ptr<RmRofFileInodeMsg> back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->op_timestamps, 1700000000999u);
  EXPECT_EQ(back->origin_node_id(), 4u);

  RmRofFileInodeMsg lead;
  Fill(lead);
  lead.header().compat_flags = kCompatFlagDefault | kCompatFlagLeadingWord;
  lead.set_compat_word(0xABCD);
  std::unique_ptr<RmRofFileInodeMsg> leadBack = CheckRoundTrip(lead);
  ASSERT_TRUE(leadBack);
  EXPECT_EQ(leadBack->compat_word(), 0xABCDu);
}

// A path length that claims more than the buffer holds is refused without allocating it.
TEST(RmRofFileInodeMsgTest, HostileLengths) {
  RmRofFileInodeMsg m;
  std::string bytes = WireBuilder().entry(2, 0, "p", "e", "n", 1).u32(0xFFFFFFF0).bytes();
  EXPECT_FALSE(DecodeLike<RmRofFileInodeMsg>(m, bytes));
  EXPECT_FALSE(DecodeLike<RmRofFileInodeMsg>(m, ""));
}

}  // namespace
