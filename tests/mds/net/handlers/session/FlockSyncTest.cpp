// The lock-state sync requests on the mirror secondary: a stream connection through the request
// work and this server's own factory, a seeded mirrored file in a real metadata store, and the
// metadata-server registry and mirror group of the cluster maps (local node 1, its buddy 2 at
// 127.0.0.1; a stranger connects from 127.0.0.2).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/toolkit/SocketTk.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/session/FlockSyncMsgEx.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/StoreApp.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/StoreAppDefaults.h"
#include "tests/support/MirrorCommEnvDefaults.h"

using namespace msgsrv_test;

namespace {

constexpr uint32_t kLocal = 1;
constexpr uint32_t kBuddy = 2;
constexpr uint16_t kGroup = 1;

// Stands in for the server's app. The accessors read the two raw pointers below on each call and
// answer null, or an empty string for the directory, while the fixture has not set them or has
// already cleared them.
class SecondaryApp : public MsgTestApp, public testsupport::StoreAppDefaults, public testsupport::MirrorCommEnvDefaults {
 public:
  // StoreApp
  MetaKV* meta_kv() override { return seeder ? &seeder->kv() : nullptr; }
  MetaStore* store_meta_store() override { return seeder ? &seeder->store() : nullptr; }
  std::string meta_dir() override { return seeder ? seeder->meta_dir() : ""; }
  uint16_t own_mirror_group_id() override { return kGroup; }
  // Both
  uint32_t local_node_id() override { return kLocal; }
  // MirrorCommEnv
  NodeStoreServers* mds_nodes() override { return maps ? &maps->mds_nodes : nullptr; }
  MirrorMapper* mds_mirror_map() override { return maps ? &maps->mds_groups : nullptr; }

  // Borrowed from the fixture, which owns both objects. TearDown clears each pointer before it
  // destroys its target, so no accessor hands out a dangling address.
  testsupport::FileSeeder* seeder = nullptr;
  testsupport::ClusterMapFixture* maps = nullptr;
};

// Everything but the flags follows from the client number, so Entry(1, kFlockUnlock) carries the
// same fd, pid and id "L1" as the lock that Entry(1, kFlockExclusive) took.
EntryLockDetails Entry(uint32_t client, int32_t flags) {
  EntryLockDetails d;
  d.client_id = client;
  d.fd = 3;
  d.pid = 7;
  d.lock_id = "L" + std::to_string(client);
  d.flags = flags;
  return d;
}

// The id joins client and start: client 2 from 50 gives "R2-50", from 0 "R2-0". Locks of one
// client with different starts thus have different ids, while an unlock with the same start
// repeats the id of its lock.
RangeLockDetails Range(uint32_t client, int32_t flags, uint64_t start, uint64_t end) {
  RangeLockDetails r;
  r.client_id = client;
  r.pid = 7;
  r.lock_id = "R" + std::to_string(client) + "-" + std::to_string(start);
  r.flags = flags;
  r.start = start;
  r.end = end;
  return r;
}

class FlockSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "flocksync_XXXXXX";
    // mkdtemp writes the final name over the X's in place, so tmpl is the real directory only
    // after this call. A failed ASSERT leaves SetUp at once, but TearDown still runs and has to
    // cope with members that were never set.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(testsupport::FileSeeder::MakeTrees(dir_), "");
    std::string error;
    seeder_ = testsupport::FileSeeder::Open(dir_, kLocal, kGroup, &error);
    ASSERT_NE(seeder_, nullptr) << error;
    Thread::SetCurrentApp(&app_);
    app_.seeder = seeder_.get();
    ASSERT_EQ(seeder_->MakeDir({"root", "", "", true}), OrvuErr::OK);
    ASSERT_EQ(seeder_->MakeDir({"M1", "root", "m1", true}), OrvuErr::OK);
    auto [err, entry] = seeder_->MakeFile({"M1", true, "f", StripePatternType::kMirror, 1 << 20, {1}});
    ASSERT_EQ(err, OrvuErr::OK);
    entry_ = entry;
    // The secondary keeps the inode (and with it the lock queues) while clients hold the file.
    held_ = seeder_->store().RefFile("M1", entry_.entry_id, true, false);
    ASSERT_NE(held_.file, nullptr) << OrvuErrToStr(held_.err);

