// A request on a stream connection through the request work and this server's factory.
#include <gtest/gtest.h>

#include "common/net/message/ChannelSetupMsgs.h"
#include "mds/net/NetMessageFactory.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"

using namespace msgsrv_test;

namespace {

class RequestPathTest : public ::testing::Test {
 protected:
  // Builds a connected pair in one process. The client end is owned by the fixture, while the
  // server end stays a raw pointer because the request work takes it over.
  void SetUp() override {
    app_.factory = &factory_;
    app_.ring.Set({&endpoint_});
    StandardSocket* client = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server_, &client);
    client_.reset(client);
  }

  void Run(const std::string& wire) {
    // The header is parsed here and passed to the work, so the socket carries just the bytes that
    // follow it.
    NetMessageHeader header = NetMessageHeader::Parse(wire.data(), wire.size());
    SendAll(client_.get(), wire.substr(kMsgHeaderLen));
    IncomingPreprocessedMsgWork work(&app_, server_, header);
    char in[256], out[256];
    work.Process(in, sizeof(in), out, sizeof(out));
  }

  ScopedTestLog log_;
  NetMessageFactory factory_;
  MsgTestApp app_;
  RecordingEndpoint endpoint_;
  StandardSocket* server_ = nullptr;
  std::unique_ptr<StandardSocket> client_;
};

TEST_F(RequestPathTest, SetChannelDirectSwitchesTheConnectionAndHandsItBack) {
  ASSERT_TRUE(server_->direct_);
  // The value 0 is what turns direct_ off; the check above makes sure it was on before.
  SetChannelDirectMsg req(0);
  Run(Wire(req));
  SockHandoverPipe::Record rec{};
  ASSERT_TRUE(endpoint_.Next(&rec));
  EXPECT_EQ(rec.kind, SockHandoverPipe::kReturned);
  ASSERT_EQ(rec.sock, server_);
  EXPECT_FALSE(server_->direct_);
  // The record hands the connection back to the test, which now has to free it.
  delete rec.sock;
}

TEST_F(RequestPathTest, TypeThisServerDoesNotServeClosesTheConnection) {
  // Its reply, 2012, is in this server's reply table, but that does not make the request one it
  // serves.
  Run(HeaderOnly(2011, 40));
  EXPECT_TRUE(PeerClosed(client_.get()));
  EXPECT_TRUE(log_.Contains("Received a invalid msg from=0.0.Localhost:PeerFD#"));
}

}  // namespace
