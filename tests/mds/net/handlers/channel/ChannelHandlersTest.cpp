// The channel requests through the server's own request path: a request work on one end of a
// socket pair, this server's factory, and a stand-in application that answers the slots the
// handlers call and counts client-list refreshes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/cluster/MirrorMapper.h"
#include "common/config/ConnAuthHash.h"
#include "common/net/message/ChannelSetupMsgs.h"
#include "common/net/message/MirrorPingMsg.h"
#include "common/net/message/QueryWorkTimeMsgs.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/threading/Work.h"
#include "mds/net/NetMessageFactory.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/support/LogCapture.h"

namespace {

class ChannelApp : public msgsrv_test::MsgTestApp {
 public:
  uint32_t GetNodeType() override { return local_type; }
  MirrorMapper* mds_map_general() const override { return mds_map; }
  NodeStoreClients* getClientNodes() const override { return clients; }
  // Counts before it blocks, so a test can see the refresh while it is still running. With
  // hold_refresh set it signals entered and waits for release; a promise can be fulfilled once, so
  // one refresh per app can be held.
  std::vector<std::shared_ptr<Node>> DownloadAndSyncClientsWithoutSyncSession() override {
    ++refreshes;
    if (hold_refresh) {
      entered.set_value();
      release.wait();
    }
    return {};
  }

  uint32_t local_type = 1;
  MirrorMapper* mds_map = nullptr;
  NodeStoreClients* clients = nullptr;
  // Atomic because a worker thread may raise it while the test thread reads it.
  std::atomic<int> refreshes{0};
  // Plain, since the test changes it either before the worker starts or after entered has been
  // signalled, when the worker has already read it.
  bool hold_refresh = false;
  std::promise<void> entered;
  std::shared_future<void> release;
};

// The whole message as bytes, header first; it must fit into 4096 bytes or the EXPECT fails.
std::string WireOf(const NetMessage& msg) {
  char buf[4096];
  bool ok = false;
  uint32_t len = msg.Serialize(buf, sizeof(buf), &ok);
  EXPECT_TRUE(ok);
  return std::string(buf, len);
}

// One end of a socket pair served by request works, the other written and read by the test.
struct Connection {
  Connection() {
    StandardSocket* c = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server, &c);
    client.reset(c);
  }
  // The server end is a raw pointer because the work may close and delete it. HandedBack then sets
  // it to null, so this delete frees a socket that is still alive and does nothing otherwise.
  ~Connection() { delete server; }
  StandardSocket* server = nullptr;
  std::unique_ptr<StandardSocket> client;
};

class ChannelHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.factory = &factory_;
    // With a single endpoint in the ring, a connection given back by a work can arrive in one
    // place only, where HandedBack looks for it.
    app_.ring.Set({&endpoint_});
  }

  // Serves one request on conn; true when the connection came back to a listener.
  bool Serve(Connection& conn, const NetMessage& msg) {
    std::string wire = WireOf(msg);
    // Just the payload goes through the socket. The work gets the header already parsed, as if a
    // listener had read it, and receives the rest itself.
    msgsrv_test::SendAll(conn.client.get(), wire.substr(kMsgHeaderLen));
    IncomingPreprocessedMsgWork work(&app_, conn.server, NetMessageHeader::Parse(wire.data(), wire.size()));
    std::vector<char> in(256), out(8192);
    work.Process(in.data(), static_cast<unsigned>(in.size()), out.data(), static_cast<unsigned>(out.size()));
    // The hand-over happens inside Process: nothing to wait for.
    return HandedBack(conn);
  }
  // Takes the record out of the pipe, so it may be asked once per served request. The poll has
  // timeout 0 and does not wait: if this connection is not there, it counts as closed and its
  // pointer is cleared.
  bool HandedBack(Connection& conn) {
    SockHandoverPipe* pipe = endpoint_.accepted_sock_pipe();
    struct pollfd pfd {};
    pfd.fd = pipe->read_fd();
    pfd.events = POLLIN;
    SockHandoverPipe::Record rec{};
    if (poll(&pfd, 1, 0) == 1 && pipe->Receive(&rec) && rec.sock == conn.server) return true;
    conn.server = nullptr;  // closed and deleted by the work
    return false;
  }

  // The next reply on the client side, parsed by this server's factory.
  std::unique_ptr<NetMessage> ReadReply(Connection& conn) {
    reply_buf_.assign(kMsgHeaderLen, '\0');
    conn.client->RecvExactT(reply_buf_.data(), kMsgHeaderLen, 0, 5000);
    NetMessageHeader h = NetMessageHeader::Parse(reply_buf_.data(), kMsgHeaderLen);
    reply_buf_.resize(h.msg_len);
    if (h.msg_len > kMsgHeaderLen) {
      conn.client->RecvExactT(reply_buf_.data() + kMsgHeaderLen, h.msg_len - kMsgHeaderLen, 0, 5000);
    }
    return factory_.CreateMessage(reply_buf_.data(), reply_buf_.size());
  }

  LogCapture log_{kLogDbg};
  ChannelApp app_;
  NetMessageFactory factory_;
  msgsrv_test::RecordingEndpoint endpoint_;
  std::string reply_buf_;
};

