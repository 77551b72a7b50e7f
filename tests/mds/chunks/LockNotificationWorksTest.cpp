// The lock-grant works against a scripted environment: clients that acknowledge (from their own
// address or another one) or stay silent, a real acknowledgement cache, a file inode with real
// lock queues, a buddy that records the sync requests, and a notifier that records cascades.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/FLockMsgs.h"
#include "common/net/message/FlockSyncMsgs.h"
#include "common/net/sock/AckCache.h"
#include "common/net/sock/DatagramNode.h"
#include "mds/chunks/LockNotificationWorks.h"
#include "mds/chunks/LockNotifyEnv.h"
#include "mds/session/EntryLockStore.h"
#include "mds/storage/FileInode.h"

namespace {

// The address is in network byte order, as inet_pton writes it. A parse failure is not reported,
// so the text must be a valid dotted quad.
IpAddr V4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return IpAddr(a);
}

class FakeClient : public DatagramNode {
 public:
  FakeClient(uint32_t id, const char* addr) : id_(id), addr_(V4(addr)) {}
  uint32_t num_id() const override { return id_; }
  std::string node_name() const override { return "client" + std::to_string(id_); }
  NodeType node_type() const override { return NodeType::kClient; }
  uint16_t port_udp() override { return 1; }
  std::list<NicAddress> nic_list() override {
    NicAddress nic;
    nic.ip = addr_;
    return {nic};
  }
  std::string version() override { return {}; }
  bool HasFeature(unsigned) override { return false; }
  const IpAddr& addr() const { return addr_; }

 private:
  uint32_t id_;
  IpAddr addr_;
};

// One entry per datagram, resends included, so the size of the list counts sends and not clients.
struct Sent {
  uint32_t client;
  LockGrantedMsg msg;
};

// A recorded sync request: entry (3043) or range (3044) with its fields.
struct Synced {
  uint16_t type;
  uint8_t cancel_all;
  int32_t flags;
  uint32_t client;
  uint8_t windows;
};

// Stands between a work and its surroundings. A grant goes through RefGrantClient() to
// SendGrantDatagram(), which records it and may feed an acknowledgement into the cache; for a
// waiter that stays unacknowledged, the unlock acts on the real inode and its sync request ends in
// SendToMirrorBuddy(). Tests script the plain fields beforehand and read the recorded lists
// afterwards. The lists grow until a test clears them.
class FakeEnv : public LockNotifyEnv {
 public:
  unsigned GrantNrRetries() override { return retries; }
  unsigned GrantWaitMs() override { return wait_ms; }
  bool AppTerminating() override { return terminating; }
  // Fixed so that the prefix of the ack ids can be checked: 0xABC shows up as "ABC-".
  uint32_t WallClockSecs() override { return 0xABC; }
  uint32_t GranterNodeId() override { return 5; }
  // The tests call Process() themselves and cascades end in RecordingNotifier, so nothing here
  // needs a queue.
  MultiWorkQueue* NotifyQueue() override { return nullptr; }
  AckCache* GrantAckCache() override { return &cache; }
  std::shared_ptr<DatagramNode> RefGrantClient(uint32_t id) override {
    // A client missing from the map yields null, which is how a test plays an unknown client.
    auto it = clients.find(id);
    return it == clients.end() ? nullptr : it->second;
  }
  void SendGrantDatagram(DatagramNode& node, const char* buf, size_t len) override {
    Sent s{node.num_id(), LockGrantedMsg()};
    // len covers header and payload, and the decoder wants the payload alone. A failed decode
    // fails the test, but the message is still recorded.
    EXPECT_TRUE(s.msg.DecodePayload(buf + kMsgHeaderLen, len - kMsgHeaderLen));
    sent.push_back(s);
    auto it = answer_from.find(node.num_id());
    // A client without an entry is silent: its datagram is recorded and nothing comes back.
    if (it == answer_from.end()) return;
    const IpAddr from = V4(it->second);
    // Inline, the acknowledgement is in the cache before the send returns, so the work has it
    // before it starts to wait.
    if (!async_acks) {
      cache.ReceivedAck(s.msg.ack_id(), &from);
      return;
    }
    // As the datagram server's thread does it, while the work waits.
    ackers.emplace_back([this, from, id = s.msg.ack_id()] { cache.ReceivedAck(id, &from); });
  }
  std::shared_ptr<FileInode> RefLockedFile(const std::string&, const std::string& eid, bool) override {
    // Just the one file exists; the parent id and the flag are ignored.
    return eid == inode->eid() ? inode : nullptr;
  }
  EntryLockStore* GrantEntryLocks() override { return &locks; }
  BuddyReply SendToMirrorBuddy(NetMessage& req, unsigned respType) override {
    EXPECT_EQ(respType, 3045u);
    // Counted apart from synced, so a test can tell a sync that was attempted without a buddy from
    // one that was never attempted.
    if (!buddy.has_buddy) {
      ++unsent;  // no buddy: nothing goes out
      return buddy;
    }
    // Entry requests carry no windows value, so 0 is recorded for them.
    if (auto* e = dynamic_cast<FlockEntrySyncMsg*>(&req)) {
      synced.push_back({3043, e->cancel_all_waiters, e->details.flags, e->details.client_id, 0});
    } else if (auto* r = dynamic_cast<FlockRangeSyncMsg*>(&req)) {
      EXPECT_TRUE(r->IsFeatureFlagSet(FlockRangeSyncMsg::kFlagHasWindows));
      synced.push_back({3044, r->cancel_all_waiters, r->lock_details.flags, r->lock_details.client_id, r->windows});
    }
    return buddy;
  }

