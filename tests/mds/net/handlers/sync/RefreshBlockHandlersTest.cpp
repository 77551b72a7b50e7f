// The pushed refresh requests (NIC states, pools, S3 and recycle settings) and the IO-block
// request of a master switch, through the server's factory and handlers with a test
// application: their codecs as the factory reads them, who may send them, what they raise and
// how they are answered. The IO-block request drives the real switch job.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/AckMsg.h"
#include "common/net/message/MsgSink.h"
#include "common/net/message/RefreshMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/sync/CoreSync.h"
#include "mds/sync/SwitchOssMasterJob.h"
#include "tests/mds/sync/SyncTestApp.h"
#include "tests/support/LogCapture.h"

namespace {

constexpr const char* kMgrIp = "10.9.0.1";
constexpr const char* kStranger = "10.9.0.77";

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
  char wire[4096];
  bool ok = false;
  uint32_t len = msg.Serialize(wire, sizeof(wire), &ok);
  EXPECT_TRUE(ok);
  return std::string(wire, len);
}

// A message's wire form with its payload replaced (the header's length follows).
std::string WithPayload(const NetMessage& msg, const std::string& payload) {
  std::string wire = Wire(msg).substr(0, kMsgHeaderLen) + payload;
  const uint32_t len = static_cast<uint32_t>(wire.size());
  std::memcpy(wire.data(), &len, sizeof(len));
  return wire;
}

std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class RefreshHandlersTest : public ::testing::Test {
 protected:
  RefreshHandlersTest() {
    app_.mgr_addrs.push_back(kMgrIp);
    app_.sync = &sync_;
    sync_.force_pool_refresh_ = false;
  }

  // Reads the bytes through the server's factory and runs the handler as a datagram from
  // `from`; what it sent back. A message the factory refuses sets refused.
  std::vector<std::string> DeliverWire(const std::string& wire, const char* from = kMgrIp, bool* refused = nullptr) {
    std::unique_ptr<NetMessage> in = factory_.CreateMessage(wire.data(), wire.size());
    if (refused != nullptr) *refused = in->msg_type() == 0;
    if (in->msg_type() == 0) return {};
    struct sockaddr_storage ss {};
    auto* sa = reinterpret_cast<struct sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, from, &sa->sin_addr);
    Sink sink;
    char buf[4096];
    NetMessage::RespCtx ctx(&sink, reinterpret_cast<struct sockaddr*>(&ss), buf, sizeof(buf));
    EXPECT_TRUE(in->Process(ctx));
    return sink.sent;
  }
  std::vector<std::string> Deliver(const NetMessage& msg, const char* from = kMgrIp) {
    return DeliverWire(Wire(msg), from);
  }
  bool Refused(const std::string& wire) {
    bool refused = false;
    DeliverWire(wire, kMgrIp, &refused);
    return refused;
  }
  static std::string AckIdOf(const std::string& wire) {
    AckMsg ack;
    ack.header() = NetMessageHeader::Parse(wire.data(), wire.size());
    EXPECT_EQ(ack.msg_type(), AckMsg::kMsgType);
    EXPECT_TRUE(ack.DecodePayload(wire.data() + kMsgHeaderLen, wire.size() - kMsgHeaderLen));
    return std::string(ack.ack_id());
  }

  LogCapture log_{kLogCtx};
  synctest::SyncTestApp app_;
  CoreSync sync_{OsdConsistencyState::kClean};
  NetMessageFactory factory_;
};

