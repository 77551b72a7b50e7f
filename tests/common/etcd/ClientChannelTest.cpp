/*
 * Checks how the etcd client turns its endpoints into gRPC channels. An endpoint is matched
 * against the subnets of the host's interfaces; for each match a channel is bound to that device
 * through a socket mutator and tested with a status call, and without a match a plain channel is
 * made. Scripted fake servers, real etcd members and a silent socket play the peers, while the
 * interface list of the test app decides which path is taken. The gRPC log hook is covered as
 * well, and since its state is shared by the whole process, its test puts it back at the end.
 */
#include <grpc/support/log.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/etcd/Client.h"
#include "common/etcd/GrpcLog.h"
#include "common/etcd/SocketMutator.h"
#include "tests/common/etcd/EtcdTestSupport.h"

using etcdtest::FakeEtcd;
using etcdtest::MakeNic;
using etcdtest::TestApp;

namespace {

// Fixes the arguments the tests do not vary. The literal 3 matters: the constructor refuses 1 in
// that place.
std::unique_ptr<etcd::Client> MakeClient(std::vector<std::string> urls, int timeout_s = 2,
                                         const std::string& ca = "") {
  return std::make_unique<etcd::Client>(nullptr, std::move(urls), timeout_s, 3, "/master", "mds1", ca);
}

class ChannelTest : public ::testing::Test {
 protected:
  // Captures down to debug level, since several tests tell which path was taken only by the log
  // lines. The capture covers a whole test, so lines of earlier table rows are still in it.
  LogCapture log_{kLogDbg};
  TestApp app_;
};

}  // namespace

TEST(EtcdStatus, MessagesAndLogForm) {
  EXPECT_EQ(etcd::Status::kMsgFatalErr, "Unrecoverable fatal error");
  EXPECT_EQ(etcd::Status::kMsgMgmtNotMaster, "MGMT not master");
  EXPECT_EQ(etcd::Status::kMsgNetErr, "Fake network error");
  EXPECT_EQ(etcd::Status::kMsgInternalErr, "Internal error");
  EXPECT_EQ(etcd::Status::kMsgKeyNotFound, "Key not found");
  EXPECT_EQ(etcd::Status::kMsgKeyAlreadyExists, "Key already exists");
  // The log form is the number and the message in brackets, without a blank after the comma; the
  // channel tests below search for it as "(14,...)".
  EXPECT_EQ(etcd::Status(14, "down").ToStr(), "(14,down)");
}

TEST(EtcdClientRecord, ConstructionFillsTargetsAndRefusesBadArguments) {
  auto c = MakeClient({"http://10.0.1.5:2379", "https://10.0.1.6:2379", "10.0.1.7:2379"});
  // The scheme is cut off and an endpoint without one is taken as it is, because gRPC targets are
  // bare host:port.
  EXPECT_EQ(c->uris, (std::vector<std::string>{"10.0.1.5:2379", "10.0.1.6:2379", "10.0.1.7:2379"}));
  EXPECT_EQ(c->member_ids, (std::vector<uint64_t>{0, 0, 0}));
  // A new client counts as broken until a channel has been set up, though no reconnect has been
  // counted yet.
  EXPECT_TRUE(c->chan_broken.load());
  EXPECT_EQ(c->reconnects.load(), 0);
  // An https address does not make the client secure; the CA file does, as the TLS test below
  // shows.
  EXPECT_FALSE(c->secure());

  // Refused in turn: a fourth argument of 1, an empty endpoint list and a zero timeout. The
  // unreadable CA file below gives a runtime_error instead, as the arguments themselves are well
  // formed.
  EXPECT_THROW(etcd::Client(nullptr, {"http://a:1"}, 2, 1, "", ""), std::invalid_argument);
  EXPECT_THROW(etcd::Client(nullptr, {}, 2, 3, "", ""), std::invalid_argument);
  EXPECT_THROW(etcd::Client(nullptr, {"http://a:1"}, 0, 3, "", ""), std::invalid_argument);
  EXPECT_THROW(etcd::Client(nullptr, {"http://a:1"}, 2, 3, "", "", "/nonexistent/ca.pem"), std::runtime_error);
}

TEST(EtcdClientRecord, ClusterInfoHosts) {
  etcd::Client::ClusterInfo info({"http://10.0.0.1:2379", "10.0.0.2:2379", "unix://x://y"});
  EXPECT_EQ(info.hosts, (std::vector<std::string>{"10.0.0.1:2379", "10.0.0.2:2379", "x://y"}));
  EXPECT_EQ(info.endpoints.size(), 3u);
}

