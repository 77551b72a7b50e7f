#include "common/net/sock/rdma/IBVSocket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/net/sock/SockTestUtil.h"
#include "tests/common/net/sock/rdma/RdmaTestUtil.h"

using rdma::InProcVerbs;
using rdma_test::AcceptLoop;
using rdma_test::Loopback;
using rdma_test::SockPtr;

namespace {

class IBVSocketTest : public ::testing::Test {
 protected:
  // Connects a new client with the given geometry; the accepted end comes back in *server.
  SockPtr Connect(AcceptLoop& loop, IBVCommConfig cfg, IBVSocket** server) {
    SockPtr client(ibvsock_construct(&fabric_));
    in_addr ip = Loopback();
    int rc = ibvsock_conn_by_ip(client.get(), &ip, loop.port(), &cfg, 2000);
    EXPECT_EQ(rc, kIbvConnOk);
    *server = rc == kIbvConnOk ? loop.TakeAccepted() : nullptr;
    if (*server != nullptr) {
      (*server)->op_timeout_ms = 1000;
      (*server)->timeout_log = true;
    }
    return client;
  }

  InProcVerbs fabric_;
};

TEST(IBVCommDestTest, WireFormIsLittleEndianAndFixed) {
  IBVCommDest d;
  std::memcpy(d.magic, IBVCommDest::kMagic, 8);
  d.version = 1;
  d.control_addr = 0x0102030405060708ull;
  d.control_rkey = 0xAABBCCDD;
  d.buf_num = 40;
  d.buf_size = 32768;
  uint8_t wire[IBVCommDest::kWireSize];
  d.Encode(wire);
  const uint8_t expected[36] = {'p', 'e', 'l', 'm', 'a', 'x', 't', 0, 1, 0, 0, 0, 0, 0, 0, 0, 8, 7,
                                6,   5,   4,   3,   2,   1,   0xDD, 0xCC, 0xBB, 0xAA, 40, 0, 0, 0, 0, 0x80, 0, 0};
  EXPECT_EQ(std::memcmp(wire, expected, 36), 0);

  struct Case {
    size_t len;
    int patch_at;  // byte changed before parsing, -1 none
    bool accepted;
    bool size_warning;
  } cases[] = {{36, -1, true, false}, {40, -1, true, false}, {35, -1, false, true},
               {0, -1, false, true},  {36, 8, false, false} /* version 2 */, {36, 0, false, false} /* magic */};
  for (const Case& c : cases) {
    ScopedTestLog log;
    std::vector<uint8_t> data(wire, wire + 36);
    data.resize(std::max<size_t>(c.len, 1), 0xEE);
    if (c.patch_at == 8) data[8] = 2;
    if (c.patch_at == 0) data[0] = 'q';
    IBVCommDest* out = nullptr;
    EXPECT_EQ(__ibvsock_parse_comm_dest(data.data(), c.len, &out), c.accepted) << c.len;
    EXPECT_EQ(log.Contains("Bad private data size. length=" + std::to_string(c.len)), c.size_warning);
    if (out != nullptr) {
      EXPECT_EQ(out->buf_num, 40u);
      EXPECT_EQ(out->buf_size, 32768u);
      EXPECT_EQ(out->control_addr, 0x0102030405060708ull);
    }
    delete out;
  }
}

// A peer that sends 35 bytes of private data is rejected, and the listener keeps no connection.
TEST_F(IBVSocketTest, ShortPrivateDataIsRejected) {
  ScopedTestLog log;
  AcceptLoop loop(&fabric_);
  rdma::CmChannel* ch = fabric_.CreateEventChannel();
  rdma::CmId* id = fabric_.CreateId(ch);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr = Loopback();
  dst.sin_port = htons(loop.port());
  ASSERT_EQ(fabric_.ResolveAddr(id, dst, 3000), 0);
  rdma::CmEvent* ev = nullptr;
  rdma::CmEventInfo info;
  ASSERT_EQ(fabric_.GetCmEvent(ch, &ev, &info), 0);
  fabric_.AckCmEvent(ev);
  uint8_t data[35] = {'p', 'e', 'l', 'm', 'a', 'x', 't', 0, 1};
  rdma::ConnParam p;
  p.private_data = data;
  p.private_data_len = sizeof(data);
  ASSERT_EQ(fabric_.Connect(id, p), 0);
  ASSERT_EQ(fabric_.GetCmEvent(ch, &ev, &info), 0);
  EXPECT_EQ(info.type, rdma::CmEventType::kRejected);
  fabric_.AckCmEvent(ev);
  loop.Stop();
  EXPECT_TRUE(log.Contains("Bad private data size. length=35"));
  EXPECT_TRUE(log.Contains("Received a bad private data len=35"));
  EXPECT_EQ(ibvsock_dev_count(), 0u);
  fabric_.DestroyId(id);
  fabric_.DestroyEventChannel(ch);
}

TEST_F(IBVSocketTest, BufferGeometryLimits) {
  struct Case {
    uint32_t num, size;
    bool ok;
    uint32_t num_after;
    std::string warning;
  } cases[] = {
      {300, 4096, true, 256, ""},
      {0, 4096, false, 0, "BufNum is too small. buf_num=0, min_buf_num=1"},
      {16, 4095, false, 16, "BufSize is too small. buf_size=4095, min_buf_size=4096"},
      {256, 524288, true, 256, ""},
      {256, 524289, false, 256, "BufSize * bufNum is too large. buffer_space=134217984, max_buffer_space=134217728"},
      {256, 16u << 20, false, 256, "BufSize * bufNum is too large. buffer_space=4294967296, max_buffer_space=134217728"},
  };
  for (const Case& c : cases) {
    ScopedTestLog log;
    SockPtr sock(ibvsock_construct(&fabric_));
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr = Loopback();
    dst.sin_port = htons(1);
    ASSERT_EQ(fabric_.ResolveAddr(sock->cm_id, dst, 3000), 0);
    IBVCommConfig cfg{c.num, c.size};
    IBVCommContext* ctx = nullptr;
    EXPECT_EQ(__ibvsock_create_comm_ctx(sock.get(), sock->cm_id, &cfg, &ctx), c.ok) << c.num << "x" << c.size;
    EXPECT_EQ(cfg.buf_num, c.num_after);
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.Contains(c.warning)) << c.warning;
    }
    if (ctx != nullptr) {
      EXPECT_EQ(ctx->buf_num, c.num_after);
      __ibvsock_cleanup_comm_ctx(&fabric_, sock->cm_id, ctx, -1);
    }
    EXPECT_EQ(ibvsock_dev_count(), 0u);
  }
}

