// The block-IO request (2185) on a stream connection through the request work and this server's
// factory, with the application's master test and block sets recorded by the test, and the
// reply's codec as the start-up download reads it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "common/net/message/s3link/BlockIOOpMsg.h"
#include "common/nodes/NodesTk.h"
#include "common/toolkit/SocketTk.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/s3link/BlockIOApp.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/support/LogCapture.h"

using namespace msgsrv_test;

namespace {

// Serves as both the message server's test application and the block-IO application. It applies
// nothing: the answers the request depends on are plain fields a test can flip between calls, and
// the operations that get through are only recorded.
class BlockApp : public MsgTestApp, public BlockIOApp {
 public:
  bool IsKnownMgrAddr(const IpAddr& addr) override { return mgr_is_loopback && addr.ToStr() == "127.0.0.1"; }
  bool IsMasterServer() override { return master; }
  void OperateBlockID(int op, int kind, int link_id) override { ops.emplace_back(op, kind, link_id); }

  bool mgr_is_loopback = true;
  bool master = true;
  // Operations in arrival order as (op, kind, link id), repeats included.
  std::vector<std::tuple<int, int, int>> ops;
};

class BlockIOOpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.factory = &factory_;
    // A connection the work hands back lands in endpoint_, which is where Call looks for it.
    app_.ring.Set({&endpoint_});
    Reconnect();
  }
  // server_ is null after a call that closed the connection, and deleting null does nothing.
  void TearDown() override { delete server_; }

  // Builds a fresh connected pair, dropping any server side still held. Needed again after a
  // request that closed the connection, because Call has no socket to hand to the work then.
  void Reconnect() {
    delete server_;
    StandardSocket listener(AF_INET, SOCK_STREAM, 0, {});
    IpAddr lo;
    SocketTk::IpstrToAddr("127.0.0.1", &lo);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
    listener.Bind(lo, 0);
    listener.Listen();
    struct sockaddr_in sa {};
    socklen_t len = sizeof(sa);
    getsockname(listener.GetFD(), reinterpret_cast<struct sockaddr*>(&sa), &len);
    client_ = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    // Connecting before Accept works on one thread: the kernel completes the handshake once the
    // socket listens and queues the connection.
    client_->Connect(lo, ntohs(sa.sin_port));
    server_ = listener.Accept(nullptr, nullptr);
  }

  // Sends op, kind, link id, runs the work and returns the reply; *kept tells whether the
  // connection went back to its listener.
  BlockIOOpRespMsg Call(uint32_t op, uint32_t kind, uint32_t link, bool* kept = nullptr) {
    BlockIOOpMsg req(op, kind, link);
    std::string wire = Wire(req);
    NetMessageHeader header = NetMessageHeader::Parse(wire.data(), wire.size());
    // Only the payload travels over the socket, since the work is given the already parsed header
    // and reads what follows it.
    SendAll(client_.get(), wire.substr(kMsgHeaderLen));
    IncomingPreprocessedMsgWork work(&app_, server_, header);
    // The work now owns the socket. Clearing the pointer keeps TearDown and Reconnect from
    // deleting it a second time.
    server_ = nullptr;
    char in[512], out[512];
    work.Process(in, sizeof(in), out, sizeof(out));
    char buf[512];
    client_->RecvExactT(buf, kMsgHeaderLen, 0, 5000);
    NetMessageHeader h = NetMessageHeader::Parse(buf, kMsgHeaderLen);
    EXPECT_EQ(h.msg_type, BlockIOOpMsg::kRespMsgType);
    EXPECT_LE(h.msg_len, sizeof(buf));
    client_->RecvExactT(buf + kMsgHeaderLen, h.msg_len - kMsgHeaderLen, 0, 5000);
    BlockIOOpRespMsg resp;
    resp.header() = h;
    EXPECT_TRUE(resp.DecodePayload(buf + kMsgHeaderLen, h.msg_len - kMsgHeaderLen));
    EXPECT_TRUE(resp.kind0_link_ids.empty() && resp.kind1_link_ids.empty()) << "the reply never carries ids";
    SockHandoverPipe::Record rec{};
    // A record here means the connection was kept, so server_ takes the socket back and the next
    // Call can reuse it. Without one, server_ stays null.
    const bool back = endpoint_.Next(&rec);
    if (back) server_ = static_cast<StandardSocket*>(rec.sock);
    if (kept != nullptr) *kept = back;
    return resp;
  }

  ScopedTestLog log_;
  NetMessageFactory factory_;
  BlockApp app_;
  RecordingEndpoint endpoint_;
  StandardSocket* server_ = nullptr;
  std::unique_ptr<StandardSocket> client_;
};

