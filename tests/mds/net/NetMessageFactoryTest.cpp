#include "mds/net/NetMessageFactory.h"

#include <gtest/gtest.h>

#include "common/net/message/AckMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/sock/AckMsgEx.h"

namespace {

TEST(NetMessageFactory, EveryRowBuildsItsOwnType) {
  NetMessageFactory factory;
  std::vector<unsigned short> types = NetMessageFactory::RequestTypes();
  ASSERT_FALSE(types.empty());
  for (unsigned short type : types) {
    SCOPED_TRACE(type);
    std::unique_ptr<NetMessage> a = factory.CreateMessage(type);
    std::unique_ptr<NetMessage> b = factory.CreateMessage(type);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->msg_type(), type);
    EXPECT_NE(a.get(), b.get());
    // No request type is hidden by the reply table.
    EXPECT_EQ(factory.CreateResponseMessage(type), nullptr);
  }
}

TEST(NetMessageFactory, UnknownTypesGiveAnEmptyMessageOfTypeZero) {
  NetMessageFactory factory;
  for (unsigned short type : {0, 1012, 2000, 2011, 3050, 5000, 65535}) {
    SCOPED_TRACE(type);
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(type);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->msg_type(), 0);
    EXPECT_NE(dynamic_cast<SimpleMsg*>(msg.get()), nullptr);
  }
}

TEST(NetMessageFactory, ReplyTableComesFirst) {
  NetMessageFactory factory;
  EXPECT_NE(dynamic_cast<SpecialRespMsg*>(factory.CreateMessage(4009).get()), nullptr);
  EXPECT_NE(dynamic_cast<RmDirRespMsg*>(factory.CreateMessage(2004).get()), nullptr);
}

TEST(NetMessageFactory, ReaderDecodesIntoTheHandlerClass) {
  NetMessageFactory factory;
  AckMsg ack("ack-17");
  char buf[128];
  bool ok = false;
  uint32_t len = ack.Serialize(buf, sizeof(buf), &ok);
  ASSERT_TRUE(ok);
  std::unique_ptr<NetMessage> msg = factory.CreateMessage(static_cast<const char*>(buf), size_t{len});
  auto* handler = dynamic_cast<AckMsgEx*>(msg.get());
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->ack_id(), "ack-17");
}

}  // namespace