// A context of 40 x 32768: exact registrations, remote access only on the probed control word,
// 40 receives posted, a send queue of 106.
TEST_F(IBVSocketTest, ContextResourcesAndAccess) {
  auto loop = std::make_unique<AcceptLoop>(&fabric_);
  IBVSocket* server = nullptr;
  SockPtr client = Connect(*loop, {40, 32768}, &server);
  ASSERT_NE(server, nullptr);
  IBVCommContext* ctx = client->comm_ctx;
  EXPECT_EQ(fabric_.RegisteredLength(fabric_.MrLkey(ctx->recvMR)), 2621440u);
  EXPECT_EQ(fabric_.RegisteredLength(fabric_.MrLkey(ctx->sendMR)), 1310720u);
  EXPECT_EQ(fabric_.KeyAccess(fabric_.MrLkey(ctx->recvMR)), rdma::kAccessLocalWrite);
  EXPECT_EQ(fabric_.KeyAccess(fabric_.MrLkey(ctx->sendMR)), rdma::kAccessLocalWrite);
  EXPECT_EQ(fabric_.KeyAccess(fabric_.MrLkey(ctx->controlMR)), rdma::kAccessRemoteRead);
  EXPECT_EQ(fabric_.MaxSendWr(ctx->qp), 106u);
  EXPECT_EQ(ctx->parity_buf, ctx->recv_area + 1310720);
  // Both ends live on the one device and share its protection domain.
  EXPECT_EQ(ctx->pd, server->comm_ctx->pd);
  EXPECT_EQ(ctx->dev->ref_count, 2u);
  EXPECT_EQ(fabric_.LivePds(), 1u);
  // The peer's receive area is out of reach of one-sided transfers.
  char local[64] = {};
  EXPECT_EQ(ibvsock_read(client.get(), local, local, 64, 0, reinterpret_cast<uint64_t>(server->comm_ctx->recv_area),
                         fabric_.MrRkey(server->comm_ctx->recvMR)),
            -1);
  client.reset();
  EXPECT_EQ(fabric_.LivePds(), 1u);
  loop.reset();
  EXPECT_EQ(fabric_.LivePds(), 0u);
  EXPECT_EQ(ibvsock_dev_count(), 0u);
}