TEST_F(BlockIOOpTest, TheMasterAppliesEveryBlockAndUnblock) {
  // Blocking twice and unblocking an unknown id all reach the block sets and answer 0; whether
  // anything changed is the sets' own business.
  EXPECT_EQ(Call(0, 0, 7).result, 0u);
  EXPECT_EQ(Call(0, 0, 7).result, 0u);
  EXPECT_EQ(Call(1, 1, 99).result, 0u);
  using Op = std::tuple<int, int, int>;
  // The repeated block of id 7 must show up twice: the handler passes duplicates on instead of
  // filtering them.
  EXPECT_EQ(app_.ops, (std::vector<Op>{Op{0, 0, 7}, Op{0, 0, 7}, Op{1, 1, 99}}));
}

TEST_F(BlockIOOpTest, WhereThisServerIsNotMasterNothingChanges) {
  app_.master = false;
  // Op 2 is unknown and costs a master the connection, yet here it is answered 0 and the
  // connection is kept: the master check comes before the check of the op.
  for (uint32_t op : {0u, 1u, 2u}) {
    SCOPED_TRACE(op);
    bool kept = false;
    EXPECT_EQ(Call(op, 0, 7, &kept).result, 0u);
    EXPECT_TRUE(kept);
  }
  EXPECT_TRUE(app_.ops.empty());
  EXPECT_TRUE(log_.Contains("Ignore block link as local is not master"));
}

TEST_F(BlockIOOpTest, RefusedRequestsChangeNothing) {
  bool kept = true;
  // kept starts out true, so the false below can only come from this call.
  EXPECT_EQ(Call(2, 0, 0, &kept).result, static_cast<uint32_t>(OrvuErr::InvalidArgument));
  EXPECT_FALSE(kept) << "an unknown op closes the connection";
  EXPECT_TRUE(log_.Contains("Received a BlockIOOpMsg with unknow op"));
  Reconnect();
  // An unknown kind is refused with the same code as an unknown op, but the connection survives,
  // so the next call needs no Reconnect.
  EXPECT_EQ(Call(0, 2, 7, &kept).result, static_cast<uint32_t>(OrvuErr::InvalidArgument));
  EXPECT_TRUE(kept);
  app_.mgr_is_loopback = false;
  EXPECT_EQ(Call(0, 0, 7, &kept).result, static_cast<uint32_t>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(kept);
  EXPECT_TRUE(log_.Contains("Refused BlockIOOpMsg from unknown sender="));
  EXPECT_TRUE(app_.ops.empty());
}

TEST(BlockIOOpCodec, ListsCarryLengthWordsThatMustAgreeWithTheirCounts) {
  NetMessageFactory factory;
  const std::string wire = Wire(*std::make_unique<BlockIOOpRespMsg>(0, std::vector<uint32_t>{5, 6},
                                                                    std::vector<uint32_t>{}));
  // 40-byte header (no compat word here), result, first list (8 + 2 x 4), second list (8).
  ASSERT_EQ(wire.size(), 40u + 4 + 16 + 8);
  auto word = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, wire.data() + at, 4);
    return v;
  };
  // Offset 44 is the 40-byte header plus the 4-byte result. The length word counts the whole list,
  // itself included: 4 + 4 + 2 x 4 = 16, which puts the second list at 44 + 16 = 60.
  EXPECT_EQ(word(44), 16u);
  EXPECT_EQ(word(48), 2u);
  EXPECT_EQ(word(60), 8u) << "an empty list is its head alone";
  EXPECT_EQ(word(64), 0u);

  // Decodes through the factory, so the type registered for the reply is checked as well. out is
  // written only on success, and the refused cases pass null.
  auto decode = [&](const std::string& bytes, BlockIOOpRespMsg* out) {
    std::unique_ptr<NetMessage> msg = factory.CreateResponseMessage(BlockIOOpMsg::kRespMsgType);
    EXPECT_NE(dynamic_cast<BlockIOOpRespMsg*>(msg.get()), nullptr);
    msg->header() = NetMessageHeader::Parse(bytes.data(), bytes.size());
    const bool ok = msg->DecodePayload(bytes.data() + 40, bytes.size() - 40);
    if (ok && out != nullptr) *out = std::move(*static_cast<BlockIOOpRespMsg*>(msg.get()));
    return ok;
  };
  BlockIOOpRespMsg back;
  ASSERT_TRUE(decode(wire, &back));
  EXPECT_EQ(back.kind0_link_ids, (std::vector<uint32_t>{5, 6}));
  EXPECT_TRUE(back.kind1_link_ids.empty());

  // Returns a patched copy, so each case differs from the good bytes in one word only.
  auto with = [&](size_t at, uint32_t v) {
    std::string w = wire;
    std::memcpy(w.data() + at, &v, 4);
    return w;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"first length 12 with count 2", with(44, 12)},
      {"second length beyond its count", with(60, 12)},
      {"count beyond the payload", with(48, 0x40000000)},
      {"second list missing", wire.substr(0, 60)},
  };
  // The right lengths are 16 and 8, so 12 contradicts the count in either list. A count of
  // 0x40000000 times 4 bytes is 2^32, which would wrap to 0 in 32 bits. Cutting at 60 ends the
  // bytes right after the first list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decode(c.bytes, nullptr));
  }

  // A request shorter than its three words never reaches the handler.
  std::string req = Wire(*std::make_unique<BlockIOOpMsg>(0, 0, 7));
  ASSERT_EQ(req.size(), 40u + 12);
  req.resize(req.size() - 4);
  // The header's first word is the message length. It is rewritten to the shortened 48 bytes so
  // that the missing third word is what gets the request refused, not a length that disagrees with
  // the buffer.
  const uint32_t len = static_cast<uint32_t>(req.size());
  std::memcpy(req.data(), &len, 4);
  std::unique_ptr<NetMessage> m = static_cast<AbstractNetMessageFactory&>(factory).CreateMessage(req.data(), req.size());
  ASSERT_NE(m, nullptr);
  // A refused message still comes back as an object, with type 0 in place of the request's own.
  EXPECT_EQ(m->msg_type(), 0);
}

}  // namespace

