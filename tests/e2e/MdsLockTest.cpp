// Whole-file, append and byte-range locks over the wire against the real orvu-mds, with test
// clients that register by heartbeat (node type client), receive the lock-grant datagrams
// (3023) and acknowledge them (4003) or stay silent. Files are made by MkFile into the root;
// handles the server does not know are recovered by the first lock. Runs inside
// scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/FLockMsgs.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/LockDetails.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/Node.h"
#include "mds/resync/MirrorResyncJob.h"
#include "mds/storage/FileInode.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/e2e/Steps.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;
using Clock = std::chrono::steady_clock;

constexpr int kOk = 0;
constexpr int kWouldBlock = static_cast<int>(OrvuErr::WouldBlock);
constexpr uint16_t kCloseChunk = 3007;

EntryInfo RootEi() { return EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0); }

// A client with its own address on the test network, connected to server `at` and registered by
// heartbeat at the servers `known` (a mirror's secondary recovers handles of known clients only).
std::unique_ptr<TestClient> LockClientAt(e2e::MdsCluster& cluster, uint32_t id, unsigned at,
                                         const std::vector<unsigned>& known) {
  const std::string addr = "10.250.0." + std::to_string(50 + id);
  const std::string cmd = "ip addr add " + addr + "/24 dev " + e2e::MdsCluster::kVeth + " >/dev/null 2>&1";
  (void)std::system(cmd.c_str());  // an address left from an earlier case is fine
  TestClient::Options o;
  o.node_type = NodeType::kClient;
  o.node_id = id;
  o.bind_addr = addr;
  o.timeout_ms = 5000;
  auto client = std::make_unique<TestClient>(cluster.addr(at), cluster.tcp_port(at), o);
  EXPECT_NE(client->OpenDatagram(addr), 0);
  for (unsigned n : known) {
    EXPECT_TRUE(client->SendHeartbeat(cluster.addr(n), cluster.udp_port(n))) << "client " << id << " at " << n;
  }
  return client;
}

// The same at server 1, registered at servers 1 .. known.
std::unique_ptr<TestClient> LockClient(e2e::MdsCluster& cluster, uint32_t id, unsigned known = 1) {
  std::vector<unsigned> servers;
  for (unsigned n = 1; n <= known; ++n) servers.push_back(n);
  return LockClientAt(cluster, id, 1, servers);
}

// A file in parent (the root unless given); in a mirrored parent it is made under a session.
EntryInfo MakeFile(e2e::MdsCluster& cluster, const std::string& name, const EntryInfo& parent = RootEi()) {
  TestClient maker(cluster.addr(1), cluster.tcp_port(1));
  MkFileMsg req;
  req.uid = 1000;
  req.gid = 1000;
  req.mode = 0100644;
  req.mask = 022;
  req.target_count = 1;
  req.pei = parent;
  req.name = name;
  SendOpts opts;
  opts.feature_flags = MkFileMsg::kFlagStripeHints;
  ClientReply reply = parent.IsMirrored() ? maker.RequestInSession(req, opts) : maker.Request(req, opts);
  const auto* resp = reply.As<MkFileRespMsg>();
  EXPECT_TRUE(resp != nullptr && resp->result == OrvuErr::OK) << reply.ToStr();
  return resp != nullptr ? resp->entry : EntryInfo();
}

// Mirrored files take their requests under the client's session numbers.
bool in_session = false;

