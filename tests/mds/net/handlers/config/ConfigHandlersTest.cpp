// The configuration get and the refresh request through the server's request path: a socket
// pair, the request work and this server's factory.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/net/message/AckMsg.h"
#include "common/net/message/ConfigMsgs.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/TimerQueue.h"
#include "common/threading/Work.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/config/ConfigApp.h"
#include "mds/net/handlers/config/RefreshConfigMsgEx.h"
#include "tests/common/config/ConfigTestUtil.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"
#include "tests/support/ConfigAppDefaults.h"

using namespace msgsrv_test;

namespace {

class ConfigTestApp : public MsgTestApp, public testsupport::ConfigAppDefaults {
 public:
  Config* running_config() override { return config; }
  MultiWorkQueue* gc_queue() override { return gc.get(); }
  MultiWorkQueue* s3_gc_queue() override { return s3_gc.get(); }
  bool IsKnownMgrAddr(const IpAddr&) override { return known_mgr; }
  TimerQueue* GetConfigQueue() override { return config_queue ? config_queue : AbstractApp::GetConfigQueue(); }
  void DownloadAndApplyDynamicConfig() override { runs++; }

  Config* config = nullptr;
  std::shared_ptr<MultiWorkQueue> gc = std::make_shared<MultiWorkQueue>(5, 1000);
  std::shared_ptr<MultiWorkQueue> s3_gc = std::make_shared<MultiWorkQueue>(6, 1000);
  bool known_mgr = true;
  TimerQueue* config_queue = nullptr;
  std::atomic<int> runs{0};
};

class ConfigHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = LoadConfig(dir_, {"nr_workers=10"});
    app_.config = config_.get();
    app_.factory = &factory_;
    app_.ring.Set({&endpoint_});
    StandardSocket* client = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server_, &client);
    client_.reset(client);
  }
  void TearDown() override { delete server_; }

  void Run(NetMessage& req) {
    std::string wire = Wire(req);
    NetMessageHeader header = NetMessageHeader::Parse(wire.data(), wire.size());
    SendAll(client_.get(), wire.substr(kMsgHeaderLen));
    IncomingPreprocessedMsgWork work(&app_, server_, header);
    char in[512], out[512];
    work.Process(in, sizeof(in), out, sizeof(out));
    // The connection goes back to its listener after each request.
    SockHandoverPipe::Record rec{};
    endpoint_.Next(&rec);
  }
  // Whether a reply is waiting; Process is synchronous, so any reply was written already.
  bool ReplyWaiting() {
    struct pollfd pfd{client_->GetFD(), POLLIN, 0};
    return poll(&pfd, 1, 0) == 1;
  }
  template <class M>
  std::unique_ptr<M> ReadReply() {
    char* buf = reply_buf_;  // decoded views point here
    client_->RecvExactT(buf, kMsgHeaderLen, 0, 5000);
    NetMessageHeader h = NetMessageHeader::Parse(buf, kMsgHeaderLen);
    EXPECT_EQ(h.msg_type, M::kMsgType);
    if (h.msg_len > sizeof(reply_buf_)) return nullptr;
    client_->RecvExactT(buf + kMsgHeaderLen, h.msg_len - kMsgHeaderLen, 0, 5000);
    auto msg = std::make_unique<M>();
    msg->header() = h;
    if (!msg->DecodePayload(buf + kMsgHeaderLen, h.msg_len - kMsgHeaderLen)) return nullptr;
    return msg;
  }
  std::unique_ptr<ConfigRespMsg> Get(const std::string& key, uint32_t op = 0) {
    ConfigMsg req;
    req.op = op;
    req.key = key;
    req.node_type = NodeType::kMds;
    Run(req);
    if (!ReplyWaiting()) return nullptr;
    return ReadReply<ConfigRespMsg>();
  }

  char reply_buf_[1024];
  ScopedTestLog log_;
  ScratchDir dir_;
  std::unique_ptr<Config> config_;
  NetMessageFactory factory_;
  ConfigTestApp app_;
  RecordingEndpoint endpoint_;
  StandardSocket* server_ = nullptr;
  std::unique_ptr<StandardSocket> client_;
};

TEST_F(ConfigHandlersTest, GetAnswersValueStateAndRuntimeFigure) {
  app_.gc->AddIndirectWork(new DummyWork(), 0);
  app_.gc->AddIndirectWork(new DummyWork(), 0);
  app_.s3_gc->AddIndirectWork(new DummyWork(), 0);

  auto resp = Get("gc_work_pause");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result, OrvuErr::OK);
  EXPECT_EQ(resp->feature_flags(), ConfigRespMsg::kFlagItemInfo);
  EXPECT_EQ(resp->item_info.at(ConfigRespMsg::kConfigInfoValue), config_->gc_work_pause.StrVal());
  EXPECT_EQ(resp->item_info.at(ConfigRespMsg::kConfigInfoState), "");
  EXPECT_EQ(resp->item_info.at(ConfigRespMsg::kConfigInfoRuntime), "3");
  EXPECT_TRUE(log_.Contains("Fetch worker localsize=2 s3size=1"));

  // A change not yet taken over by the pools reads as "setting".
  std::map<std::string, std::string> kv{{"nr_workers", "12"}};
  config_->DynamicSetConfig(kv);
  resp = Get("nr_workers");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->item_info.at(ConfigRespMsg::kConfigInfoValue), "12");
  EXPECT_EQ(resp->item_info.at(ConfigRespMsg::kConfigInfoState), "setting");
  EXPECT_EQ(resp->item_info.count(ConfigRespMsg::kConfigInfoRuntime), 0U);
}