  ~FakeEnv() override {
    // The threads use cache through this, so they must end before the members are destroyed;
    // destroying a joinable std::thread would also terminate the process. A test that joins them
    // itself has to clear the list, since joining twice throws.
    for (std::thread& t : ackers) t.join();
  }

  // Counts all sends to a silent client, not just the repeats: 3 gives three datagrams, 0 gives
  // none.
  unsigned retries = 3;
  unsigned wait_ms = 1;
  bool async_acks = false;
  std::vector<std::thread> ackers;
  bool terminating = false;
  AckCache cache;
  std::map<uint32_t, std::shared_ptr<FakeClient>> clients;
  std::map<uint32_t, const char*> answer_from;  // clients that acknowledge, from this address
  std::vector<Sent> sent;
  std::shared_ptr<FileInode> inode;
  EntryLockStore locks;
  std::vector<Synced> synced;
  int unsent = 0;
  // A buddy that answers OK by default; assigning an empty BuddyReply removes it.
  BuddyReply buddy{true, 2, OrvuErr::OK, 0};
};

// Keeps the waiters of a cascade instead of starting further works for them.
class RecordingNotifier : public LockingNotifier {
 public:
  void NotifyGrantedWaiters(LockEntryNotifyType, const std::string&, const std::string&, bool,
                            std::list<EntryLockDetails> granted) override {
    // Appends across calls, so the size counts waiters and not calls.
    for (auto& d : granted) entry.push_back(d);
  }
  void NotifyGrantedWaiters(const std::string&, const std::string&, bool, std::list<RangeLockDetails> granted,
                            bool isWindows) override {
    for (auto& d : granted) range.push_back(d);
    // Holds the value of the latest call only.
    windows = isWindows;
  }
  std::vector<EntryLockDetails> entry;
  std::vector<RangeLockDetails> range;
  bool windows = false;
};

// Derives the numeric ids from the client, so that two clients never look like one lock owner:
// client 2 gets 2, 2 and 102.
EntryLockDetails Entry(uint32_t client, int32_t flags, std::string lockId) {
  return EntryLockDetails{client, client, static_cast<int32_t>(100 + client), std::move(lockId), flags};
}