TEST_F(ChannelTest, GetDevicesMatchesSubnetsOfUpIpv4Interfaces) {
  struct Case {
    const char* name;
    // 0 stands for an interface that is up; the row with 1 expects eth2 to be left out.
    int32_t eth2_state;
    const char* uri;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"eth2 down", 1, "10.0.1.5:2379", {"eth0"}},
      {"eth2 up", 0, "10.0.1.5:2379", {"eth0", "eth2"}},
      {"other subnet of eth1", 0, "10.0.2.99:2379", {"eth1", "eth2"}},
      {"no subnet", 0, "192.168.1.1:2379", {}},
      {"host name", 0, "etcd.example:2379", {}},
  };
  for (const auto& c : cases) {
    app_.nics->clear();
    app_.nics->push_back(MakeNic("eth0", "10.0.1.7", 24));
    app_.nics->push_back(MakeNic("eth1", "10.0.2.7", 24));
    app_.nics->push_back(MakeNic("eth2", "10.0.1.9", 16, c.eth2_state));
    std::set<std::string> devices{};
    // A host name matches no interface, so such an endpoint ends up with a plain, unbound channel.
    MakeClient({"http://x:1"})->GetDevices(c.uri, devices);
    EXPECT_EQ(devices, c.want) << c.name;
  }
  // Names already in the set stay, and each name is held once.
  std::set<std::string> devices{"eth0", "zz"};
  // Uses the interfaces left by the last row, with eth2 up. The call adds to the set and does not
  // clear it, so results for several endpoints can be gathered in one.
  MakeClient({"http://x:1"})->GetDevices("10.0.1.5:2379", devices);
  EXPECT_EQ(devices, (std::set<std::string>{"eth0", "eth2", "zz"}));
}

