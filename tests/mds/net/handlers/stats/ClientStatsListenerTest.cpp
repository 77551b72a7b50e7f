// A counted acknowledgement and a client-statistics request over TCP through the acceptor, the
// stream listener and the request work. Runs only inside the test network namespace
// (scripts/netns-run), where 10.250.0.1 is a local address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/config/MetaConfig.h"
#include "common/net/message/AckMsg.h"
#include "common/net/message/ClientStatsMsgs.h"
#include "common/net/message/MonitoringMsgs.h"
#include "common/nodes/NicStatusMsgs.h"
#include "common/net/sock/ConnAcceptor.h"
#include "common/net/sock/MetaTCPServer.h"
#include "common/toolkit/SocketTk.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"
#include "tests/support/StatsAppDefaults.h"

using namespace msgsrv_test;

namespace {

// Models a single client network: an address inside it maps to kNet, kNet maps to id 0, and
// anything else gives an empty string or -1. The lookups and CidrCount must stay consistent with
// each other if a second network is added.
class NetnsStatsApp : public MsgTestApp, public testsupport::StatsAppDefaults {
 public:
  ICommonConfig* common_config() override { return &config; }
  std::string QueryCidrByIp(IpAddr& ip) override { return ip.ToStr().rfind("10.250.0.", 0) == 0 ? kNet : ""; }
  int CidrToId(const std::string& cidr) override { return cidr == kNet ? 0 : -1; }
  std::string IdToCidr(int id) override { return id == 0 ? kNet : ""; }
  unsigned long CidrCount() override { return 1; }
  MetaNodeOpStats* node_op_stats() override { return &stats; }
  void UpdateNodeOp(Socket* sock, unsigned type, unsigned user) override {
    stats.updateNodeOp(sock, static_cast<MetaOpCounterTypes>(type), user);
  }

  static constexpr const char* kNet = "10.250.0.0/24";
  MetaConfig config;
  MetaNodeOpStats stats;
};

class QuickAcceptor : public ConnAcceptor {
 public:
  using ConnAcceptor::ConnAcceptor;
  // The thread is joined here rather than left to the base destructor, because the WaitForEvents
  // override is no longer in force once this body has finished. The guards cover an acceptor that
  // was never started or is already joined.
  ~QuickAcceptor() override {
    TerminateSelf();
    if (started() && !joined()) Join();
  }

 protected:
  // Drops the timeout the caller asked for and passes 50 instead, so the wait stays short whatever
  // value comes in.
  int WaitForEvents(struct epoll_event* events, int maxEvents, int) override {
    return ConnAcceptor::WaitForEvents(events, maxEvents, 50);
  }
};

class QuickListener : public MetaTCPServer {
 public:
  using MetaTCPServer::MetaTCPServer;
  using TCPServerV2::set_wait_ms;
  ~QuickListener() override {
    TerminateSelf();
    if (started() && !joined()) Join();
  }
};

// Hands its works to the test, which runs them as a worker would; leftovers are deleted unrun.
class WorkBox : public TCPServerWorkQueue {
 public:
  // RunNext takes a work out of the list before running it, so only works nobody claimed are
  // deleted here.
  ~WorkBox() override {
    for (Work* w : works_) delete w;
  }
  void AddDirectWork(Work* work, unsigned) override { Add(work); }
  void AddIndirectWork(Work* work, unsigned) override { Add(work); }

  // Runs the next work within 5 s; false when none came.
  bool RunNext() {
    Work* work = nullptr;
    {
      // The lock covers only the removal. Process runs after it is released, so the listener
      // thread can go on adding works meanwhile.
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate is checked before sleeping, so a work queued before this call is found at
      // once and a spurious wakeup does not end the wait.
      if (!cond_.wait_for(lock, std::chrono::seconds(5), [&] { return !works_.empty(); })) return false;
      work = works_.front();
      works_.erase(works_.begin());
    }
    std::vector<char> in(65536), out(65536);
    work->Process(in.data(), in.size(), out.data(), out.size());
    delete work;
    return true;
  }