TEST_F(ConfigHandlersTest, GetRefusalsAndMask) {
  for (const char* key : {"", "no_such_key"}) {
    auto resp = Get(key);
    ASSERT_TRUE(resp) << key;
    EXPECT_EQ(resp->result, OrvuErr::DontExist);
    EXPECT_TRUE(resp->item_info.empty());
  }
  EXPECT_TRUE(log_.Contains("Failed to get config for key=no_such_key err=ENOENT"));

  EXPECT_FALSE(Get("log_level", 1));  // only gets are answered
  EXPECT_TRUE(log_.Contains("Received ConfigMsg key=log_level op=1 from="));

  auto resp = Get("etcd_user_password");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->item_info.at(ConfigRespMsg::kConfigInfoValue), cfg::kCredentialMask);
}

TEST_F(ConfigHandlersTest, RefreshQueuesOneRunAndAcknowledges) {
  // One worker, held by a task queued first: the refresh cannot start until the test lets it,
  // however slowly the test itself runs (the refresh's delay is a millisecond).
  TimerQueue queue(1, 1);
  app_.config_queue = &queue;
  std::atomic<bool> gate{true};
  queue.Enqueue(0, [&gate] {
    while (gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });

  RefreshConfigMsg req;
  req.SetAckId("abc");
  Run(req);
  auto ack = ReadReply<AckMsg>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->ack_id(), "abc");

  // A second request while the first is still queued joins it.
  RefreshConfigMsg again;
  Run(again);
  EXPECT_FALSE(ReplyWaiting());  // no ack id: no acknowledgement
  EXPECT_TRUE(RefreshConfigMsgEx::RefreshPending());
  gate = false;
  for (int i = 0; i < 5000 && app_.runs.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A marker queued after the run has run once the run (and anything queued before it) ended.
  std::atomic<bool> marker{false};
  queue.Enqueue(0, [&marker] { marker = true; });
  for (int i = 0; i < 5000 && !marker.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(app_.runs.load(), 1);
  EXPECT_FALSE(RefreshConfigMsgEx::RefreshPending());

  // Once that run started, the next request queues a new one.
  Run(again);
  for (int i = 0; i < 5000 && app_.runs.load() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(app_.runs.load(), 2);
  EXPECT_FALSE(RefreshConfigMsgEx::RefreshPending());
  queue.TerminateSelf();
  queue.Join();
}

TEST_F(ConfigHandlersTest, RefreshRefusedWithoutQueueOrFromUnknownPeer) {
  RefreshConfigMsg req;
  req.SetAckId("abc");
  app_.known_mgr = false;
  Run(req);
  EXPECT_FALSE(ReplyWaiting());
  EXPECT_TRUE(log_.Contains("Refused RefreshConfigMsg from unknown mgr."));

  app_.known_mgr = true;
  Run(req);  // no configuration queue: the base answer, nothing queued, no ack
  EXPECT_TRUE(log_.Contains("BUG!!! Run here unexpected"));
  EXPECT_FALSE(ReplyWaiting());
  EXPECT_EQ(app_.runs.load(), 0);
}

TEST_F(ConfigHandlersTest, RefreshWithoutTheNulAfterItsIdIsRefused) {
  std::string wire = HeaderOnly(RefreshConfigMsg::kMsgType, kMsgHeaderLen + 7) + std::string("\x03\0\0\0abc", 7);
  NetMessageHeader header = NetMessageHeader::Parse(wire.data(), wire.size());
  SendAll(client_.get(), wire.substr(kMsgHeaderLen));
  IncomingPreprocessedMsgWork work(&app_, server_, header);
  char in[512], out[512];
  work.Process(in, sizeof(in), out, sizeof(out));
  server_ = nullptr;  // a refused request drops its connection
  EXPECT_TRUE(PeerClosed(client_.get()));
  EXPECT_EQ(app_.runs.load(), 0);
  EXPECT_FALSE(RefreshConfigMsgEx::RefreshPending());
}

TEST_F(ConfigHandlersTest, FactoryRowsCreateTheHandlers) {
  EXPECT_NE(dynamic_cast<RefreshConfigMsgEx*>(factory_.CreateMessage(1090).get()), nullptr);
  EXPECT_NE(dynamic_cast<ConfigMsg*>(factory_.CreateMessage(1088).get()), nullptr);
}

}  // namespace