template <class Req, class Resp>
int Answer(TestClient& client, Req& req, SendOpts opts) {
  ClientReply reply = in_session ? client.RequestInSession(req, opts) : client.Request(req, opts);
  const auto* resp = reply.template As<Resp>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

// A whole-file (or, with append, an append) lock request of client id, owner fd = id.
int Flock(TestClient& client, uint32_t id, const EntryInfo& file, const std::string& handle, const std::string& lock_id,
          int32_t flags, bool append = false, uint32_t named_client = 0) {
  auto fill = [&](auto& req) {
    req.client_id = named_client != 0 ? named_client : id;
    req.fd = id;
    req.pid = static_cast<int32_t>(100 + id);
    req.lock_flags = static_cast<uint32_t>(flags);
    req.entry_info = file;
    req.file_handle_id = handle;
    req.lock_id = lock_id;
  };
  if (append) {
    FLockAppendMsg req;
    fill(req);
    return Answer<FLockAppendMsg, FLockAppendRespMsg>(client, req, {});
  }
  FLockEntryMsg req;
  fill(req);
  return Answer<FLockEntryMsg, FLockEntryRespMsg>(client, req, {});
}

int RangeLock(TestClient& client, uint32_t id, const EntryInfo& file, const std::string& handle,
              const std::string& lock_id, int32_t flags, bool windows) {
  FLockRangeMsg req;
  req.client_id = id;
  req.start = 0;
  req.end = 99;
  req.pid = static_cast<int32_t>(100 + id);
  req.lock_flags = static_cast<uint32_t>(flags);
  req.entry_info = file;
  req.file_handle_id = handle;
  req.lock_id = lock_id;
  SendOpts opts;
  opts.feature_flags = windows ? FLockRangeMsg::kFlagWindows : 0;
  return Answer<FLockRangeMsg, FLockRangeRespMsg>(client, req, opts);
}

struct Grant {
  TestClient::Datagram datagram;
  LockGrantedMsg msg;
  Clock::time_point at;
};

// The next lock-grant datagram within timeout_ms (others are skipped).
std::optional<Grant> NextGrant(TestClient& client, int timeout_ms) {
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < until) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    std::optional<TestClient::Datagram> d = client.ReceiveDatagram(left);
    if (!d) return std::nullopt;
    if (d->header.msg_type != LockGrantedMsg::kMsgType) continue;
    Grant g;
    g.at = Clock::now();
    if (!g.msg.DecodePayload(d->bytes.data() + kMsgHeaderLen, d->bytes.size() - kMsgHeaderLen)) continue;
    g.datagram = std::move(*d);
    return g;
  }
  return std::nullopt;
}

// Polls a no-wait exclusive lock of client id until it is granted (bounded); the last answer.
int LockWhenFree(TestClient& client, uint32_t id, const EntryInfo& file, const std::string& handle,
                 const std::string& lock_id) {
  int result = -1;
  for (int i = 0; i < 100; ++i) {
    result = Flock(client, id, file, handle, lock_id, kFlockExclusive | kFlockNoWait);
    if (result != kWouldBlock) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return result;
}

uint64_t FileVersion(e2e::MdsCluster& cluster, const EntryInfo& file) {
  std::string error;
  auto seeder = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
  if (!seeder) {
    ADD_FAILURE() << error;
    return ~uint64_t{0};
  }
  FileRefOut ref = seeder->RefFile(file);
  return ref.file ? ref.file->disk_inode().version : ~uint64_t{0};
}

e2e::MdsCluster::Options WithRetries(unsigned retries) {
  e2e::MdsCluster::Options options;
  options.server_args = {"lock_grant_nr_retries=" + std::to_string(retries), "lock_grant_wait_ms=100"};
  return options;
}

TEST(MdsLockTest, UnlockGrantsTheQueuedWaiterWhichAcksOnce) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(WithRetries(3));
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const EntryInfo file = MakeFile(cluster, "shared");
  auto a = LockClient(cluster, 7);
  auto b = LockClient(cluster, 8);

  ASSERT_EQ(Flock(*a, 7, file, "1a#x", "A1", kFlockShared), kOk) << cluster.Diagnostics(1);
  ASSERT_EQ(Flock(*b, 8, file, "2b#y", "B1", kFlockExclusive), kWouldBlock);
  EXPECT_FALSE(NextGrant(*b, 200));
  // Handle "1A" has no "#": session file 0, which client 7 does not hold; nothing changes.
  EXPECT_EQ(Flock(*a, 7, file, "1A", "A1", kFlockUnlock), kOk);
  EXPECT_FALSE(NextGrant(*b, 200));
  // "1a#other text" is session file 0x1A again: the shared holder's unlock grants the waiter.
  EXPECT_EQ(Flock(*a, 7, file, "1a#other text", "A1", kFlockUnlock), kOk);
  std::optional<Grant> grant = NextGrant(*b, 3000);
  ASSERT_TRUE(grant) << cluster.Diagnostics(1);
  EXPECT_EQ(grant->msg.lock_id, "B1");
  EXPECT_EQ(grant->msg.granter_node_id, 1u);
  const std::string& ack = grant->msg.ack_id();
  ASSERT_GT(ack.size(), 8u);
  EXPECT_EQ(ack.substr(ack.size() - 8), "-elck-B1") << ack;
  ASSERT_TRUE(b->Ack(grant->datagram, ack));
  EXPECT_FALSE(NextGrant(*b, 600)) << "nothing after the ack";
  // B holds the lock: A's no-wait request is refused.
  EXPECT_EQ(Flock(*a, 7, file, "1a#x", "A2", kFlockExclusive | kFlockNoWait), kWouldBlock);

  // An append lock and its unlock through a known handle leave the version alone.
  EXPECT_EQ(Flock(*a, 7, file, "1a#x", "P1", kFlockExclusive, true), kOk);
  EXPECT_EQ(Flock(*a, 7, file, "1a#x", "P1", kFlockUnlock, true), kOk);
  // A shared append request is refused.
  EXPECT_EQ(Flock(*a, 7, file, "1a#x", "P2", kFlockShared, true), static_cast<int>(OrvuErr::InvalidArgument));
  // A client connection naming another client is refused and changes nothing.
  EXPECT_EQ(Flock(*a, 7, file, "2b#y", "B1", kFlockUnlock, false, 8), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_EQ(Flock(*a, 7, file, "1a#x", "A2", kFlockExclusive | kFlockNoWait), kWouldBlock);

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string log = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(log, "File session recovered"), 2u) << log;
  // Two whole-file unlocks went through a session file: the one with "1A" found none.
  EXPECT_EQ(FileVersion(cluster, file), 1u);
}