// The listener's limits bound what a connecting peer asks; both ends then use the smaller geometry.
TEST_F(IBVSocketTest, AcceptClampsPeerGeometry) {
  AcceptLoop loop(&fabric_, {16, 8192});
  IBVSocket* server = nullptr;
  SockPtr client = Connect(loop, {200, 65536}, &server);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->comm_ctx->buf_num, 16u);
  EXPECT_EQ(server->comm_ctx->buf_size, 8192u);
  ASSERT_NE(client->remote_dest, nullptr);
  EXPECT_EQ(client->remote_dest->buf_num, 16u);
  EXPECT_EQ(client->remote_dest->buf_size, 8192u);
  EXPECT_EQ(client->comm_ctx->max_msg_size, 8192u);
  EXPECT_EQ(client->comm_ctx->send_credits, 15u);
  // The zero-copy admission judges what the peer asked for.
  IBVCommConfig local{16, 8192};
  ibvsock_set_zcopy_flag(server, &local);
  uint32_t num = 1, size = 1;
  ibvsock_recv_buf_info(server, &num, &size);
  EXPECT_EQ(num, 0u);
  EXPECT_EQ(size, 0u);

  std::string msg(20000, 'x');
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<char>('a' + i % 26);
  for (int round = 0; round < 40; round++) {
    ASSERT_EQ(ibvsock_send(client.get(), msg.data(), msg.size(), 0), 20000);
    std::string got;
    while (got.size() < msg.size()) {
      char buf[30000];
      long n = ibvsock_recvT(server, buf, sizeof(buf), 0, 2000);
      ASSERT_GT(n, 0);
      EXPECT_LE(n, 8192);
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, msg);
    ASSERT_EQ(ibvsock_send(server, "ok", 2, 0), 2);
    char reply[8];
    ASSERT_EQ(ibvsock_recvT(client.get(), reply, sizeof(reply), 0, 2000), 2);
  }
}

TEST_F(IBVSocketTest, ConnectFailures) {
  {
    ScopedTestLog log;
    SockPtr sock(ibvsock_construct(&fabric_));
    IBVCommConfig cfg{8, 4096};
    in_addr ip = Loopback();
    EXPECT_EQ(ibvsock_conn_by_ip(sock.get(), &ip, 1, &cfg, 500), kIbvConnRejected);
    EXPECT_TRUE(log.Contains("Connection rejected"));
  }
  {
    SockPtr sock(ibvsock_construct(&fabric_));
    IBVCommConfig cfg{8, 4096};
    in_addr ip{};
    inet_pton(AF_INET, "192.0.2.1", &ip);
    EXPECT_EQ(ibvsock_conn_by_ip(sock.get(), &ip, 1, &cfg, 500), kIbvConnFailedOther);
    EXPECT_EQ(sock->err_state, -1);
  }
  {
    ScopedTestLog log;
    AcceptLoop loop(&fabric_);
    SockPtr sock(ibvsock_construct(&fabric_));
    fabric_.FailNext(InProcVerbs::Op::kCreateQp, ENOMEM);
    IBVCommConfig cfg{8, 4096};
    in_addr ip = Loopback();
    EXPECT_EQ(ibvsock_conn_by_ip(sock.get(), &ip, loop.port(), &cfg, 500), kIbvConnFailedOther);
    EXPECT_TRUE(log.Contains("Failed to create QP."));
    EXPECT_TRUE(log.Contains("Failed to create comm ctx"));
    EXPECT_EQ(sock->comm_ctx, nullptr);
  }
  EXPECT_EQ(ibvsock_dev_count(), 0u);
}