TEST_F(ChannelHandlersTest, AuthenticationMarksOnlyTheRightValueAndNeverLogsIt) {
  const char key[] = "shared secret of the cluster";
  // The size less one leaves the terminating NUL out of the hash.
  const uint64_t right = cfg::ConnAuthHashOf(key, sizeof(key) - 1);
  // Flipping some bits with a constant other than zero guarantees a value that differs from the
  // right one.
  const uint64_t wrong = right ^ 0x5A5A;
  // A configured value of 0 turns the check off, so anything is accepted. The last row shows that
  // a wrong value does not take back an authentication already given.
  struct Case {
    const char* what;
    uint64_t configured;
    std::vector<uint64_t> sent;
    bool authenticated;
    bool next_request_served;
  } cases[] = {
      {"off: any value", 0, {wrong}, true, true},
      {"right value", right, {right}, true, true},
      {"wrong value", right, {wrong}, false, false},
      {"wrong after right", right, {right, wrong}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_.auth_hash = c.configured;
    Connection conn;
    // The connection is given back even after a wrong value; the refusal shows at the next
    // request, the ping below, which closes it.
    for (uint64_t v : c.sent) ASSERT_TRUE(Serve(conn, AuthenticateChannelMsg(v)));
    EXPECT_EQ(conn.server->authenticated_, c.authenticated);
    const bool served = Serve(conn, MirrorPingMsg());
    EXPECT_EQ(served, c.next_request_served);
    if (served) {
      EXPECT_EQ(ReadReply(conn)->msg_type(), MirrorPongMsg::kMsgType);
    }
  }
  const std::string log = log_.Read();
  // Two rows send a wrong value while the check is on: "wrong value" and "wrong after right". Of
  // these the second is already authenticated, so just one ping is rejected.
  EXPECT_EQ(log_.Count("Sent wrong authentication. peer="), 2u) << log;
  EXPECT_EQ(log_.Count("Rejecting msg from unauth peer="), 1u);
  // Looks for both values in decimal and in hexadecimal, so that neither form slips into the log.
  for (uint64_t v : {right, wrong}) {
    EXPECT_EQ(log.find(std::to_string(v)), std::string::npos);
    char hex[32];
    snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(v));
    EXPECT_EQ(log.find(hex), std::string::npos);
  }
}