// Each test lets the inode's own queues grant some waiters, runs a work on them in the test's
// thread, then compares the datagrams, sync requests, cascades and remaining locks.
class LockNotificationWorksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DiskFileInode record("E1");
    env_.inode = std::make_shared<FileInode>("E1", &record, DirEntryType::kRegularFile, 0);
    for (uint32_t id = 1; id <= 5; ++id) {
      const std::string addr = "10.0.0." + std::to_string(id);
      env_.clients[id] = std::make_shared<FakeClient>(id, addr.c_str());
    }
  }

  // Client 1 holds the file exclusively, the given clients wait with flags; 1 unlocks. The
  // waiters that the unlock granted.
  std::list<EntryLockDetails> GrantWaiters(std::vector<std::pair<uint32_t, int32_t>> waiters) {
    // Exclusive, so that shared requests have to queue behind it as well.
    EntryLockDetails holder = Entry(1, kFlockExclusive, "L1");
    EXPECT_TRUE(env_.inode->flockEntry(holder).granted);
    for (auto [id, flags] : waiters) {
      EntryLockDetails w = Entry(id, flags, "L" + std::to_string(id));
      EXPECT_FALSE(env_.inode->flockEntry(w).granted);
    }
    EntryLockDetails unlock = Entry(1, kFlockUnlock, "L1");
    // The unlock itself hands the file on: with shared waiters 2 and 3, both come back in
    // newly_granted and already hold their locks. The work only has to tell them, or take the lock
    // away again.
    EntryLockResult res = env_.inode->flockEntry(unlock);
    return {res.newly_granted.begin(), res.newly_granted.end()};
  }
  void Run(std::list<EntryLockDetails> waiters, bool mirrored) {
    LockEntryNotificationWork work(env_, notifier_, LockEntryNotifyType::kNotifyFlockEntry, "P1", "E1", mirrored,
                                   std::move(waiters));
    // Runs in the calling thread, so the outcome can be checked as soon as this returns. Grants
    // are built in out_; there is no input.
    work.Process(nullptr, 0, out_, sizeof(out_));
  }
  // Whether client id could take the file exclusively now (the probe is undone).
  bool FreeFor(uint32_t id) {
    // No-wait, so that a refused probe leaves no waiter behind. Any lock of another client, even a
    // shared one, makes it fail.
    EntryLockDetails probe = Entry(id, kFlockExclusive | kFlockNoWait, "probe");
    if (!env_.inode->flockEntry(probe).granted) return false;
    EntryLockDetails undo = Entry(id, kFlockUnlock, "probe");
    env_.inode->flockEntry(undo);
    return true;
  }

  FakeEnv env_;
  RecordingNotifier notifier_;
  char out_[4096] = {};
};

TEST_F(LockNotificationWorksTest, AcknowledgedWaitersAreSentOnceAndKeepTheirLocks) {
  std::list<EntryLockDetails> granted = GrantWaiters({{2, kFlockShared}, {3, kFlockShared}});
  ASSERT_EQ(granted.size(), 2u);
  env_.answer_from = {{2, "10.0.0.2"}, {3, "10.0.0.3"}};
  Run(granted, true);
  ASSERT_EQ(env_.sent.size(), 2u);
  for (const Sent& s : env_.sent) {
    const std::string id = s.msg.ack_id();
    EXPECT_EQ(s.msg.granter_node_id, 5u);
    EXPECT_EQ(id.substr(0, 4), "ABC-") << id;
    // The last 8 characters, for example "-elck-L2"; this relies on one-digit client ids.
    EXPECT_EQ(id.substr(id.size() - 8), "-elck-L" + std::to_string(s.client)) << id;
    // One work, one prefix.
    EXPECT_EQ(id.substr(0, id.size() - 2), env_.sent[0].msg.ack_id().substr(0, id.size() - 2));
  }
  // The work must leave no ack id behind in the cache.
  EXPECT_EQ(env_.cache.size(), 0u);
  // The file counts as mirrored here, yet with every waiter acknowledged there is nothing to undo
  // on the buddy.
  EXPECT_TRUE(env_.synced.empty());
  EXPECT_FALSE(FreeFor(4));
}