// With 4 buffers a side sends 3 messages on its credits; the peer's 3rd receive sends the credit
// message that the 4th send consumes.
TEST_F(IBVSocketTest, CreditFlowControl) {
  AcceptLoop loop(&fabric_);
  IBVSocket* server = nullptr;
  SockPtr client = Connect(loop, {4, 4096}, &server);
  ASSERT_NE(server, nullptr);
  for (int i = 0; i < 3; i++) ASSERT_EQ(ibvsock_send(client.get(), "abc", 3, 0), 3);
  EXPECT_EQ(client->comm_ctx->send_credits, 0u);
  EXPECT_TRUE(fabric_.SendLengths(server->comm_ctx->qp).empty());
  char buf[16];
  for (int i = 0; i < 3; i++) ASSERT_EQ(ibvsock_recvT(server, buf, sizeof(buf), 0, 1000), 3);
  EXPECT_EQ(fabric_.SendLengths(server->comm_ctx->qp), std::vector<uint32_t>{1});
  ASSERT_EQ(ibvsock_send(client.get(), "defg", 4, 0), 4);
  EXPECT_EQ(client->comm_ctx->send_credits, 2u);
  ASSERT_EQ(ibvsock_recvT(server, buf, sizeof(buf), 0, 1000), 4);
  EXPECT_EQ(std::string(buf, 4), "defg");
  // Many more round trips than buffers keep working.
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(ibvsock_send(client.get(), "ping", 4, 0), 4);
    ASSERT_EQ(ibvsock_recvT(server, buf, sizeof(buf), 0, 1000), 4);
    ASSERT_EQ(ibvsock_send(server, "pong", 4, 0), 4);
    ASSERT_EQ(ibvsock_recvT(client.get(), buf, sizeof(buf), 0, 1000), 4);
  }
}

TEST_F(IBVSocketTest, ChunkingAndMessageBoundaries) {
  AcceptLoop loop(&fabric_);
  IBVSocket* server = nullptr;
  SockPtr client = Connect(loop, {8, 4096}, &server);
  ASSERT_NE(server, nullptr);
  std::string big(10000, 'z');
  ASSERT_EQ(ibvsock_send(client.get(), big.data(), big.size(), 0), 10000);
  EXPECT_EQ(fabric_.SendLengths(client->comm_ctx->qp), (std::vector<uint32_t>{4096, 4096, 1808}));
  char buf[5000];
  EXPECT_EQ(ibvsock_recvT(server, buf, sizeof(buf), 0, 1000), 4096);
  EXPECT_EQ(ibvsock_recvT(server, buf, sizeof(buf), 0, 1000), 4096);
  EXPECT_EQ(ibvsock_recvT(server, buf, sizeof(buf), 0, 1000), 1808);

  ASSERT_EQ(ibvsock_send(client.get(), std::string(100, 'a').data(), 100, 0), 100);
  ASSERT_EQ(ibvsock_send(client.get(), std::string(50, 'b').data(), 50, 0), 50);
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(ibvsock_recvT(server, buf, 10, 0, 1000), 10);
    EXPECT_EQ(buf[0], 'a');
  }
  EXPECT_FALSE(server->comm_ctx->recv_pending);
  EXPECT_EQ(ibvsock_recvT(server, buf, 1000, 0, 1000), 50);
  EXPECT_EQ(buf[0], 'b');
}

