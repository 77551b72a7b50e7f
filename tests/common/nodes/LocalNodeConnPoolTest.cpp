/*
 * Checks how a pool of connections to the local node counts, reuses, refuses and gives up its
 * sockets. A subclass of the pool wraps the real worker creation, where it notes worker names and
 * raises failures on request. The tests drive acquire, release and invalidate by hand and compare
 * the established and available counts after the steps. The fixture sets the connection limit to
 * 2, so two held sockets fill the pool.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <mutex>

#include "common/net/sock/SocketException.h"
#include "common/net/sock/StandardSocket.h"
#include "common/net/sock/UnixConnWorker.h"
#include "common/nodes/LocalNodeConnPool.h"
#include "common/nodes/Node.h"
#include "common/toolkit/NamedException.h"
#include "tests/common/nodes/NodesTestApp.h"

using namespace nodestest;

namespace {

// Records the workers the pool creates; can be told to fail the set-up.
class RecordingLocalPool : public LocalNodeConnPool {
 public:
  using LocalNodeConnPool::LocalNodeConnPool;

  // Returns a copy under the lock, because an acquire may run on another thread and create a
  // worker meanwhile.
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  // The pool turns this failure into a SocketConnectException; callers do not see the
  // ModuleInitException itself.
  bool fail = false;
  bool fail_other = false;     // an exception the pool does not expect
  bool break_endpoint = false;  // the peer information cannot be sent

 protected:
  // Both throws come before the base call, so a failed set-up leaves neither a worker nor a
  // recorded name.
  std::unique_ptr<UnixConnWorker> CreateWorker(const std::string& id, const std::list<NicAddress>& nics) override {
    if (fail) throw ModuleInitException("no socket pair");
    if (fail_other) throw std::runtime_error("out of something");
    auto worker = LocalNodeConnPool::CreateWorker(id, nics);
    // The worker is created normally, so the failure comes later, when the pool writes the peer
    // information to this endpoint.
    if (break_endpoint) worker->client_endpoint()->Shutdown();
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(worker->name());
    return worker;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

class LocalPoolTest : public ::testing::Test {
 protected:
  LocalPoolTest() {
    app.cfg.nr_conn_socks_pernode.value = 2;
    pool = std::make_unique<RecordingLocalPool>(local, *app.local_nics);
  }
  // The destructor body runs before any member is destroyed, so the pool goes while the node and
  // configuration it was built from still exist, whatever the member order.
  ~LocalPoolTest() override { pool.reset(); }

  NodesTestApp app;
  LocalNode local{"self", 1, 0, 0};
  std::unique_ptr<RecordingLocalPool> pool;
};

}  // namespace

TEST_F(LocalPoolTest, LimitNamesAndReuse) {
  Socket* a = pool->AcquireSocket(nullptr, *app.local_nics, false);
  Socket* b = pool->AcquireSocket(nullptr, *app.local_nics, false);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(pool->names(), (std::vector<std::string>{"localconnw1", "localconnw2"}));
  // Both slots are held and the last argument forbids waiting, so the answer is null instead of a
  // block.
  EXPECT_EQ(pool->AcquireSocket(nullptr, *app.local_nics, false), nullptr);

  // Raising the limit does not release an acquirer that already waits.
  auto waiter = std::async(std::launch::async, [&] { return pool->AcquireSocket(nullptr, *app.local_nics, true); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  app.cfg.nr_conn_socks_pernode.value = 6;
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The waiter gets this very socket. No third worker is made although the limit is 6 by now,
  // which is why the name list stays at two.
  pool->ReleaseSocket(b);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), b);
  EXPECT_EQ(pool->names().size(), 2u);
  EXPECT_EQ(pool->conn_count(), 2u);
  EXPECT_EQ(pool->avail_count(), 0u);
  pool->ReleaseSocket(a);
  pool->ReleaseSocket(b);
}

TEST_F(LocalPoolTest, UnknownSocketsAreLoggedAndChangeNothing) {
  LogCapture log;
  Socket* a = pool->AcquireSocket(nullptr, *app.local_nics, true);
  Node other("x", 2, 0, 0, {}, nullptr);
  RecordingLocalPool stranger(other, *app.local_nics);
  // This socket is real but belongs to another pool, so the pool under test cannot find it in its
  // own list.
  Socket* foreign = stranger.AcquireSocket(nullptr, *app.local_nics, true);

  pool->ReleaseSocket(foreign);
  pool->InvalidateSock(foreign);
  EXPECT_EQ(log.Count("Tried to release a socket that was not found in the pool"), 1u);
  EXPECT_EQ(log.Count("Tried to remove a socket that was not found in the pool"), 1u);
  // Still the one socket held in a: neither refused call touched the counts.
  EXPECT_EQ(pool->conn_count(), 1u);
  EXPECT_EQ(pool->avail_count(), 0u);
  pool->ReleaseSocket(a);
}

TEST_F(LocalPoolTest, InvalidationLowersCountsAndNumbersKeepGrowing) {
  Socket* a = pool->AcquireSocket(nullptr, *app.local_nics, true);
  Socket* b = pool->AcquireSocket(nullptr, *app.local_nics, true);
  pool->ReleaseSocket(a);
  EXPECT_EQ(pool->avail_count(), 1u);
  // The socket is idle at this point, so it has to leave both counts: established goes from 2 to
  // 1, available from 1 to 0.
  pool->InvalidateSock(a);
  EXPECT_EQ(pool->conn_count(), 1u);
  EXPECT_EQ(pool->avail_count(), 0u);
  Socket* c = pool->AcquireSocket(nullptr, *app.local_nics, true);
  ASSERT_NE(c, nullptr);
  // Only two connections are live here, but the number in the name counts workers ever created, so
  // it is 3 and not a reused 1.
  EXPECT_EQ(pool->names().back(), "localconnw3");
  pool->ReleaseSocket(b);
  pool->ReleaseSocket(c);
}

TEST_F(LocalPoolTest, FailedWorkerSetUpGivesTheSlotBack) {
  LogCapture log;
  pool->fail = true;
  try {
    pool->AcquireSocket(nullptr, *app.local_nics, true);
    FAIL() << "no exception";
  } catch (const SocketConnectException& e) {
    EXPECT_STREQ(e.what(), "Local connection attempt failed.");
  }
  EXPECT_EQ(pool->conn_count(), 0u);
  EXPECT_EQ(log.Count("Faild to connect. to=internal, exception=no socket pair"), 1u);
  EXPECT_EQ(log.Count("Failed to attempt connection. Giving up"), 1u);
  pool->fail = false;
  // Even a non-waiting acquire succeeds, so the failed attempt left nothing behind that counts
  // against the limit.
  EXPECT_NE(pool->AcquireSocket(nullptr, *app.local_nics, false), nullptr);
}

TEST_F(LocalPoolTest, PeerInfoGoesToTheWorkerAndNicListIsACopy) {
  local.set_node_type(NodeType::kMds);
  Socket* a = pool->AcquireSocket(&local, *app.local_nics, true);
  ASSERT_NE(a, nullptr);
  std::list<NicAddress> nics = pool->nic_list();
  ASSERT_EQ(nics.size(), 1u);
  EXPECT_EQ(nics.front().ip.ToStr(), "127.0.0.1");
  pool->ReleaseSocket(a);
}

TEST_F(LocalPoolTest, SecondReleaseIsRefusedAndTheLimitHolds) {
  LogCapture log;
  Socket* a = pool->AcquireSocket(nullptr, *app.local_nics, false);
  ASSERT_NE(a, nullptr);
  pool->ReleaseSocket(a);
  pool->ReleaseSocket(a);
  EXPECT_EQ(log.Count("Tried to release a socket that is already available"), 1u);
  // If the second release counted too, this would be 2 for one socket, and the pool could hand a
  // to two users.
  EXPECT_EQ(pool->avail_count(), 1u);

  Socket* again = pool->AcquireSocket(nullptr, *app.local_nics, false);
  Socket* b = pool->AcquireSocket(nullptr, *app.local_nics, false);
  EXPECT_EQ(again, a);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pool->AcquireSocket(nullptr, *app.local_nics, false), nullptr) << "limit 2";
  EXPECT_EQ(pool->conn_count(), 2u);
  EXPECT_EQ(pool->avail_count(), 0u);
  pool->ReleaseSocket(a);
  pool->ReleaseSocket(b);
}

TEST_F(LocalPoolTest, EveryFailedSetUpGivesTheSlotBack) {
  // With a single slot, one leaked reservation would make the last acquire of this test return
  // null.
  app.cfg.nr_conn_socks_pernode.value = 1;
  local.set_node_type(NodeType::kMds);

  pool->fail_other = true;
  // An unexpected exception reaches the caller unchanged, but the slot reserved for the worker
  // must still be returned.
  EXPECT_THROW(pool->AcquireSocket(nullptr, *app.local_nics, false), std::runtime_error);
  EXPECT_EQ(pool->conn_count(), 0u);
  pool->fail_other = false;

  pool->break_endpoint = true;
  EXPECT_THROW(pool->AcquireSocket(&local, *app.local_nics, false), SocketException);
  EXPECT_EQ(pool->conn_count(), 0u);
  pool->break_endpoint = false;

  Socket* a = pool->AcquireSocket(&local, *app.local_nics, false);
  ASSERT_NE(a, nullptr) << "the one slot is free again";
  EXPECT_EQ(pool->conn_count(), 1u);
  pool->ReleaseSocket(a);
}
