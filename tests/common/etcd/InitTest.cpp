#include <net/if.h>

#include "common/etcd/Client.h"
#include "tests/common/etcd/EtcdTestSupport.h"

using etcdtest::FakeEtcd;
using etcdtest::HostOf;
using etcdtest::TestApp;

namespace {

class InitTest : public ::testing::Test {
 protected:
  std::unique_ptr<etcd::Client> MakeClient(std::vector<std::string> urls, const std::string& ca = "") {
    return std::make_unique<etcd::Client>(&app_, std::move(urls), 2, 3, "/master", "mds1", ca);
  }

  // Declared before app_, so the capture is in place before the application exists and outlasts
  // it.
  LogCapture log_{kLogDbg};
  TestApp app_;
};

// Hands leadership of the cluster to member `to` through the current leader.
bool MoveLeader(const std::vector<std::string>& urls, int to) {
  // The move has to be asked of the current leader, as etcd refuses it elsewhere, so agreement on
  // one is awaited first.
  int from = etcdtest::WaitForLeader(urls);
  if (from < 0) return false;
  if (from == to) return true;
  uint64_t target_id = 0;
  // etcd names the target by member id, so the index is translated by asking that member itself.
  if (!etcdtest::MemberStatus(urls[to], &target_id, nullptr)) return false;
  auto channel = grpc::CreateChannel(HostOf(urls[from]), grpc::InsecureChannelCredentials());
  auto stub = etcdserverpb::Maintenance::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  etcdserverpb::MoveLeaderRequest request;
  request.set_targetid(target_id);
  etcdserverpb::MoveLeaderResponse response;
  if (!stub->MoveLeader(&context, request, &response).ok()) return false;
  return etcdtest::WaitForLeader(urls) == to;
}

// Adds user root with the given password and turns authentication on, through the API's stubs.
bool EnableAuth(const std::string& url, const std::string& password) {
  auto channel = grpc::CreateChannel(HostOf(url), grpc::InsecureChannelCredentials());
  auto auth = etcdserverpb::Auth::NewStub(channel);
  // Takes the stub method as a member pointer and builds a fresh context per call, since a gRPC
  // client context serves a single call. The reply is a by-value parameter, so its content is
  // dropped and just the status counts.
  auto call = [&](auto method, auto request, auto response) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    return (auth.get()->*method)(&context, request, &response).ok();
  };
  etcdserverpb::AuthUserAddRequest add;
  add.set_name("root");
  add.set_password(password);
  etcdserverpb::AuthRoleAddRequest role;
  role.set_name("root");
  etcdserverpb::AuthUserGrantRoleRequest grant;
  grant.set_user("root");
  grant.set_role("root");
  // The order matters: etcd turns authentication on only once user root exists and holds role
  // root. The RoleAdd result is dropped through the comma operator, so a role that already exists
  // does not end the chain.
  return call(&etcdserverpb::Auth::Stub::UserAdd, add, etcdserverpb::AuthUserAddResponse()) &&
         (call(&etcdserverpb::Auth::Stub::RoleAdd, role, etcdserverpb::AuthRoleAddResponse()), true) &&
         call(&etcdserverpb::Auth::Stub::UserGrantRole, grant, etcdserverpb::AuthUserGrantRoleResponse()) &&
         call(&etcdserverpb::Auth::Stub::AuthEnable, etcdserverpb::AuthEnableRequest(),
              etcdserverpb::AuthEnableResponse());
}

}  // namespace

TEST_F(InitTest, SequentialConnectFollowsTheReportedLeader) {
  ORVU_REQUIRE_ETCD();
  testpeers::EtcdCluster etcd({3});
  // With the last of three members leading, simply settling on the first URL cannot pass; the
  // client has to follow the reported id.
  ASSERT_TRUE(MoveLeader(etcd.client_urls(), 2)) << etcd.Output(0);
  auto client = MakeClient(etcd.client_urls());
  std::shared_ptr<grpc::Channel> channel;
  std::string target;
  std::unique_lock<std::shared_mutex> lock(client->chan_lock);
  client->SequentialConnect(channel, target);
  ASSERT_TRUE(channel);
  EXPECT_EQ(target, client->uris[2]);
  EXPECT_EQ(client->leader_idx, 2u);
  EXPECT_TRUE(log_.Contains("Found leader " + client->uris[2]));
  EXPECT_TRUE(log_.Contains("Success to connect etcd by uri=" + client->uris[2]));
  for (size_t i = 0; i < 3; i++) {
    EXPECT_NE(client->member_ids[i], 0u) << i;
    EXPECT_TRUE(log_.Contains("Set etcd url=" + client->raw_uris[i] + " id=" + std::to_string(client->member_ids[i])));
  }
  // Both stubs are empty after this direct call, whereas a full Init leaves them set, as the Init
  // test below checks.
  EXPECT_FALSE(client->stubs->cluster_stub);
  EXPECT_FALSE(client->stubs->maintenance_stub);
}