TEST_F(IBVSocketTest, TimedReceiveAndFailedCompletion) {
  ScopedTestLog log;
  AcceptLoop loop(&fabric_);
  IBVSocket* server = nullptr;
  SockPtr client = Connect(loop, {8, 4096}, &server);
  ASSERT_NE(server, nullptr);
  char buf[16];
  EXPECT_EQ(ibvsock_recvT(server, buf, sizeof(buf), 0, 0), kIbvTimedOut);
  EXPECT_EQ(ibvsock_recvT(server, buf, sizeof(buf), 0, 30), kIbvTimedOut);
  EXPECT_EQ(server->err_state, 0);
  EXPECT_EQ(ibvsock_nonblock_recv_check(server), 0);
  EXPECT_EQ(ibvsock_check_conn(server), 0);
  EXPECT_EQ(ibvsock_check_conn(client.get()), 0);

  ASSERT_EQ(ibvsock_send(client.get(), "hi", 2, 0), 2);
  EXPECT_EQ(ibvsock_nonblock_recv_check(server), 1);
  EXPECT_EQ(ibvsock_recvT(server, buf, sizeof(buf), 0, 0), 2);

  fabric_.FailNextRecvCompletion(rdma::kWcRetryExcErr);
  ASSERT_EQ(ibvsock_send(client.get(), "hi", 2, 0), 2);
  EXPECT_EQ(ibvsock_recvT(server, buf, sizeof(buf), 0, 1000), kIbvConnFailed);
  EXPECT_EQ(ibvsock_recvT(server, buf, sizeof(buf), 0, 1000), kIbvRefused);
  EXPECT_EQ(ibvsock_send(server, "x", 1, 0), kIbvRefused);
  EXPECT_TRUE(log.Contains("wc_status=retries exceeded error"));
  EXPECT_STREQ(__ibvsock_wc_status_str(3), "<undefined>");
}