TEST(EtcdSocketMutator, BindsTheSocketToItsDeviceThroughGrpcsTable) {
  // Calls the function table directly, the way gRPC would for a new socket, so the binding is
  // tested without a channel.
  grpc_socket_mutator* m = etcd::NewSocketMutator("lo");
  ASSERT_NE(m->vtable->mutate_fd_2, nullptr);
  // Only the second form of the hook is filled in; it receives the socket together with what it is
  // used for.
  EXPECT_EQ(m->vtable->mutate_fd, nullptr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  etcd::MutateSocketInfo info{fd, etcd::kFdClientConnectionUsage};
  ASSERT_TRUE(m->vtable->mutate_fd_2(&info, m));
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof(name);
  // Reads the binding back from the kernel, so the test does not rest on the hook's own return
  // value.
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_STREQ(name, "lo");
  close(fd);

  // Creating a mutator for a missing device succeeds. The fault shows only when a socket is bound,
  // and the hook then returns false.
  grpc_socket_mutator* bad = etcd::NewSocketMutator("nosuchdev0");
  fd = socket(AF_INET, SOCK_STREAM, 0);
  etcd::MutateSocketInfo info2{fd, etcd::kFdClientConnectionUsage};
  EXPECT_FALSE(bad->vtable->mutate_fd_2(&info2, bad));
  close(fd);
  grpc_socket_mutator* lo2 = etcd::NewSocketMutator("lo");
  // Two objects for the same device compare equal. gRPC compares channel arguments to decide
  // whether channels may share a connection, so different devices must differ here.
  EXPECT_EQ(m->vtable->compare(m, lo2), 0);
  EXPECT_NE(m->vtable->compare(m, bad), 0);
  // The mutators were never handed to a channel, so the test frees them itself, and only after the
  // last comparison.
  lo2->vtable->destroy(lo2);
  m->vtable->destroy(m);
  bad->vtable->destroy(bad);
}

TEST_F(ChannelTest, ConnectBindsToTheMatchingDeviceAndChecksStatus) {
  ORVU_REQUIRE_ETCD();
  testpeers::EtcdCluster etcd({});
  // With a prefix of 8 the record covers 127.x.x.x and so matches the cluster's loopback
  // endpoints.
  app_.nics->push_back(MakeNic("lo", "127.0.0.1", 8));
  auto client = MakeClient(etcd.client_urls());
  auto channel = client->Connect(client->uris[0]);
  ASSERT_TRUE(channel);
  // Passing false asks for the state without starting a connection, so the channel must already be
  // ready when Connect returns.
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_TRUE(log_.Contains("Try to connect " + client->uris[0] + " by device lo"));

  // The hook really runs on the channel's sockets: a device that does not exist leaves gRPC
  // without a socket, and a device on which the endpoint is not reachable gives no channel.
  EXPECT_FALSE(client->BindNicConnect(client->uris[0], "nosuchdev0"));
  // Runs only on a host that has this interface; if_nametoindex gives 0 when it is absent.
  if (if_nametoindex("orvu-veth0") != 0) {
    EXPECT_FALSE(client->Connect(client->uris[0], "orvu-veth0"));
  }
}

TEST_F(ChannelTest, BoundChannelsAreCheckedWithAStatusCall) {
  struct Case {
    const char* name;
    grpc::StatusCode status;
    std::vector<const char*> devices;  // NIC records in 127.0.0.0/8
    bool channel;
    // How often the fake server must have been asked. This tells a device that could not be bound
    // (no call) from one that connected but was judged unhealthy (one call).
    int status_calls;
  };
  const Case cases[] = {
      {"healthy", grpc::StatusCode::OK, {"lo"}, true, 1},
      {"unhealthy", grpc::StatusCode::UNAVAILABLE, {"lo"}, false, 1},
      // Devices in ascending order: the one that cannot be bound gives no socket and no call.
      {"every device fails", grpc::StatusCode::UNAVAILABLE, {"nosuchdev0", "lo"}, false, 1},
  };
  for (const auto& c : cases) {
    FakeEtcd fake;
    ASSERT_TRUE(fake.ok());
    fake.state.status_code = c.status;
    app_.nics->clear();
    for (const char* d : c.devices) app_.nics->push_back(MakeNic(d, "127.0.0.1", 8));
    auto client = MakeClient({fake.url()});
    EXPECT_EQ(static_cast<bool>(client->Connect(fake.target())), c.channel) << c.name;
    // With two devices the count is still 1: "lo" sorts first, connects and fails its status call,
    // then "nosuchdev0" gets no socket and never reaches the server.
    EXPECT_EQ(fake.state.status_calls.load(), c.status_calls) << c.name;
    for (const char* d : c.devices) {
      EXPECT_TRUE(log_.Contains("Try to connect " + fake.target() + " by device " + d)) << c.name;
    }
    // The failure line must appear exactly when no channel came back. 14 is gRPC's UNAVAILABLE,
    // and the target in the text ties the line to this row's server.
    EXPECT_EQ(log_.Contains("Failed to check etcd endpoint health and reset channel status err=(14,scripted "
                            "status failure) uri=" + fake.target()),
              !c.channel)
        << c.name;
  }
}

TEST_F(ChannelTest, WithoutMatchingInterfaceAPlainChannelAndNoStatusCall) {
  FakeEtcd fake;
  ASSERT_TRUE(fake.ok());
  // The server would fail a status call. Getting a channel all the same, with no call counted,
  // shows that the plain path does not ask.
  fake.state.status_code = grpc::StatusCode::UNAVAILABLE;
  app_.nics->push_back(MakeNic("eth0", "10.9.9.9", 24));
  auto client = MakeClient({fake.url()});
  EXPECT_TRUE(client->Connect(fake.target()));
  EXPECT_EQ(fake.state.status_calls.load(), 0);
  // The newline right after the target rules out the longer form that ends in "by device".
  EXPECT_TRUE(log_.Contains("Try to connect " + fake.target() + "\n"));
}

TEST_F(ChannelTest, UnreachableEndpointGivesNoChannelWithinTheWaits) {
  // A port nothing listens on: the channel reports a transient failure at once.
  FakeEtcd* gone = new FakeEtcd();
  // The target is copied before the server goes away, so it names a port that was in use a moment
  // ago and has just been closed.
  std::string target = gone->target();
  delete gone;
  auto client = MakeClient({"http://" + target}, 3);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->DefConnect(target));
  // Leaves two seconds of slack over the client's timeout of 3.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(log_.Contains("Failed to connect " + target));
}

TEST_F(ChannelTest, CallsCarryTheTokenOnlyWhenAsked) {
  FakeEtcd fake;
  ASSERT_TRUE(fake.ok());
  auto client = MakeClient({fake.url()});
  auto channel = client->DefConnect(fake.target());
  ASSERT_TRUE(channel);
  auto stub = etcdserverpb::Maintenance::NewStub(channel);
  etcdserverpb::StatusResponse response;
  EXPECT_TRUE(client->StatusClusterMultiWork(response, stub).ok());
  // With no token set the server sees none. The field is read anew on each call, so setting it
  // below takes effect without a new channel or stub.
  EXPECT_EQ(fake.state.last_token, "");
  client->token = "t0k";
  EXPECT_TRUE(client->StatusClusterMultiWork(response, stub).ok());
  EXPECT_EQ(fake.state.last_token, "t0k");
  std::unique_ptr<etcdserverpb::Maintenance::Stub> none;
  // An empty stub is answered with the client's own code -2; no call is made.
  EXPECT_EQ(client->StatusClusterMultiWork(response, none).code, -2);
}

