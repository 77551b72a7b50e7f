// The lock requests through a stream connection, the request work and this server's own
// factory, over a seeded metadata store with real session stores: as the mirror secondary
// (forwarded copies from the buddy at 127.0.0.1, local node 1, buddy 2) and for an unmirrored
// file, with a notifier that records what it is asked to send.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/config/MetaConfig.h"
#include "common/net/message/FLockMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/toolkit/SocketTk.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/LockingNotifier.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/locks/LockRequestTk.h"
#include "mds/session/ClientLockWaiters.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/StoreApp.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/StoreAppDefaults.h"
#include "tests/support/ChunkAppDefaults.h"
#include "tests/support/MirrorCommEnvDefaults.h"

using namespace msgsrv_test;

namespace {

constexpr uint32_t kLocal = 1;
constexpr uint32_t kBuddy = 2;
constexpr uint16_t kGroup = 1;

class RecordingNotifier : public LockingNotifier {
 public:
  void NotifyGrantedWaiters(LockEntryNotifyType type, const std::string&, const std::string& eid, bool mirrored,
                            std::list<EntryLockDetails> granted) override {
    entry_calls.push_back({type, eid, mirrored, granted.size()});
  }
  void NotifyGrantedWaiters(const std::string&, const std::string&, bool, std::list<RangeLockDetails> granted,
                            bool isWindows) override {
    range_calls.push_back({isWindows, granted.size()});
  }
  struct EntryCall {
    LockEntryNotifyType type;
    std::string eid;
    bool mirrored;
    size_t count;
  };
  std::vector<EntryCall> entry_calls;
  std::vector<std::pair<bool, size_t>> range_calls;
};

class LockApp : public MsgTestApp, public testsupport::StoreAppDefaults, public testsupport::MirrorCommEnvDefaults, public testsupport::ChunkAppDefaults {
 public:
  // StoreApp and ChunkApp
  MetaKV* meta_kv() override { return seeder ? &seeder->kv() : nullptr; }
  MetaStore* store_meta_store() override { return seeder ? &seeder->store() : nullptr; }
  std::string meta_dir() override { return seeder ? seeder->meta_dir() : ""; }
  uint16_t own_mirror_group_id() override { return kGroup; }
  uint32_t local_node_id() override { return kLocal; }
  SessionStore* session_store() override { return &sessions; }
  SessionStore* mirrored_session_store() override { return &mirrored; }
  NodeStoreClients* client_nodes() override { return &clients; }
  LockingNotifier* locking_notifier() override { return &notifier; }
  ICommonConfig* common_config() override { return &config; }
  // MirrorCommEnv
  NodeStoreServers* mds_nodes() override { return maps ? &maps->mds_nodes : nullptr; }
  MirrorMapper* mds_mirror_map() override { return maps ? &maps->mds_groups : nullptr; }
  SessionStore* mirror_session_store() override { return &mirrored; }

  testsupport::FileSeeder* seeder = nullptr;
  testsupport::ClusterMapFixture* maps = nullptr;
  SessionStore sessions{nullptr};
  SessionStore mirrored{nullptr};
  NodeStoreClients clients{true};
  RecordingNotifier notifier;
  MetaConfig config;
};

class LockRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "lockreq_XXXXXX";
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
    ASSERT_EQ(seeder_->MakeDir({"U1", "root", "u1", false}), OrvuErr::OK);
    auto [err, m] = seeder_->MakeFile({"M1", true, "f", StripePatternType::kMirror, 1 << 20, {1}});
    ASSERT_EQ(err, OrvuErr::OK);
    mirrored_ = m;
    auto [err2, u] = seeder_->MakeFile({"U1", false, "g"});
    ASSERT_EQ(err2, OrvuErr::OK);
    plain_ = u;
    for (uint32_t id : {7u, 8u, 9u}) {
      auto c = std::make_shared<Node>("client" + std::to_string(id), id, 0, 1, std::list<NicAddress>{}, nullptr);
      c->set_node_type(NodeType::kClient);
      ASSERT_TRUE(app_.clients.AddNode(c));
    }

