// The client synchronisation and the session purge on real session stores and file inodes: who
// keeps a session, who is counted unremovable, what the purge does to a file's locks and share
// counts, what the master hands to its peer, and the busy, resync and exit paths.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/net/message/LockDetails.h"
#include "common/net/message/StripePattern.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/toolkit/StorageTk.h"
#include "mds/chunks/LockingNotifier.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/DiskFileInode.h"
#include "mds/storage/FileInode.h"
#include "mds/sync/CoreSync.h"
#include "tests/mds/sync/SyncTestApp.h"
#include "tests/support/LogCapture.h"

namespace {

using synctest::SyncTestApp;

// Records the granted waiters it is asked to tell, by kind.
class RecordingNotifier : public LockingNotifier {
 public:
  void NotifyGrantedWaiters(LockEntryNotifyType type, const std::string&, const std::string& eid, bool,
                            std::list<EntryLockDetails> granted) override {
    // One entry is stored per granted waiter, not per call, so entries.size() counts clients told.
    // A call with an empty list leaves no trace.
    for (const auto& g : granted) entries.push_back({static_cast<int>(type), eid, g.client_id});
  }
  void NotifyGrantedWaiters(const std::string&, const std::string& eid, bool, std::list<RangeLockDetails> granted,
                            bool windows) override {
    // Range grants arrive without a type argument, so the flag alone picks the kind: 3 when
    // windows is set, 2 otherwise.
    for (const auto& g : granted) entries.push_back({windows ? 3 : 2, eid, g.client_id});
  }
  struct Told {
    int kind;
    std::string eid;
    uint32_t client;
  };
  std::vector<Told> entries;
};

// Gives CoreSync real session stores and a real client registry, but replaces the steps that would
// leave the node: pushes, timers and downloads are only recorded, and their results come from
// fields the test sets.
class PurgeApp : public SyncTestApp {
 public:
  NodeStoreClients* client_nodes() override { return &registry; }
  SessionStore* session_store() override { return &local_sessions; }
  SessionStore* mirrored_session_store() override { return &mirrored_sessions; }
  LockingNotifier* locking_notifier() override { return &notifier; }
  int SyncClientsToPeer(uint32_t peer, const std::vector<std::shared_ptr<Node>>& clients,
                        const std::list<uint32_t>& kept) override {
    // The client list is reduced to its size, while the kept ids are copied whole so that a test
    // can compare them in order.
    pushes.push_back({peer, clients.size(), kept});
    return push_result;
  }
  // The task itself is dropped, so a re-armed timer never fires here; a test that wants a timer
  // run calls ClientSyncTimerTask itself.
  void EnqueueTimerTask(TimerKind kind, uint32_t delay_ms, std::function<void()>) override {
    timers.emplace_back(kind, delay_ms);
  }
  std::vector<std::shared_ptr<Node>> DownloadAndSyncClientsWithoutSyncSession() override {
    ++downloads;
    return mgr_clients;
  }

