// The link operation request (2183) and its reply (2184): payloads, operation names and texts.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/net/message/s3link/BucketLinkOpMsg.h"
#include "tests/common/net/message/ReplyTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"
#include "tests/support/LogCapture.h"

using s3link::BucketLink;
using s3link::BucketLinkOp;
using s3link::BucketLinkOpMsg;
using s3link::BucketLinkOpRespMsg;

namespace {

std::string RecordWire(const BucketLink& link) {
  return EncodeExact([&](Encoder& e) { e % link; });
}

TEST(BucketLinkOpTest, NamesAndTheInvalidCombinations) {
  struct Case {
    uint8_t kind;
    uint8_t sub;
    const char* name;
  };
  const Case cases[] = {
      {0, 9, "Nop"},           {1, 0, "CreateLink"},       {2, 0, "DeleteLink"},
      {3, 0, "StatLink"},      {4, 0, "ListLinks"},        {5, 0, "ImportLink"},
      {6, 0, "ExportLink"},    {7, 1, "UpdateLink.Heartbeat"}, {7, 2, "UpdateLink.State"},
      {7, 3, "UpdateLink.ImportProgress"}, {7, 4, "UpdateLink.ExportProgress"},
      {7, 5, "UpdateLink.Config"}, {7, 7, "UpdateLink.SubscribeProgress"}, {7, 8, "UpdateLink.History"},
      {8, 1, "AdminListFiles"}, {8, 2, "AdminExportFile"}, {9, 3, "SubscribeLink"},
      {10, 0, "UnSubscribeLink"}, {13, 0, "History"},   {14, 0, "CleanLink"},
      {15, 0, "ListPartLinks"},
      {7, 0, "Err"},  {7, 6, "Err"},  {7, 9, "Err"},  {8, 0, "Err"},  {8, 3, "Err"},
      {11, 0, "Err"}, {12, 0, "Err"}, {16, 0, "Err"}, {255, 0, "Err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << "/" << int(c.sub));
    LogCapture log(kLogDbg);
    EXPECT_EQ(BucketLinkOp({c.kind, c.sub}).ToStr(), c.name);
    EXPECT_EQ(log.Count("Unexpected condition Wrong bucket link op"), std::string(c.name) == "Err" ? 1u : 0u);
  }

  LogCapture log(kLogDbg);
  BucketLinkOpMsg msg(7, 6);
  std::string text = msg.ToStr();
  EXPECT_EQ(text, "(op=Err link=" + BucketLink().ToStr() + ")");
  EXPECT_EQ(log.Count("Unexpected condition Wrong bucket link op"), 1u);
}

TEST(BucketLinkOpMsgTest, KindDependentTails) {
  BucketLinkOpMsg sub(BucketLinkOp::kSubscribeLink, 0);
  sub.link.id = 4;
  sub.link.subscribe_cfg.sub_text2 = "two";
  sub.link.subscribe_cfg.sub_text3 = "three";
  const std::string record = RecordWire(sub.link);
  EXPECT_EQ(PayloadOf(sub), WireBuilder().u8(9).u8(0).raw(record).str1("two").str1("three").bytes());
  BucketLinkOpMsg sub_in;
  ASSERT_TRUE(DecodeInto(sub_in, PayloadOf(sub), 0));
  EXPECT_EQ(sub_in.link.id, 4u);
  EXPECT_EQ(sub_in.link.subscribe_cfg.sub_text2, "two");
  EXPECT_EQ(sub_in.link.subscribe_cfg.sub_text3, "three");

  // Any other kind carries neither text, and reading one leaves them as they were.
  BucketLinkOpMsg stat(BucketLinkOp::kStatLink, 0);
  stat.link.id = 4;
  stat.link.subscribe_cfg.sub_text2 = "not sent";
  EXPECT_EQ(PayloadOf(stat), WireBuilder().u8(3).u8(0).raw(record).bytes());
  sub_in.kind = 0;
  ASSERT_TRUE(DecodeInto(sub_in, PayloadOf(stat), 0));
  EXPECT_EQ(sub_in.kind, 3);
  EXPECT_EQ(sub_in.link.subscribe_cfg.sub_text2, "two");
  EXPECT_EQ(sub_in.link.subscribe_cfg.sub_text3, "three");

  BucketLinkOpMsg hist(BucketLinkOp::kHistory, 0);
  hist.link.id = 4;
  hist.all = true;
  EXPECT_EQ(PayloadOf(hist), WireBuilder().u8(13).u8(0).raw(record).u8(1).bytes());

  BucketLinkOpMsg page(BucketLinkOp::kListPartLinks, 0);
  page.link.id = 4;
  page.page = 3;
  page.page_size = 500;
  page.marker = "m";
  EXPECT_EQ(PayloadOf(page), WireBuilder().u8(15).u8(0).raw(record).u16(3).u16(500).bytes());
  page.AddFeatureFlag(BucketLinkOpMsg::kFlagPaged | BucketLinkOpMsg::kFlagMarker);
  std::string paged = PayloadOf(page);
  EXPECT_EQ(paged, WireBuilder().u8(15).u8(0).raw(record).u16(3).u16(500).str1("m").bytes());
  BucketLinkOpMsg page_in;
  ASSERT_TRUE(DecodeInto(page_in, paged, 0x30));
  EXPECT_EQ(page_in.page_size, 500);
  EXPECT_EQ(page_in.marker, "m");
  EXPECT_EQ(page.ToStr().substr(0, 20), "(op=ListPartLinks li");

  // Short payloads fail: no kind bytes, a missing tail byte or u16, a missing marker.
  struct Bad {
    const char* what;
    std::string payload;
    uint16_t flags;
  };
  const Bad bad[] = {
      {"empty", "", 0},
      {"one kind byte", WireBuilder().u8(3).bytes(), 0},
      {"kind 13 without all", WireBuilder().u8(13).u8(0).raw(record).bytes(), 0},
      {"kind 15 half a u16", WireBuilder().u8(15).u8(0).raw(record).u16(3).u8(1).bytes(), 0},
      {"kind 15 marker flag without marker", WireBuilder().u8(15).u8(0).raw(record).u16(3).u16(4).bytes(), 0x20},
      {"kind 9 without the texts", WireBuilder().u8(9).u8(0).raw(record).bytes(), 0},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    BucketLinkOpMsg in;
    EXPECT_FALSE(DecodeInto(in, b.payload, b.flags));
  }
}

TEST(BucketLinkOpRespMsgTest, LinkMapHistoryAndTotal) {
  BucketLinkOpRespMsg out;
  out.link_id = 9;
  out.err = -5;
  for (uint32_t id : {3u, 1u, 2u}) out.links[id].dir = "/l" + std::to_string(id);
  EXPECT_EQ(out.ToStr(), "(link=9 err=-5 msg='' links=3)");

  // Without 0x02 and 0x10 the payload ends after the map, in ascending id order.
  std::string plain = PayloadOf(out);
  WireBuilder expected;
  expected.u32(9).u32(static_cast<uint32_t>(-5)).str1("").u32(3);
  for (uint32_t id : {1u, 2u, 3u}) expected.u32(id).raw(RecordWire(out.links[id]));
  EXPECT_EQ(plain, expected.bytes());
  BucketLinkOpRespMsg in;
  in.total = 0;
  ASSERT_TRUE(DecodeInto(in, plain, 0));
  EXPECT_EQ(in.links.size(), 3u);
  EXPECT_EQ(in.links.at(2).dir, "/l2");
  EXPECT_EQ(in.total, 0u);
  EXPECT_TRUE(in.history.empty());

  out.msg = "done";
  out.history.resize(2);
  out.history[1].start_time = "2026-01-01 00:00:00";
  out.history[1].created = 8;
  out.total = 77;
  out.AddFeatureFlag(BucketLinkOpRespMsg::kFlagHistory | BucketLinkOpRespMsg::kFlagTotal);
  std::string full = PayloadOf(out);
  std::string hist_wire = EncodeExact([&](Encoder& e) { e % encdec::Collection<true>(std::as_const(out.history)); });
  EXPECT_EQ(full, plain.substr(0, 8) + WireBuilder().str1("done").bytes() + plain.substr(13) + hist_wire +
                      WireBuilder().u32(77).bytes());
  BucketLinkOpRespMsg back;
  ASSERT_TRUE(DecodeInto(back, full, 0x12));
  EXPECT_EQ(back.msg, "done");
  EXPECT_EQ(back.history, out.history);
  EXPECT_EQ(back.total, 77u);
  EXPECT_FALSE(DecodeInto(back, full.substr(0, full.size() - 2), 0x12));
}

TEST(BucketLinkOpRespMsgTest, RepeatedIdDecodesIntoOneEntry) {
  BucketLink first;
  first.dir = "/first";
  first.history.listed = 5;
  BucketLink second;
  second.ver = 1;  // leaves the history of the first occurrence in place
  second.dir = "/second";
  std::string wire = WireBuilder()
                         .u32(0).u32(0).str1("")
                         .u32(2).u32(5).raw(RecordWire(first)).u32(5).raw(RecordWire(second))
                         .bytes();
  BucketLinkOpRespMsg in;
  in.links[8].dir = "stale";
  ASSERT_TRUE(DecodeInto(in, wire, 0));
  ASSERT_EQ(in.links.size(), 1u);
  EXPECT_EQ(in.links.at(5).dir, "/second");
  EXPECT_EQ(in.links.at(5).ver, 1u);
  EXPECT_EQ(in.links.at(5).history.listed, 5u);

  // A count the bytes cannot hold is refused before anything is read.
  BucketLinkOpRespMsg forged;
  EXPECT_FALSE(DecodeInto(forged, WireBuilder().u32(0).u32(0).str1("").u32(0x10000000).u32(5).bytes(), 0));
  EXPECT_TRUE(forged.links.empty());
}

}  // namespace