TEST_F(RefreshHandlersTest, NicStatesRaiseTheFlagOfTheirKindAndAreNeverAnswered) {
  struct Case {
    uint32_t type;
    bool mds, oss, mgr;
  };
  for (const Case& c : {Case{1, true, false, false}, Case{2, false, true, false}, Case{4, false, false, true},
                        Case{3, false, false, false}, Case{5, false, false, false}, Case{77, false, false, false}}) {
    sync_.force_mds_nodes_ = sync_.force_oss_nodes_ = sync_.force_mgr_nics_ = false;
    EXPECT_TRUE(Deliver(RefreshNicsStatesMsg(c.type)).empty()) << c.type;
    EXPECT_EQ(sync_.force_mds_nodes_.load(), c.mds) << c.type;
    EXPECT_EQ(sync_.force_oss_nodes_.load(), c.oss) << c.type;
    EXPECT_EQ(sync_.force_mgr_nics_.load(), c.mgr) << c.type;
  }
  EXPECT_TRUE(log_.Contains("node_type=oss"));
  EXPECT_TRUE(log_.Contains("node_type=77"));

  // Two bytes are too short; extra bytes are ignored; a stranger changes nothing.
  sync_.force_oss_nodes_ = false;
  EXPECT_TRUE(Refused(WithPayload(RefreshNicsStatesMsg(2), std::string("\x02\x00", 2))));
  EXPECT_FALSE(sync_.force_oss_nodes_);
  EXPECT_TRUE(DeliverWire(WithPayload(RefreshNicsStatesMsg(2), U32(2) + U32(9))).empty());
  EXPECT_TRUE(sync_.force_oss_nodes_);
  sync_.force_oss_nodes_ = false;
  EXPECT_TRUE(Deliver(RefreshNicsStatesMsg(2), kStranger).empty());
  EXPECT_FALSE(sync_.force_oss_nodes_);
  EXPECT_TRUE(log_.Contains("from unknown mgr sender"));
}

TEST_F(RefreshHandlersTest, AckIdRequestsRaiseTheirFlagAndAreAckedWhenAsked) {
  struct Case {
    std::unique_ptr<AcknowledgeableMsg> (*make)();
    std::atomic<bool> CoreSync::*flag;
  };
  const Case cases[] = {
      {[]() -> std::unique_ptr<AcknowledgeableMsg> { return std::make_unique<RefreshPoolMsg>(); },
       &CoreSync::force_pool_refresh_},
      {[]() -> std::unique_ptr<AcknowledgeableMsg> { return std::make_unique<RefreshS3InfoMsg>(); },
       &CoreSync::force_s3_info_},
      {[]() -> std::unique_ptr<AcknowledgeableMsg> { return std::make_unique<RefreshRecycleInfoMsg>(); },
       &CoreSync::force_recycle_info_},
  };
  for (const Case& c : cases) {
    std::unique_ptr<AcknowledgeableMsg> msg = c.make();
    SCOPED_TRACE(msg->msg_type());
    std::atomic<bool>& flag = sync_.*c.flag;

    // Without an ack id: raised, nothing sent.
    flag = false;
    EXPECT_TRUE(Deliver(*msg).empty());
    EXPECT_TRUE(flag);

    // "abc": the ack carries it back (u32 length, bytes, NUL: 48 bytes in all); a resend is
    // acked again.
    msg->SetAckId("abc");
    for (int resend = 0; resend < 2; ++resend) {
      flag = false;
      std::vector<std::string> sent = Deliver(*msg);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].size(), 48u);
      EXPECT_EQ(sent[0].substr(kMsgHeaderLen), std::string("\x03\x00\x00\x00" "abc\x00", 8));
      EXPECT_EQ(AckIdOf(sent[0]), "abc");
      EXPECT_TRUE(flag);
    }

    // Three bytes, a length beyond the payload and a missing terminator are refused; bytes
    // after the terminator are ignored.
    flag = false;
    EXPECT_TRUE(Refused(WithPayload(*msg, std::string("\x00\x00\x00", 3))));
    EXPECT_TRUE(Refused(WithPayload(*msg, U32(9) + std::string("abc\0", 4))));
    EXPECT_TRUE(Refused(WithPayload(*msg, U32(3) + std::string("abcX", 4))));
    EXPECT_FALSE(flag);
    EXPECT_EQ(AckIdOf(DeliverWire(WithPayload(*msg, U32(2) + std::string("ok\0tail", 7)))[0]), "ok");
    EXPECT_TRUE(flag);

    // Only a known mgr counts; a stranger gets no ack.
    flag = false;
    EXPECT_TRUE(Deliver(*msg, kStranger).empty());
    EXPECT_FALSE(flag);
  }
  EXPECT_TRUE(log_.Contains("Received a RefreshS3InfoMsg. from="));
  EXPECT_TRUE(log_.Contains("Received a RefreshRecycleInfoMsg. from="));
}

// ---- the IO-block request with the job ----

