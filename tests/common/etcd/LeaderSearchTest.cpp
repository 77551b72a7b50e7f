/*
 * Checks how several CreateChannelWork objects look for the etcd leader together. Each work visits
 * its share of the endpoints and offers the channels it gets to a SynchronizedCreateChan, which
 * keeps one of them by fixed rules, while a SynchronizedCounter shows how many works are finished.
 * Some tests run a work on the test thread through Process, others use the control queue or
 * Client::Init. FakeEtcd sets which leader and members a server reports.
 */
#include <stdexcept>

#include "common/etcd/Client.h"
#include "common/etcd/CreateChannelWork.h"
#include "common/etcd/SynchronizedCreateChan.h"
#include "common/threading/SynchronizedCounter.h"
#include "tests/common/etcd/EtcdTestSupport.h"

using etcd::CreateChannelWork;
using etcd::SynchronizedCreateChan;
using etcdtest::FakeEtcd;
using etcdtest::TestApp;

namespace {

// gRPC connects a channel only when it is used, so nothing has to listen on these ports; the test
// compares the pointers alone.
std::shared_ptr<grpc::Channel> LazyChannel(const std::string& target) {
  return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
}

class SearchTest : public ::testing::Test {
 protected:
  std::unique_ptr<etcd::Client> MakeClient(std::vector<std::string> urls) {
    return std::make_unique<etcd::Client>(nullptr, std::move(urls), 2, 3, "/master", "mds1");
  }
  // Runs the three works of one search on the control queue and waits for them.
  void RunSearch(etcd::Client* client, SynchronizedCreateChan* sync) {
    // The works hold the address of this local counter, so the method must not return before the
    // wait is over. The wait ends only when the three works have counted, so the queue must
    // already be running.
    SynchronizedCounter counter;
    for (uint64_t i = 0; i < 3; i++) app_.queue->AddDirectWork(new CreateChannelWork(i, client, sync, &counter), 0xFFFFFFFF);
    counter.WaitForCount(3);
  }

  LogCapture log_{kLogDbg};
  TestApp app_;
  SynchronizedCreateChan::ChannelMap channels_;
};

class ThrowingWork : public CreateChannelWork {
 public:
  using CreateChannelWork::CreateChannelWork;
  void Connect() override { throw std::runtime_error("injected"); }
};

}  // namespace

TEST_F(SearchTest, OffersFollowTheLeaderRules) {
  auto a = LazyChannel("127.0.0.1:1");
  auto b = LazyChannel("127.0.0.1:2");
  struct Offer {
    bool leader;
    bool found;
  };
  struct Case {
    const char* name;
    std::vector<Offer> before;  // offers of channel a
    Offer offer;                // then one offer of channel b
    bool takes_b;
    bool is_leader;
    bool found_leader;
  };
  // An offer is taken when nothing is held yet, or when it knows the leader and no earlier offer
  // did. For example, a is held with found=false, then b comes with leader=false and found=true: b
  // replaces it, is_leader stays false and found_leader turns true. Had a come with found=true,
  // the same offer would be refused.
  const Case cases[] = {
      {"empty takes any", {}, {false, false}, true, false, false},
      {"leader replaces a follower", {{false, false}}, {true, true}, true, true, true},
      {"first leader stays", {{true, true}}, {true, true}, false, true, true},
      {"knowing the leader replaces a channel set before", {{false, false}}, {false, true}, true, false, true},
      {"a channel set knowing the leader stays", {{false, true}}, {false, true}, false, false, true},
      {"not knowing the leader changes nothing", {{false, false}}, {false, false}, false, false, false},
  };
  for (const auto& c : cases) {
    SynchronizedCreateChan sync(channels_, etcd::Client::ClusterInfo({}), 3);
    for (const auto& o : c.before) sync.set_chan_ptr(a, o.leader, "a", o.found);
    sync.set_chan_ptr(b, c.offer.leader, "b", c.offer.found);
    EXPECT_EQ(sync.chan_ptr, c.takes_b ? b : a) << c.name;
    EXPECT_EQ(sync.uri, c.takes_b ? "b" : "a") << c.name;
    EXPECT_EQ(sync.is_leader.load(), c.is_leader) << c.name;
    EXPECT_EQ(sync.found_leader.load(), c.found_leader) << c.name;
  }
  EXPECT_TRUE(log_.Contains("set chan leader=true uri=b found_leader=true"));
}

