// Payload layouts of the requests of a directory move: the moving directory insert (2043), the
// dentry removal (2057) and the parent update (2081), with their optional fields and trailers.
#include <gtest/gtest.h>

#include "common/net/message/MovingDirInsertMsg.h"
#include "common/net/message/RmDirEntryMsg.h"
#include "common/net/message/UpdateDirParentMsg.h"
#include "tests/common/net/message/PayloadTestUtil.h"

namespace {

const EntryInfo kDest(2, "tesk", "B-1", "b", DirEntryType::kDirectory, 0);

TEST(DirMoveMsgsTest, MovingDirInsertFieldsFollowTheirFlags) {
  MovingDirInsertMsg m;
  m.ei = kDest;
  m.new_name = "d";
  m.client = 77;
  m.serial_buf = {'r', 'e', 'c'};
  m.extra_u64 = 9;
  m.path = "/b/d";
  m.timestamps = TimesLike(100);
  const std::string head =
      WireBuilder().entry(1, 0, "tesk", "B-1", "b", 2).str4("d").u32(77).u32(3).raw("rec").bytes();
  EXPECT_EQ(PayloadOf(m), head);
  m.set_feature_flags(MovingDirInsertMsg::kMovingDirInsertFullTimestamps | MovingDirInsertMsg::kMovingDirInsertExtraU64);
  m.set_msg_flags(kMsgFlagForwarded | kMsgFlagSeqNo);
  m.SetOrigin(NodeType::kMds, 3);
  EXPECT_EQ(PayloadOf(m), WireBuilder().raw(head).u64(9).times(100, true).str1("/b/d").u8(1).u32(3).bytes());
  EXPECT_EQ(m.ToStr(), "ei=" + kDest.str() + " new_name=d client=77");
  for (const uint16_t features : {0x0, 0x1, 0x2, 0x4, 0x7}) {
    for (const uint8_t flags : {uint8_t{0}, kMsgFlagSeqNo, uint8_t{kMsgFlagForwarded | kMsgFlagSeqNo}}) {
      m.set_feature_flags(features);
      m.set_msg_flags(flags);
      std::unique_ptr<MovingDirInsertMsg> back = CheckRoundTrip(m);
      ASSERT_TRUE(back) << features << " " << int(flags);
      EXPECT_EQ(back->serial_buf, m.serial_buf);
      EXPECT_EQ(back->path, (flags & kMsgFlagSeqNo) ? "/b/d" : "");
      if (flags & kMsgFlagForwarded) {
        EXPECT_EQ(back->timestamps.ctime.sec, 110);
        // Seconds only without 0x1.
        EXPECT_EQ(back->timestamps.ctime.nsec, (features & 0x1) ? 111 : 0);
      }
    }
  }
  // A record length beyond the payload is refused.
  m.set_feature_flags(0);
  m.set_msg_flags(0);
  std::string wire = PayloadOf(m);
  wire.resize(wire.size() - 1);
  EXPECT_FALSE(DecodeLike<MovingDirInsertMsg>(m, wire));
  EXPECT_EQ(m.GetFeatureMask(), 7);
}

// The move's source travels after every other field, in the forwarded copy after the origin
// trailer too: a reader that stops before it sees the request as it was (the forwarded copy's
// origin where it was), so a secondary that takes over has the source and one that does not
// know it is unaffected; bytes that do not make a source are left unread.
TEST(DirMoveMsgsTest, MovingDirInsertSourceTravelsLast) {
  MovingDirInsertMsg m;
  m.ei = kDest;
  m.new_name = "d";
  m.client = 77;
  m.serial_buf = {'r', 'e', 'c'};
  m.path = "/b/d";
  m.timestamps = TimesLike(100);
  const std::string head =
      WireBuilder().entry(1, 0, "tesk", "B-1", "b", 2).str4("d").u32(77).u32(3).raw("rec").bytes();
  m.from_dir = EntryInfo(3, "K-1", "K-1", "K-1", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  m.old_name = "old";
  ASSERT_TRUE(m.HasSource());
  const std::string source = WireBuilder().entry(1, 2, "K-1", "K-1", "K-1", 3).str4("old").bytes();

  struct Case {
    const char* what;
    uint8_t msg_flags;
    std::string want;
  } cases[] = {
      {"plain", 0, head + source},
      {"with a sequence number", kMsgFlagSeqNo, WireBuilder().raw(head).str1("/b/d").raw(source).bytes()},
      {"forwarded", kMsgFlagForwarded,
       WireBuilder().raw(head).times(100, false).u8(1).u32(3).raw(source).bytes()},
  };
  m.SetOrigin(NodeType::kMds, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.set_msg_flags(c.msg_flags);
    EXPECT_EQ(PayloadOf(m), c.want);
    std::unique_ptr<MovingDirInsertMsg> back = DecodeLike<MovingDirInsertMsg>(m, c.want);
    ASSERT_TRUE(back);
    EXPECT_EQ(PayloadOf(*back), c.want);
    if ((c.msg_flags & kMsgFlagForwarded) != 0) {
      EXPECT_EQ(back->origin_node_id(), 3u);
    }
    ASSERT_TRUE(back->HasSource());
    EXPECT_EQ(back->from_dir.entry_id, "K-1");
    EXPECT_EQ(back->from_dir.owner_node_id, 3u);
    EXPECT_TRUE(back->from_dir.IsMirrored());
    EXPECT_EQ(back->old_name, "old");
    EXPECT_EQ(back->path, (c.msg_flags & kMsgFlagSeqNo) ? "/b/d" : "");
  }

  // A request without a source, or with bytes after its fields that are no source (cut short or
  // garbage), names none and keeps its other fields, forwarded or not.
  const std::string forwarded_head = WireBuilder().raw(head).times(100, false).u8(1).u32(3).bytes();
  for (const uint8_t flags : {uint8_t{0}, uint8_t{kMsgFlagForwarded}}) {
    m.set_msg_flags(flags);
    for (const std::string& tail :
         {std::string(), std::string("\x01\x02\x03", 3), source.substr(0, source.size() - 4)}) {
      std::unique_ptr<MovingDirInsertMsg> back =
          DecodeLike<MovingDirInsertMsg>(m, (flags != 0 ? forwarded_head : head) + tail);
      ASSERT_TRUE(back) << tail.size();
      EXPECT_FALSE(back->HasSource()) << tail.size();
      EXPECT_EQ(back->new_name, "d");
      EXPECT_EQ(back->serial_buf, m.serial_buf);
      if (flags != 0) {
        EXPECT_EQ(back->origin_node_id(), 3u);
      }
    }
  }
}

TEST(DirMoveMsgsTest, RmDirEntryAndUpdateDirParent) {
  RmDirEntryMsg rm;
  rm.parent_info = kDest;
  rm.entry_name = "d";
  EXPECT_EQ(PayloadOf(rm), WireBuilder().entry(1, 0, "tesk", "B-1", "b", 2).str4("d").bytes());
  EXPECT_EQ(rm.GetFeatureMask(), RmDirEntryMsg::kFlagExpectId);
  rm.expect_id = "F-1";
  // The expected id travels only under its flag.
  EXPECT_EQ(PayloadOf(rm), WireBuilder().entry(1, 0, "tesk", "B-1", "b", 2).str4("d").bytes());
  rm.AddFeatureFlag(RmDirEntryMsg::kFlagExpectId);
  EXPECT_EQ(PayloadOf(rm), WireBuilder().entry(1, 0, "tesk", "B-1", "b", 2).str4("d").str4("F-1").bytes());
  rm.set_msg_flags(kMsgFlagForwarded);
  rm.SetOrigin(NodeType::kClient, 5);
  std::unique_ptr<RmDirEntryMsg> rm_back = CheckRoundTrip(rm);
  ASSERT_TRUE(rm_back);
  EXPECT_EQ(rm_back->entry_name, "d");
  EXPECT_EQ(rm_back->expect_id, "F-1");
  EXPECT_EQ(rm_back->origin_node_id(), 5u);

  UpdateDirParentMsg up;
  up.ei = EntryInfo(4, "B-1", "D-1", "d", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  up.parent_node = 2;
  up.timestamps = TimesLike(300);
  const std::string head = WireBuilder().entry(1, 2, "B-1", "D-1", "d", 4).u32(2).bytes();
  EXPECT_EQ(PayloadOf(up), head);
  up.set_msg_flags(kMsgFlagForwarded);
  up.SetOrigin(NodeType::kMds, 1);
  EXPECT_EQ(PayloadOf(up), WireBuilder().raw(head).times(300, false).u8(1).u32(1).bytes());
  up.set_feature_flags(UpdateDirParentMsg::kUpdateDirParentTimestampsNs);
  EXPECT_EQ(PayloadOf(up), WireBuilder().raw(head).times(300, true).u8(1).u32(1).bytes());
  std::unique_ptr<UpdateDirParentMsg> up_back = CheckRoundTrip(up);
  ASSERT_TRUE(up_back);
  EXPECT_EQ(up_back->timestamps, up.timestamps);
  EXPECT_EQ(up_back->parent_node, 2u);
}

}  // namespace