TEST(MdsLockTest, SilentWaiterGetsEqualDatagramsThenLosesItsLock) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(WithRetries(3));
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const EntryInfo file = MakeFile(cluster, "silent");
  auto a = LockClient(cluster, 7);
  auto b = LockClient(cluster, 8);

  ASSERT_EQ(Flock(*a, 7, file, "1#", "A1", kFlockExclusive), kOk);
  ASSERT_EQ(Flock(*b, 8, file, "2#", "B1", kFlockExclusive), kWouldBlock);
  ASSERT_EQ(Flock(*a, 7, file, "1#", "A1", kFlockUnlock), kOk);
  std::vector<Grant> grants;
  while (std::optional<Grant> g = NextGrant(*b, 1000)) grants.push_back(std::move(*g));
  ASSERT_EQ(grants.size(), 3u) << cluster.Diagnostics(1);
  for (const Grant& g : grants) {
    EXPECT_EQ(g.msg.ack_id(), grants[0].msg.ack_id());
    EXPECT_EQ(g.msg.lock_id, "B1");
  }
  for (size_t i = 1; i < grants.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(grants[i].at - grants[i - 1].at).count();
    EXPECT_GE(gap, 60) << i;
    EXPECT_LE(gap, 600) << i;
  }
  // An ack after the last attempt changes nothing: the lock goes.
  EXPECT_TRUE(b->Ack(grants.back().datagram, grants.back().msg.ack_id()));
  EXPECT_EQ(LockWhenFree(*a, 7, file, "1#", "A2"), kOk);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_EQ(Count(Slurp(cluster.log_path(1)), "Some replies to lock grants missing. Received 0/1"), 1u);
}