 private:
  // Takes ownership of the work. Direct and indirect works share one list in arrival order, and
  // the worker number is ignored.
  void Add(Work* work) {
    std::lock_guard<std::mutex> lock(mutex_);
    works_.push_back(work);
    cond_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Work*> works_;
};

std::string WireOf(NetMessage& msg) {
  std::vector<char> buf(4096);
  bool ok = false;
  uint32_t len = msg.Serialize(buf.data(), buf.size(), &ok);
  // The explicit length keeps zero bytes in the binary message, which a plain C string conversion
  // would cut short.
  return std::string(buf.data(), len);
}

}  // namespace

TEST(ClientStatsListenerTest, CountedAckThenStatsPageOverTcp) {
  if (const char* in = std::getenv("ORVU_IN_NETNS"); in == nullptr || std::strcmp(in, "1") != 0) {
    GTEST_SKIP() << "needs the test network namespace";
  }
  ScopedTestLog log;
  NetnsStatsApp app;
  NetMessageFactory factory;
  app.factory = &factory;
  // Declaration order matters: locals are destroyed in reverse, so acceptor and listener join
  // their threads before the boxes, the factory and the app they point to go away.
  WorkBox normal, close, control, migrate;
  MetaWorkQueues queues;
  queues.normal = {{0, &normal}};
  queues.close = &close;
  queues.control = &control;
  queues.migrate = &migrate;
  QuickListener listener("connlis1", &app, queues, 1);
  listener.set_wait_ms(20);
  app.ring.Set({&listener});
  listener.Start();
  std::list<NicAddress> nics;
  uint16_t port = FreeLoopbackPort();
  QuickAcceptor acceptor(&app, nics, port);
  acceptor.Start();

  StandardSocket client(AF_INET, SOCK_STREAM, 0, {});
  IpAddr server;
  ASSERT_TRUE(SocketTk::IpstrToAddr("10.250.0.1", &server));
  client.Connect(server, port);

  AckMsg ack("a1");
  ack.set_user_id(42);
  SendAll(&client, WireOf(ack));
  // Running the acknowledgement before the request is sent makes sure its count is in place when
  // the statistics page is built.
  ASSERT_TRUE(normal.RunNext());

  GetClientStatsMsg req("", GetClientStatsMsg::kClientStatsCidrList, "aux");
  SendAll(&client, WireOf(req));
  ASSERT_TRUE(control.RunNext());

  char head[kMsgHeaderLen];
  client.RecvExactT(head, kMsgHeaderLen, 0, 5000);
  NetMessageHeader h = NetMessageHeader::Parse(head, kMsgHeaderLen);
  // msg_len includes the header, so only the remainder is still to be read from the stream.
  std::string payload(h.msg_len - kMsgHeaderLen, '\0');
  client.RecvExactT(payload.data(), payload.size(), 0, 5000);
  EXPECT_EQ(h.msg_type, 1032);
  EXPECT_EQ(h.feature_flags, 3);
  GetClientStatsRespMsg reply;
  reply.header() = h;
  ASSERT_TRUE(reply.DecodePayload(payload.data(), payload.size()));
  EXPECT_EQ(reply.entry_names(), std::vector<std::string>{"10.250.0.1"});
  EXPECT_EQ(reply.entry_cidrs(), std::vector<std::string>{NetnsStatsApp::kNet});
  // One entry is expected: 8 leading values plus 41 counters, 49 in all. This is an ASSERT because
  // the next line reads index 9.
  ASSERT_EQ(reply.values().size(), 8u + 41);
  EXPECT_EQ(reply.values()[8 + 1], 1u);  // "ack"

  std::vector<uint64_t> values;
  std::vector<std::string> names, cidrs, ids;
  // Reads the counters straight from the app, this time keyed by user id, so the one
  // acknowledgement shows up under 42 instead of the client address.
  app.stats.MapToUInt64Vec("", 0, true, &values, &names, &cidrs, &ids);
  EXPECT_EQ(names, std::vector<std::string>{"42"});
}

// The monitoring requests reach their queues through the listener: capacity and NIC status like
// client requests, the monitoring data on the control queue.
TEST(ClientStatsListenerTest, MonitoringRequestsOverTcp) {
  if (const char* in = std::getenv("ORVU_IN_NETNS"); in == nullptr || std::strcmp(in, "1") != 0) {
    GTEST_SKIP() << "needs the test network namespace";
  }
  ScopedTestLog log;
  NetnsStatsApp app;
  NetMessageFactory factory;
  app.factory = &factory;
  WorkBox normal, close, control, migrate;
  MetaWorkQueues queues;
  queues.normal = {{0, &normal}};
  queues.close = &close;
  queues.control = &control;
  queues.migrate = &migrate;
  QuickListener listener("connlis1", &app, queues, 1);
  listener.set_wait_ms(20);
  app.ring.Set({&listener});
  listener.Start();
  std::list<NicAddress> nics;
  uint16_t port = FreeLoopbackPort();
  QuickAcceptor acceptor(&app, nics, port);
  acceptor.Start();

  StandardSocket client(AF_INET, SOCK_STREAM, 0, {});
  IpAddr server;
  ASSERT_TRUE(SocketTk::IpstrToAddr("10.250.0.1", &server));
  client.Connect(server, port);
  // Call this only after RunNext: the test thread is also the worker, so nothing would produce the
  // reply while it waits here. Reading each reply completely leaves the stream at the start of the
  // next header.
  auto reply = [&](NetMessage& msg) {
    char head[kMsgHeaderLen];
    client.RecvExactT(head, kMsgHeaderLen, 0, 5000);
    // The header is stored first because msg_len() below, and the msg_type() checks after the
    // call, read from it.
    msg.header() = NetMessageHeader::Parse(head, kMsgHeaderLen);
    std::string payload(msg.msg_len() - kMsgHeaderLen, '\0');
    client.RecvExactT(payload.data(), payload.size(), 0, 5000);
    return msg.DecodePayload(payload.data(), payload.size());
  };

  StatOsdPathMsg stat(0);
  SendAll(&client, WireOf(stat));
  ASSERT_TRUE(normal.RunNext());
  StatOsdPathRespMsg statReply;
  ASSERT_TRUE(reply(statReply));
  EXPECT_EQ(statReply.msg_type(), 2032);

  RequestMdsDataMsg data(0, NetnsStatsApp::kNet, GetHighResStatsMsg::kHighResStatsCidrList);
  SendAll(&client, WireOf(data));
  // Waiting on the control box also checks the routing: a work placed in another box would make
  // this time out after 5 s.
  ASSERT_TRUE(control.RunNext());
  RequestMdsDataRespMsg dataReply;
  ASSERT_TRUE(reply(dataReply));
  EXPECT_EQ(dataReply.msg_type(), 6005);

  DumpNicStatusMsg dump(0);
  SendAll(&client, WireOf(dump));
  ASSERT_TRUE(normal.RunNext());
  DumpNicStatusRespMsg dumpReply;
  ASSERT_TRUE(reply(dumpReply));
  EXPECT_EQ(dumpReply.result, 0u);
}
