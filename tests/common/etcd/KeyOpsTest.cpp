#include <algorithm>
#include <functional>
#include <future>
#include <sstream>
#include <streambuf>

#include "common/etcd/Client.h"
#include "tests/common/etcd/EtcdTestSupport.h"

using etcdtest::HostOf;
using etcdtest::TestApp;

namespace {

// A stream buffer two threads may share: the watch writes, the test reads.
class LockedBuf : public std::streambuf {
 public:
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += static_cast<char>(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

size_t CountLines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

class KeyOpsTest : public ::testing::Test {
 protected:
  std::unique_ptr<etcd::Client> MakeClient(const std::vector<std::string>& urls) {
    auto client = std::make_unique<etcd::Client>(&app_, urls, 2, 3, "/master", "mds1");
    return client;
  }
  std::string Value(etcd::Client& client, const std::string& key) {
    auto [status, bytes] = client.Get(key, true);
    return status.ok() ? std::string(bytes.begin(), bytes.end()) : "<" + std::to_string(status.code) + ">";
  }

  LogCapture log_{kLogDbg};
  TestApp app_;
};

}  // namespace

TEST_F(KeyOpsTest, GuardedWritesPrefixRemovalAndAdd) {
  ORVU_REQUIRE_ETCD();
  testpeers::EtcdCluster etcd({});
  auto client = MakeClient(etcd.client_urls());
  ASSERT_TRUE(client->Init());

  // Without the master key in etcd the guarded write is refused and nothing is written.
  etcd::Status refused = client->Set("/a/b", "1", 0);
  EXPECT_EQ(refused.code, -3);
  EXPECT_TRUE(log_.Contains("Compare failed key=/a/b"));
  EXPECT_EQ(Value(*client, "/a/b"), "<100>");
  ASSERT_TRUE(client->SimpleSet("/master", "mds2", 0, true).ok());
  EXPECT_EQ(client->Set("/a/b", "1", 0).code, -3);
  EXPECT_EQ(client->Remove("/a/b", false, true).code, -3);

  ASSERT_TRUE(client->SimpleSet("/master", "mds1", 0, true).ok());
  for (const char* key : {"/a/b", "/a/bz", "/a/c"}) ASSERT_TRUE(client->Set(key, key, 0).ok()) << key;
  auto [listed, entries] = client->List("/a/", true);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(entries.size(), 3u);

  ASSERT_TRUE(client->Remove("/a/b", true, true).ok());
  EXPECT_EQ(Value(*client, "/a/b"), "<100>");
  EXPECT_EQ(Value(*client, "/a/bz"), "<100>");
  EXPECT_EQ(Value(*client, "/a/c"), "/a/c");

  size_t logged = log_.Count("Compare failed");
  EXPECT_EQ(client->Add("/a/c", "x", 0, true).code, 105);
  EXPECT_EQ(log_.Count("Compare failed"), logged);
  EXPECT_EQ(Value(*client, "/a/c"), "/a/c");
  EXPECT_TRUE(client->Add("/a/d", "new", 0, true).ok());
  EXPECT_TRUE(client->SimpleRemove("/a/", true, true).ok());
  EXPECT_EQ(client->List("/a/", true).first.code, 100);
}

TEST_F(KeyOpsTest, WatchWritesThreeLinesPerEventAndARepairEndsIt) {
  ORVU_REQUIRE_ETCD();
  testpeers::EtcdCluster etcd({});
  auto client = MakeClient(etcd.client_urls());
  ASSERT_TRUE(client->Init());
  LockedBuf buf;
  std::ostream out(&buf);
  client->watch_out = &out;

  etcdserverpb::RangeResponse now;
  ASSERT_TRUE(client->Get(now, "/w/", true, true).ok());
  const int revision = static_cast<int>(now.header().revision());
  // One transaction with two puts arrives as one response with two events.
  {
    auto channel = grpc::CreateChannel(HostOf(etcd.client_urls()[0]), grpc::InsecureChannelCredentials());
    auto kv = etcdserverpb::KV::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    etcdserverpb::TxnRequest txn;
    for (const char* key : {"/w/1", "/w/2"}) {
      auto* put = txn.add_success()->mutable_request_put();
      put->set_key(key);
      put->set_value("v");
    }
    etcdserverpb::TxnResponse answer;
    ASSERT_TRUE(kv->Txn(&context, txn, &answer).ok());
  }
  ASSERT_TRUE(client->SimpleSet("/other", "v", 0, true).ok());

  std::thread watcher([&] { client->Watch("/w/", revision + 1, true); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (CountLines(buf.Text()) < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A repair cancels the open watch instead of waiting for it.
  client->chan_broken = true;
  EXPECT_TRUE(client->Init());
  watcher.join();
  EXPECT_EQ(buf.Text(),
            "\tkey: /w/\n\te.key: /w/1\n\tevents_size: 2\n"
            "\tkey: /w/\n\te.key: /w/2\n\tevents_size: 2\n");
}

// A pass that runs out of retries while a watch is open (the watch holds the channel for its
// whole life) returns its error within the pass's deadlines, and the next request repairs the
// channel and ends the watch. Faults: the only member frozen mid-watch, and a value etcd refuses.
TEST_F(KeyOpsTest, AnExhaustedPassWithAWatchOpenReturnsAndTheNextCallRepairs) {
  ORVU_REQUIRE_ETCD();
  const struct {
    const char* name;
    bool freeze;
    size_t value_bytes;
    std::set<int> codes;
  } cases[] = {
      {"frozen member", true, 1, {grpc::StatusCode::DEADLINE_EXCEEDED}},
      // Over etcd's request limit: refused by its size check or by its gRPC message limit.
      {"oversized value", false, 3 << 20,
       {grpc::StatusCode::INVALID_ARGUMENT, grpc::StatusCode::RESOURCE_EXHAUSTED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testpeers::EtcdCluster etcd({});
    // Time-out 2 s and one attempt per pass: the pass is over after about two seconds.
    auto client = std::make_unique<etcd::Client>(&app_, etcd.client_urls(), 2, 2, "/master", "mds1");
    ASSERT_TRUE(client->Init());
    LockedBuf buf;
    std::ostream out(&buf);
    client->watch_out = &out;
    etcdserverpb::RangeResponse now;
    ASSERT_TRUE(client->Get(now, "/w/", true, true).ok());
    ASSERT_TRUE(client->SimpleSet("/w/1", "v", 0, true).ok());
    std::thread watcher([&] { client->Watch("/w/", static_cast<int>(now.header().revision()) + 1, true); });
    // A failed assertion leaves early: the member's end ends the watch, so the thread can be joined.
    struct JoinGuard {
      std::function<void()> end;
      ~JoinGuard() { end(); }
    } guard{[&] {
      if (!watcher.joinable()) return;
      etcd.Stop(0);
      watcher.join();
    }};
    // The replayed event shows that the watch stream is open.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CountLines(buf.Text()) < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(CountLines(buf.Text()), 3u);

    if (c.freeze) etcd.Freeze(0, true);
    auto pending = std::async(std::launch::async, [&] {
      return client->SimpleSet("/big", std::string(c.value_bytes, 'x'), 0, true);
    });
    const bool returned = pending.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
    if (!returned) etcd.Stop(0);  // ends the watch, so the stuck request can finish
    etcd::Status failed = pending.get();
    ASSERT_TRUE(returned) << "the request waited for the open watch";
    EXPECT_TRUE(c.codes.count(failed.code)) << failed.ToStr();
    EXPECT_TRUE(client->chan_broken.load());
    if (c.freeze) {
      // A repair while the member is still frozen gives up within its own deadlines.
      auto again = std::async(std::launch::async, [&] { return client->Get("/w/1", true).first; });
      const bool bounded = again.wait_for(std::chrono::seconds(12)) == std::future_status::ready;
      etcd.Freeze(0, false);
      EXPECT_TRUE(bounded);
      EXPECT_FALSE(again.get().ok());
    }
    auto [status, value] = client->Get("/w/1", true);
    EXPECT_TRUE(status.ok()) << status.ToStr();
    EXPECT_EQ(std::string(value.begin(), value.end()), "v");
    EXPECT_FALSE(client->chan_broken.load());
    watcher.join();
  }
}

TEST_F(KeyOpsTest, GrantedLeaseKeepsAliveAndAnUnknownOneHasExpired) {
  ORVU_REQUIRE_ETCD();
  testpeers::EtcdCluster etcd({});
  auto client = MakeClient(etcd.client_urls());
  ASSERT_TRUE(client->Init());
  ASSERT_TRUE(client->LeaseGrant(30, 0x5151).ok());
  EXPECT_TRUE(client->LeaseKeepAlive(0x5151).ok());
  ASSERT_TRUE(client->SimpleSet("/leased", "v", 0x5151, true).ok());
  etcd::Status expired = client->LeaseKeepAlive(0x7777);
  EXPECT_EQ(expired.code, 5);
  EXPECT_EQ(expired.message, "Lease expired");
  // A lease id that etcd does not know refuses the put.
  EXPECT_FALSE(client->SimpleSet("/leased2", "v", 0x7777, true).ok());
}

TEST_F(KeyOpsTest, KeyOperationsPassWithAuthOnlyThroughTheToken) {
  ORVU_REQUIRE_ETCD();
  testpeers::EtcdCluster etcd({});
  const std::string url = etcd.client_urls()[0];
  // Turn authentication on for user root through the API.
  {
    auto auth = etcdserverpb::Auth::NewStub(grpc::CreateChannel(HostOf(url), grpc::InsecureChannelCredentials()));
    auto ctx = [] {
      auto c = std::make_unique<grpc::ClientContext>();
      c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
      return c;
    };
    etcdserverpb::AuthUserAddRequest add;
    add.set_name("root");
    add.set_password("pw-test-auth");
    etcdserverpb::AuthUserAddResponse added;
    ASSERT_TRUE(auth->UserAdd(ctx().get(), add, &added).ok());
    etcdserverpb::AuthRoleAddRequest role;
    role.set_name("root");
    etcdserverpb::AuthRoleAddResponse role_added;
    auth->RoleAdd(ctx().get(), role, &role_added);
    etcdserverpb::AuthUserGrantRoleRequest grant;
    grant.set_user("root");
    grant.set_role("root");
    etcdserverpb::AuthUserGrantRoleResponse granted;
    ASSERT_TRUE(auth->UserGrantRole(ctx().get(), grant, &granted).ok());
    etcdserverpb::AuthEnableResponse enabled;
    ASSERT_TRUE(auth->AuthEnable(ctx().get(), etcdserverpb::AuthEnableRequest(), &enabled).ok());
  }
  app_.cfg.etcd_user_name.value = "root";
  app_.cfg.etcd_user_password.value = "pw-test-auth";
  auto client = MakeClient(etcd.client_urls());
  ASSERT_TRUE(client->Init());
  ASSERT_FALSE(client->token.empty());
  ASSERT_TRUE(client->SimpleSet("/auth/k", "v", 0, true).ok());
  EXPECT_EQ(Value(*client, "/auth/k"), "v");

  client->token.clear();
  EXPECT_NE(client->Get("/auth/k", true).first.code, 0);
  EXPECT_TRUE(client->chan_broken.load());
}
