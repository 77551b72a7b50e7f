// The ETag refresh request through the server's own factory: the forwarded copy is read into the
// request class, and headers the request may not carry are refused before any handler runs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/net/message/RefreshEtagMsg.h"
#include "mds/net/NetMessageFactory.h"
#include "tests/support/LogCapture.h"

namespace {

std::string Wire(const NetMessage& msg) {
  char buf[4096];
  bool ok = false;
  uint32_t len = msg.Serialize(buf, sizeof(buf), &ok);
  EXPECT_TRUE(ok);
  return std::string(buf, len);
}

// Builds the request that the factory accepts; the refusal cases start from it and alter one
// detail, which ties each refusal to that detail.
RefreshEtagMsg Forwarded() {
  RefreshEtagMsg m;
  m.set_msg_flags(kMsgFlagForwarded | kMsgFlagSeqNo);
  m.set_feature_flags(RefreshEtagMsg::kFlagFullPath);
  m.ei = EntryInfo(4, "1-P", "2-E", "f", DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);
  m.etag = "etag";
  m.filesize = 4096;
  m.full_path = "/link/f";
  m.SetOrigin(NodeType::kClient, 12);
  return m;
}

TEST(RefreshEtagFactoryTest, ForwardedRequestIsReadIntoItsClass) {
  NetMessageFactory factory;
  std::string wire = Wire(Forwarded());
  std::unique_ptr<NetMessage> msg = factory.CreateMessage(wire.data(), wire.size());
  auto* req = dynamic_cast<RefreshEtagMsg*>(msg.get());
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->msg_type(), 3048);
  EXPECT_EQ(req->filesize, 4096);
  EXPECT_EQ(req->full_path, "/link/f");
  EXPECT_EQ(req->origin_node_id(), 12u);

  std::unique_ptr<NetMessage> reply = factory.CreateMessage(3049);
  EXPECT_NE(dynamic_cast<RefreshEtagRespMsg*>(reply.get()), nullptr);
}

TEST(RefreshEtagFactoryTest, RefusedHeadersAndPayloads) {
  LogCapture log;
  NetMessageFactory factory;
  RefreshEtagMsg extraFeature = Forwarded();
  // Adds one feature bit to the accepted set and leaves the rest of the request as it was.
  extraFeature.set_feature_flags(RefreshEtagMsg::kFlagFullPath | 0x2);
  std::string wire = Wire(extraFeature);
  // A refusal is a message of type 0, not null, which is why the result can be dereferenced
  // directly.
  EXPECT_EQ(factory.CreateMessage(wire.data(), wire.size())->msg_type(), 0);

  // The forwarded copy cut before its origin pair.
  std::string cut = Wire(Forwarded());
  cut.resize(cut.size() - 5);
  uint32_t len = static_cast<uint32_t>(cut.size());
  // Rewrites the length in the first four bytes, lowest byte first, to match the cut; a length of
  // 300 (0x12C) becomes 2C 01 00 00. With the old length left in place, the mismatch could cause
  // the refusal instead of the missing payload.
  for (int i = 0; i < 4; ++i) cut[i] = static_cast<char>(len >> (8 * i));
  EXPECT_EQ(factory.CreateMessage(cut.data(), cut.size())->msg_type(), 0);
  // The log line shows that the payload decoding failed, which type 0 alone would not tell.
  EXPECT_TRUE(log.Contains("Failed to decode msg="));
}

}  // namespace