class SetOsdBlockTest : public RefreshHandlersTest {
 protected:
  void SetUp() override {
    app_.job = &job_;
  }
  void TearDown() override {
    job_.TerminateSelf();
    if (job_.started()) job_.Join();
    app_.job = nullptr;
  }
  // The answer's result.
  uint32_t Ask(const char* from = kMgrIp) {
    std::vector<std::string> sent = Deliver(SetOsdBlockMsg(), from);
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return 0xFFFFFFFF;
    SetOsdBlockRespMsg resp;
    resp.header() = NetMessageHeader::Parse(sent[0].data(), sent[0].size());
    EXPECT_EQ(resp.msg_type(), SetOsdBlockRespMsg::kMsgType);
    EXPECT_TRUE(resp.DecodePayload(sent[0].data() + kMsgHeaderLen, sent[0].size() - kMsgHeaderLen));
    return resp.value();
  }
  bool WaitForState(IoBlockState state) {
    for (int i = 0; i < 2000; ++i) {
      if (job_.StateOf(kLocal) == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  static constexpr uint16_t kLocal = synctest::SyncTestApp::kLocalId;
  SwitchOssMasterJob job_{1, NodeType::kMds};
};

TEST_F(SetOsdBlockTest, FirstRequestStartsTheBlockAndOkComesOnceBlocked) {
  const uint32_t kOk = 0;
  const uint32_t kTryAgain = static_cast<uint32_t>(OrvuErr::TryAgain);
  // Not running yet: the entry stays pending, so the block cannot complete.
  EXPECT_EQ(Ask(), kTryAgain);
  EXPECT_TRUE(app_.switching);
  EXPECT_EQ(job_.StateOf(kLocal), kIoBlockPending);
  EXPECT_TRUE(log_.Contains("SetOsdBlock return err=TryAgain at=29"));
  EXPECT_EQ(Ask(), kTryAgain);
  EXPECT_TRUE(log_.Contains("SetOsdBlock return err=TryAgain at=21"));

  job_.Start();
  ASSERT_TRUE(WaitForState(kIoBlockBlocked));
  EXPECT_EQ(app_.barriers(), std::vector<uint16_t>{kLocal});
  EXPECT_EQ(Ask(), kOk);
  EXPECT_TRUE(log_.Contains("SetOsdBlock return err=OK at=19"));

  // The flag cleared with the entry blocked: the next request starts a new block.
  app_.switching = false;
  EXPECT_EQ(Ask(), kTryAgain);
  EXPECT_TRUE(app_.switching);
  ASSERT_TRUE(WaitForState(kIoBlockBlocked));
  EXPECT_EQ(app_.barriers().size(), 2u);
  EXPECT_TRUE(log_.Contains("Io block used="));
  EXPECT_TRUE(log_.Contains("osds=3"));
}

TEST_F(SetOsdBlockTest, FlagClearedWhileTheBarrierRunsStartsNothing) {
  std::atomic<bool> release{false};
  app_.barrier_hook = [&](unsigned short) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  job_.Start();
  Ask();
  ASSERT_TRUE(WaitForState(kIoBlockBlocking));
  app_.switching = false;
  EXPECT_EQ(Ask(), static_cast<uint32_t>(OrvuErr::TryAgain));
  EXPECT_FALSE(app_.switching);
  EXPECT_EQ(job_.StateOf(kLocal), kIoBlockBlocking);
  release = true;
  ASSERT_TRUE(WaitForState(kIoBlockBlocked));
  EXPECT_EQ(app_.barriers().size(), 1u);
}

TEST_F(SetOsdBlockTest, StrangerIsRefusedWithoutChange) {
  EXPECT_EQ(Ask(kStranger), static_cast<uint32_t>(OrvuErr::TryAgain));
  EXPECT_FALSE(app_.switching);
  EXPECT_EQ(job_.StateOf(kLocal), kIoBlockIdle);
  // The feature flags 1 and 2 are accepted; others are refused before the handler.
  SetOsdBlockMsg flagged;
  flagged.set_feature_flags(3);
  EXPECT_EQ(Deliver(flagged).size(), 1u);
  flagged.set_feature_flags(4);
  EXPECT_TRUE(Refused(Wire(flagged)));
}

}  // namespace