    maps_ = std::make_unique<testsupport::ClusterMapFixture>(kLocal);
    maps_->AddNode({NodeType::kMds, kLocal, "127.0.0.1", 9001, 9002});
    maps_->AddNode({NodeType::kMds, kBuddy, "127.0.0.1", 9003, 9004});
    maps_->AddMdsGroup({kGroup, kBuddy, kLocal});
    app_.maps = maps_.get();

    app_.factory = &factory_;
    app_.ring.Set({&endpoint_});
    SocketTk::IpstrToAddr("127.0.0.1", &lo_);
    listener_ = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    listener_->Bind(lo_, 0);
    listener_->Listen();
    struct sockaddr_in sa {};
    socklen_t len = sizeof(sa);
    getsockname(listener_->GetFD(), reinterpret_cast<struct sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  void TearDown() override {
    delete server_;
    app_.maps = nullptr;
    maps_.reset();
    app_.seeder = nullptr;
    seeder_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Sends req from source over a connection that declared itself peer (type, id), runs its work
  // and reads the reply's value; -1 when the connection was closed without a reply.
  int64_t Run(NetMessage& req, uint16_t resp_type, const char* source = "127.0.0.1",
              NodeType peer_type = NodeType::kInvalid, uint32_t peer_id = 0) {
    delete server_;
    server_ = nullptr;
    IpAddr from;
    SocketTk::IpstrToAddr(source, &from);
    StandardSocket client(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    client.Bind(from, 0);
    client.Connect(lo_, port_);
    server_ = listener_->Accept(nullptr, nullptr);
    server_->peer_node_type_ = peer_type;
    server_->peer_node_id_ = peer_id;
    // Measured first: a request with a long lock id does not fit the shared helper's buffer.
    std::string wire(req.Serialize(nullptr, 0, nullptr), '\0');
    bool ok = false;
    req.Serialize(wire.data(), static_cast<uint32_t>(wire.size()), &ok);
    EXPECT_TRUE(ok);
    NetMessageHeader header = NetMessageHeader::Parse(wire.data(), wire.size());
    SendAll(&client, wire.substr(kMsgHeaderLen));
    IncomingPreprocessedMsgWork work(&app_, server_, header);
    server_ = nullptr;
    std::vector<char> in(128 * 1024);
    char out[256];
    work.Process(in.data(), static_cast<unsigned>(in.size()), out, sizeof(out));
    SockHandoverPipe::Record rec{};
    if (!endpoint_.Next(&rec)) return -1;  // closed
    server_ = static_cast<StandardSocket*>(rec.sock);
    uint16_t type = 0;
    uint32_t value = ReadIntReply(&client, &type);
    EXPECT_EQ(type, resp_type);
    return value;
  }

  template <class M>
  M Req(const EntryInfo& file, uint32_t client, int32_t flags, const std::string& handle) {
    M m;
    m.client_id = client;
    if constexpr (std::is_same_v<M, FLockRangeMsg>) {
      m.start = 0;
      m.end = 9;
    } else {
      m.fd = client;
    }
    m.pid = static_cast<int32_t>(100 + client);
    m.lock_flags = static_cast<uint32_t>(flags);
    m.entry_info = file;
    m.file_handle_id = handle;
    m.lock_id = "L" + std::to_string(client);
    return m;
  }
  // As the primary forwards it: the origin client and the session numbers.
  template <class M>
  void Forward(M& m, uint32_t origin, uint64_t seqno) {
    m.AddMsgFlag(kMsgFlagForwarded | kMsgFlagSeqNo);
    m.SetOrigin(NodeType::kClient, origin);
    m.set_seqno(seqno);
    m.set_seqdone(seqno - 1);
  }
  std::shared_ptr<FileInode> Inode(const EntryInfo& e) { return seeder_->RefFile(e).file; }
  uint64_t Version(const EntryInfo& e) { return Inode(e)->disk_inode().version; }

  ScopedTestLog log_{kLogDbg};
  LockApp app_;
  std::string dir_;
  std::unique_ptr<testsupport::FileSeeder> seeder_;
  std::unique_ptr<testsupport::ClusterMapFixture> maps_;
  EntryInfo mirrored_, plain_;
  NetMessageFactory factory_;
  RecordingEndpoint endpoint_;
  IpAddr lo_;
  uint16_t port_ = 0;
  std::unique_ptr<StandardSocket> listener_;
  StandardSocket* server_ = nullptr;
};

constexpr int64_t kOk = 0;
constexpr int64_t kWouldBlock = static_cast<int64_t>(OrvuErr::WouldBlock);

TEST_F(LockRequestTest, SecondaryAppliesForwardedLocksRaisesTheVersionAndNotifiesNobody) {
  auto lock7 = Req<FLockEntryMsg>(mirrored_, 7, kFlockExclusive, "1a#x");
  Forward(lock7, 7, 1);
  EXPECT_EQ(Run(lock7, 3026), kOk);
  auto wait8 = Req<FLockEntryMsg>(mirrored_, 8, kFlockExclusive, "2#");
  Forward(wait8, 8, 1);
  EXPECT_EQ(Run(wait8, 3026), kWouldBlock);
  const std::string queued = Inode(mirrored_)->flockEntryGetAllAsStr();
  // The primary's retry of the same number replays the saved outcome; the queues stay as they are.
  auto again = Req<FLockEntryMsg>(mirrored_, 8, kFlockExclusive, "2#");
  Forward(again, 8, 1);
  EXPECT_EQ(Run(again, 3026), kWouldBlock);
  EXPECT_EQ(Inode(mirrored_)->flockEntryGetAllAsStr(), queued);

  const uint64_t before = Version(mirrored_);
  auto unlock7 = Req<FLockEntryMsg>(mirrored_, 7, kFlockUnlock, "1a#y");
  Forward(unlock7, 7, 2);
  EXPECT_EQ(Run(unlock7, 3026), kOk);
  EXPECT_EQ(Version(mirrored_), before + 1);
  EXPECT_TRUE(app_.notifier.entry_calls.empty());
  // The waiter holds the lock here too.
  EXPECT_NE(Inode(mirrored_)->flockEntryGetAllAsStr().find("client=8"), std::string::npos);

  // A forwarded copy from anyone but the buddy is not served.
  auto stranger = Req<FLockEntryMsg>(mirrored_, 8, kFlockUnlock, "2#");
  Forward(stranger, 8, 2);
  EXPECT_EQ(Run(stranger, 3026, "127.0.0.2"), -1);
  EXPECT_NE(Inode(mirrored_)->flockEntryGetAllAsStr().find("client=8"), std::string::npos);
}

TEST_F(LockRequestTest, UnmirroredUnlocksNotifyWithTheirKindAndOnlyWholeFileAndRangeRaiseTheVersion) {
  const uint64_t v0 = Version(plain_);
  auto a7 = Req<FLockAppendMsg>(plain_, 7, kFlockExclusive, "1#");
  EXPECT_EQ(Run(a7, 3030), kOk);
  auto a8 = Req<FLockAppendMsg>(plain_, 8, kFlockExclusive, "2#");
  EXPECT_EQ(Run(a8, 3030), kWouldBlock);
  auto u7 = Req<FLockAppendMsg>(plain_, 7, kFlockUnlock, "1#");
  EXPECT_EQ(Run(u7, 3030), kOk);
  ASSERT_EQ(app_.notifier.entry_calls.size(), 1u);
  EXPECT_EQ(app_.notifier.entry_calls[0].type, LockEntryNotifyType::kNotifyAppend);
  EXPECT_FALSE(app_.notifier.entry_calls[0].mirrored);
  EXPECT_EQ(Version(plain_), v0);
  auto shared = Req<FLockAppendMsg>(plain_, 7, kFlockShared, "1#");
  EXPECT_EQ(Run(shared, 3030), static_cast<int64_t>(OrvuErr::InvalidArgument));

  auto e7 = Req<FLockEntryMsg>(plain_, 7, kFlockShared, "1#");
  EXPECT_EQ(Run(e7, 3026), kOk);
  auto e8 = Req<FLockEntryMsg>(plain_, 8, kFlockExclusive, "2#");
  EXPECT_EQ(Run(e8, 3026), kWouldBlock);
  auto eu7 = Req<FLockEntryMsg>(plain_, 7, kFlockUnlock, "1#");
  EXPECT_EQ(Run(eu7, 3026), kOk);
  ASSERT_EQ(app_.notifier.entry_calls.size(), 2u);
  EXPECT_EQ(app_.notifier.entry_calls[1].type, LockEntryNotifyType::kNotifyFlockEntry);
  EXPECT_EQ(Version(plain_), v0 + 1);

  for (bool windows : {true, false}) {
    SCOPED_TRACE(windows);
    auto r7 = Req<FLockRangeMsg>(plain_, 7, kFlockExclusive, "1#");
    auto r8 = Req<FLockRangeMsg>(plain_, 8, kFlockExclusive, "2#");
    auto ru7 = Req<FLockRangeMsg>(plain_, 7, kFlockUnlock, "1#");
    auto ru8 = Req<FLockRangeMsg>(plain_, 8, kFlockUnlock, "2#");
    for (FLockRangeMsg* m : {&r7, &r8, &ru7, &ru8}) m->set_feature_flags(windows ? FLockRangeMsg::kFlagWindows : 0);
    EXPECT_EQ(Run(r7, 3028), kOk);
    EXPECT_EQ(Run(r8, 3028), kWouldBlock);
    EXPECT_EQ(Run(ru7, 3028), kOk);
    ASSERT_FALSE(app_.notifier.range_calls.empty());
    EXPECT_EQ(app_.notifier.range_calls.back(), std::make_pair(windows, size_t{1}));
    EXPECT_EQ(Run(ru8, 3028), kOk);
  }
  EXPECT_EQ(Version(plain_), v0 + 5);
}

TEST_F(LockRequestTest, SendersThatMayNotActAreRefused) {
  // A connection of client 7 names client 8.
  auto lie = Req<FLockEntryMsg>(plain_, 8, kFlockExclusive, "2#");
  EXPECT_EQ(Run(lie, 3026, "127.0.0.1", NodeType::kClient, 7), static_cast<int64_t>(OrvuErr::PermissionDenied));
  // A forwarded copy of an unmirrored file from anyone but the buddy.
  auto fwd = Req<FLockRangeMsg>(plain_, 8, kFlockExclusive, "2#");
  Forward(fwd, 8, 1);
  EXPECT_EQ(Run(fwd, 3028, "127.0.0.2"), static_cast<int64_t>(OrvuErr::PermissionDenied));
  // Nothing was locked: client 7 gets the file at once.
  auto own = Req<FLockEntryMsg>(plain_, 7, kFlockExclusive | kFlockNoWait, "1#");
  EXPECT_EQ(Run(own, 3026, "127.0.0.1", NodeType::kClient, 7), kOk);
  auto range = Req<FLockRangeMsg>(plain_, 7, kFlockExclusive | kFlockNoWait, "1#");
  EXPECT_EQ(Run(range, 3028), kOk);
}

// What one client may make the server hold is capped: a lock id beyond 1024 bytes is refused for
// every lock kind, and a request past 64 waiting requests of its client on one lock kind of a
// file is told so instead of being queued.
TEST_F(LockRequestTest, LockIdLengthAndWaitersPerClientAreCapped) {
  constexpr int64_t kTooLarge = static_cast<int64_t>(OrvuErr::ArgumentTooLarge);
  constexpr int64_t kOverLimit = static_cast<int64_t>(OrvuErr::QuantityExceeded);
  struct Case {
    size_t id_len;
    int64_t entry, range, append;
  } cases[] = {{1024, kOk, kOk, kOk}, {1025, kTooLarge, kTooLarge, kTooLarge}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id_len);
    auto entry = Req<FLockEntryMsg>(plain_, 7, kFlockExclusive | kFlockNoWait, "1#");
    auto range = Req<FLockRangeMsg>(plain_, 7, kFlockExclusive | kFlockNoWait, "1#");
    auto append = Req<FLockAppendMsg>(plain_, 7, kFlockExclusive | kFlockNoWait, "1#");
    entry.lock_id = range.lock_id = append.lock_id = std::string(c.id_len, 'i');
    EXPECT_EQ(Run(entry, 3026), c.entry);
    EXPECT_EQ(Run(range, 3028), c.range);
    EXPECT_EQ(Run(append, 3030), c.append);
    auto unlock = Req<FLockRangeMsg>(plain_, 7, kFlockUnlock, "1#");
    EXPECT_EQ(Run(unlock, 3028), kOk);
  }

  // Client 7 holds the range; client 8 may queue 64 requests behind it, not a 65th.
  auto held = Req<FLockRangeMsg>(plain_, 7, kFlockExclusive | kFlockNoWait, "1#");
  ASSERT_EQ(Run(held, 3028), kOk);
  for (int i = 0; i <= 64; ++i) {
    auto wait = Req<FLockRangeMsg>(plain_, 8, kFlockExclusive, "2#");
    wait.pid = 1000 + i;
    wait.lock_id = "W" + std::to_string(i);
    ASSERT_EQ(Run(wait, 3028), i < 64 ? kWouldBlock : kOverLimit) << i;
  }
  // Another client still queues (client 7 under another process, behind its own lock).
  auto other = Req<FLockRangeMsg>(plain_, 7, kFlockExclusive, "1#");
  other.pid = 2000;
  other.lock_id = "W-other";
  EXPECT_EQ(Run(other, 3028), kWouldBlock);
}

// The caps follow their settings: lock_id_max_len for every lock kind, never beyond what a grant
// datagram can carry, and lock_waiters_per_client over all files and lock kinds of a client,
// with a cancelled or granted waiter giving its place back.
TEST_F(LockRequestTest, CapsFollowTheirSettings) {
  constexpr int64_t kTooLarge = static_cast<int64_t>(OrvuErr::ArgumentTooLarge);
  constexpr int64_t kOverLimit = static_cast<int64_t>(OrvuErr::QuantityExceeded);
  const unsigned grantable = lock_tk::GrantableLockIdLen(lock_tk::kMaxGrantDatagram);
  ASSERT_GT(grantable, 30000u);
  {
    // The grant of the longest id fits one datagram, with the longest ack id.
    LockGrantedMsg grant;
    grant.lock_id = std::string(grantable, 'g');
    grant.SetAckId("FFFFFFFF-FFFFFFFF-elck-" + grant.lock_id);
    EXPECT_LE(grant.Serialize(nullptr, 0, nullptr), lock_tk::kMaxGrantDatagram);
    grant.lock_id += std::string(8, 'g');
    grant.SetAckId("FFFFFFFF-FFFFFFFF-elck-" + grant.lock_id);
    EXPECT_GT(grant.Serialize(nullptr, 0, nullptr), lock_tk::kMaxGrantDatagram) << "the bound is close";
  }
  struct IdCase {
    const char* setting;
    size_t id_len;
    int64_t expected;
  } id_cases[] = {
      {"8", 8, kOk},
      {"8", 9, kTooLarge},
      {"0", 1, kTooLarge},
      // A setting beyond what a grant carries is held at that.
      {"1000000", grantable, kOk},
      {"1000000", grantable + 1, kTooLarge},
  };
  for (const IdCase& c : id_cases) {
    SCOPED_TRACE(std::string(c.setting) + " len " + std::to_string(c.id_len));
    ASSERT_EQ(app_.config.lock_id_max_len.SetStr(c.setting, nullptr), OrvuErr::OK);
    auto entry = Req<FLockEntryMsg>(plain_, 7, kFlockExclusive | kFlockNoWait, "1#");
    auto range = Req<FLockRangeMsg>(plain_, 7, kFlockExclusive | kFlockNoWait, "1#");
    auto append = Req<FLockAppendMsg>(plain_, 7, kFlockExclusive | kFlockNoWait, "1#");
    entry.lock_id = range.lock_id = append.lock_id = std::string(c.id_len, 'i');
    EXPECT_EQ(Run(entry, 3026), c.expected);
    EXPECT_EQ(Run(range, 3028), c.expected);
    EXPECT_EQ(Run(append, 3030), c.expected);
    // The unlocks carry the fixture's id, which a small cap would refuse too.
    ASSERT_EQ(app_.config.lock_id_max_len.SetStr("1024", nullptr), OrvuErr::OK);
    auto e_un = Req<FLockEntryMsg>(plain_, 7, kFlockUnlock, "1#");
    auto r_un = Req<FLockRangeMsg>(plain_, 7, kFlockUnlock, "1#");
    auto a_un = Req<FLockAppendMsg>(plain_, 7, kFlockUnlock, "1#");
    EXPECT_EQ(Run(e_un, 3026), kOk);
    EXPECT_EQ(Run(r_un, 3028), kOk);
    EXPECT_EQ(Run(a_un, 3030), kOk);
  }
  ASSERT_EQ(app_.config.lock_id_max_len.SetStr("1024", nullptr), OrvuErr::OK);

  // Client 7 holds every kind on two files; client 8 may have three requests waiting in all.
  auto [err, second] = seeder_->MakeFile({"U1", false, "h"});
  ASSERT_EQ(err, OrvuErr::OK);
  // A handle names the file it was opened for (one handle on two files would lock the first
  // file twice); handles are per client, so every client names the first file 1, the second 2.
  auto handle = [&](const EntryInfo& f) { return std::string(&f == &plain_ ? "1#" : "2#"); };
  ASSERT_EQ(app_.config.lock_waiters_per_client.SetStr("3", nullptr), OrvuErr::OK);
  for (const EntryInfo* f : {&plain_, &second}) {
    auto e = Req<FLockEntryMsg>(*f, 7, kFlockExclusive | kFlockNoWait, handle(*f));
    auto r = Req<FLockRangeMsg>(*f, 7, kFlockExclusive | kFlockNoWait, handle(*f));
    auto a = Req<FLockAppendMsg>(*f, 7, kFlockExclusive | kFlockNoWait, handle(*f));
    ASSERT_EQ(Run(e, 3026), kOk);
    ASSERT_EQ(Run(r, 3028), kOk);
    ASSERT_EQ(Run(a, 3030), kOk);
  }
  struct WaitCase {
    const char* what;
    const EntryInfo* file;
    uint16_t resp;
    int64_t expected;
  } waits[] = {
      {"entry, first file", &plain_, 3026, kWouldBlock},
      {"range, second file", &second, 3028, kWouldBlock},
      {"append, second file", &second, 3030, kWouldBlock},
      {"entry, second file: a fourth", &second, 3026, kOverLimit},
      {"range, first file: a fourth", &plain_, 3028, kOverLimit},
  };
  int pid = 500;
  for (const WaitCase& w : waits) {
    SCOPED_TRACE(w.what);
    int64_t got = -2;
    if (w.resp == 3026) {
      auto m = Req<FLockEntryMsg>(*w.file, 8, kFlockExclusive, handle(*w.file));
      m.pid = ++pid;
      got = Run(m, w.resp);
    } else if (w.resp == 3028) {
      auto m = Req<FLockRangeMsg>(*w.file, 8, kFlockExclusive, handle(*w.file));
      m.pid = ++pid;
      got = Run(m, w.resp);
    } else {
      auto m = Req<FLockAppendMsg>(*w.file, 8, kFlockExclusive, handle(*w.file));
      m.pid = ++pid;
      got = Run(m, w.resp);
    }
    EXPECT_EQ(got, w.expected);
  }
  EXPECT_EQ(lockengine::ClientLockWaiters::Count(8), 3u);
  // Client 9 is not held back by client 8's waiters.
  auto other = Req<FLockEntryMsg>(plain_, 9, kFlockExclusive, handle(plain_));
  EXPECT_EQ(Run(other, 3026), kWouldBlock);
  // Client 7 lets go of the second file's append lock: client 8's append waiter is granted and
  // its place is free again.
  auto release = Req<FLockAppendMsg>(second, 7, kFlockUnlock, handle(second));
  ASSERT_EQ(Run(release, 3030), kOk);
  EXPECT_EQ(lockengine::ClientLockWaiters::Count(8), 2u);
  auto again = Req<FLockEntryMsg>(second, 8, kFlockExclusive, handle(second));
  again.pid = ++pid;
  EXPECT_EQ(Run(again, 3026), kWouldBlock);
  EXPECT_EQ(Run(again, 3026), kWouldBlock) << "the same lock id again is no new waiter";
  EXPECT_EQ(lockengine::ClientLockWaiters::Count(8), 3u);
  // A cancel of the owner's requests on the first file gives their places back.
  auto cancel = Req<FLockEntryMsg>(plain_, 8, kFlockCancel, handle(plain_));
  ASSERT_EQ(Run(cancel, 3026), kOk);
  EXPECT_EQ(lockengine::ClientLockWaiters::Count(8), 2u);
}

}  // namespace
