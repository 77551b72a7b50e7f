/*
 * Exercises the metadata server's message factory as a table, by asking for bare type numbers, and
 * as a decoder, by handing it serialized bytes. The decoding tests turn a message into bytes, pass
 * them to CreateMessage and cast the result to the class it must have. The fixture at the end puts
 * the same factory behind a connection: Serve writes a payload into one end of a socket pair, runs
 * the request work on the other and tells whether the connection was handed back. Once Serve
 * returns false the server socket is gone, so a test needs a new pair before it serves again.
 */
#include "mds/net/NetMessageFactory.h"

#include <gtest/gtest.h>

#include "common/net/message/AckMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/config/ConnAuthHash.h"
#include "common/net/message/ChannelSetupMsgs.h"
#include "common/net/sock/AckMsgEx.h"
#include "common/net/sock/IncomingPreprocessedMsgWork.h"
#include "common/nodes/NodeListMsgs.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/support/LogCapture.h"

namespace {

TEST(NetMessageFactory, EveryRowBuildsItsOwnType) {
  NetMessageFactory factory;
  std::vector<unsigned short> types = NetMessageFactory::RequestTypes();
  ASSERT_FALSE(types.empty());
  for (unsigned short type : types) {
    SCOPED_TRACE(type);
    std::unique_ptr<NetMessage> a = factory.CreateMessage(type);
    // Two calls per type show that each builds a fresh object. Both stay alive until the
    // comparison, so equal addresses could only mean a shared object.
    std::unique_ptr<NetMessage> b = factory.CreateMessage(type);
    ASSERT_NE(a, nullptr);
    // An unknown type yields a message of type 0, not null, so this check is the one that catches
    // a listed type without a row.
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
  // The bytes came from a plain AckMsg, so the cast shows that the type number alone selects
  // AckMsgEx.
  auto* handler = dynamic_cast<AckMsgEx*>(msg.get());
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->ack_id(), "ack-17");
}

std::string WireOf(const NetMessage& msg) {
  char buf[4096];
  bool ok = false;
  uint32_t len = msg.Serialize(buf, sizeof(buf), &ok);
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(ok);
  return std::string(buf, len);
}

// Replies that carry node lists come back from management and metadata peers; the server's own
// factory must read them.
TEST(NetMessageFactory, NodeListRepliesParse) {
  NetMessageFactory factory;
  GetNodesRespMsg nodes;
  nodes.set_feature_flags(GetNodesRespMsg::kFlagLastPage);
  nodes.nodes = {std::make_shared<Node>("mds-b", 5, 8005)};
  nodes.root_node_id = 9;
  nodes.last_page = true;
  std::string wire = WireOf(nodes);
  std::unique_ptr<NetMessage> parsed = factory.CreateMessage(wire.data(), wire.size());
  auto* reply = dynamic_cast<GetNodesRespMsg*>(parsed.get());
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(reply->nodes.size(), 1u);
  EXPECT_EQ(reply->nodes[0]->name(), "mds-b");
  EXPECT_EQ(reply->root_node_id, 9u);
  EXPECT_TRUE(reply->last_page);

  GetVersionRespMsg version;
  version.nodes = {std::make_shared<Node>("mgr", 1, 8008)};
  std::string vwire = WireOf(version);
  // Assigning here destroys the first reply, so the pointer taken from it above must not be used
  // after this line.
  parsed = factory.CreateMessage(vwire.data(), vwire.size());
  auto* vreply = dynamic_cast<GetVersionRespMsg*>(parsed.get());
  ASSERT_NE(vreply, nullptr);
  ASSERT_EQ(vreply->nodes.size(), 1u);
  EXPECT_EQ(vreply->nodes[0]->name(), "mgr");
}

// The channel set-up messages through the request path of a stream connection, with this
// server's factory: the connection is kept, and it is authenticated only by the right value.
class ChannelSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.factory = &factory_;
    app_.ring.Set({&endpoint_});
    StandardSocket* client = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server_, &client);
    client_.reset(client);
  }
  // The pointer is null when the work closed the connection, and deleting null does nothing.
  void TearDown() override { delete server_; }

  // Serves one request on the connection; true when the connection came back to a listener.
  bool Serve(const NetMessage& msg) {
    std::string wire = WireOf(msg);
    // Only the payload goes through the socket; the work receives the header already parsed, as
    // its constructor argument.
    msgsrv_test::SendAll(client_.get(), wire.substr(kMsgHeaderLen));
    IncomingPreprocessedMsgWork work(&app_, server_, NetMessageHeader::Parse(wire.data(), wire.size()));
    std::vector<char> in(256), out(4096);
    work.Process(in.data(), static_cast<unsigned>(in.size()), out.data(), static_cast<unsigned>(out.size()));
    SockHandoverPipe::Record rec{};
    if (endpoint_.Next(&rec) && rec.sock == server_) return true;
    server_ = nullptr;  // closed and deleted by the work
    return false;
  }

  LogCapture log_;
  msgsrv_test::MsgTestApp app_;
  NetMessageFactory factory_;
  msgsrv_test::RecordingEndpoint endpoint_;
  // A raw pointer because ownership moves: the work may delete the socket, and TearDown deletes it
  // otherwise.
  StandardSocket* server_ = nullptr;
  std::unique_ptr<StandardSocket> client_;
};

TEST_F(ChannelSetupTest, PeerInfoRecordsThePeerAndKeepsTheConnection) {
  // ASSERT, because a false result leaves server_ null and the next lines dereference it.
  ASSERT_TRUE(Serve(PeerInfoMsg(NodeType::kMds, 12)));
  EXPECT_EQ(server_->peer_node_type_, NodeType::kMds);
  EXPECT_EQ(server_->peer_node_id_, 12u);
}

TEST_F(ChannelSetupTest, OnlyTheConfiguredValueAuthenticates) {
  const char key[] = "shared secret of the cluster";
  app_.auth_hash = cfg::ConnAuthHashOf(key, sizeof(key) - 1);
  // Flipping the lowest bit gives a value sure to differ from the configured one. The connection
  // survives the wrong value but stays unauthenticated.
  ASSERT_TRUE(Serve(AuthenticateChannelMsg(app_.auth_hash ^ 1)));
  EXPECT_FALSE(server_->authenticated_);
  EXPECT_TRUE(log_.Contains("Sent wrong authentication. peer="));
  // Unauthenticated, any other request is refused and the connection closed.
  EXPECT_FALSE(Serve(PeerInfoMsg(NodeType::kMds, 12)));

  // The refusal above ended the old connection, so the right value is tried on a new pair.
  StandardSocket* client = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server_, &client);
  client_.reset(client);
  ASSERT_TRUE(Serve(AuthenticateChannelMsg(app_.auth_hash)));
  EXPECT_TRUE(server_->authenticated_);
  ASSERT_TRUE(Serve(PeerInfoMsg(NodeType::kMds, 12)));
  EXPECT_EQ(server_->peer_node_id_, 12u);
}

}  // namespace
