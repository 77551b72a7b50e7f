// The management node's exceeded-quota lists (2077) through the server's factory and handler:
// who may send them, the answers and what each leaves in the stores, and the codec as the
// factory reads it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "common/net/message/MsgSink.h"
#include "common/net/message/QuotaMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/NetMessageFactory.h"
#include "tests/mds/net/handlers/quota/QuotaTestApp.h"
#include "tests/support/LogCapture.h"

namespace {

constexpr const char* kMgrIp = "10.9.0.1";
constexpr const char* kStranger = "10.9.0.77";
constexpr QuotaDataType kUser = QuotaDataType::kUser;
constexpr QuotaDataType kGroup = QuotaDataType::kGroup;
constexpr QuotaLimitType kSize = QuotaLimitType::kSize;
constexpr QuotaLimitType kInode = QuotaLimitType::kInode;

class Sink : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.emplace_back(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "udp"; }
  std::vector<std::string> sent;
};

std::string Wire(const NetMessage& msg) {
  char wire[8192];
  bool ok = false;
  uint32_t len = msg.Serialize(wire, sizeof(wire), &ok);
  EXPECT_TRUE(ok);
  return std::string(wire, len);
}

SetExceededQuotaMsg List(uint16_t pool, QuotaDataType type, QuotaLimitType limit, std::list<uint32_t> ids) {
  SetExceededQuotaMsg msg;
  msg.pool_id = pool;
  msg.data_type = type;
  msg.limit_type = limit;
  msg.ids = std::move(ids);
  return msg;
}

class SetExceededQuotaTest : public ::testing::Test {
 protected:
  SetExceededQuotaTest() {
    app_.mgr_addrs.push_back(kMgrIp);
    EXPECT_EQ(app_.pool_store.CreatePool(2, "p2").first, OrvuErr::OK);
    EXPECT_EQ(app_.pool_store.CreatePool(3, "empty").first, OrvuErr::OK);
    for (uint16_t osd : {5, 9, 12}) EXPECT_EQ(app_.osd_mapper.MapOsd(osd, 40, 2, nullptr).first, OrvuErr::OK);
  }

  // The answer's wire form, or "" when the factory refused the bytes or nothing was sent.
  std::string DeliverWire(const std::string& wire, const char* from = kMgrIp) {
    std::unique_ptr<NetMessage> in = factory_.CreateMessage(wire.data(), wire.size());
    if (in->msg_type() == 0) return "";
    struct sockaddr_storage ss {};
    auto* sa = reinterpret_cast<struct sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, from, &sa->sin_addr);
    Sink sink;
    char buf[4096];
    NetMessage::RespCtx ctx(&sink, reinterpret_cast<struct sockaddr*>(&ss), buf, sizeof(buf));
    EXPECT_TRUE(in->Process(ctx));
    return sink.sent.empty() ? "" : sink.sent.front();
  }
  // The reply's result; -1 when there was none.
  int64_t Send(const NetMessage& msg, const char* from = kMgrIp) {
    std::string reply = DeliverWire(Wire(msg), from);
    if (reply.empty()) return -1;
    EXPECT_EQ(reply.size(), 44u) << "no compat word";
    NetMessageHeader h = NetMessageHeader::Parse(reply.data(), reply.size());
    EXPECT_EQ(h.msg_type, SetExceededQuotaRespMsg::kMsgType);
    EXPECT_EQ(h.compat_flags, kCompatFlagDefault);
    SetExceededQuotaRespMsg resp;
    EXPECT_TRUE(resp.DecodePayload(reply.data() + kMsgHeaderLen, reply.size() - kMsgHeaderLen));
    return resp.value();
  }
  std::list<uint32_t> Ids(uint16_t osd, QuotaDataType type, QuotaLimitType limit) {
    std::list<uint32_t> out;
    app_.stores.get(osd)->GetExceededQuota(&out, type, limit);
    return out;
  }

  LogCapture log_{kLogCtx};
  quotatest::QuotaTestApp app_;
  NetMessageFactory factory_;
};