  struct Push {
    uint32_t peer;
    size_t clients;
    std::list<uint32_t> kept;
  };
  NodeStoreClients registry{false};
  SessionStore local_sessions{nullptr};
  SessionStore mirrored_sessions{nullptr};
  RecordingNotifier notifier;
  std::vector<Push> pushes;
  int push_result = 0;
  std::vector<std::pair<TimerKind, uint32_t>> timers;
  // What the next download returns. Left empty, it plays the failed or empty download, which must
  // not purge anything.
  std::vector<std::shared_ptr<Node>> mgr_clients;
  int downloads = 0;
};

std::shared_ptr<Node> Client(uint32_t id) {
  auto node = std::make_shared<Node>("c" + std::to_string(id), id, 0, 0, std::list<NicAddress>{}, nullptr);
  node->set_node_type(NodeType::kClient);
  return node;
}

// The stripe targets are numbered from 101, so targets = 2 gives 101 and 102, and targets = 0
// gives a pattern with an empty target list.
std::shared_ptr<FileInode> Inode(const std::string& eid, size_t targets) {
  DiskFileInode rec(eid);
  auto pattern = std::make_shared<Raid0Pattern>(65536, 1, static_cast<uint32_t>(targets));
  for (size_t i = 0; i < targets; ++i) pattern->MutableStripeOsds().push_back(static_cast<uint16_t>(101 + i));
  rec.pattern = pattern;
  return std::make_shared<FileInode>(eid, &rec, DirEntryType::kRegularFile, 0);
}

// Client c opens inode in store (mirrored or not) with write access and shared access sa.
uint32_t Open(SessionStore& store, uint32_t c, const std::shared_ptr<FileInode>& inode, bool renamed = false) {
  // The flag true creates the session if the client has none yet. With false, a missing session
  // comes back as nullptr, which the lock test uses to prove a purge.
  Session* s = store.RefSession(c, true);
  EntryInfo ei(1, "root", inode->eid(), "f", DirEntryType::kRegularFile, 0);
  auto* file = new SessionFile(ei, nullptr, inode, 2, 0, false);
  file->rof.renamed = renamed;
  {
    // UpdateAccess runs under the inode's own lock, and the block drops that lock again before the
    // handle goes into the session's file store.
    std::unique_lock lock(inode->inode_lock());
    // Counts this handle in the share-mode table that Granted() sums. The purge has to give
    // exactly this count back when it closes the handle.
    inode->UpdateAccess(2, 0, true);
  }
  const uint32_t id = s->file_store()->AddFile(file);
  // The reference must go back here: a session that is still referenced counts as in use and would
  // survive the purge, as client 8 does in the first test.
  store.UnrefSession(s);
  return id;
}

// The handles counted on the inode's share-mode table.
uint32_t Granted(FileInode& inode) {
  // Sums over all masks, since handles opened with the same access share one map entry. Three
  // clients opening F1 alike give 3, not 1.
  uint32_t n = 0;
  for (const auto& [mask, count] : inode.granted_flags_map()) n += count;
  return n;
}

EntryLockDetails Flock(uint32_t c, int32_t flags) {
  // Every identifying field is derived from the client id, so requests of different clients never
  // look like the same owner: client 7 gets fd 7, pid 7 and lock id "l7".
  EntryLockDetails d;
  d.client_id = c;
  d.fd = c;
  d.pid = static_cast<int32_t>(c);
  d.lock_id = "l" + std::to_string(c);
  d.flags = flags;
  return d;
}

class CoreSyncClientsTest : public ::testing::Test {
 protected:
  // The static CoreSync calls take no app argument and find it through the current thread, so it
  // must be set before each test and cleared before the fixture's app is destroyed.
  void SetUp() override { Thread::SetCurrentApp(&app); }
  void TearDown() override { Thread::SetCurrentApp(nullptr); }

  // Local node master of group 1 with buddy 4, the root mirrored or not.
  void Group(bool local_master, bool root_mirrored) {
    // The two ids swap places: with local_master false, node 4 is the master and the local node
    // becomes the secondary.
    const uint16_t m = local_master ? SyncTestApp::kLocalId : 4;
    const uint16_t s = local_master ? 4 : SyncTestApp::kLocalId;
    uint16_t out = 0;
    ASSERT_EQ(app.mds_groups.MapGroup(1, m, s, SyncTestApp::kLocalId, true, &out), OrvuErr::OK);
    app.mds.SetRootNodeID(1, true, root_mirrored);
  }