TEST_F(ChannelTest, TlsChannelWithTheConfiguredAuthority) {
  ORVU_REQUIRE_ETCD();
  testpeers::TestCa ca;
  testpeers::EtcdCluster etcd({1, &ca});
  // Passing the CA file is what switches the client to TLS.
  auto secure = MakeClient(etcd.client_urls(), 2, ca.ca_file());
  EXPECT_TRUE(secure->secure());
  auto channel = secure->Connect(secure->uris[0]);
  ASSERT_TRUE(channel);
  auto stub = etcdserverpb::Maintenance::NewStub(channel);
  etcdserverpb::StatusResponse response;
  EXPECT_TRUE(secure->StatusClusterMultiWork(response, stub).ok());
  // A plain client does not get through to a member that speaks TLS.
  auto plain = MakeClient(etcd.client_urls(), 2);
  auto plain_channel = plain->DefConnect(plain->uris[0]);
  // DefConnect may or may not hand back a channel here. Both outcomes are accepted, as long as no
  // call gets through.
  if (plain_channel) {
    auto plain_stub = etcdserverpb::Maintenance::NewStub(plain_channel);
    EXPECT_FALSE(plain->StatusClusterMultiWork(response, plain_stub).ok());
  }
}

TEST(EtcdGrpcLog, WholeLinesToTheFileAndOneWarningWhenItCannotOpen) {
  LogCapture log(kLogDbg);
  char dir[] = "/tmp/orvu-grpclog-XXXXXX";
  // mkdtemp writes the final name into its argument, so this has to be a modifiable array and not
  // a string literal.
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/grpc.log";
  // Every change of path here goes with a reset, so the open file or the warning of an earlier
  // path is not carried over.
  etcd::ResetGrpcLog();
  etcd::SetGrpcLogPath(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; i++) {
        gpr_log_func_args args{"chttp2.cc", 100 + t, GPR_LOG_SEVERITY_ERROR, "message text"};
        etcd::CustomLogFunction(&args);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    lines++;
    EXPECT_TRUE(line.rfind("chttp2.cc:10", 0) == 0) << line;
    // The severity is written as a number: error is 2 in gRPC, and debug, looked for further down,
    // is 0.
    EXPECT_NE(line.find(" 2: "), std::string::npos) << line;
    // ": message text" is 14 characters long. Checking the start and the end of each line shows
    // that no two threads mixed their output.
    EXPECT_TRUE(line.size() > 14 && line.substr(line.size() - 14) == ": message text") << line;
  }
  // 4 threads with 50 messages each; fewer would mean lost or joined lines.
  EXPECT_EQ(lines, 200);

  // Routed from gRPC itself, debug messages included.
  etcd::SetGrpcLog();
  gpr_log(GPR_DEBUG, "routed %d", 7);
  // A null function brings back gRPC's own logger. Without it and the verbosity below, later tests
  // would still write to this file.
  gpr_set_log_function(nullptr);
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  std::ifstream again(path);
  std::stringstream all;
  all << again.rdbuf();
  EXPECT_NE(all.str().find(" 0: "), std::string::npos);
  EXPECT_NE(all.str().find(": routed 7\n"), std::string::npos);

  etcd::ResetGrpcLog();
  // The parent directory does not exist, so the file cannot be opened.
  etcd::SetGrpcLogPath(std::string(dir) + "/missing/grpc.log");
  gpr_log_func_args args{"f.cc", 1, GPR_LOG_SEVERITY_INFO, "m"};
  etcd::CustomLogFunction(&args);
  // The second message meets the same failure and must not add another warning.
  etcd::CustomLogFunction(&args);
  EXPECT_EQ(log.Count("Unable to open log file: " + std::string(dir) + "/missing/grpc.log"), 1u);
  etcd::ResetGrpcLog();
  // Puts the normal path back for whatever runs next in this process.
  etcd::SetGrpcLogPath(etcd::kGrpcLogPath);
  std::remove(path.c_str());
  // rmdir removes only an empty directory, so the log file has to go first.
  rmdir(dir);
}

TEST_F(ChannelTest, SilentPeerGivesNoChannelAfterTheBoundedWaits) {
  // A peer that accepts connections and never speaks: the channel never becomes ready.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port is left at 0, so the kernel picks a free one, which getsockname reads back below.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The kernel completes connections for a listening socket without accept being called. The
  // client therefore gets a TCP connection but no HTTP/2 reply, unlike the closed port above,
  // which refuses at once.
  ASSERT_EQ(listen(fd, 8), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto client = MakeClient({"http://" + target}, 2);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->DefConnect(target));
  auto used = std::chrono::steady_clock::now() - start;
  // At most timeout_s waits of at most a second each.
  EXPECT_LT(used, std::chrono::milliseconds(2500));
  EXPECT_TRUE(log_.Contains("Failed to connect " + target));
  // Closed only after the attempt; closing it earlier would turn the silent peer into a refused
  // connection.
  close(fd);
}