TEST_F(SearchTest, EndpointsAreSharedOutByPosition) {
  // Four stand-ins A-D whose status names a leader that no member list holds: every work
  // visits each of its own endpoints once.
  std::vector<std::unique_ptr<FakeEtcd>> fakes;
  std::vector<std::string> urls;
  for (int i = 0; i < 4; i++) {
    fakes.push_back(std::make_unique<FakeEtcd>());
    ASSERT_TRUE(fakes.back()->ok());
    // Id 42 is missing from the member list set next, so no visit can end the search early.
    fakes.back()->state.leader = 42;
    fakes.back()->state.members = {{1, {fakes.back()->url()}}};
    urls.push_back(fakes.back()->url());
  }
  auto client = MakeClient(urls);
  // Endpoint i belongs to work i % 3: with four endpoints, work 0 gets 0 and 3, work 1 gets 1 and
  // work 2 gets 2.
  const std::vector<std::vector<int>> visits = {{1, 0, 0, 1}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  for (uint64_t w = 0; w < 3; w++) {
    // Only the status counters restart for each work. The member list counters run on through the
    // loop, and the sum after it takes just the two hosts of work 0.
    for (auto& f : fakes) f->state.status_calls = 0;
    SynchronizedCreateChan sync(channels_, etcd::Client::ClusterInfo(client->raw_uris), 3);
    SynchronizedCounter counter;
    CreateChannelWork work(w, client.get(), &sync, &counter);
    work.Process(nullptr, 0, nullptr, 0);
    EXPECT_EQ(counter.count(), 1u);
    for (int i = 0; i < 4; i++) EXPECT_EQ(fakes[i]->state.status_calls.load(), visits[w][i]) << "work " << w << " host " << i;
    EXPECT_FALSE(sync.found_leader.load());
    EXPECT_TRUE(sync.chan_ptr);  // the first channel any work got, leader unknown
  }
  // Work 0 asked the member list once, on its first host, not again on its second.
  EXPECT_EQ(fakes[0]->state.member_list_calls.load() + fakes[3]->state.member_list_calls.load(), 1);
  EXPECT_TRUE(log_.Contains("Failed to found leader etcd member="));
}

TEST_F(SearchTest, MemberUrlsMatchTheEndpointsExactlyWithTheScheme) {
  FakeEtcd fake;
  ASSERT_TRUE(fake.ok());
  fake.state.leader = 1;
  // Id 1 is both leader and member, so only the scheme keeps this URL from matching the endpoint
  // the client was given.
  fake.state.members = {{1, {"https://" + fake.target()}}};
  auto client = MakeClient({fake.url()});
  SynchronizedCreateChan sync(channels_, etcd::Client::ClusterInfo(client->raw_uris), 3);
  SynchronizedCounter counter;
  CreateChannelWork(0, client.get(), &sync, &counter).Process(nullptr, 0, nullptr, 0);
  EXPECT_FALSE(sync.found_leader.load());
  EXPECT_TRUE(sync.leader_urls.empty());
}

TEST_F(SearchTest, AWorkCountsOnceWhenItsSearchThrowsOrItIsNeverRun) {
  auto client = MakeClient({"http://127.0.0.1:1"});
  SynchronizedCreateChan sync(channels_, etcd::Client::ClusterInfo(client->raw_uris), 3);
  SynchronizedCounter counter;
  {
    // The count is checked inside the scope and after it, because the destructor must not count a
    // work again that has run.
    ThrowingWork work(0, client.get(), &sync, &counter);
    work.Process(nullptr, 0, nullptr, 0);
    EXPECT_EQ(counter.count(), 1u);
  }
  EXPECT_EQ(counter.count(), 1u);
  EXPECT_TRUE(log_.Contains("etcd leader search work 0 failed: injected"));
  // Deleting a work that never ran must count too, or a caller in WaitForCount would wait for it
  // without end.
  delete new ThrowingWork(1, client.get(), &sync, &counter);
  EXPECT_EQ(counter.count(), 2u);
}

TEST_F(SearchTest, InitSearchesInParallelWithFewerEndpointsThanWorks) {
  FakeEtcd fake;
  ASSERT_TRUE(fake.ok());
  fake.state.leader = 5;
  fake.state.members = {{5, {fake.url()}}};
  app_.StartControlQueue(2);
  // By position the only endpoint goes to work 0; the other works have none and must still finish
  // without holding up the search.
  auto client = MakeClient({fake.url()});
  ASSERT_TRUE(client->Init());
  EXPECT_EQ(client->leader_uri, fake.target());
  EXPECT_FALSE(client->chan_broken.load());
  EXPECT_TRUE(log_.Contains("Found leader " + fake.target()));
  EXPECT_TRUE(log_.Contains("Created channel to " + fake.target()));
}

TEST_F(SearchTest, InitFailsWhenNoWorkLearnsTheLeader) {
  FakeEtcd fake;
  ASSERT_TRUE(fake.ok());
  // The server answers, but leader 9 is not member 5, and a channel without a known leader is not
  // enough for Init.
  fake.state.leader = 9;
  fake.state.members = {{5, {fake.url()}}};
  app_.StartControlQueue(3);
  auto client = MakeClient({fake.url()});
  EXPECT_FALSE(client->Init());
  EXPECT_TRUE(client->chan_broken.load());
  EXPECT_EQ(client->reconnects.load(), 0);
  EXPECT_TRUE(log_.Contains("Failed to found leader in member=" + fake.target() + " and set chan has problem"));
}

TEST_F(SearchTest, ThreeMemberClusterEndsOnTheLeader) {
  ORVU_REQUIRE_ETCD();
  testpeers::EtcdCluster etcd({3});
  int leader = etcdtest::WaitForLeader(etcd.client_urls());
  ASSERT_GE(leader, 0) << etcd.Output(0);
  const std::string leader_host = etcdtest::HostOf(etcd.client_urls()[leader]);
  app_.StartControlQueue(3);
  auto client = MakeClient(etcd.client_urls());
  {
    SynchronizedCreateChan sync(channels_, etcd::Client::ClusterInfo(client->raw_uris), 3);
    RunSearch(client.get(), &sync);
    EXPECT_TRUE(sync.found_leader.load());
    EXPECT_TRUE(sync.is_leader.load());
    EXPECT_EQ(sync.uri, leader_host);
    EXPECT_EQ(sync.leader_urls, std::set<std::string>{leader_host});
    EXPECT_TRUE(log_.Contains("Found leader " + leader_host));
  }
  ASSERT_TRUE(client->Init());
  EXPECT_EQ(client->leader_uri, leader_host);
  // Only the successful Init counts as a reconnect; the search run by hand before it does not.
  EXPECT_EQ(client->reconnects.load(), 1);
}