namespace {

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  // Only the exact value "1" counts; an unset variable means outside the namespace.
  return in != nullptr && std::strcmp(in, "1") == 0;
}

// The start-up download's exchange with the management node (NodesTk::FetchBlockLinkIDs) over
// TCP against a scripted mgr at 127.0.0.1, with the rig's application for the connection
// settings. Runs only inside the test network namespace.
class BlockLinkFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp early with all three pointers null. TearDown still runs, and resetting
    // null pointers is harmless.
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    rig_ = std::make_unique<mirrorrig::Rig>();
    peer_ = std::make_unique<testpeers::ScriptedPeer>(
        [this](const testpeers::PeerMsg& m) {
          if (m.header.msg_type != BlockIOOpMsg::kMsgType) return testpeers::PeerAction::None();
          BlockIOOpMsg req;
          req.header() = m.header;
          EXPECT_TRUE(req.DecodePayload(m.bytes.data() + kMsgHeaderLen, m.bytes.size() - kMsgHeaderLen));
          EXPECT_EQ(req.op, BlockIOOpMsg::kOpList);
          // The first list holds two ids, so its length word is 8 + 2 x 4 = 16; bad_length_ turns
          // that into 12 while the count stays 2.
          std::vector<char> bytes = testpeers::ScriptedPeer::Encode(BlockIOOpRespMsg(result_, {5, 6}, {9}));
          // The first list's length word sits after the header and the result.
          if (bad_length_) bytes[kMsgHeaderLen + 4] = 12;
          return testpeers::PeerAction::Raw(std::move(bytes));
        },
        "127.0.0.1");
    std::list<NicAddress> lo(rig_->app.local_nics->begin(), rig_->app.local_nics->end());
    // The peer must be running already, as the node is built with its port.
    mgr_ = std::make_shared<Node>("mgr-b", 2, 0, peer_->port(), lo, nullptr);
    mgr_->set_node_type(NodeType::kMgr);
  }
  void TearDown() override {
    // Reverse order of SetUp: the node goes before the peer it talks to, and the rig last.
    mgr_.reset();
    peer_.reset();
    rig_.reset();
  }

  std::unique_ptr<mirrorrig::Rig> rig_;
  std::unique_ptr<testpeers::ScriptedPeer> peer_;
  std::shared_ptr<Node> mgr_;
  uint32_t result_ = 0;
  // Read through the captured this at each reply, so a test can change it after SetUp.
  bool bad_length_ = false;
};

TEST_F(BlockLinkFetchTest, BothListsArriveAndADisagreeingLengthFails) {
  // Starts at a value the peer does not send, so the 0 below shows the result was filled in.
  uint32_t result = 99;
  std::vector<uint32_t> ids0, ids1;
  ASSERT_EQ(NodesTk::FetchBlockLinkIDs(*mgr_, &result, &ids0, &ids1), OrvuErr::OK);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(ids0, (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(ids1, (std::vector<uint32_t>{9}));

  bad_length_ = true;
  // Cleared so that ids left from the first fetch can't hide whether the failed one stored any.
  ids0.clear();
  ids1.clear();
  EXPECT_NE(NodesTk::FetchBlockLinkIDs(*mgr_, &result, &ids0, &ids1), OrvuErr::OK);
  EXPECT_TRUE(ids0.empty());
  EXPECT_TRUE(ids1.empty());
}

}  // namespace
