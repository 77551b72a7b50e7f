// The client-statistics request and counted acknowledgements through the request work and this
// server's factory.
#include <gtest/gtest.h>
#include <poll.h>

#include "common/config/MetaConfig.h"
#include "common/net/message/AckMsg.h"
#include "common/net/message/ClientStatsMsgs.h"
#include "common/toolkit/SocketTk.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"
#include "tests/support/StatsAppDefaults.h"

using namespace msgsrv_test;

namespace {

// Application double whose config and counters are plain public members, so a test can change a
// setting or count an operation on the same objects that the request work reads.
class StatsServerApp : public MsgTestApp, public testsupport::StatsAppDefaults {
 public:
  ICommonConfig* common_config() override { return &config; }
  std::string IdToCidr(int id) override { return id == 0 ? "10.0.0.0/8" : ""; }
  unsigned long CidrCount() override { return 1; }
  MetaNodeOpStats* node_op_stats() override { return &stats; }
  void UpdateNodeOp(Socket* sock, unsigned type, unsigned user) override {
    stats.updateNodeOp(sock, static_cast<MetaOpCounterTypes>(type), user);
  }

  MetaConfig config;
  MetaNodeOpStats stats;
};

// The raw payload stays beside the decoded message so that a test can compare the encoded size
// with what the lists add up to.
struct Reply {
  NetMessageHeader header;
  std::string payload;
  GetClientStatsRespMsg msg;
};

class GetClientStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.factory = &factory_;
    app_.ring.Set({&endpoint_});
  }
  void TearDown() override {
    // Connections the works gave back are already in the pipe.
    struct pollfd pfd {};
    pfd.fd = endpoint_.accepted_sock_pipe()->read_fd();
    pfd.events = POLLIN;
    SockHandoverPipe::Record rec{};
    while (poll(&pfd, 1, 0) == 1 && endpoint_.accepted_sock_pipe()->Receive(&rec)) delete rec.sock;
  }

  // Runs one request on a new connection from peer node `node`; the client end is kept.
  StandardSocket* Run(const std::string& wire, unsigned node = 9, unsigned outLen = 65536) {
    StandardSocket* server = nullptr;
    StandardSocket* client = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server, &client);
    // The fixture takes the client end at once, so the pointer returned here stays valid until the
    // test ends and callers must not delete it.
    clients_.emplace_back(client);
    SocketTk::IpstrToAddr("10.0.0.7", &server->peer_ip_);
    server->peer_node_id_ = node;
    server->cidr_id_ = 0;
    NetMessageHeader header = NetMessageHeader::Parse(wire.data(), wire.size());
    // The header is parsed here and handed to the work, so the socket carries just the payload. It
    // is sent before Process because the same thread does both.
    SendAll(client, wire.substr(kMsgHeaderLen));
    IncomingPreprocessedMsgWork work(&app_, server, header);
    // outLen is the size of the reply buffer, which a test shrinks to make a reply page stop
    // early.
    std::vector<char> in(65536), out(outLen);
    work.Process(in.data(), in.size(), out.data(), out.size());
    return client;
  }
  static std::string WireOf(NetMessage& msg) {
    std::vector<char> buf(65536);
    bool ok = false;
    uint32_t len = msg.Serialize(buf.data(), buf.size(), &ok);
    return std::string(buf.data(), len);
  }
  // False means that no header came within five seconds, that the connection closed, or that the
  // payload did not decode. A failure while reading the payload throws instead.
  static bool ReadReply(StandardSocket* client, Reply* r) {
    char head[kMsgHeaderLen];
    try {
      client->RecvExactT(head, kMsgHeaderLen, 0, 5000);
    } catch (SocketException&) {
      return false;
    }
    r->header = NetMessageHeader::Parse(head, kMsgHeaderLen);
    // msg_len includes the header, so the header length comes off before the payload is read.
    r->payload.resize(r->header.msg_len - kMsgHeaderLen);
    if (!r->payload.empty()) client->RecvExactT(r->payload.data(), r->payload.size(), 0, 5000);
    // The decoder gets payload bytes alone, so the flags that say which lists follow must reach it
    // through the header first.
    r->msg.header() = r->header;
    return r->msg.DecodePayload(r->payload.data(), r->payload.size());
  }
  // Counts one operation directly, without a request. The socket pair exists just to carry the
  // peer address and node id, and the count outlasts it.
  void CountFrom(unsigned node, const char* peer, MetaOpCounterTypes op) {
    StandardSocket* a = nullptr;
    StandardSocket* b = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
    SocketTk::IpstrToAddr(peer, &a->peer_ip_);
    a->peer_node_id_ = node;
    // User 5 is the same for every caller, so clients with different addresses give several rows
    // per client but a single row per user.
    app_.stats.updateNodeOp(a, op, 5);
    delete a;
    delete b;
  }

  ScopedTestLog log_;
  NetMessageFactory factory_;
  StatsServerApp app_;
  RecordingEndpoint endpoint_;
  std::vector<std::unique_ptr<StandardSocket>> clients_;
};

}  // namespace

