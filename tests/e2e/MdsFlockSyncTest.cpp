// The lock-state sync requests (3043, 3044) against the real orvu-mds as a mirror secondary: the
// test mgr makes server 2 the master of group 1 and server 1 its secondary, server 1's directory
// is seeded with a mirrored file, and a test client that connects from server 2's address and
// names itself server 2 plays the master that releases unanswered grants. Runs inside
// scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/net/message/FlockSyncMsgs.h"
#include "common/net/message/LockDetails.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::TestClient;

constexpr const char* kDir = "C5000165";

EntryLockDetails Entry(uint32_t client, int32_t flags) {
  EntryLockDetails d;
  d.client_id = client;
  d.fd = 3;
  d.pid = 7;
  d.lock_id = "L" + std::to_string(client);
  d.flags = flags;
  return d;
}

RangeLockDetails Range(uint32_t client, int32_t flags, uint64_t start, uint64_t end) {
  RangeLockDetails r;
  r.client_id = client;
  r.pid = 7;
  r.lock_id = "R" + std::to_string(client);
  r.flags = flags;
  r.start = start;
  r.end = end;
  return r;
}

// The result the reply carries; -1 for anything but a FlockSyncRespMsg.
int64_t Result(TestClient& client, NetMessage& req) {
  ClientReply reply = client.Request(req);
  const auto* resp = reply.As<FlockSyncRespMsg>();
  EXPECT_NE(resp, nullptr) << reply.ToStr();
  return resp != nullptr ? static_cast<int64_t>(resp->value()) : -1;
}