TEST_F(SetExceededQuotaTest, TheListReachesEveryTargetOfThePool) {
  ASSERT_EQ(Send(List(2, kUser, kSize, {30, 10, 30})), 0);
  for (uint16_t osd : {5, 9, 12}) EXPECT_EQ(Ids(osd, kUser, kSize), (std::list<uint32_t>{10, 30})) << osd;
  EXPECT_TRUE(log_.Contains("Received a set softquota msg. from="));

  ASSERT_EQ(Send(List(2, kGroup, kInode, {7})), 0);
  EXPECT_EQ(Ids(9, kUser, kSize), (std::list<uint32_t>{10, 30})) << "other kinds of list stay";
  EXPECT_EQ(app_.stores.get(9)->total(), 3u);

  // Unknown kinds visit every store and change none.
  EXPECT_EQ(Send(List(2, static_cast<QuotaDataType>(3), kSize, {1})), 0);
  EXPECT_EQ(Send(List(2, kUser, static_cast<QuotaLimitType>(0), {1})), 0);
  EXPECT_EQ(app_.stores.get(9)->total(), 3u);

  // An empty list clears: the stores then report nobody over quota.
  ASSERT_EQ(Send(List(2, kUser, kSize, {})), 0);
  ASSERT_EQ(Send(List(2, kGroup, kInode, {})), 0);
  for (uint16_t osd : {5, 9, 12}) EXPECT_FALSE(app_.stores.get(osd)->SomeQuotaExceeded()) << osd;
}

TEST_F(SetExceededQuotaTest, RefusalsAndFailuresAnswerTheirCode) {
  ASSERT_EQ(Send(List(2, kUser, kSize, {1})), 0);

  // A pool without targets: OK, nothing changes.
  EXPECT_EQ(Send(List(3, kUser, kSize, {2})), 0);

  EXPECT_EQ(Send(List(77, kUser, kSize, {2})), static_cast<int64_t>(OrvuErr::UnknownPool));
  EXPECT_TRUE(log_.Contains("requested pool doesn't exist on metadata server. pool_id=77"));

  // Enforcement off: 1 even for an unknown pool.
  app_.quota_on = false;
  EXPECT_EQ(Send(List(77, kUser, kSize, {2})), static_cast<int64_t>(OrvuErr::InternalError));
  EXPECT_EQ(Send(List(2, kUser, kSize, {2})), static_cast<int64_t>(OrvuErr::InternalError));
  EXPECT_TRUE(log_.Contains("Failed to set exceeded quota ids. Configuration problem detected. The mgr on"));
  app_.quota_on = true;

  // Only a known management node.
  EXPECT_EQ(Send(List(2, kUser, kSize, {3}), kStranger), static_cast<int64_t>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(log_.Contains(kStranger));

  // A target of the pool without a store: those before it take the list, it and later ones not.
  app_.stores.remove(9);
  EXPECT_EQ(Send(List(2, kUser, kSize, {4})), static_cast<int64_t>(OrvuErr::UnknownOsd));
  EXPECT_TRUE(log_.Contains("Failed to access exceeded quota store, unknown osd. osd_id=9"));
  EXPECT_EQ(Ids(5, kUser, kSize), (std::list<uint32_t>{4}));
  EXPECT_EQ(Ids(12, kUser, kSize), (std::list<uint32_t>{1})) << "untouched by every refused or failed list";
}

TEST_F(SetExceededQuotaTest, TheCodecAsTheFactoryReadsIt) {
  SetExceededQuotaMsg msg = List(2, kGroup, kSize, {8, 6});
  std::string wire = Wire(msg);
  ASSERT_EQ(wire.size(), kMsgHeaderLen + 18 + 8u);
  EXPECT_EQ(wire.substr(kMsgHeaderLen, 10), std::string("\x02\x00\x02\x00\x00\x00\x01\x00\x00\x00", 10));

  // The length word must be 8 + 4 n: a wrong one, a short list or a cut payload is refused.
  for (const std::string& bad : [&] {
         std::vector<std::string> v;
         std::string longer = wire;
         longer[kMsgHeaderLen + 10] = 20;  // says 20, holds 16
         v.push_back(longer);
         std::string count = wire;
         count[kMsgHeaderLen + 14] = 3;  // three ids announced, two present
         v.push_back(count);
         std::string huge = wire;
         std::memset(&huge[kMsgHeaderLen + 14], 0xff, 4);
         v.push_back(huge);
         std::string cut = wire.substr(0, wire.size() - 2);
         const uint32_t len = static_cast<uint32_t>(cut.size());
         std::memcpy(cut.data(), &len, 4);
         v.push_back(cut);
         return v;
       }()) {
    EXPECT_EQ(DeliverWire(bad), "");
  }
  EXPECT_TRUE(Ids(5, kGroup, kSize).empty()) << "nothing undecodable reached the stores";

  // A leading compat word moves the fields; the reply still carries none (Send checks 44 bytes).
  msg.header().compat_flags |= kCompatFlagLeadingWord;
  msg.set_compat_word(0xabcdef01);
  EXPECT_EQ(Send(msg), 0);
  EXPECT_EQ(Ids(5, kGroup, kSize), (std::list<uint32_t>{6, 8}));

  // No feature flag is accepted.
  SetExceededQuotaMsg flagged = List(2, kGroup, kSize, {1});
  flagged.set_feature_flags(1);
  EXPECT_EQ(DeliverWire(Wire(flagged)), "");
}

}  // namespace