// A disconnect reported to the listener breaks the accepted connection under its queue-pair lock.
TEST_F(IBVSocketTest, DisconnectReachesBothEnds) {
  AcceptLoop loop(&fabric_);
  IBVSocket* server = nullptr;
  SockPtr client = Connect(loop, {8, 4096}, &server);
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(ibvsock_shutdown(client.get()));
  for (int i = 0; i < 500 && server->err_state == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(server->err_state, -1);
  rdma::QpAttr attr;
  ASSERT_EQ(fabric_.QueryQp(server->comm_ctx->qp, &attr), 0);
  EXPECT_EQ(attr.state, rdma::QpState::kErr);
  EXPECT_EQ(ibvsock_nonblock_recv_check(server), -1);
  char buf[4];
  EXPECT_LT(ibvsock_recvT(client.get(), buf, sizeof(buf), 0, 100), 0);

  // Shutting down an accepted connection sends no disconnect request.
  IBVSocket* server2 = nullptr;
  SockPtr client2 = Connect(loop, {8, 4096}, &server2);
  ASSERT_NE(server2, nullptr);
  EXPECT_TRUE(ibvsock_shutdown(server2));
  EXPECT_EQ(ibvsock_check_conn(client2.get()), 0);
}

TEST_F(IBVSocketTest, ZeroCopyReceiveAndSend) {
  AcceptLoop loop(&fabric_);
  IBVSocket* server = nullptr;
  SockPtr client = Connect(loop, {4, 4096}, &server);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(ibvsock_send(client.get(), "first", 5, 0), 5);
  ASSERT_EQ(ibvsock_send(client.get(), "second", 6, 0), 6);
  iovec* iov = nullptr;
  EXPECT_EQ(ibvsock_zcopy_recvT(server, &iov, 1, 0, 1000), 5);
  EXPECT_EQ(std::string(static_cast<char*>(iov[0].iov_base), iov[0].iov_len), "first");
  EXPECT_EQ(ibvsock_zcopy_recvT(server, &iov, 100, 0, 50), kIbvTimedOut);
  EXPECT_EQ(server->comm_ctx->zcopy_count, 2u);
  // Send the handed-out buffer straight back on the other connection of the same device.
  IBVSocket* server2 = nullptr;
  SockPtr client2 = Connect(loop, {4, 4096}, &server2);
  ASSERT_NE(server2, nullptr);
  auto* held = static_cast<char*>(server->comm_ctx->zcopy_iov[1].iov_base);
  EXPECT_EQ(ibvsock_zcopy_send(server2, held, 6, 0, ibvsock_get_mem_ctx(server)), 6);
  char buf[16];
  EXPECT_EQ(ibvsock_recvT(client2.get(), buf, sizeof(buf), 0, 1000), 6);
  EXPECT_EQ(std::string(buf, 6), "second");
  EXPECT_EQ(ibvsock_zcopy_post_recvs(server), 0);
  EXPECT_EQ(server->comm_ctx->zcopy_count, 0u);
}

TEST_F(IBVSocketTest, OneSidedReadAndWrite) {
  AcceptLoop loop(&fabric_);
  IBVSocket* server = nullptr;
  SockPtr client = Connect(loop, {8, 4096}, &server);
  ASSERT_NE(server, nullptr);
  // The peer's region, with its key shared for remote access.
  std::vector<char> remote(256 * 1024, 0);
  rdma::Mr* mr = fabric_.RegMr(server->comm_ctx->pd, remote.data(), remote.size(),
                               rdma::kAccessLocalWrite | rdma::kAccessRemoteRead | rdma::kAccessRemoteWrite);
  ASSERT_NE(mr, nullptr);
  auto raddr = reinterpret_cast<uint64_t>(remote.data());
  uint32_t rkey = fabric_.MrRkey(mr);

  std::vector<char> local(200 * 1024, 'w');
  EXPECT_EQ(ibvsock_write(client.get(), local.data(), local.data() + 10, 100, 0, raddr, rkey), 0);
  EXPECT_EQ(std::string(remote.data(), 100), std::string(100, 'w'));
  // Exactly the bytes used are registered, once.
  ASSERT_EQ(client->comm_ctx->worker_mrs.size(), 1u);
  EXPECT_EQ(client->comm_ctx->worker_mrs.begin()->second.second, 110u);
  std::memcpy(remote.data() + 1000, "remote-bytes", 12);
  EXPECT_EQ(ibvsock_read(client.get(), local.data(), local.data(), 12, 0, raddr + 1000, rkey), 0);
  EXPECT_EQ(std::string(local.data(), 12), "remote-bytes");
  EXPECT_EQ(client->comm_ctx->worker_mrs.size(), 1u);

  // 130 segments without a submit size: two chains of 65.
  client->submit_size_kb = 0;
  std::vector<uint64_t> laddrs, lens, raddrs;
  for (uint64_t i = 0; i < 130; i++) {
    laddrs.push_back(reinterpret_cast<uint64_t>(local.data()) + i * 8);
    lens.push_back(8);
    raddrs.push_back(raddr + 4096 + i * 8);
  }
  auto before = fabric_.PostSizes(client->comm_ctx->qp).size();
  EXPECT_EQ(ibvsock_writev(client.get(), local.data(), 130, laddrs.data(), lens.data(), 0, raddrs.data(), rkey), 0);
  auto posts = fabric_.PostSizes(client->comm_ctx->qp);
  EXPECT_EQ(std::vector<size_t>(posts.begin() + static_cast<long>(before), posts.end()),
            (std::vector<size_t>{65, 65}));
  // One 100 KiB segment with a 32 KiB submit size: four chains.
  client->submit_size_kb = 32;
  uint64_t l1 = reinterpret_cast<uint64_t>(local.data()), n1 = 100 * 1024, r1 = raddr + 8192;
  before = posts.size();
  EXPECT_EQ(ibvsock_writev(client.get(), local.data(), 1, &l1, &n1, 0, &r1, rkey), 0);
  posts = fabric_.PostSizes(client->comm_ctx->qp);
  EXPECT_EQ(posts.size() - before, 4u);
  EXPECT_TRUE(std::string(remote.data() + 8192, 100 * 1024) == std::string(local.data(), 100 * 1024));
  EXPECT_EQ(ibvsock_readv(client.get(), local.data(), 0, nullptr, nullptr, 0, nullptr, rkey), 0);
  EXPECT_EQ(fabric_.PostSizes(client->comm_ctx->qp).size(), posts.size());
  // A key without the right is refused by the peer.
  rdma::Mr* readOnly = fabric_.RegMr(server->comm_ctx->pd, remote.data(), 64, rdma::kAccessRemoteRead);
  EXPECT_EQ(ibvsock_write(client.get(), local.data(), local.data(), 8, 0, raddr, fabric_.MrRkey(readOnly)), -1);
  fabric_.DeregMr(readOnly);
  fabric_.DeregMr(mr);
}

}  // namespace