TEST_F(InitTest, SequentialConnectMovesOnAfterAFailingListOrStatus) {
  // A fails its member list: B is asked for both.
  {
    FakeEtcd a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    a.state.member_list_code = grpc::StatusCode::UNAVAILABLE;
    // Leader id 12 belongs to the second URL, which is also the client's second, hence leader_idx
    // 1 below.
    b.state.members = {{11, {a.url()}}, {12, {b.url()}}};
    b.state.leader = 12;
    auto client = MakeClient({a.url(), b.url()});
    std::shared_ptr<grpc::Channel> channel;
    std::string target;
    client->SequentialConnect(channel, target);
    EXPECT_EQ(target, b.target());
    EXPECT_EQ(client->leader_idx, 1u);
    // A failed member list rules A out before its status is asked.
    EXPECT_EQ(a.state.status_calls.load(), 0);
    EXPECT_EQ(b.state.member_list_calls.load(), 1);
    EXPECT_EQ(client->member_ids, (std::vector<uint64_t>{11, 12}));
    EXPECT_TRUE(log_.Contains("etcd member=" + a.target() + " list err=(14,scripted list failure)"));
  }
  // A lists the members but fails its status: B is asked only for its status.
  {
    FakeEtcd a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    // The ids from A's list stay in use, so leader 12 reported by B resolves to B without a second
    // list.
    a.state.members = {{11, {a.url()}}, {12, {b.url()}}};
    a.state.status_code = grpc::StatusCode::INTERNAL;
    b.state.leader = 12;
    auto client = MakeClient({a.url(), b.url()});
    std::shared_ptr<grpc::Channel> channel;
    std::string target;
    client->SequentialConnect(channel, target);
    EXPECT_EQ(target, b.target());
    EXPECT_EQ(b.state.member_list_calls.load(), 0);
    EXPECT_EQ(b.state.status_calls.load(), 1);
    EXPECT_TRUE(log_.Contains("etcd member=" + a.target() + " status err=(13,scripted status failure)"));
  }
}

TEST_F(InitTest, LeaderMatchingNoMemberBreaksTheChannel) {
  FakeEtcd a;
  ASSERT_TRUE(a.ok());
  a.state.members = {{11, {a.url()}}, {12, {"http://10.1.1.1:2379"}}};
  // 99 is neither 11 nor 12: both calls succeed, yet they give no leader to connect to.
  a.state.leader = 99;
  auto client = MakeClient({a.url()});
  // Cleared first, so that the true checked below comes from SequentialConnect; target is preset
  // for a similar reason, to show that it is left untouched.
  client->chan_broken = false;
  std::shared_ptr<grpc::Channel> channel;
  std::string target = "unchanged";
  client->SequentialConnect(channel, target);
  EXPECT_FALSE(channel);
  EXPECT_EQ(target, "unchanged");
  EXPECT_TRUE(client->chan_broken.load());
  EXPECT_TRUE(log_.Contains("Failed to found leader and set chan has problem"));
  EXPECT_TRUE(log_.Contains("Got etcd leader id=99"));
  // Init meets the same answers and fails, and a failed attempt must not count as a reconnect.
  EXPECT_FALSE(client->Init());
  EXPECT_EQ(client->reconnects.load(), 0);
}

TEST_F(InitTest, InitCreatesTheChannelOnceAndThenCallsNothing) {
  ORVU_REQUIRE_ETCD();
  testpeers::EtcdCluster etcd({});
  auto client = MakeClient(etcd.client_urls());
  ASSERT_TRUE(client->Init());
  EXPECT_TRUE(log_.Contains("Created channel to " + client->uris[0]));
  EXPECT_FALSE(client->chan_broken.load());
  EXPECT_EQ(client->reconnects.load(), 1);
  EXPECT_EQ(client->leader_uri, client->uris[0]);
  EXPECT_TRUE(client->stubs->kv_stub && client->stubs->watch_stub && client->stubs->lease_stub &&
              client->stubs->maintenance_stub && client->stubs->cluster_stub);
  // The new stubs work.
  etcdserverpb::StatusResponse status;
  EXPECT_TRUE(client->StatusClusterNolock(status).ok());
  // No user is configured, so Init leaves the token empty.
  EXPECT_TRUE(client->token.empty());

  // Comparing the count of logged attempts shows that Init on a healthy channel does not try to
  // connect again.
  size_t tries = log_.Count("Try to connect");
  ASSERT_TRUE(client->Init());
  EXPECT_EQ(log_.Count("Try to connect"), tries);
  EXPECT_EQ(client->reconnects.load(), 1);

  // A broken channel is repaired again.
  client->chan_broken = true;
  ASSERT_TRUE(client->Init());
  EXPECT_EQ(client->reconnects.load(), 2);
}

