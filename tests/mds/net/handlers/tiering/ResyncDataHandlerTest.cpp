// The resync record query (2179) on a stream connection through the request work and this
// server's factory, over a real S3 store.
#include <gtest/gtest.h>

#include <cstring>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringResyncMsgs.h"
#include "common/net/message/TieringRunMsgs.h"
#include "common/toolkit/SocketTk.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/TieringEngine.h"
#include "mds/tiering/TieringRecorder.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"
#include "tests/support/TieringAppDefaults.h"

using namespace msgsrv_test;

namespace {

// Drives one resync query end to end over a loopback TCP pair: the fixture sends a request from
// the client side, runs the server's request work on the test thread, and reads the reply back
// from the same client socket. The app class supplies the work with the store, an engine and the
// answers it asks of its host. The accepted socket passes from the fixture to the work and comes
// back through the app's ring, so one connection serves several queries in a row. Records are put
// in the store before a query, which then reports them.
class ResyncQueryApp : public MsgTestApp, public testsupport::TieringAppDefaults {
 public:
  bool IsKnownMgrAddr(const IpAddr& addr) override { return mgr_is_loopback && addr.ToStr() == "127.0.0.1"; }
  bool IsMasterServer() override { return true; }
  bool IsLocalUpAndClean() override { return true; }
  bool mirror_resync_running() override { return false; }
  bool AppTerminating() override { return false; }
  S3Store* tiering_s3_store() override { return has_store ? &store : nullptr; }
  tiering::TieringEngine* tiering_engine() override { return engine.get(); }
  MultiWorkQueue* tiering_flush_queue() override { return nullptr; }
  MetaKV* meta_kv() override { return nullptr; }
  uint32_t master_switch_delay_ms() override { return 0; }
  uint32_t nr_threads_s3_put() override { return 0; }
  uint32_t nr_threads_s3_scan() override { return 1; }

  bool mgr_is_loopback = true;
  bool has_store = true;
  S3Store store;
  // Declared after the store, so it is destroyed first, while the store still exists.
  std::unique_ptr<tiering::TieringEngine> engine = std::make_unique<tiering::TieringEngine>(this);
};

class ResyncDataHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.factory = &factory_;
    app_.ring.Set({&endpoint_});
    StandardSocket listener(AF_INET, SOCK_STREAM, 0, {});
    IpAddr lo;
    SocketTk::IpstrToAddr("127.0.0.1", &lo);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which one, for the
    // client to connect to.
    listener.Bind(lo, 0);
    listener.Listen();
    struct sockaddr_in sa {};
    socklen_t len = sizeof(sa);
    getsockname(listener.GetFD(), reinterpret_cast<struct sockaddr*>(&sa), &len);
    client_ = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    // The connect completes against the listen backlog, so one thread can connect first and accept
    // afterwards.
    client_->Connect(lo, ntohs(sa.sin_port));
    server_ = listener.Accept(nullptr, nullptr);
    S3TieringCfg rule;
    rule.tid = 7;
    // Only id 7 gets a rule. The test also records a state for id 9, which has none, and expects
    // it in the reply all the same.
    app_.store.AddS3TieringCfg(7, rule);
  }
  void TearDown() override { delete server_; }

  // Sends the request, runs its work and returns the reply's type and payload.
  std::pair<uint16_t, std::string> Run(NetMessage& req) {
    std::string wire = Wire(req);
    NetMessageHeader header = NetMessageHeader::Parse(wire.data(), wire.size());
    // The work is given the header already parsed, so only the bytes after it go over the socket,
    // and they must be there before Process runs.
    SendAll(client_.get(), wire.substr(kMsgHeaderLen));
    IncomingPreprocessedMsgWork work(&app_, server_, header);
    // The work holds the socket from here on; clearing the pointer keeps TearDown from deleting it
    // as well.
    server_ = nullptr;
    char in[512], out[512];
    work.Process(in, sizeof(in), out, sizeof(out));
    char buf[512];
    client_->RecvExactT(buf, kMsgHeaderLen, 0, 5000);
    NetMessageHeader h = NetMessageHeader::Parse(buf, kMsgHeaderLen);
    EXPECT_LE(h.msg_len, sizeof(buf));
    client_->RecvExactT(buf + kMsgHeaderLen, h.msg_len - kMsgHeaderLen, 0, 5000);
    SockHandoverPipe::Record rec{};
    // The ring hands the socket back once the work is done; taking it here lets the next Run use
    // the same connection and gives TearDown its owner's duty again.
    EXPECT_TRUE(endpoint_.Next(&rec));
    server_ = static_cast<StandardSocket*>(rec.sock);
    return {h.msg_type, std::string(buf + kMsgHeaderLen, h.msg_len - kMsgHeaderLen)};
  }
  GetS3TieringResyncDataRespMsg Query(std::vector<uint32_t> ids, std::string* payload) {
    GetS3TieringResyncDataMsg req;
    req.tiering_ids = std::move(ids);
    auto reply = Run(req);
    EXPECT_EQ(reply.first, GetS3TieringResyncDataRespMsg::kMsgType);
    *payload = reply.second;
    GetS3TieringResyncDataRespMsg resp;
    EXPECT_TRUE(resp.DecodePayload(reply.second.data(), reply.second.size()));
    return resp;
  }

  ScopedTestLog log_;
  NetMessageFactory factory_;
  ResyncQueryApp app_;
  RecordingEndpoint endpoint_;
  StandardSocket* server_ = nullptr;
  std::unique_ptr<StandardSocket> client_;
};

// A repeated id gives its record twice, in request order; ids without a record are skipped,
// each with its line; the result is always 0.
TEST_F(ResyncDataHandlerTest, RecordsInRequestOrderWithRepeats) {
  app_.store.SetTieringResyncState(7, TieringResyncStatus::kRunning, true);
  app_.store.SetTieringResyncState(9, TieringResyncStatus::kRunning, false);
  std::string payload;
  GetS3TieringResyncDataRespMsg resp = Query({9, 5, 7, 9}, &payload);
  EXPECT_EQ(resp.result, 0u);
  ASSERT_EQ(resp.infos.size(), 3u);
  auto it = resp.infos.begin();
  EXPECT_EQ((it++)->tieringid, 9u);
  // The increment above has already moved on, so this checks the second record, id 7, the one
  // stored with true.
  EXPECT_TRUE(it->is_full);
  EXPECT_EQ((it++)->tieringid, 7u);
  EXPECT_EQ(it->tieringid, 9u);
  EXPECT_EQ(it->status, TieringResyncStatus::kRunning);
  // 4 bytes of result, 8 of list head and three records of 53 bytes make 171.
  EXPECT_EQ(payload.size(), 4u + 8 + 3 * 53);
  EXPECT_NE(log_.Read().find("No find tieringid=5 resync info."), std::string::npos);

  resp = Query({}, &payload);
  // The explicit length 12 is needed because the literal starts with a NUL, where a plain
  // conversion would stop and give an empty string.
  EXPECT_EQ(payload, std::string("\0\0\0\0\x08\0\0\0\0\0\0\0", 12));
}

}  // namespace