// Four ways to end without a valid acknowledgement. The number of sends differs, but each must
// take client 2's lock away, even when nothing was sent.
TEST_F(LockNotificationWorksTest, SilentOrForeignAckedWaitersAreResentThenUnlocked) {
  struct Case {
    const char* what;
    std::map<uint32_t, const char*> answers;
    unsigned retries;
    bool terminating;
    size_t sends;
  } cases[] = {
      {"silent", {}, 3, false, 3},
      {"ack from another address", {{2, "10.0.0.9"}}, 3, false, 3},
      {"no attempts", {}, 0, false, 0},
      {"terminating", {}, 3, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Client 4 holds the file at the end of a case, so the next one needs a fresh inode.
    SetUp();
    env_.sent.clear();
    env_.synced.clear();
    notifier_.entry.clear();
    env_.answer_from = c.answers;
    env_.retries = c.retries;
    env_.terminating = c.terminating;
    std::list<EntryLockDetails> granted = GrantWaiters({{2, kFlockExclusive}, {3, kFlockExclusive | kFlockNoWait}});
    // No-wait requests never queue: only client 2 waited.
    ASSERT_EQ(granted.size(), 1u);
    // Queues behind client 2's new exclusive lock, so that removing that lock has someone to grant
    // to.
    EntryLockDetails next = Entry(4, kFlockExclusive, "L4");
    ASSERT_FALSE(env_.inode->flockEntry(next).granted);
    Run(granted, true);
    ASSERT_EQ(env_.sent.size(), c.sends);
    // A resend repeats the ack id of the first send. With no sends the loop body never runs, so
    // sent[0] is not touched.
    for (const Sent& s : env_.sent) EXPECT_EQ(s.msg.ack_id(), env_.sent[0].msg.ack_id());
    EXPECT_EQ(env_.cache.size(), 0u);
    // Client 2's lock went; the unlock granted client 4, whom a new work tells.
    ASSERT_EQ(notifier_.entry.size(), 1u);
    EXPECT_EQ(notifier_.entry[0].client_id, 4u);
    // One missing waiter: no cancel of all, one unlock on the buddy (exclusive bit cleared).
    ASSERT_EQ(env_.synced.size(), 1u);
    EXPECT_EQ(env_.synced[0].type, 3043);
    EXPECT_EQ(env_.synced[0].cancel_all, 0);
    EXPECT_EQ(env_.synced[0].client, 2u);
    EXPECT_EQ(env_.synced[0].flags, kFlockUnlock);
  }
}

// Of three shared holders only client 2 acknowledges. Two missing waiters make three requests: one
// that cancels all waiters, then the unlocks of 3 and 4.
TEST_F(LockNotificationWorksTest, TwoMissingCancelAllWaitersFirstThenUnlockEach) {
  std::list<EntryLockDetails> granted = GrantWaiters({{2, kFlockShared}, {3, kFlockShared}, {4, kFlockShared}});
  ASSERT_EQ(granted.size(), 3u);
  // An exclusive request waits while the shared locks of 2, 3 and 4 stand.
  EntryLockDetails late = Entry(5, kFlockExclusive, "L5");
  ASSERT_FALSE(env_.inode->flockEntry(late).granted);
  env_.answer_from = {{2, "10.0.0.2"}};
  Run(granted, true);
  // Client 5 was dropped, not granted, by the unlocks of 3 and 4.
  EXPECT_TRUE(notifier_.entry.empty());
  ASSERT_EQ(env_.synced.size(), 3u);
  EXPECT_EQ(env_.synced[0].cancel_all, 1);
  EXPECT_EQ(env_.synced[1].client, 3u);
  EXPECT_EQ(env_.synced[2].client, 4u);
  // Client 2 acknowledged and keeps its lock, while client 5 must no longer appear.
  const std::string locks = env_.inode->flockEntryGetAllAsStr();
  EXPECT_NE(locks.find("client=2"), std::string::npos) << locks;
  EXPECT_EQ(locks.find("client=5"), std::string::npos) << locks;
}

TEST_F(LockNotificationWorksTest, UnmirroredUnknownClientAndNoBuddySyncNothing) {
  std::list<EntryLockDetails> granted = GrantWaiters({{2, kFlockExclusive}});
  // The lock was granted while the client was known; now the work cannot resolve it, so it sends
  // nothing and unlocks.
  env_.clients.erase(2);
  Run(granted, false);
  EXPECT_TRUE(env_.sent.empty());
  EXPECT_TRUE(env_.synced.empty());
  EXPECT_TRUE(FreeFor(4));

  // Reusing the inode works because FreeFor() undid its probe, so client 1 can lock it again.
  // Client 2 is still unknown, so this lock is lost too, this time on a mirrored file.
  granted = GrantWaiters({{2, kFlockExclusive}});
  env_.buddy = LockNotifyEnv::BuddyReply{};
  Run(granted, true);
  EXPECT_TRUE(env_.synced.empty());
  EXPECT_EQ(env_.unsent, 1);  // the local unlock stands
  EXPECT_TRUE(FreeFor(4));
}

TEST_F(LockNotificationWorksTest, SameLockIdTwiceInOneWorkGetsTwoIds) {
  std::list<EntryLockDetails> granted = GrantWaiters({{2, kFlockShared}, {3, kFlockShared}});
  ASSERT_EQ(granted.size(), 2u);
  // Changes only the copies given to the work; the inode still knows the locks as L2 and L3. An
  // acknowledgement names its grant by ack id, so the two grants need different ones.
  for (EntryLockDetails& d : granted) d.lock_id = "same";
  env_.answer_from = {{2, "10.0.0.2"}, {3, "10.0.0.3"}};
  Run(granted, false);
  ASSERT_EQ(env_.sent.size(), 2u);
  EXPECT_NE(env_.sent[0].msg.ack_id(), env_.sent[1].msg.ack_id());
  EXPECT_FALSE(FreeFor(4));  // both acknowledged, both keep their locks
}

TEST_F(LockNotificationWorksTest, RangeWorkCancelsBothFamiliesAndSyncsWithTheWindowsFlag) {
  RangeLockDetails holder{1, 101, "R1", kFlockExclusive, 0, 99};
  ASSERT_TRUE(env_.inode->winFlockRange(holder).granted);
  std::vector<RangeLockDetails> waiting;
  for (uint32_t id : {2u, 3u}) {
    // Both ask for the holder's whole range, 0 to 99, so they must queue; being shared, one unlock
    // grants both.
    RangeLockDetails w{id, static_cast<int32_t>(100 + id), "R" + std::to_string(id), kFlockShared, 0, 99};
    ASSERT_FALSE(env_.inode->winFlockRange(w).granted);
  }
  RangeLockDetails unlock{1, 101, "R1", kFlockUnlock, 0, 99};
  RangeLockResult res = env_.inode->winFlockRange(unlock);
  ASSERT_EQ(res.newly_granted.size(), 2u);
  LockRangeNotificationWork work(env_, notifier_, "P1", "E1", true,
                                 {res.newly_granted.begin(), res.newly_granted.end()}, true);
  work.Process(nullptr, 0, out_, sizeof(out_));
  // Two silent waiters with three attempts each.
  ASSERT_EQ(env_.sent.size(), 6u);
  EXPECT_NE(env_.sent[0].msg.ack_id().find("-rlck-R"), std::string::npos) << env_.sent[0].msg.ack_id();
  // One cancel of all waiters, then an unlock for each of the two.
  ASSERT_EQ(env_.synced.size(), 3u);
  EXPECT_EQ(env_.synced[0].type, 3044);
  EXPECT_EQ(env_.synced[0].cancel_all, 1);
  for (const Synced& s : env_.synced) EXPECT_EQ(s.windows, 1);
  EXPECT_EQ(env_.synced[1].flags, kFlockUnlock);
}

TEST_F(LockNotificationWorksTest, AcksFromAnotherThreadEndTheWaitEarly) {
  std::list<EntryLockDetails> granted = GrantWaiters({{2, kFlockShared}, {3, kFlockShared}, {4, kFlockShared}});
  ASSERT_EQ(granted.size(), 3u);
  env_.answer_from = {{2, "10.0.0.2"}, {3, "10.0.0.3"}, {4, "10.0.0.4"}};
  env_.async_acks = true;
  // In milliseconds, far longer than the acknowledging threads need. If they did not wake the
  // work, the test would stall for 20 seconds per wait.
  env_.wait_ms = 20000;  // a wait that ends only through the acks
  Run(granted, true);
  // Joined before the checks, so that no thread is still inside the cache when its size is read;
  // the list is then cleared because the destructor of FakeEnv joins whatever it holds.
  for (std::thread& t : env_.ackers) t.join();
  env_.ackers.clear();
  // Each waiter was sent once at least; none was unlocked.
  EXPECT_GE(env_.sent.size(), 3u);
  EXPECT_TRUE(env_.synced.empty());
  EXPECT_EQ(env_.cache.size(), 0u);
}

TEST_F(LockNotificationWorksTest, TooSmallBufferSkipsTheSend) {
  std::list<EntryLockDetails> granted = GrantWaiters({{2, kFlockExclusive}});
  LockEntryNotificationWork work(env_, notifier_, LockEntryNotifyType::kNotifyFlockEntry, "P1", "E1", false,
                                 std::move(granted));
  // Too short for a grant message. The waiter is then treated like a silent one and loses its
  // lock, which is why client 4 can take the file.
  char tiny[16];
  work.Process(nullptr, 0, tiny, sizeof(tiny));
  EXPECT_TRUE(env_.sent.empty());
  EXPECT_TRUE(FreeFor(4));
}

}  // namespace