TEST_F(ChannelHandlersTest, PeerInfoRecordsThePeerAndRefreshesOnlyForUnknownClients) {
  NodeStoreClients clients(false);
  auto known = std::make_shared<Node>("client-8", 8, 0);
  Node::ExtraTexts texts = known->extra_texts();
  texts.uuid = "c8-uuid";
  known->set_extra_texts(texts);
  ASSERT_TRUE(clients.AddNode(known));
  // Client 8 is in this store and client 7 is not; that is the difference between the first row
  // and the fourth.
  app_.clients = &clients;

  struct Case {
    uint32_t local_type;
    uint32_t peer_type;
    uint32_t peer_id;
    int refreshes;
    const char* peer_text;
  } cases[] = {
      {1, 3, 7, 1, "client.7."},  // unknown client seen by a metadata server
      {2, 3, 7, 1, "client.7."},  // ... by a storage server
      {4, 3, 7, 0, "client.7."},  // other node kinds never refresh
      {1, 3, 8, 0, "client.8."},  // known client
      {1, 2, 7, 0, "oss.7."},
      {1, 4, 7, 0, "mgr.7."},
      {1, 9, 3, 0, "9.3."},  // an unnamed kind prints as its number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer_text);
    app_.local_type = c.local_type;
    // Reset for each row, so the count belongs to this row's single request.
    app_.refreshes = 0;
    Connection conn;
    ASSERT_TRUE(Serve(conn, PeerInfoMsg(static_cast<NodeType>(c.peer_type), c.peer_id)));
    EXPECT_EQ(static_cast<uint32_t>(conn.server->peer_node_type_), c.peer_type);
    EXPECT_EQ(conn.server->peer_node_id_, c.peer_id);
    EXPECT_EQ(app_.refreshes.load(), c.refreshes);
    EXPECT_TRUE(log_.Contains(std::string("Received PeerInfoMsg peer=") + c.peer_text)) << log_.Read();
  }
  EXPECT_TRUE(log_.Contains("node_type=9 node_id=3"));
  EXPECT_TRUE(log_.Contains("node_type=client node_id=7"));
}

TEST_F(ChannelHandlersTest, AClientRefreshInFlightStartsNoOther) {
  app_.hold_refresh = true;
  std::promise<void> release;
  app_.release = release.get_future().share();
  // The future is fetched before the worker starts; the test then waits on it to know that the
  // refresh is under way.
  auto entered = app_.entered.get_future();

  Connection first;
  std::string wire = WireOf(PeerInfoMsg(NodeType::kClient, 21));
  msgsrv_test::SendAll(first.client.get(), wire.substr(kMsgHeaderLen));
  // Built by hand and run on its own thread, because Serve would block inside Process for as long
  // as the refresh is held.
  IncomingPreprocessedMsgWork firstWork(&app_, first.server, NetMessageHeader::Parse(wire.data(), wire.size()));
  std::thread worker([&] {
    // The current app is set per thread, so the new thread needs its own call.
    Thread::SetCurrentApp(&app_);
    std::vector<char> in(256), out(1024);
    firstWork.Process(in.data(), static_cast<unsigned>(in.size()), out.data(), static_cast<unsigned>(out.size()));
  });
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  // The first refresh has passed this check and stays blocked on release; later refreshes return
  // at once.
  app_.hold_refresh = false;
  Connection second;
  // Served on the test thread while the first refresh is still held. Had it waited for that one,
  // the test would hang here, as the release comes later.
  ASSERT_TRUE(Serve(second, PeerInfoMsg(NodeType::kClient, 22)));
  EXPECT_EQ(app_.refreshes.load(), 1) << "the second request waited for nothing and fetched nothing";

  // Must come before the join, since the worker cannot finish until it is released.
  release.set_value();
  worker.join();
  // Asked directly because the first request did not go through Serve. The record of the second
  // connection has already been taken from the pipe, so the next one is this connection's.
  EXPECT_TRUE(HandedBack(first));

  Connection third;
  ASSERT_TRUE(Serve(third, PeerInfoMsg(NodeType::kClient, 23)));
  EXPECT_EQ(app_.refreshes.load(), 2) << "once the first is done the next unknown client refreshes";
}