TEST_F(GetClientStatsTest, ReplyListsFollowTheRequestBits) {
  CountFrom(1, "10.0.0.1", MetaOpCounter_Open);
  CountFrom(2, "10.0.0.2", MetaOpCounter_Open);
  struct Case {
    uint16_t features;
    uint16_t reply_flags;
    size_t rows;  // rows are per client, or per user (one user, one network)
  };
  // In these cases the reply flags are the request bits with bit 1 added, such as 4 giving 5.
  // Request bit 1 switches to rows per user, which folds the two clients into one.
  const Case cases[] = {{0, 1, 2}, {2, 3, 2}, {4, 5, 2}, {6, 7, 2}, {1, 1, 1}, {7, 7, 1}};
  for (const Case& c : cases) {
    GetClientStatsMsg req("", c.features, "ignored");
    Reply r;
    ASSERT_TRUE(ReadReply(Run(WireOf(req)), &r)) << c.features;
    EXPECT_EQ(r.header.msg_type, 1032);
    EXPECT_EQ(r.header.feature_flags, c.reply_flags);
    // Eight values lead the list and 41 follow for each row, so two rows give 90 values.
    ASSERT_EQ(r.msg.values().size(), 8 + 41 * c.rows);
    EXPECT_EQ(r.msg.entry_names().size(), c.rows);
    EXPECT_EQ(r.msg.entry_cidrs().size(), (c.reply_flags & 2) ? c.rows : 0u);
    EXPECT_EQ(r.msg.entry_ids().size(), (c.reply_flags & 4) ? c.rows : 0u);
    // Nothing is encoded beyond the lists the flags name.
    size_t expect = 8 + 8 * r.msg.values().size();
    auto list_bytes = [](const std::vector<std::string>& l) {
      size_t n = 8;
      for (const auto& s : l) n += s.size() + 1;
      return n;
    };
    expect += list_bytes(r.msg.entry_names());
    if (c.reply_flags & 2) expect += list_bytes(r.msg.entry_cidrs());
    if (c.reply_flags & 4) expect += list_bytes(r.msg.entry_ids());
    EXPECT_EQ(r.payload.size(), expect) << c.features;
  }
  GetClientStatsMsg perClient("", 6, "x");
  Reply r;
  ASSERT_TRUE(ReadReply(Run(WireOf(perClient)), &r));
  EXPECT_EQ(r.msg.entry_ids(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(r.msg.entry_cidrs(), (std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/8"}));
}

TEST_F(GetClientStatsTest, MalformedOrForeignRequestsAreRefused) {
  CountFrom(1, "10.0.0.1", MetaOpCounter_Open);
  // Bit 2 without its aux_text.
  GetClientStatsMsg noAux("", 0);
  std::string wire = WireOf(noAux);
  wire[4] = 2;  // feature_flags low byte
  std::string bit8 = HeaderOnly(1031, kMsgHeaderLen + 8, 8) + std::string(8, '\0');
  std::string noNul = WireOf(noAux);
  noNul[kMsgHeaderLen + 4] = 'x';  // the NUL after an empty start_key
  for (const std::string& w : {wire, bit8, noNul}) {
    // Refusal shows as a closed connection with no reply. The client counted above ensures that an
    // accepted request would have had a row to send.
    EXPECT_TRUE(PeerClosed(Run(w)));
  }
}

TEST_F(GetClientStatsTest, PayloadLimitIsReadPerRequestAndTheReplyBufferBoundsThePage) {
  for (unsigned n = 1; n <= 3; n++) CountFrom(n, ("10.0.0." + std::to_string(n)).c_str(), MetaOpCounter_Stat);
  bool changed = false;
  ASSERT_EQ(app_.config.clientstats_payload_limit.SetStr("486", &changed), OrvuErr::OK);  // 64 + 422: one record
  GetClientStatsMsg req("", 4);
  Reply r;
  ASSERT_TRUE(ReadReply(Run(WireOf(req)), &r));
  EXPECT_EQ(r.msg.entry_ids(), std::vector<std::string>{"10.0.0.1"});
  // The second value is 1 while more rows remain after this page and 0 on the last page.
  EXPECT_EQ(r.msg.values()[1], 1u);

  // The start key is exclusive: passing the last id received continues with the row after it.
  GetClientStatsMsg next("10.0.0.1", 4);
  ASSERT_TRUE(ReadReply(Run(WireOf(next)), &r));
  EXPECT_EQ(r.msg.entry_ids(), std::vector<std::string>{"10.0.0.2"});

  // A limit of 0 means no limit, so all three rows fit on one page.
  ASSERT_EQ(app_.config.clientstats_payload_limit.SetStr("0", &changed), OrvuErr::OK);
  ASSERT_TRUE(ReadReply(Run(WireOf(req)), &r));
  EXPECT_EQ(r.msg.entry_ids().size(), 3u);
  EXPECT_EQ(r.msg.values()[1], 0u);

  // A reply buffer with room for two rows: the page stops there and is still answered.
  ASSERT_TRUE(ReadReply(Run(WireOf(req), 9, 40 + 100 + 2 * (328 + 9 + 11 + 9) + 20), &r));
  // The buffer holds 874 bytes. A row needs 41 * 8 = 328 bytes of values and 29 of texts, so after
  // two rows the 20 spare bytes cannot take a third.
  EXPECT_EQ(r.msg.entry_ids().size(), 2u);
  EXPECT_EQ(r.msg.values()[1], 1u);

  // A start key at the last row still gets an answer, but without even the eight leading values.
  GetClientStatsMsg past("10.0.0.3", 0);
  ASSERT_TRUE(ReadReply(Run(WireOf(past)), &r));
  EXPECT_TRUE(r.msg.values().empty());
  EXPECT_TRUE(r.msg.entry_names().empty());
}

TEST_F(GetClientStatsTest, AcknowledgementCountsAsAck) {
  AckMsg ack("ack-1");
  ack.set_user_id(77);
  Run(WireOf(ack), 4);
  std::vector<uint64_t> values;
  std::vector<std::string> names, cidrs, ids;
  app_.stats.MapToUInt64Vec("", 0, false, &values, &names, &cidrs, &ids);
  ASSERT_EQ(names.size(), 1u);
  // Row 0 starts behind the eight leading values. The acknowledgement raises its own counter at
  // index 1 and also the one at index 0.
  EXPECT_EQ(values[8 + 1], 1u);
  EXPECT_EQ(values[8 + 0], 1u);
  values.clear();
  names.clear();
  cidrs.clear();
  ids.clear();
  // With the flag set the rows are per user, and the name is the user id from the message header.
  app_.stats.MapToUInt64Vec("", 0, true, &values, &names, &cidrs, &ids);
  EXPECT_EQ(names, std::vector<std::string>{"77"});
}