TEST_F(InitTest, ConcurrentInitsRepairOnce) {
  FakeEtcd fake;
  ASSERT_TRUE(fake.ok());
  fake.state.members = {{3, {fake.url()}}};
  fake.state.leader = 3;
  auto client = MakeClient({fake.url()});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      // The current application is set per thread, and the fixture did so just for the thread that
      // built it.
      Thread::SetCurrentApp(&app_);
      if (client->Init()) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  // Four successes on a single repair: one thread does the work and the others find the channel
  // ready, which the lone status call confirms.
  EXPECT_EQ(client->reconnects.load(), 1);
  EXPECT_EQ(fake.state.status_calls.load(), 1);
  EXPECT_EQ(log_.Count("Created channel to "), 1u);
}

TEST_F(InitTest, AuthenticationKeepsTheTokenAndNeverLogsSecrets) {
  ORVU_REQUIRE_ETCD();
  testpeers::EtcdCluster etcd({});
  const std::string password = "pw-Zq81-never-logged";
  ASSERT_TRUE(EnableAuth(etcd.client_urls()[0], password)) << etcd.Output(0);
  app_.cfg.etcd_user_name.value = "root";
  app_.cfg.etcd_user_password.value = password;

  auto client = MakeClient(etcd.client_urls());
  ASSERT_TRUE(client->Init());
  ASSERT_FALSE(client->token.empty());
  EXPECT_TRUE(log_.Contains("Authenticated to etcd as user=root"));
  // The token is sent and accepted: an authenticated key read succeeds.
  grpc::ClientContext context;
  // Nothing else touches the context before Range, so the token must be attached here; with
  // authentication on, etcd refuses the read without one.
  client->SetDeadline(context, true);
  etcdserverpb::RangeRequest range;
  range.set_key("k");
  etcdserverpb::RangeResponse answer;
  EXPECT_TRUE(client->stubs->kv_stub->Range(&context, range, &answer).ok());
  const std::string token = client->token;

  app_.cfg.etcd_user_password.value = "wrong-" + password;
  auto wrong = MakeClient(etcd.client_urls());
  // The preset token shows that a refused login neither fails Init nor clears what was there.
  wrong->token = "old-token";
  ASSERT_TRUE(wrong->Init());
  EXPECT_EQ(wrong->token, "old-token");
  EXPECT_TRUE(log_.Contains("Failed to authenticate to etcd as user=root err=("));

  const std::string log = log_.Read();
  // The wrong password contains the right one, so this search covers the logins of both clients.
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(InitTest, NoAuthenticationWithoutAUserOrOverPlainTcpToAnotherHost) {
  FakeEtcd local;
  ASSERT_TRUE(local.ok());
  local.state.members = {{1, {local.url()}}};
  local.state.leader = 1;
  auto client = MakeClient({local.url()});
  ASSERT_TRUE(client->Init());
  EXPECT_EQ(local.state.auth_calls.load(), 0);

  app_.cfg.etcd_user_name.value = "root";
  app_.cfg.etcd_user_password.value = "pw";
  // Without this the second Init would find a healthy channel and return before using the new
  // user.
  client->chan_broken = true;
  ASSERT_TRUE(client->Init());
  EXPECT_EQ(local.state.auth_calls.load(), 1);
  EXPECT_EQ(client->token, "fake-token");

  // The namespace's second address is not loopback: the password stays home.
  if (if_nametoindex("orvu-veth0") == 0) GTEST_SKIP() << "no test veth outside scripts/netns-run";
  // Binding needs this address on a local interface, hence the skip above; the loopback half of
  // the test has run by then.
  FakeEtcd remote("10.250.0.2");
  ASSERT_TRUE(remote.ok());
  remote.state.members = {{1, {remote.url()}}};
  remote.state.leader = 1;
  auto far = MakeClient({remote.url()});
  // Unlike a refused login, one that is withheld must clear the old token, while Init itself still
  // succeeds.
  far->token = "stale";
  ASSERT_TRUE(far->Init());
  EXPECT_EQ(remote.state.auth_calls.load(), 0);
  EXPECT_TRUE(far->token.empty());
  EXPECT_TRUE(log_.Contains("Not authenticating etcd user=root to " + remote.target()));
}

TEST_F(InitTest, InitOverTlsWithTheConfiguredAuthority) {
  ORVU_REQUIRE_ETCD();
  // Declared before the cluster, which receives its address, so that it is destroyed after it. Its
  // file is also what MakeClient passes on for the client to verify the member with.
  testpeers::TestCa ca;
  testpeers::EtcdCluster etcd({1, &ca});
  auto client = MakeClient(etcd.client_urls(), ca.ca_file());
  ASSERT_TRUE(client->Init());
  EXPECT_TRUE(log_.Contains("Created channel to " + client->uris[0]));
}