// A client the mgr stops listing while the server is down loses its sessions at the first
// client sync after the start: its lock goes to the waiter and its file is closed once.
TEST(MdsLockTest, ClientDroppedByTheMgrAcrossARestartIsPurged) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(WithRetries(3));
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(7, "10.250.0.57");
  cluster.mgr().ListClient(8, "10.250.0.58");
  const EntryInfo file = MakeFile(cluster, "purged");
  auto a = LockClient(cluster, 7);
  auto b = LockClient(cluster, 8);
  ASSERT_EQ(Flock(*a, 7, file, "1a#x", "A1", kFlockExclusive), kOk) << cluster.Diagnostics(1);
  ASSERT_EQ(Flock(*b, 8, file, "2b#y", "B1", kFlockExclusive), kWouldBlock);

  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  cluster.mgr().Update([](testpeers::MgrCluster& c) {
    std::erase_if(c.clients, [](const std::shared_ptr<Node>& n) { return n->num_id() == 7; });
  });
  cluster.oss().ClearRecords();
  // 8 heartbeats from before the start on, as a live client does: the purge runs a second after
  // the start and needs 8's address, which the mgr's list does not carry.
  bool heard = false;
  std::thread beat([&] {
    for (int i = 0; i < 300 && !heard; ++i) heard = b->SendHeartbeat(cluster.addr(1), cluster.udp_port(1), 100);
  });
  const bool started = cluster.StartServer(1);
  beat.join();
  ASSERT_TRUE(started) << cluster.error();
  ASSERT_TRUE(heard);

  std::optional<Grant> grant = NextGrant(*b, 10000);
  if (!grant) {
    cluster.StopAll();
    FAIL() << cluster.Diagnostics(1);
  }
  EXPECT_EQ(grant->msg.lock_id, "B1");
  ASSERT_TRUE(b->Ack(grant->datagram, grant->msg.ack_id()));
  EXPECT_TRUE(cluster.oss().WaitFor(kCloseChunk, 1, 5000)) << cluster.Diagnostics(1);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_EQ(cluster.oss().Count(kCloseChunk), 1u);
  EXPECT_EQ(Count(Slurp(cluster.log_path(1)), "Dropped hb"), 0u);
}

TEST(MdsLockTest, NoRetriesSendNothingAndUnlockAtOnce) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(WithRetries(0));
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const EntryInfo file = MakeFile(cluster, "none");
  auto a = LockClient(cluster, 7);
  auto b = LockClient(cluster, 8);
  ASSERT_EQ(Flock(*a, 7, file, "1#", "A1", kFlockExclusive), kOk);
  ASSERT_EQ(Flock(*b, 8, file, "2#", "B1", kFlockExclusive), kWouldBlock);
  ASSERT_EQ(Flock(*a, 7, file, "1#", "A1", kFlockUnlock), kOk);
  EXPECT_EQ(LockWhenFree(*a, 7, file, "1#", "A2"), kOk);
  EXPECT_FALSE(NextGrant(*b, 300));
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}

TEST(MdsLockTest, TwoSilentOfThreeCancelAllQueuedWaitersFirst) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(WithRetries(5));
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const EntryInfo file = MakeFile(cluster, "three");
  std::vector<std::unique_ptr<TestClient>> c;
  for (uint32_t id = 1; id <= 5; ++id) c.push_back(LockClient(cluster, id));
  auto handle = [](uint32_t id) { return std::to_string(id) + "#"; };
  auto lock = [](uint32_t id) { return "L" + std::to_string(id); };

  ASSERT_EQ(Flock(*c[0], 1, file, handle(1), lock(1), kFlockExclusive), kOk);
  for (uint32_t id = 2; id <= 4; ++id) {
    ASSERT_EQ(Flock(*c[id - 1], id, file, handle(id), lock(id), kFlockShared), kWouldBlock);
  }
  ASSERT_EQ(Flock(*c[0], 1, file, handle(1), lock(1), kFlockUnlock), kOk);
  // The three shared waiters are granted in one work; client 2 answers, 3 and 4 stay silent.
  std::optional<Grant> first = NextGrant(*c[1], 3000);
  ASSERT_TRUE(first) << cluster.Diagnostics(1);
  ASSERT_TRUE(c[1]->Ack(first->datagram, first->msg.ack_id()));
  // Client 5 queues behind the shared holders while the work still waits.
  ASSERT_EQ(Flock(*c[4], 5, file, handle(5), lock(5), kFlockExclusive), kWouldBlock);
  for (uint32_t id : {3u, 4u}) EXPECT_TRUE(NextGrant(*c[id - 1], 3000)) << id;
  for (int i = 0; i < 100 && Count(Slurp(cluster.log_path(1)), "Received 1/3") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The clean-up follows its log line; an unmirrored file's unlock does not wait for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Client 5's request was cancelled before 3 and 4 were unlocked: no grant reaches it, also
  // not when client 2, the last holder, unlocks.
  EXPECT_EQ(Flock(*c[1], 2, file, handle(2), lock(2), kFlockUnlock), kOk);
  EXPECT_FALSE(NextGrant(*c[4], 800));
  EXPECT_EQ(LockWhenFree(*c[0], 1, file, handle(1), "L1b"), kOk);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_EQ(Count(Slurp(cluster.log_path(1)), "Some replies to lock grants missing. Received 1/3"), 1u);
}

