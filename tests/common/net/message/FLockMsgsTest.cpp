// The lock requests and the lock-grant datagram: their wire forms, the handle's session-file id,
// and payloads cut short.
#include <gtest/gtest.h>

#include "common/net/message/FLockMsgs.h"
#include "tests/common/net/message/ReplyTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

// Node 3 owns this mirrored file, and the tests share it as their lock target.
EntryInfo File() { return EntryInfo(3, "1-A", "2-B", "f", DirEntryType::kRegularFile, EntryInfo::kFlagMirrored); }
// On the wire the type (2, regular file) and the flags (2, mirrored) come first and the owner node
// last, unlike the constructor's order. Returns w so that calls can be chained.
WireBuilder& FileWire(WireBuilder& w) { return w.entry(2, 2, "1-A", "2-B", "f", 3); }

TEST(FLockMsgsTest, EntryAndAppendRequestsCarryTheirFieldsInOrder) {
  FLockEntryMsg msg;
  msg.client_id = 7;
  msg.fd = -5;
  msg.pid = 42;
  msg.lock_flags = 0x2;  // exclusive
  msg.entry_info = File();
  msg.file_handle_id = "1a#x";
  msg.lock_id = "L1";
  WireBuilder w;
  w.u32(7).i64(-5).u32(42).u32(2);
  FileWire(w).str4("1a#x").str4("L1");
  EXPECT_EQ(PayloadOf(msg), w.bytes());

  // With the file-event bit the event follows, unpadded.
  msg.AddFeatureFlag(FLockEntryMsg::kFlagFileEvent);
  msg.file_event.path = "/p";
  // A copy, so that the builder for the plain form stays as it was.
  WireBuilder e = w;
  e.u32(0).str1("/p").u8(0);
  EXPECT_EQ(PayloadOf(msg), e.bytes());
  // Decoding an entry request's bytes as an append request shows that the two share one layout.
  FLockAppendMsg back;
  ASSERT_TRUE(DecodeInto(back, e.bytes(), FLockAppendMsg::kFlagFileEvent));
  EXPECT_EQ(back.fd, -5);
  EXPECT_EQ(back.file_handle_id, "1a#x");
  EXPECT_EQ(back.file_event.path, "/p");
  EXPECT_TRUE(back.entry_info.IsMirrored());
  // Any cut of the payload is refused.
  for (size_t len = 0; len < e.bytes().size(); ++len) {
    // Starts with the empty payload and ends one byte short; a fresh message each time keeps
    // earlier results out.
    FLockAppendMsg cut;
    EXPECT_FALSE(DecodeInto(cut, e.bytes().substr(0, len), FLockAppendMsg::kFlagFileEvent)) << len;
  }
  EXPECT_EQ(FLockEntryMsg().GetFeatureMask(), 0x3);
  EXPECT_EQ(FLockRangeMsg().GetFeatureMask(), 0x61);
}

TEST(FLockMsgsTest, RangeRequestAndGrantDatagram) {
  FLockRangeMsg msg;
  msg.client_id = 8;
  msg.start = 10;
  msg.end = 19;
  msg.pid = 3;
  msg.lock_flags = 0x4;  // shared
  msg.entry_info = File();
  msg.file_handle_id = "2";
  msg.lock_id = "R";
  WireBuilder w;
  // Start and end stand as two 64-bit values where the entry request has its signed fd.
  w.u32(8).u64(10).u64(19).u32(3).u32(4);
  FileWire(w).str4("2").str4("R");
  EXPECT_EQ(PayloadOf(msg), w.bytes());
  // The text form prints the file event even though its feature bit is not set.
  EXPECT_EQ(msg.ToStr(), "ei=" + File().str() + " fe=(path= pid=0 uid= gid=) range=10-19");

  LockGrantedMsg grant;
  grant.lock_id = "R";
  grant.SetAckId("5-A-rlck-R");
  grant.granter_node_id = 1;
  WireBuilder g;
  g.str4("R").str4("5-A-rlck-R").u32(1);
  EXPECT_EQ(PayloadOf(grant), g.bytes());
  LockGrantedMsg back;
  ASSERT_TRUE(DecodeInto(back, g.bytes(), 0));
  EXPECT_EQ(back.ack_id(), "5-A-rlck-R");
  // The last byte belongs to the granter's node id, so a grant without a complete one is refused.
  EXPECT_FALSE(DecodeInto(back, g.bytes().substr(0, g.bytes().size() - 1), 0));
}

TEST(FLockMsgsTest, HandleNamesTheSessionFileBeforeTheFirstHash) {
  struct Case {
    const char* handle;
    uint32_t id;
  } cases[] = {{"1a#x", 0x1A}, {"1A", 0}, {"", 0}, {"#", 0}, {"zz#1", 0}, {"ff#a#b", 0xFF}, {"0x10#", 0x10}};
  // The id is the hexadecimal number before the first '#', so "1a#x" gives 26 and "ff#a#b" gives
  // 255; a 0x prefix is accepted. A handle without '#' gives 0 even if it is all hex digits, as do
  // an empty or non-hex part.
  for (const Case& c : cases) EXPECT_EQ(SessionFileIdOfHandle(c.handle), c.id) << c.handle;
}

}  // namespace