TEST(MdsFlockSyncTest, TheSecondaryTakesLockChangesFromItsMasterOnly) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.groups = {{1, 2, 1}};
  options.server_args.push_back("log_level=4");
  std::string file_eid;
  options.seed = [&file_eid](unsigned n, const std::string& meta) -> std::string {
    if (n != 1) return "";
    std::string error;
    auto seeder = testsupport::FileSeeder::Open(meta, 1, 1, &error);
    if (!seeder) return error;
    testsupport::DirSeed dir;
    dir.id = kDir;
    dir.mirrored = true;
    if (seeder->MakeDir(dir) != OrvuErr::OK) return "cannot seed the directory";
    testsupport::FileSeed file;
    file.dir_id = kDir;
    file.dir_mirrored = true;
    file.name = "locked";
    auto [err, entry] = seeder->MakeFile(file);
    if (err != OrvuErr::OK) return "cannot seed the file";
    file_eid = entry.entry_id;
    return "";
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  ASSERT_FALSE(file_eid.empty());

  TestClient::Options as_master;
  as_master.node_type = NodeType::kMds;
  as_master.node_id = 2;
  as_master.bind_addr = cluster.addr(2);
  TestClient master(cluster.addr(1), cluster.tcp_port(1), as_master);

  auto entry_sync = [&](uint32_t lock_type, const EntryLockDetails* details) {
    auto m = std::make_unique<FlockEntrySyncMsg>();
    m->lock_type = lock_type;
    m->eid = file_eid;
    m->peid = kDir;
    m->cancel_all_waiters = details == nullptr ? 1 : 0;
    if (details != nullptr) m->details = *details;
    return m;
  };
  auto range_sync = [&](const RangeLockDetails* details, int windows /* -1: no feature bit */) {
    auto m = std::make_unique<FlockRangeSyncMsg>();
    m->eid = file_eid;
    m->peid = kDir;
    m->cancel_all_waiters = details == nullptr ? 1 : 0;
    if (details != nullptr) m->lock_details = *details;
    if (windows >= 0) {
      m->set_feature_flags(FlockRangeSyncMsg::kFlagHasWindows);
      m->windows = static_cast<uint8_t>(windows);
    }
    return m;
  };

  // The master's changes, in the order it makes them: an append holder with a waiter, whose
  // unlock grants the waiter on the secondary without telling anybody; a whole-file holder and
  // the cancel of its waiters (no record on the wire); range unlocks without the feature bit
  // (POSIX), with the Windows flag, and the cancel of both families' waiters.
  const EntryLockDetails a1 = Entry(1, kFlockExclusive), a2 = Entry(2, kFlockExclusive);
  const EntryLockDetails unlock1 = Entry(1, kFlockUnlock), w3 = Entry(3, kFlockExclusive);
  const RangeLockDetails r1 = Range(1, kFlockExclusive, 0, 99), r2 = Range(2, kFlockExclusive, 50, 60);
  const RangeLockDetails r1_unlock = Range(1, kFlockUnlock, 0, 99);
  std::vector<std::unique_ptr<NetMessage>> changes;
  changes.push_back(entry_sync(FlockEntrySyncMsg::kAppend, &a1));
  changes.push_back(entry_sync(FlockEntrySyncMsg::kAppend, &a2));
  changes.push_back(entry_sync(FlockEntrySyncMsg::kAppend, &unlock1));
  changes.push_back(entry_sync(FlockEntrySyncMsg::kEntry, &w3));
  changes.push_back(entry_sync(FlockEntrySyncMsg::kEntry, nullptr));
  changes.push_back(range_sync(&r1, -1));
  changes.push_back(range_sync(&r2, -1));
  changes.push_back(range_sync(&r1_unlock, -1));
  changes.push_back(range_sync(&r1, 1));
  changes.push_back(range_sync(&r1_unlock, 1));
  changes.push_back(range_sync(nullptr, 0));
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Result(master, *changes[i]), 0);
  }
  // The replies were all that came back: the secondary granted waiters and told nobody.
  EXPECT_EQ(master.Receive(300).status, ClientReply::kTimeout);

  // A lock kind the server does not know, and a file it does not have.
  auto bad_kind = entry_sync(2, &unlock1);
  EXPECT_EQ(Result(master, *bad_kind), static_cast<int64_t>(OrvuErr::InvalidArgument));
  auto missing = entry_sync(FlockEntrySyncMsg::kEntry, &unlock1);
  missing->eid = "0-0-0";
  EXPECT_EQ(Result(master, *missing), 1);
  auto missing_range = range_sync(nullptr, -1);
  missing_range->peid = "D6000165";
  EXPECT_EQ(Result(master, *missing_range), 1);

  // The same claim from another address is not the buddy.
  TestClient::Options claim = as_master;
  claim.bind_addr.clear();
  TestClient stranger(cluster.addr(1), cluster.tcp_port(1), claim);
  auto from_stranger = entry_sync(FlockEntrySyncMsg::kEntry, &unlock1);
  EXPECT_EQ(Result(stranger, *from_stranger), static_cast<int64_t>(OrvuErr::PermissionDenied));
  auto range_from_stranger = range_sync(nullptr, 1);
  EXPECT_EQ(Result(stranger, *range_from_stranger), static_cast<int64_t>(OrvuErr::PermissionDenied));

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string log = Slurp(cluster.log_path(1));
  const std::string prefix = "cancel_all_waiters=false peid=" + std::string(kDir) + " eid=" + file_eid;
  // The unlock, the unknown kind and the stranger's claim name the same record.
  EXPECT_EQ(Count(log, "Received FlockEntrySyncMsg " + prefix + " details=(client=1 fd=3 pid=7 id=L1 flags=1(uw))"),
            3u)
      << log;
  EXPECT_EQ(Count(log, "Received FlockEntrySyncMsg cancel_all_waiters=true peid=" + std::string(kDir)), 1u);
  EXPECT_EQ(Count(log, "Received FlockRangeSyncMsg " + prefix +
                           " lock_details=(client=1 pid=7 id=R1 range=0-99 flag=1(uw))"),
            2u);
  EXPECT_EQ(Count(log, "Received FlockRangeSyncMsg cancel_all_waiters=true"), 3u);
  EXPECT_EQ(Count(log, "Invalid lock_type=2 peid=" + std::string(kDir) + " eid=" + file_eid), 1u);
  EXPECT_EQ(Count(log, "Refused FlockEntrySync from unknown sender="), 1u);
  EXPECT_EQ(Count(log, "Refused FlockRangeSync from unknown sender="), 1u);
}

}  // namespace
