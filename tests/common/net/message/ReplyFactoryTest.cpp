#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/ClusterMapRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/QuotaRespMsgs.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/S3RespMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StorageRespMsgs.h"
#include "tests/common/net/message/LogCapture.h"

namespace {

// The reply table, plus one request class whose mask admits no bit.
class ReplyFactory : public AbstractNetMessageFactory {
 public:
  using AbstractNetMessageFactory::CreateMessage;
  std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override {
    if (auto reply = CreateResponseMessage(type)) return reply;
    if (type == MigrateFileMsg::kMsgType) return std::make_unique<MigrateFileMsg>();
    return std::make_unique<SimpleMsg>(0);
  }
};

std::string Serialize(NetMessage& msg, uint16_t features) {
  msg.set_feature_flags(features);
  std::string buf(4096, '\0');
  bool ok = false;
  uint32_t len = msg.Serialize(buf.data(), static_cast<uint32_t>(buf.size()), &ok);
  EXPECT_TRUE(ok);
  buf.resize(len);
  return buf;
}

TEST(ReplyFactoryTest, FeatureMasksAdmitOnlyTheirBits) {
  LogCapture log;
  struct Case {
    const char* name;
    std::unique_ptr<NetMessage> msg;
    uint16_t features;
    bool accepted;
  };
  Case cases[] = {
      {"chunk attribs bit 1", std::make_unique<GetChunkFileAttribsRespMsg>(), 1, true},
      {"chunk attribs bit 2", std::make_unique<GetChunkFileAttribsRespMsg>(), 2, false},
      {"close chunk 7", std::make_unique<CloseChunkRespMsg>(), 7, true},
      {"close chunk 8", std::make_unique<CloseChunkRespMsg>(), 8, false},
      {"int reply any bit", std::make_unique<TruncFileRespMsg>(), 1, false},
      {"int reply 0x200", std::make_unique<MigrateFileRespMsg>(), 0x200, false},
      {"states 3", std::make_unique<GetStatesAndMirrorGroupsRespMsg>(), 3, true},
      {"states 4", std::make_unique<GetStatesAndMirrorGroupsRespMsg>(), 4, false},
      {"pool 1", std::make_unique<GetPoolRespMsg>(), 1, true},
      {"mirror groups 1", std::make_unique<GetMirrorGroupsRespMsg>(), 1, false},
      {"s3 info 2", std::make_unique<GetS3InfoRespMsg>(), 2, true},
      {"s3 info 1", std::make_unique<GetS3InfoRespMsg>(), 1, false},
      {"tiering info 7", std::make_unique<S3TieringInfoRespMsg>(), 7, true},
      {"recycle 1", std::make_unique<recycle::RecycleRespMsg>(), 1, false},
      {"project quota 15", std::make_unique<ListProjectQuotaInfoRespMsg>(), 15, true},
      {"qos 2", std::make_unique<ListQosInfoRespMsg>(), 2, false},
      {"migrate request", std::make_unique<MigrateFileMsg>(), 1, false},
      {"migrate request plain", std::make_unique<MigrateFileMsg>(), 0, true},
  };
  ReplyFactory factory;
  for (Case& c : cases) {
    std::string wire = Serialize(*c.msg, c.features);
    std::unique_ptr<NetMessage> got = factory.CreateMessage(wire.data(), wire.size());
    EXPECT_EQ(got->msg_type() != 0, c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(got->msg_type(), c.msg->msg_type()) << c.name;
    }
  }
}

TEST(ReplyFactoryTest, TableCreatesTheReplyClasses) {
  ReplyFactory factory;
  recycle::RecycleRespMsg out;
  out.op = 1;
  out.recycles[3].path = "/r";
  std::string wire = Serialize(out, 0);
  std::unique_ptr<NetMessage> got = factory.CreateMessage(wire.data(), wire.size());
  auto* recycled = dynamic_cast<recycle::RecycleRespMsg*>(got.get());
  ASSERT_NE(recycled, nullptr);
  EXPECT_EQ(recycled->recycles.at(3).path, "/r");
  EXPECT_EQ(recycled->ToStr(), "(op=1 err=OK mapsize=1)");

  const std::pair<unsigned short, const char*> types[] = {
      {1040, typeid(RegisterNodeRespMsg).name()},         {1067, typeid(GetPoolRespMsg).name()},
      {1146, typeid(GetS3InfoRespMsg).name()},            {1215, typeid(GetECGroupsRespMsg).name()},
      {2204, typeid(GetECRedoStatusRespMsg).name()},      {3008, typeid(CloseChunkRespMsg).name()},
      {1209, typeid(recycle::RecycleTaskOpRespMsg).name()}, {1217, typeid(RemoveECGroupRespMsg).name()},
      {2080, typeid(RequestExceededQuotaRespMsg).name()}, {1122, typeid(ListCliAccessMapRespMsg).name()},
      {6010, typeid(GetSlaDataRespMsg).name()},          {1026, typeid(GetOsdMappingsRespMsg).name()},
  };
  for (const auto& [type, name] : types) {
    std::unique_ptr<NetMessage> msg = factory.CreateResponseMessage(type);
    ASSERT_NE(msg, nullptr) << type;
    EXPECT_STREQ(typeid(*msg).name(), name) << type;
    EXPECT_EQ(msg->msg_type(), type);
  }
}

}  // namespace