TEST(MdsLockTest, CancelOnAnUnknownHandleRemovesTheOwnersWaiter) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(WithRetries(3));
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const EntryInfo file = MakeFile(cluster, "cancel");
  auto a = LockClient(cluster, 7);
  auto b = LockClient(cluster, 8);
  ASSERT_EQ(Flock(*a, 7, file, "1#", "A1", kFlockExclusive), kOk);
  ASSERT_EQ(Flock(*b, 8, file, "2#", "B1", kFlockExclusive), kWouldBlock);
  // The cancel names a handle the server never saw: the waiter of owner (8, 8) goes.
  EXPECT_EQ(Flock(*b, 8, file, "77#", "B1", kFlockCancel), kOk);
  ASSERT_EQ(Flock(*a, 7, file, "1#", "A1", kFlockUnlock), kOk);
  EXPECT_FALSE(NextGrant(*b, 600));
  EXPECT_EQ(Flock(*b, 8, file, "2#", "B2", kFlockExclusive | kFlockNoWait), kOk);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}

// The caps a peer meets are the configuration's: two waiting requests per client over all files
// and lock kinds, 16-byte lock ids, three entries per listing and 800 ms for a whole request.
TEST(MdsLockTest, CapsFromTheConfigurationApply) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = WithRetries(3);
  options.server_args.insert(options.server_args.end(), {"lock_waiters_per_client=2", "lock_id_max_len=16",
                                                         "listing_max_entries=3", "msg_recv_timeout_ms=800"});
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const EntryInfo f1 = MakeFile(cluster, "cap1");
  const EntryInfo f2 = MakeFile(cluster, "cap2");
  const EntryInfo f3 = MakeFile(cluster, "cap3");
  const EntryInfo f4 = MakeFile(cluster, "cap4");
  auto a = LockClient(cluster, 7);
  auto b = LockClient(cluster, 8);
  constexpr int kOverLimit = static_cast<int>(OrvuErr::QuantityExceeded);
  constexpr int kTooLarge = static_cast<int>(OrvuErr::ArgumentTooLarge);

  ASSERT_EQ(Flock(*a, 7, f1, "1#", "A1", kFlockExclusive), kOk) << cluster.Diagnostics(1);
  ASSERT_EQ(Flock(*a, 7, f2, "2#", "A2", kFlockExclusive), kOk);
  ASSERT_EQ(Flock(*a, 7, f1, "1#", "A3", kFlockExclusive, true), kOk);
  // One waiter on each file, then a third of another kind on the first: over the cap.
  EXPECT_EQ(Flock(*b, 8, f1, "3#", "B1", kFlockExclusive), kWouldBlock);
  EXPECT_EQ(Flock(*b, 8, f2, "4#", "B2", kFlockExclusive), kWouldBlock);
  EXPECT_EQ(Flock(*b, 8, f1, "3#", "B3", kFlockExclusive, true), kOverLimit);
  // Client 7 is not limited by client 8's waiters; a no-wait request never waits.
  EXPECT_EQ(Flock(*a, 7, f3, "5#", "A4", kFlockExclusive), kOk);
  EXPECT_EQ(Flock(*b, 8, f3, "6#", "B4", kFlockExclusive | kFlockNoWait), kWouldBlock);
  // A cancelled waiter frees its place.
  EXPECT_EQ(Flock(*b, 8, f2, "4#", "B2", kFlockCancel), kOk);
  EXPECT_EQ(Flock(*b, 8, f1, "3#", "B3", kFlockExclusive, true), kWouldBlock);

  // Lock ids: 16 bytes pass, 17 are refused before anything is locked.
  EXPECT_EQ(Flock(*a, 7, f4, "7#", std::string(17, 'x'), kFlockExclusive), kTooLarge);
  EXPECT_EQ(Flock(*b, 8, f4, "8#", std::string(16, 'y'), kFlockExclusive | kFlockNoWait), kOk);

  // A listing asking for 100 entries gets three and the offset to continue from, until the end.
  {
    TestClient lister(cluster.addr(1), cluster.tcp_port(1));
    std::vector<std::string> names;
    int64_t off = 0;
    for (int batch = 0; batch < 10; ++batch) {
      ListDirFromOffsetMsg req;
      req.ei = RootEi();
      req.off = off;
      req.max = 100;
      req.filter_dots = true;
      ClientReply reply = lister.Request(req);
      const auto* resp = reply.As<ListDirFromOffsetRespMsg>();
      ASSERT_NE(resp, nullptr) << reply.ToStr();
      ASSERT_EQ(resp->result, OrvuErr::OK);
      EXPECT_LE(resp->names.get().size(), 3u);
      if (resp->names.get().empty()) break;
      names.insert(names.end(), resp->names.get().begin(), resp->names.get().end());
      off = resp->new_offset;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cap1", "cap2", "cap3", "cap4"}));
  }

  // Half a header, then silence: the connection is closed after 800 ms, not the built-in 5 s.
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(cluster.tcp_port(1));
    inet_pton(AF_INET, cluster.addr(1).c_str(), &sa.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    const char half[20] = {};
    ASSERT_EQ(send(fd, half, sizeof(half), 0), static_cast<ssize_t>(sizeof(half)));
    timeval tv{4, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const Clock::time_point sent = Clock::now();
    char byte = 0;
    const ssize_t n = recv(fd, &byte, 1, 0);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
    close(fd);
    EXPECT_EQ(n, 0) << "closed by the server";
    EXPECT_GE(waited, 500);
    EXPECT_LT(waited, 3000);
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}

TEST(MdsLockTest, WindowsRangeLocksUseTheirOwnQueuesAndNotifyAsRangeLocks) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(WithRetries(3));
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const EntryInfo file = MakeFile(cluster, "ranges");
  auto a = LockClient(cluster, 7);
  auto b = LockClient(cluster, 8);
  ASSERT_EQ(RangeLock(*a, 7, file, "1#", "W1", kFlockExclusive, true), kOk);
  // The POSIX queues know nothing of the Windows lock.
  EXPECT_EQ(RangeLock(*b, 8, file, "2#", "P1", kFlockExclusive | kFlockNoWait, false), kOk);
  EXPECT_EQ(RangeLock(*b, 8, file, "2#", "P1", kFlockUnlock, false), kOk);
  ASSERT_EQ(RangeLock(*b, 8, file, "2#", "W2", kFlockExclusive, true), kWouldBlock);
  ASSERT_EQ(RangeLock(*a, 7, file, "1#", "W1", kFlockUnlock, true), kOk);
  std::optional<Grant> grant = NextGrant(*b, 3000);
  ASSERT_TRUE(grant) << cluster.Diagnostics(1);
  EXPECT_EQ(grant->msg.lock_id, "W2");
  const std::string& ack = grant->msg.ack_id();
  EXPECT_NE(ack.find("-rlck-W2"), std::string::npos) << ack;
  ASSERT_TRUE(b->Ack(grant->datagram, ack));
  EXPECT_FALSE(NextGrant(*b, 500));
  // Granted as a Windows lock: A's Windows request meets it, A's POSIX one does not.
  EXPECT_EQ(RangeLock(*a, 7, file, "1#", "W3", kFlockExclusive | kFlockNoWait, true), kWouldBlock);
  EXPECT_EQ(RangeLock(*a, 7, file, "1#", "P3", kFlockExclusive | kFlockNoWait, false), kOk);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  // Two range unlocks through session files (P1, W1).
  EXPECT_EQ(FileVersion(cluster, file), 2u);
}

// A mirrored pair: the primary forwards every lock request, keeps its outcome for a replay,
// notifies alone, and sends the unlock of a silent waiter to the secondary as a sync request.
// The file lives in a mirrored directory the master made and forwarded (the roots are plain).
TEST(MdsLockTest, MirroredLocksReachTheSecondaryWhichNotifiesNobody) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.server_args.push_back("lock_grant_nr_retries=3");
  options.server_args.push_back("lock_grant_wait_ms=100");
  options.entry_ids = {"E5000162"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  std::string error;
  const EntryInfo dir = e2e::MakeMirroredDir(cluster, 1, 2, "E5000162", "locks", &error);
  ASSERT_FALSE(dir.entry_id.empty()) << error;
  in_session = true;
  struct Reset {
    ~Reset() { in_session = false; }
  } reset;
  const EntryInfo file = MakeFile(cluster, "mirrored", dir);
  ASSERT_TRUE(file.IsMirrored()) << cluster.Diagnostics();
  auto a = LockClient(cluster, 7, 2);
  auto b = LockClient(cluster, 8, 2);

  ASSERT_EQ(Flock(*a, 7, file, "1#", "A1", kFlockExclusive), kOk) << cluster.Diagnostics();
  FLockEntryMsg wait;
  wait.client_id = 8;
  wait.fd = 8;
  wait.pid = 108;
  wait.lock_flags = kFlockExclusive;
  wait.entry_info = file;
  wait.file_handle_id = "2#";
  wait.lock_id = "B1";
  ClientReply queued = b->RequestInSession(wait);
  ASSERT_NE(queued.As<FLockEntryRespMsg>(), nullptr) << queued.ToStr();
  ASSERT_EQ(static_cast<int>(queued.As<FLockEntryRespMsg>()->value()), kWouldBlock);
  // The retry of the same number is answered from the saved outcome.
  SendOpts again;
  again.seqno = b->next_seqno() - 1;
  again.seqdone = b->next_seqno() - 2;
  ClientReply replay = b->Request(wait, again);
  ASSERT_NE(replay.As<FLockEntryRespMsg>(), nullptr) << replay.ToStr();
  EXPECT_EQ(static_cast<int>(replay.As<FLockEntryRespMsg>()->value()), kWouldBlock);

  ASSERT_EQ(Flock(*a, 7, file, "1#", "A1", kFlockUnlock), kOk);
  std::vector<Grant> grants;
  while (std::optional<Grant> g = NextGrant(*b, 1000)) grants.push_back(std::move(*g));
  ASSERT_EQ(grants.size(), 3u) << cluster.Diagnostics();
  for (const Grant& g : grants) {
    EXPECT_EQ(g.datagram.from_ip, cluster.addr(1));
    EXPECT_EQ(g.msg.granter_node_id, 1u);
  }
  // B's lock went on both: A's next lock is granted on the primary and, forwarded, on the
  // secondary alike.
  EXPECT_EQ(LockWhenFree(*a, 7, file, "1#", "A2"), kOk);
  EXPECT_EQ(Flock(*a, 7, file, "1#", "A2", kFlockUnlock), kOk);

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string primary = Slurp(cluster.log_path(1));
  const std::string secondary = Slurp(cluster.log_path(2));
  EXPECT_EQ(Count(primary, "Will send result saved in session"), 1u) << primary;
  EXPECT_EQ(Count(primary, "Different return codes"), 0u) << primary;
  EXPECT_EQ(Count(primary, "Failed to rpc with peer"), 0u) << primary;
  EXPECT_EQ(Count(primary, "Failed to unlock slave"), 0u) << primary;
  EXPECT_EQ(Count(primary, "Some replies to lock grants missing. Received 0/1"), 1u);
  EXPECT_EQ(Count(secondary, "Some replies to lock grants missing"), 0u) << secondary;
  // Two whole-file unlocks through session files, on both members.
  for (unsigned n : {1u, 2u}) {
    std::string error;
    auto seeder = testsupport::FileSeeder::Open(cluster.meta_dir(n), n, 1, &error);
    ASSERT_NE(seeder, nullptr) << error;
    FileRefOut ref = seeder->RefFile(file);
    ASSERT_NE(ref.file, nullptr) << n;
    EXPECT_EQ(ref.file->disk_inode().version, 2u) << n;
  }
}

// A's whole-file and range locks, granted by the master, must hold on its successor once the
// master was killed: B's own locks there are refused while A holds them, and the successor hands
// A's whole-file lock, once A unlocks it there, to C, whose wait the master had queued. Once the
// old master came back, was resynced from the new one and took over again, B is still refused.
TEST(MdsLockTest, LocksTheMasterGrantedHoldOnItsSuccessorAfterAKillAndAfterTheReturn) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.entry_ids = {"E5000163"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  e2e::mirror3::FollowConsistencyReports(cluster);
  std::string error;
  const EntryInfo dir = e2e::MakeMirroredDir(cluster, 1, 2, "E5000163", "locks", &error);
  ASSERT_FALSE(dir.entry_id.empty()) << error;
  in_session = true;
  struct Reset {
    ~Reset() { in_session = false; }
  } reset;
  const EntryInfo file = MakeFile(cluster, "held", dir);
  ASSERT_TRUE(file.IsMirrored()) << cluster.Diagnostics();
  auto a = LockClient(cluster, 7, 2);
  ASSERT_EQ(Flock(*a, 7, file, "1#", "A1", kFlockExclusive), kOk) << cluster.Diagnostics();
  ASSERT_EQ(RangeLock(*a, 7, file, "1#", "A2", kFlockExclusive, false), kOk) << cluster.Diagnostics();
  auto c = LockClient(cluster, 9, 2);
  ASSERT_EQ(Flock(*c, 9, file, "3#", "W1", kFlockExclusive), kWouldBlock) << cluster.Diagnostics();
  step("A holds both locks, granted by server 1; C waits for the whole-file one");

  // B's refusals at the server that now serves the group, asked with a client of its own.
  auto refused = [&](unsigned at, const std::string& round) {
    auto b = LockClientAt(cluster, 8, at, {at});  // its buddy is dead
    EXPECT_EQ(Flock(*b, 8, file, "2#", "B" + round, kFlockExclusive | kFlockNoWait), kWouldBlock)
        << "whole-file lock at server " << at << cluster.Diagnostics(at);
    EXPECT_EQ(RangeLock(*b, 8, file, "2#", "C" + round, kFlockExclusive | kFlockNoWait, false), kWouldBlock)
        << "range lock at server " << at << cluster.Diagnostics(at);
  };

  cluster.KillServer(1);
  e2e::mirror3::SetMdsState(cluster.mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  ASSERT_TRUE(e2e::mirror3::WaitSettled(cluster, 2, file)) << cluster.Diagnostics(2);
  step("server 1 killed, server 2 took over");
  refused(2, "1");
  step("B refused at server 2");
  // A's unlock there hands the lock to the waiter its predecessor queued.
  auto a2 = LockClientAt(cluster, 7, 2, {2});
  ASSERT_EQ(Flock(*a2, 7, file, "1#", "A1", kFlockUnlock), kOk) << cluster.Diagnostics(2);
  std::optional<Grant> grant = NextGrant(*c, 3000);
  ASSERT_TRUE(grant) << "no grant for the waiter" << cluster.Diagnostics(2);
  EXPECT_EQ(grant->msg.lock_id, "W1");
  EXPECT_EQ(grant->msg.granter_node_id, 2u);
  ASSERT_TRUE(c->Ack(grant->datagram, grant->msg.ack_id()));
  refused(2, "2");
  step("A unlocked at server 2, C was granted the lock there, B still refused");

  MdsResyncJobStats job{};
  const std::string back = e2e::mirror3::ReturnAndResync(cluster, 1, 2, &job);
  ASSERT_TRUE(back.empty()) << back;
  ASSERT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone)) << cluster.Diagnostics();
  step("server 1 returned and was resynced");

  const size_t switches = Count(Slurp(cluster.log_path(1)), "Switch to master");
  cluster.KillServer(2);
  e2e::mirror3::SetMdsState(cluster.mgr(), 2, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 1, 2);
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 1, "Switch to master", switches + 1))
      << cluster.Diagnostics(1);
  ASSERT_TRUE(e2e::mirror3::WaitSettled(cluster, 1, file)) << cluster.Diagnostics(1);
  refused(1, "3");
  step("server 2 killed, server 1 took over again: B refused there too (C and A hold the locks)");
}

}  // namespace