namespace {

// Holds the listener's event thread inside its lookup of a connection's socket until the
// teardown on another thread is done, or 200 ms have passed (a teardown that must wait for the
// event thread cannot finish first).
class PausingFabric : public InProcVerbs {
 public:
  void* IdContext(rdma::CmId* id) override {
    void* ctx = InProcVerbs::IdContext(id);
    if (ctx != nullptr && std::this_thread::get_id() == event_thread_) {
      std::unique_lock<std::mutex> lock(mu_);
      paused_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return torn_down_; });
    }
    return ctx;
  }
  void SetEventThread(std::thread::id id) { event_thread_ = id; }
  bool WaitPaused() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return paused_; });
  }
  void TornDown() {
    std::lock_guard<std::mutex> lock(mu_);
    torn_down_ = true;
    cv_.notify_all();
  }

 private:
  std::atomic<std::thread::id> event_thread_{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool torn_down_ = false;
};

// One ibvsock_accept call for the next event of the listener, waiting at most 5 s for it.
int AcceptNext(IBVSocket* listener, IBVSocket** out) {
  int fd = ibvsock_get_conn_manager_fd(listener);
  for (int i = 0; i < 500; i++) {
    if (ibvsock_chk_delayed_events(listener)) {
      sockaddr_in peer{};
      uint32_t len = sizeof(peer);
      return ibvsock_accept(listener, out, reinterpret_cast<sockaddr*>(&peer), &len);
    }
    pollfd pfd{fd, POLLIN, 0};
    poll(&pfd, 1, 10);
  }
  return -1;
}

}  // namespace

// The owner frees an accepted connection while the listener handles its disconnect: the event
// thread must never touch the freed socket or its context (AddressSanitizer reports it if it does).
TEST(IBVSocketRaceTest, DisconnectEventRacesTeardownOfTheAcceptedSocket) {
  ScopedTestLog log(kLogDbg);
  PausingFabric fabric;
  SockPtr listener(ibvsock_construct(&fabric));
  ASSERT_TRUE(ibvsock_bind(listener.get(), 0));
  ASSERT_TRUE(ibvsock_listen(listener.get()));
  uint16_t port = ntohs(fabric.IdSrcAddr(listener->cm_id).sin_port);

  SockPtr client(ibvsock_construct(&fabric));
  std::atomic<int> connected{-1};
  std::thread connector([&] {
    in_addr ip = Loopback();
    IBVCommConfig cfg{8, 4096};
    connected = ibvsock_conn_by_ip(client.get(), &ip, port, &cfg, 2000);
  });
  IBVSocket* server = nullptr;
  ASSERT_EQ(AcceptNext(listener.get(), &server), 1);  // the request
  ASSERT_EQ(AcceptNext(listener.get(), &server), 2);  // the establishment
  connector.join();
  ASSERT_EQ(connected, kIbvConnOk);
  ASSERT_NE(server, nullptr);

  // The client's disconnect reaches the listener as DISCONNECTED of the accepted id.
  EXPECT_TRUE(ibvsock_shutdown(client.get()));
  std::atomic<int> handled{-1};
  std::thread events([&] {
    fabric.SetEventThread(std::this_thread::get_id());
    IBVSocket* none = nullptr;
    handled = AcceptNext(listener.get(), &none);
  });
  bool paused = fabric.WaitPaused();
  ibvsock_destruct(server);
  fabric.TornDown();
  events.join();
  ASSERT_TRUE(paused);
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(log.Contains("Disconnect event=RDMA_CM_EVENT_DISCONNECTED"));
}