    maps_ = std::make_unique<testsupport::ClusterMapFixture>(kLocal);
    maps_->AddNode({NodeType::kMds, kLocal, "127.0.0.1", 9001, 9002});
    maps_->AddNode({NodeType::kMds, kBuddy, "127.0.0.1", 9003, 9004});
    // The buddy is listed ahead of the local node, which puts this server in the secondary's place
    // and makes node 2 the peer whose requests it accepts.
    maps_->AddMdsGroup({kGroup, kBuddy, kLocal});
    app_.maps = maps_.get();

    app_.factory = &factory_;
    // Run gets the accepted connection back through this endpoint once the work is done with it.
    app_.ring.Set({&endpoint_});
    SocketTk::IpstrToAddr("127.0.0.1", &lo_);
    listener_ = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide. getsockname below
    // reads the choice back, in network byte order.
    listener_->Bind(lo_, 0);
    listener_->Listen();
    struct sockaddr_in sa {};
    socklen_t len = sizeof(sa);
    getsockname(listener_->GetFD(), reinterpret_cast<struct sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  void TearDown() override {
    // Still set if the last Run got its connection back, otherwise null, where delete does
    // nothing.
    delete server_;
    // The reference points into the seeder's store, so it has to go before seeder_ is reset below.
    // The directory is removed last, after the store that works in it is gone.
    held_ = FileRefOut();
    app_.maps = nullptr;
    maps_.reset();
    app_.seeder = nullptr;
    seeder_.reset();
    std::error_code ec;
    // The error_code overload reports a failure through ec instead of throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  // Connects from source (the buddy's address or another one), sends the request, runs its work
  // and reads the reply's value.
  uint32_t Run(NetMessage& req, const char* source = "127.0.0.1") {
    delete server_;
    server_ = nullptr;
    IpAddr from;
    SocketTk::IpstrToAddr(source, &from);
    StandardSocket client(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    client.Bind(from, 0);
    client.Connect(lo_, port_);
    server_ = listener_->Accept(nullptr, nullptr);
    std::string wire = Wire(req);
    // The work takes an already parsed header and reads just the payload from the socket. The
    // header is therefore parsed here and cut off what is sent; sending it too would shift every
    // field.
    NetMessageHeader header = NetMessageHeader::Parse(wire.data(), wire.size());
    SendAll(&client, wire.substr(kMsgHeaderLen));
    IncomingPreprocessedMsgWork work(&app_, server_, header);
    // From here the work has the socket. Keeping the pointer would let the next Run or TearDown
    // delete it a second time.
    server_ = nullptr;
    char in[1024], out[256];
    work.Process(in, sizeof(in), out, sizeof(out));
    uint16_t type = 0;
    uint32_t value = ReadIntReply(&client, &type);
    EXPECT_EQ(type, FlockSyncRespMsg::kMsgType);
    SockHandoverPipe::Record rec{};
    // The connection is the fixture's again only if it was handed to the endpoint. Without a
    // record server_ stays null.
    if (endpoint_.Next(&rec)) server_ = static_cast<StandardSocket*>(rec.sock);
    return value;
  }

  // Null details ask for cancel-all-waiters; otherwise the request carries that one lock change.
  FlockEntrySyncMsg EntrySync(uint32_t lock_type, const EntryLockDetails* details) {
    FlockEntrySyncMsg m;
    m.lock_type = lock_type;
    m.eid = entry_.entry_id;
    m.peid = "M1";
    m.cancel_all_waiters = details == nullptr ? 1 : 0;
    if (details) m.details = *details;
    return m;
  }
  // Null details mean cancel-all-waiters, as in EntrySync. A windows value of 0 still sets the
  // feature bit and sends the field, which is a different request from -1.
  FlockRangeSyncMsg RangeSync(const RangeLockDetails* details, int windows /* -1: no feature bit */) {
    FlockRangeSyncMsg m;
    m.eid = entry_.entry_id;
    m.peid = "M1";
    m.cancel_all_waiters = details == nullptr ? 1 : 0;
    if (details) m.lock_details = *details;
    if (windows >= 0) {
      m.set_feature_flags(FlockRangeSyncMsg::kFlagHasWindows);
      m.windows = static_cast<uint8_t>(windows);
    }
    return m;
  }

  // Both accessors reach the inode through held_, so they are valid between a successful SetUp and
  // the reset in TearDown. The requests change this same inode, which lets the tests check the
  // queues directly.
  FileInode& inode() { return *held_.file; }
  LockState& locks() { return *held_.file->lock_state(); }

  // Declared first, so it is destroyed last and captures what the other members log while they are
  // built and torn down.
  ScopedTestLog log_{kLogDbg};
  SecondaryApp app_;
  std::string dir_;
  std::unique_ptr<testsupport::FileSeeder> seeder_;
  std::unique_ptr<testsupport::ClusterMapFixture> maps_;
  EntryInfo entry_;
  FileRefOut held_;
  NetMessageFactory factory_;
  RecordingEndpoint endpoint_;
  IpAddr lo_;
  uint16_t port_ = 0;
  std::unique_ptr<StandardSocket> listener_;
  // Owned by the fixture between calls to Run, null while the work has the connection.
  StandardSocket* server_ = nullptr;
};

TEST_F(FlockSyncTest, EntrySyncAppliesUnlocksAndCancelsOfItsKind) {
  // The primary's state before its unanswered grants: append holder 1 with waiter 2, whole-file
  // holder 3 with waiters 4 and 5.
  EntryLockDetails a1 = Entry(1, kFlockExclusive), a2 = Entry(2, kFlockExclusive);
  // Client 5 asks for a shared lock but still has to wait, since holder 3 is exclusive. It lands
  // in a different queue from the exclusive waiter 4.
  EntryLockDetails e3 = Entry(3, kFlockExclusive), e4 = Entry(4, kFlockExclusive), e5 = Entry(5, kFlockShared);
  inode().flockAppend(a1);
  inode().flockAppend(a2);
  inode().flockEntry(e3);
  inode().flockEntry(e4);
  inode().flockEntry(e5);

  // An append unlock grants 2 here, and nobody is told: the reply is the only message.
  EntryLockDetails unlock = Entry(1, kFlockUnlock);
  FlockEntrySyncMsg append_unlock = EntrySync(FlockEntrySyncMsg::kAppend, &unlock);
  EXPECT_EQ(Run(append_unlock), 0u);
  EXPECT_EQ(locks().exclusive_append_flock_.client_id, 2u);
  EXPECT_TRUE(locks().append_flock_waiters_.empty());
  // Pins the record as the handler decoded it, field by field, not just its effect on the queues.
  EXPECT_TRUE(log_.Contains("Received FlockEntrySyncMsg cancel_all_waiters=false peid=M1 eid=" + entry_.entry_id +
                            " details=(client=1 fd=3 pid=7 id=L1 flags=1(uw))"));

  // Cancel-all-waiters of the whole-file kind: its waiters go, its holder and the append lock stay.
  FlockEntrySyncMsg cancel_all = EntrySync(FlockEntrySyncMsg::kEntry, nullptr);
  EXPECT_EQ(Run(cancel_all), 0u);
  EXPECT_EQ(locks().exclusive_entry_flock_.client_id, 3u);
  // Waiter 4 sat in the exclusive queue and waiter 5 in the shared one, with the ids kept in a set
  // of their own. All three have to be emptied together to stay consistent.
  EXPECT_TRUE(locks().exclusive_entry_flock_waiters_.empty());
  EXPECT_TRUE(locks().shared_entry_flock_waiters_.empty());
  EXPECT_TRUE(locks().entry_flock_waiter_ids_.empty());
  EXPECT_EQ(locks().exclusive_append_flock_.client_id, 2u);

  // With the compat word in front.
  EntryLockDetails unlock3 = Entry(3, kFlockUnlock);
  FlockEntrySyncMsg compat = EntrySync(FlockEntrySyncMsg::kEntry, &unlock3);
  // The flag announces the extra word, so the two are set together. A decoder that failed to skip
  // the word would take 0x12345678 for the lock type, the first field of the payload.
  compat.header().compat_flags |= kCompatFlagLeadingWord;
  compat.set_compat_word(0x12345678);
  EXPECT_EQ(Run(compat), 0u);
  // The cancel above left no waiters, so this unlock leaves the lock free instead of passing it
  // on.
  EXPECT_FALSE(locks().exclusive_entry_flock_.IsSet());
}

TEST_F(FlockSyncTest, RefusalsChangeNothing) {
  EntryLockDetails holder = Entry(1, kFlockExclusive), waiter = Entry(2, kFlockExclusive);
  inode().flockEntry(holder);
  inode().flockEntry(waiter);
  // Each unlock below is a change that would take effect if it got through: client 1 would lose
  // the lock and client 2 would gain it. Comparing this snapshot at the end therefore proves that
  // none did.
  const std::string before = inode().flockEntryGetAllAsStr();
  EntryLockDetails unlock = Entry(1, kFlockUnlock);

  // Not the buddy: refused before the file is looked up, also for one the secondary lacks.
  FlockEntrySyncMsg from_stranger = EntrySync(FlockEntrySyncMsg::kEntry, &unlock);
  EXPECT_EQ(Run(from_stranger, "127.0.0.2"), static_cast<uint32_t>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(log_.Contains("[WARN]"));
  EXPECT_TRUE(log_.Contains("Refused FlockEntrySync from unknown sender="));
  FlockRangeSyncMsg range_from_stranger = RangeSync(nullptr, 1);
  EXPECT_EQ(Run(range_from_stranger, "127.0.0.2"), static_cast<uint32_t>(OrvuErr::PermissionDenied));

  // An unknown lock kind.
  FlockEntrySyncMsg bad_type = EntrySync(2, &unlock);
  EXPECT_EQ(Run(bad_type), static_cast<uint32_t>(OrvuErr::InvalidArgument));
  EXPECT_TRUE(log_.Contains("Invalid lock_type=2 peid=M1 eid=" + entry_.entry_id));

  // A file the secondary does not have.
  FlockEntrySyncMsg missing = EntrySync(FlockEntrySyncMsg::kEntry, &unlock);
  // Well formed, so it passes the id check and fails only at the lookup. That is why the reply is
  // 1 and not InvalidArgument.
  missing.eid = "0-0-0";
  EXPECT_EQ(Run(missing), 1u);
  FlockRangeSyncMsg missing_range = RangeSync(nullptr, -1);
  missing_range.peid = "NOPE";
  EXPECT_EQ(Run(missing_range), 1u);
  // The same request got 1 from the buddy. A stranger gets PermissionDenied instead, so the reply
  // does not tell it whether the file exists.
  EXPECT_EQ(Run(missing_range, "127.0.0.2"), static_cast<uint32_t>(OrvuErr::PermissionDenied));

  // Ids of no form this system makes never reach the store, from the buddy either.
  for (const char* bad : {"../M1", "M1/x", ""}) {
    FlockEntrySyncMsg hostile = EntrySync(FlockEntrySyncMsg::kEntry, &unlock);
    hostile.peid = bad;
    EXPECT_EQ(Run(hostile), static_cast<uint32_t>(OrvuErr::InvalidArgument)) << bad;
    FlockRangeSyncMsg hostile_range = RangeSync(nullptr, -1);
    // Here the parent id is good and the entry id is bad, so the check has to cover both fields
    // and both request types.
    hostile_range.eid = std::string("../") + entry_.entry_id;
    EXPECT_EQ(Run(hostile_range), static_cast<uint32_t>(OrvuErr::InvalidArgument));
  }

  EXPECT_EQ(inode().flockEntryGetAllAsStr(), before);
}

TEST_F(FlockSyncTest, RangeSyncChoosesTheFamily) {
  // In each family client 1 holds 0-99 and client 2 waits: p2 wants the same range, w2 wants 50-60
  // inside it. The families do not block each other, so w1 is granted although p1 holds the same
  // bytes.
  RangeLockDetails p1 = Range(1, kFlockExclusive, 0, 99), p2 = Range(2, kFlockExclusive, 0, 99);
  RangeLockDetails w1 = Range(1, kFlockExclusive, 0, 99), w2 = Range(2, kFlockExclusive, 50, 60);
  inode().flockRange(p1);
  inode().flockRange(p2);
  inode().winFlockRange(w1);
  inode().winFlockRange(w2);

  // Without feature bit 1 the change goes to the POSIX queues.
  RangeLockDetails unlock = Range(1, kFlockUnlock, 0, 99);
  FlockRangeSyncMsg posix = RangeSync(&unlock, -1);
  EXPECT_EQ(Run(posix), 0u);
  // ASSERT rather than EXPECT, because the next line dereferences begin(). Client 2 is the holder
  // now: releasing 1 granted the waiter.
  ASSERT_EQ(locks().exclusive_range_flocks_.size(), 1u);
  EXPECT_EQ(locks().exclusive_range_flocks_.begin()->client_id, 2u);
  EXPECT_EQ(locks().win_exclusive_range_flocks_.size(), 1u);
  EXPECT_TRUE(log_.Contains("Received FlockRangeSyncMsg cancel_all_waiters=false peid=M1 eid=" + entry_.entry_id +
                            " lock_details=(client=1 pid=7 id=R1-0 range=0-99 flag=1(uw))"));

  // With the flag 1 to the Windows ones, where only the exact range releases.
  FlockRangeSyncMsg windows = RangeSync(&unlock, 1);
  EXPECT_EQ(Run(windows), 0u);
  ASSERT_EQ(locks().win_exclusive_range_flocks_.size(), 1u);
  EXPECT_EQ(locks().win_exclusive_range_flocks_.begin()->client_id, 2u);

  // Cancel-all-waiters empties both families' waiters, and the Windows granted ids.
  RangeLockDetails p3 = Range(3, kFlockShared, 10, 20), w3 = Range(3, kFlockShared, 55, 56);
  inode().flockRange(p3);
  inode().winFlockRange(w3);
  ASSERT_EQ(locks().shared_range_flock_waiters_.size(), 1u);
  ASSERT_EQ(locks().win_shared_range_flock_waiters_.size(), 1u);
  // The feature bit is set with value 0, yet the waiters of both families go: the family choice
  // does not narrow a cancel.
  FlockRangeSyncMsg cancel_all = RangeSync(nullptr, 0);
  EXPECT_EQ(Run(cancel_all), 0u);
  EXPECT_TRUE(locks().shared_range_flock_waiters_.empty());
  EXPECT_TRUE(locks().range_flock_waiter_ids_.empty());
  EXPECT_TRUE(locks().win_shared_range_flock_waiters_.empty());
  EXPECT_TRUE(locks().win_range_flock_waiter_ids_.empty());
  EXPECT_TRUE(locks().win_range_flock_granted_ids_.empty());
  EXPECT_EQ(locks().exclusive_range_flocks_.size(), 1u);
}

// Lying and cut payloads end in the factory, before any handler runs.
TEST(FlockSyncCodecTest, WireFormsAndHostilePayloads) {
  ScopedTestLog log;
  NetMessageFactory factory;
  FlockEntrySyncMsg cancel;
  cancel.eid = "E";
  cancel.peid = "P";
  cancel.cancel_all_waiters = 1;
  std::string wire = Wire(cancel);
  // u32 type, "E" (4 + 1 + 1), "P" (6), u8: no record follows.
  EXPECT_EQ(wire.size(), kMsgHeaderLen + 4 + 6 + 6 + 1);

  FlockEntrySyncMsg full = cancel;
  full.cancel_all_waiters = 0;
  full.details = Entry(9, kFlockUnlock);
  wire = Wire(full);
  std::unique_ptr<NetMessage> back = factory.CreateMessage(wire.data(), wire.size());
  auto* handler = dynamic_cast<FlockEntrySyncMsgEx*>(back.get());
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->details, full.details);
  EXPECT_EQ(handler->eid, "E");

  FlockRangeSyncMsg range;
  range.eid = "E";
  range.peid = "P";
  range.lock_details = Range(4, kFlockUnlock, 5, 6);
  range.set_feature_flags(FlockRangeSyncMsg::kFlagHasWindows);
  range.windows = 1;
  wire = Wire(range);
  back = factory.CreateMessage(wire.data(), wire.size());
  auto* range_handler = dynamic_cast<FlockRangeSyncMsgEx*>(back.get());
  ASSERT_NE(range_handler, nullptr);
  EXPECT_EQ(range_handler->lock_details, range.lock_details);
  EXPECT_EQ(range_handler->windows, 1);

  // Every cut of the payload, and a string length beyond the payload, fail to decode.
  std::string full_wire = Wire(full);
  // Runs from an empty payload up to one byte short of the full message.
  for (size_t cut = kMsgHeaderLen; cut < full_wire.size(); ++cut) {
    std::string part = full_wire.substr(0, cut);
    uint32_t len = static_cast<uint32_t>(part.size());
    // The header starts with the total length. It is rewritten to match the cut, so that the
    // refusal comes from the payload decoder and not from a length mismatch.
    std::memcpy(part.data(), &len, 4);
    std::unique_ptr<NetMessage> m = factory.CreateMessage(part.data(), part.size());
    // A failed decode yields a message of type 0, never a null pointer.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->msg_type(), 0) << "cut at " << cut;
  }
  std::string lying = full_wire;
  const uint32_t huge = 0x7FFFFFF0;
  // Skips the header and the u32 lock type to hit the length of the first string, the eid. Adding
  // just 16 to this value passes the signed 32-bit maximum, so a bounds check that adds in 32 bits
  // would wrap and let it through.
  std::memcpy(lying.data() + kMsgHeaderLen + 4, &huge, 4);
  std::unique_ptr<NetMessage> m = factory.CreateMessage(lying.data(), lying.size());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->msg_type(), 0);

  // A message flag is refused: these requests are not mirrored.
  FlockEntrySyncMsg flagged = full;
  flagged.header().msg_flags = 1;
  wire = Wire(flagged);
  m = factory.CreateMessage(wire.data(), wire.size());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->msg_type(), 0);
}

}  // namespace