  PurgeApp app;
  LogCapture log{kLogDbg};
};

TEST_F(CoreSyncClientsTest, PurgeKeepsListedKeptAndUsedSessionsAndHandsTheListOn) {
  Group(true, true);
  auto f1 = Inode("F1", 1);
  auto f2 = Inode("F2", 0);
  // 5 stays in the list; 6 is gone with a mirrored file; 7 is gone but kept; 8 is gone, in use.
  Open(app.mirrored_sessions, 5, f1);
  Open(app.mirrored_sessions, 6, f1);
  Open(app.local_sessions, 6, f2);
  Open(app.mirrored_sessions, 7, f1);
  Open(app.local_sessions, 7, f2);
  // This reference is held until the end of the test, and it alone makes 8 unremovable: the
  // session has no files and 8 is in neither list.
  Session* busy = app.mirrored_sessions.RefSession(8, true);
  // The key carries the group in the bits from 48 up and the client id in the low ones, so this is
  // group 2, client 6, as the log line checked below spells out. It is released at once so that
  // the purge finds it unused.
  Session* peer = app.mirrored_sessions.RefMdsSession((uint64_t{2} << 48) | 6, true);
  app.mirrored_sessions.UnrefSession(peer);

  SyncClientsContext ctx;
  ctx.live = true;
  const std::vector<std::shared_ptr<Node>> list{Client(5)};
  const std::list<uint32_t> kept{7};
  CoreSync::DownloadAndSyncClients(ctx, &list, &kept);

  EXPECT_TRUE(ctx.is_master);
  EXPECT_TRUE(ctx.notify_peer);
  EXPECT_EQ(ctx.err, 0);
  EXPECT_EQ(app.registry.GetSize(), 1u);
  // Kept: 5 (listed), 7 mirrored (kept), 8 (in use); the kept id does nothing in the local store.
  EXPECT_EQ(app.mirrored_sessions.GetAllSessionIDs(), (std::vector<uint32_t>{5, 7, 8}));
  EXPECT_TRUE(app.local_sessions.GetAllSessionIDs().empty());
  EXPECT_EQ(app.mirrored_sessions.GetSize(NodeType::kMds), 0u);
  // Clients 6, 7 and 8 are missing from the list, which makes 3, although 6 and 7 have sessions in
  // both stores. The two unremovable mirrored ones are 7 (kept) and 8 (in use).
  EXPECT_TRUE(log.Contains("Will purge 3 client sessions (local=0 mirrored=2 are unremovable)"));
  EXPECT_TRUE(log.Contains("Free unused mds session group=2 client=6"));
  // Each of 6's two handles gave its share access back; 5's and 7's remain.
  EXPECT_EQ(Granted(*f1), 2u);
  // F2 was opened by 6 and 7 through the local store, where the kept id does not count, so its
  // count drops from 2 to 0. F1 only drops from 3 to 2.
  EXPECT_EQ(Granted(*f2), 0u);
  ASSERT_EQ(app.pushes.size(), 1u);
  EXPECT_EQ(app.pushes[0].peer, 4u);
  EXPECT_EQ(app.pushes[0].clients, 1u);
  // The list handed on is the incoming 7 plus 8, which this run found in use, so it can be longer
  // than the one received.
  EXPECT_EQ(app.pushes[0].kept, (std::list<uint32_t>{7, 8}));
  app.mirrored_sessions.UnrefSession(busy);
}

TEST_F(CoreSyncClientsTest, PurgeCancelsTheLocksAndTellsGrantedWaitersOnlyOnTheMaster) {
  struct Case {
    const char* name;
    bool master;
    bool live;
    size_t told;
  } cases[] = {
      {"master", true, true, 1},
      {"secondary", false, true, 0},
      {"exit", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own app, so sessions, notifications and pushes start from zero. Group()
    // is not used because it would set up the fixture's app instead.
    PurgeApp local_app;
    Thread::SetCurrentApp(&local_app);
    uint16_t out = 0;
    const uint16_t m = c.master ? SyncTestApp::kLocalId : 4;
    ASSERT_EQ(local_app.mds_groups.MapGroup(1, m, m == 4 ? SyncTestApp::kLocalId : 4, SyncTestApp::kLocalId, true, &out),
              OrvuErr::OK);
    local_app.mds.SetRootNodeID(1, true, true);
    auto f = Inode("F", 0);
    Open(local_app.mirrored_sessions, 7, f);
    EntryLockDetails held = Flock(7, kFlockExclusive);
    ASSERT_TRUE(f->flockEntry(held).granted);
    // Client 8 queues behind 7's exclusive lock. It is in the list below, so only 7 is purged, and
    // dropping 7's lock is what grants 8.
    EntryLockDetails waiter = Flock(8, kFlockExclusive);
    ASSERT_FALSE(f->flockEntry(waiter).granted);

    SyncClientsContext ctx;
    ctx.live = c.live;
    const std::vector<std::shared_ptr<Node>> list{Client(8)};
    CoreSync::DownloadAndSyncClients(ctx, &list, nullptr);
    EXPECT_TRUE(local_app.mirrored_sessions.RefSession(7, false) == nullptr);
    // An ASSERT rather than an EXPECT, because the next lines index entries[0].
    ASSERT_EQ(local_app.notifier.entries.size(), c.told);
    if (c.told == 1) {
      EXPECT_EQ(local_app.notifier.entries[0].kind, 1);
      EXPECT_EQ(local_app.notifier.entries[0].client, 8u);
    }
    // Client 8 holds the lock now, also where nobody was told.
    EntryLockDetails probe = Flock(9, kFlockExclusive | kFlockNoWait);
    EXPECT_FALSE(f->flockEntry(probe).granted);
    // The condition groups as (master && live) ? 1 : 0, so only the first case pushes; the exit
    // run purges without telling the peer.
    EXPECT_EQ(local_app.pushes.size(), c.master && c.live ? 1u : 0u);
  }
  // The last local_app is gone once the loop ends, so the thread must point at the fixture's app
  // again.
  Thread::SetCurrentApp(&app);
}

TEST_F(CoreSyncClientsTest, RenamedHandleIsFreedWithoutCancelOrClose) {
  auto f = Inode("R", 1);
  Open(app.local_sessions, 6, f, true);
  EntryLockDetails held = Flock(6, kFlockExclusive);
  ASSERT_TRUE(f->flockEntry(held).granted);
  SyncClientsContext ctx;
  // Called directly with both lists empty, so every client counts as gone and no group setup is
  // needed.
  CoreSync::SyncClientSessions(ctx, {}, {});
  EXPECT_TRUE(app.local_sessions.GetAllSessionIDs().empty());
  EXPECT_FALSE(log.Contains("Closing file"));
  // The lock and the share count stay with the inode: the file lives on elsewhere.
  EntryLockDetails probe = Flock(9, kFlockExclusive | kFlockNoWait);
  EXPECT_FALSE(f->flockEntry(probe).granted);
  EXPECT_EQ(Granted(*f), 1u);
}

TEST_F(CoreSyncClientsTest, ReferencedFileKeepsItsSessionForTheNextRun) {
  auto f = Inode("B", 1);
  const uint32_t id = Open(app.mirrored_sessions, 6, f);
  Session* s = app.mirrored_sessions.RefSession(6, false);
  // This reference sits on the file, not on the session, so it still blocks the purge after the
  // session itself is released.
  SessionFile* held = s->file_store()->RefFile(id);
  app.mirrored_sessions.UnrefSession(s);  // the session is unused, its file is not
  SyncClientsContext ctx;
  CoreSync::SyncClientSessions(ctx, {}, {});
  EXPECT_EQ(app.mirrored_sessions.GetAllSessionIDs(), (std::vector<uint32_t>{6}));
  EXPECT_TRUE(log.Contains("Will purge 1 file sessions unremovable=1 client=6"));
  s = app.mirrored_sessions.RefSession(6, false);
  // Once the file reference is returned nothing holds the session any more, and the second run
  // removes it and gives the share count back.
  s->file_store()->ReleaseFile(held, nullptr);
  app.mirrored_sessions.UnrefSession(s);
  CoreSync::SyncClientSessions(ctx, {}, {});
  EXPECT_TRUE(app.mirrored_sessions.GetAllSessionIDs().empty());
  EXPECT_EQ(Granted(*f), 0u);
}

TEST_F(CoreSyncClientsTest, BusyBiglockResyncAndSecondaryChangeNothingButTheTimerRearms) {
  Group(false, true);
  Open(app.mirrored_sessions, 6, Inode("X", 0));
  const std::vector<std::shared_ptr<Node>> none;
  {
    // A shared hold is enough to keep the purge from taking the biglock. It gives up with an error
    // instead of waiting, otherwise this single thread would hang here.
    std::shared_lock busy(app.mirrored_sessions.biglock());
    SyncClientsContext ctx;
    ctx.from_msg = true;
    ctx.live = true;
    CoreSync::DownloadAndSyncClients(ctx, &none, nullptr);
    EXPECT_EQ(ctx.err, 22);
    EXPECT_TRUE(log.Contains("Failed to lock biglock from_msg=true from_timer=false from_switch"));
  }
  EXPECT_EQ(app.mirrored_sessions.GetAllSessionIDs(), (std::vector<uint32_t>{6}));

  // A timer run on a secondary of a mirrored root downloads nothing and only re-arms.
  CoreSync::ClientSyncTimerTask();
  EXPECT_EQ(app.downloads, 0);
  // Exactly one entry also shows that the pushed run above armed no timer; re-arming belongs to
  // the timer task alone.
  ASSERT_EQ(app.timers.size(), 1u);
  EXPECT_EQ(app.timers[0].second, CoreSync::kClientSyncPeriodMs);

  // While a resync runs even a pushed list changes nothing.
  CoreSync sync(OsdConsistencyState::kClean);
  app.sync = &sync;
  // Set by hand to imitate a running resync without starting one.
  sync.resync_running_ = 1;
  SyncClientsContext pushed;
  pushed.from_msg = true;
  pushed.live = true;
  CoreSync::DownloadAndSyncClients(pushed, &none, nullptr);
  // Skipping because of a resync is not an error, unlike the busy lock above, which sets err.
  EXPECT_EQ(pushed.err, 0);
  EXPECT_EQ(app.mirrored_sessions.GetAllSessionIDs(), (std::vector<uint32_t>{6}));
  // Clears the pointer to the stack object and with it the resync state, so the same call made
  // next goes through.
  app.sync = nullptr;

  // A pushed empty list purges every unused session.
  CoreSync::DownloadAndSyncClients(pushed, &none, nullptr);
  EXPECT_TRUE(app.mirrored_sessions.GetAllSessionIDs().empty());
  EXPECT_TRUE(app.pushes.empty());  // a secondary hands nothing on
}

TEST_F(CoreSyncClientsTest, MasterThatRemovedNothingStillHandsItsListOnAndEmptyDownloadsPurgeNothing) {
  Group(true, true);
  Open(app.mirrored_sessions, 6, Inode("Y", 0));
  SyncClientsContext ctx;
  ctx.live = true;
  // The mgr's list failed or was empty: no purge, no push.
  CoreSync::DownloadAndSyncClients(ctx, nullptr, nullptr);
  // A null list makes the run download one itself. An empty download purges nothing, whereas the
  // pushed empty list in the previous test removed every unused session.
  EXPECT_EQ(app.downloads, 1);
  EXPECT_EQ(app.mirrored_sessions.GetAllSessionIDs(), (std::vector<uint32_t>{6}));
  EXPECT_TRUE(app.pushes.empty());

  app.mgr_clients = {Client(6)};
  // Makes the push report a failure, which shows up only as err=1 in the log; the sessions stay as
  // they are.
  app.push_result = 1;
  CoreSync::DownloadAndSyncClients(ctx, nullptr, nullptr);
  EXPECT_EQ(app.mirrored_sessions.GetAllSessionIDs(), (std::vector<uint32_t>{6}));
  ASSERT_EQ(app.pushes.size(), 1u);
  EXPECT_TRUE(app.pushes[0].kept.empty());
  EXPECT_TRUE(log.Contains("Notified peer=4 err=1"));
}

TEST(CoreSyncEidTimerTest, TimePartNeverMovesBack) {
  // The counter is global to the process, so its value is saved and put back at the end. The
  // checks are EXPECTs, which do not return early, so the restore is always reached.
  const uint64_t saved = StorageTk::idCounter.load();
  // The upper 32 bits hold the time in seconds and the lower 32 a running number, here 5000 and
  // 77.
  StorageTk::idCounter = (uint64_t{5000} << 32) | 77;
  CoreSync::UpdateEidTimerAt(4000);  // clock behind the counter: left alone
  EXPECT_EQ(StorageTk::idCounter.load(), (uint64_t{5000} << 32) | 77);
  CoreSync::UpdateEidTimerAt(5000);
  EXPECT_EQ(StorageTk::idCounter.load(), (uint64_t{5000} << 32) | 77);
  CoreSync::UpdateEidTimerAt(6000);
  // Only a later time, 6000 against 5000, replaces the counter. The running number restarts at 0,
  // yet the value still grows because the time part is the higher one.
  EXPECT_EQ(StorageTk::idCounter.load(), uint64_t{6000} << 32);
  StorageTk::idCounter = saved;
}

}  // namespace