TEST_F(ChannelHandlersTest, MirrorPingAlwaysAnswersOneAndLogsByMapAndProbeBit) {
  MirrorMapper map(nullptr);
  struct Case {
    uint16_t features;
    bool with_map;
    bool not_constructed;
  } cases[] = {{0, false, true}, {MirrorPingMsg::kProbeFlag, false, false}, {0, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.features << " " << c.with_map);
    app_.mds_map = c.with_map ? &map : nullptr;
    // A new capture for each row, so text from an earlier row cannot satisfy these checks.
    LogCapture log(kLogCtx);
    Connection conn;
    MirrorPingMsg ping;
    ping.set_feature_flags(c.features);
    ASSERT_TRUE(Serve(conn, ping));
    std::unique_ptr<NetMessage> reply = ReadReply(conn);
    auto* pong = dynamic_cast<MirrorPongMsg*>(reply.get());
    ASSERT_NE(pong, nullptr);
    EXPECT_EQ(pong->value(), 1u);
    EXPECT_EQ(log.Contains("Mirror group not constructed yet"), c.not_constructed);
    EXPECT_EQ(log.Contains("Send pong. peer=0.0."), !c.not_constructed) << log.Read();
  }
}

// Is not run by the test; it serves to carry a work info and an operation type into the table.
class ListedWork : public Work {
 public:
  void Process(char*, unsigned, char*, unsigned) override {}
};

TEST_F(ChannelHandlersTest, WorkTimeQueryAnswersTheTableWithTheRequestingPeer) {
  in_addr a4;
  inet_pton(AF_INET, "10.0.0.5", &a4);
  in6_addr mapped;
  inet_pton(AF_INET6, "::ffff:10.0.0.5", &mapped);
  // Declared before the works that are given its address, so it is destroyed after them.
  QueryWorkTimeMsg listed(0);  // the request the listed worker is processing
  // The idle worker is registered like the others but gets no operation, so three workers give two
  // rows.
  struct Busy {
    std::shared_ptr<WorkInfo> info = std::make_shared<WorkInfo>();
    ListedWork work;
  } v4, v6, idle;
  v4.info->worker_name = "w0-0";
  v6.info->worker_name = "w0-1";
  idle.info->worker_name = "w0-2";
  for (Busy* b : {&v4, &v6, &idle}) app_.AddWorkInfo(b->info);
  v4.work.SetWorkInfo(v4.info);
  v4.work.SetOpType("QueryWorkTime", &listed, NodeType::kClient, 7, IpAddr(a4));
  v6.work.SetWorkInfo(v6.info);
  // The same address in its IPv6-mapped form; both rows must show the peer as "client.7.10.0.0.5".
  v6.work.SetOpType("QueryWorkTime", &listed, NodeType::kClient, 7, IpAddr(mapped));

  Connection conn;
  ASSERT_TRUE(Serve(conn, QueryWorkTimeMsg(0)));
  std::unique_ptr<NetMessage> reply = ReadReply(conn);
  auto* table = dynamic_cast<QueryWorkTimeRespMsg*>(reply.get());
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->columns, (std::vector<std::string>{"start_time", "name", "op_type", "used_ms", "details", "from"}));
  ASSERT_EQ(table->rows.size(), 2u);
  for (const auto& row : table->rows) {
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[2], "QueryWorkTime");
    EXPECT_EQ(row[4], "NoMsgDetails");
    EXPECT_EQ(row[5], "client.7.10.0.0.5");
  }
  EXPECT_EQ(table->rows.front()[1], "w0-0");
  EXPECT_EQ(table->rows.back()[1], "w0-1");

  Connection later;
  // The threshold of 3600000 is far above the time these operations have been running, so no row
  // remains, but the six column names still come.
  ASSERT_TRUE(Serve(later, QueryWorkTimeMsg(3600 * 1000)));
  reply = ReadReply(later);
  table = dynamic_cast<QueryWorkTimeRespMsg*>(reply.get());
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->columns.size(), 6u);
  EXPECT_TRUE(table->rows.empty());
  // Both works were given the address of listed, and their infos were handed to app_, which
  // outlives this test body; these calls come before listed goes out of scope.
  v4.work.SetInfoMsgNull();
  v6.work.SetInfoMsgNull();
}

}  // namespace
