// Session-file recovery and append locks over a seeded metadata store and real session stores,
// with a notifier that records what it is asked to send.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "common/net/message/LockDetails.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreClients.h"
#include "mds/chunks/LockingNotifier.h"
#include "mds/chunks/MsgHelperLocking.h"
#include "mds/session/Session.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/FileInode.h"
#include "tests/mds/chunks/ChunkWireFixture.h"
#include "tests/support/FileSeeder.h"

namespace {

using chunkstest::ChunkWireTest;
using testsupport::FileSeeder;

// One recorded call of the entry-lock overload. The granted list is moved in, so it stays readable
// after the notifying call has ended.
struct Notified {
  LockEntryNotifyType type;
  std::string peid, eid;
  bool mirrored;
  std::list<EntryLockDetails> granted;
};

// Stands in for the real notifier and stores each entry-lock notification under the mutex. The
// tests read calls directly once Append has returned, so they rely on the notification being made
// within that call.
class RecordingNotifier : public LockingNotifier {
 public:
  void NotifyGrantedWaiters(LockEntryNotifyType type, const std::string& parentEntryId, const std::string& entryId,
                            bool mirrored, std::list<EntryLockDetails> granted) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({type, parentEntryId, entryId, mirrored, std::move(granted)});
  }
  // Range-lock notifications are dropped, so calls.size() counts entry-lock notifications only.
  void NotifyGrantedWaiters(const std::string&, const std::string&, bool, std::list<RangeLockDetails>,
                            bool) override {}
  std::mutex mutex;
  std::vector<Notified> calls;
};

// Derives fd and pid from the client id: client 7 gets fd 7 and pid 107. Two requests built for
// the same client therefore carry the same owner, which lets a later unlock or cancel match the
// earlier lock.
EntryLockDetails Lock(uint32_t client, int32_t flags) {
  EntryLockDetails d;
  d.client_id = client;
  d.fd = client;
  d.pid = 100 + static_cast<int32_t>(client);
  d.flags = flags;
  return d;
}

class MsgHelperLockingTest : public ChunkWireTest {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the string has to be writable and holds the
    // real directory name only after the call.
    std::string tmpl = ::testing::TempDir() + "chunklock_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    std::string error;
    seeder_ = FileSeeder::Open(dir_, 1, 1, &error);
    ASSERT_NE(seeder_, nullptr) << error;
    // Parents come first: the root, then D1 inside it, then the two files inside D1.
    ASSERT_EQ(seeder_->MakeDir({"root", "", ""}), OrvuErr::OK);
    ASSERT_EQ(seeder_->MakeDir({"D1", "root", "plain"}), OrvuErr::OK);
    auto [err, a] = seeder_->MakeFile({"D1", false, "a"});
    ASSERT_EQ(err, OrvuErr::OK);
    file_ = a;
    auto [err2, b] = seeder_->MakeFile({"D1", false, "b"});
    ASSERT_EQ(err2, OrvuErr::OK);
    other_ = b;
    // Taken before SetCurrentApp below makes app_ the current app of this thread, while the lookup
    // still goes to the app that was current until then.
    app_.kv = StoreApp::OfCurrentThread()->meta_kv();
    app_.store = &seeder_->store();
    app_.sessions = &sessions_;
    app_.mirrored_sessions = &mirrored_;
    app_.clients = &clients_;
    app_.notifier = &notifier_;
    // Only clients 7 and 8 are registered. GoneFileUnknownClientAndUnlockChangeNothing depends on
    // 99 staying out of this list.
    for (uint32_t id : {7u, 8u}) {
      auto c = std::make_shared<Node>("client" + std::to_string(id), id, 0, 1, std::list<NicAddress>{}, nullptr);
      c->set_node_type(NodeType::kClient);
      ASSERT_TRUE(clients_.AddNode(c));
    }
    Thread::SetCurrentApp(&app_);
  }
  // app_ belongs to the base class and outlives the members of this fixture, so its pointers to
  // them are cleared here. The seeder goes before the directory its store works in is removed.
  void TearDown() override {
    app_.sessions = nullptr;
    app_.mirrored_sessions = nullptr;
    app_.clients = nullptr;
    app_.notifier = nullptr;
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The returned pointer keeps the inode alive after the local reference is gone. A missing file
  // is reported here but still returned as null, so callers must pass an entry that exists.
  std::shared_ptr<FileInode> Inode(const EntryInfo& e) {
    FileRefOut ref = seeder_->RefFile(e);
    EXPECT_NE(ref.file, nullptr);
    return ref.file;
  }
  uint32_t Writers(const EntryInfo& e) { return Inode(e)->state().nr_writes; }
  // The session file of the client under id, released again; null when there is none.
  bool HasFile(uint32_t client, uint32_t id, std::string* eid = nullptr, uint32_t* af = nullptr) {
    // With false, a client without a session yields null, which counts as having no file.
    Session* s = sessions_.RefSession(client, false);
    if (!s) return false;
    SessionFile* f = s->file_store()->RefFile(id);
    if (f) {
      // The outputs are copied while the file is still referenced, and they keep their old values
      // when no file is found. The file is released before the session whose store holds it.
      if (eid) *eid = f->ei.entry_id;
      if (af) *af = f->af;
      s->file_store()->ReleaseFile(f, nullptr);
    }
    sessions_.UnrefSession(s);
    return f != nullptr;
  }
  // Works on a copy of the entry because flockAppend takes a mutable pointer, so file_ stays the
  // same for later calls.
  OrvuErr Append(const EntryInfo& e, uint32_t sfid, EntryLockDetails d, bool secondary = false) {
    EntryInfo entry = e;
    return MsgHelperLocking::flockAppend(&entry, sfid, d, true, secondary);
  }

  std::string dir_;
  std::unique_ptr<FileSeeder> seeder_;
  SessionStore sessions_{nullptr};
  SessionStore mirrored_{nullptr};
  NodeStoreClients clients_{true};
  RecordingNotifier notifier_;
  EntryInfo file_, other_;
};

// Nothing has opened handle 0x1A beforehand, so the lock request itself has to create the session
// file before it can lock.
TEST_F(MsgHelperLockingTest, LockOnALostHandleRecoversItAndLocks) {
  const uint32_t before = Writers(file_);
  EXPECT_EQ(Append(file_, 0x1A, Lock(7, kFlockExclusive)), OrvuErr::OK);
  std::string eid;
  uint32_t af = 0;
  ASSERT_TRUE(HasFile(7, 0x1A, &eid, &af));
  EXPECT_EQ(eid, file_.entry_id);
  EXPECT_EQ(af, 4u);
  // The recovered handle counts as one more writer on the inode.
  EXPECT_EQ(Writers(file_), before + 1);
  // The lock is held: another client's no-wait request is not granted.
  EXPECT_EQ(Append(file_, 0x2B, Lock(8, kFlockExclusive | kFlockNoWait)), OrvuErr::WouldBlock);
  // No lock was released, so there was no waiter to grant and nothing to send.
  EXPECT_TRUE(notifier_.calls.empty());
}

TEST_F(MsgHelperLockingTest, GoneFileUnknownClientAndUnlockChangeNothing) {
  EntryInfo gone = file_;
  gone.entry_id = "0-NOPE-1";
  EXPECT_EQ(Append(gone, 0x1A, Lock(7, kFlockExclusive)), OrvuErr::DontExist);
  EXPECT_FALSE(HasFile(7, 0x1A));

  const uint32_t before = Writers(file_);
  // An unlock through an unknown handle succeeds without recovering it: there is nothing to
  // release, so no file is opened.
  EXPECT_EQ(Append(file_, 0x1A, Lock(7, kFlockUnlock)), OrvuErr::OK);
  EXPECT_FALSE(HasFile(7, 0x1A));
  // A client the registry does not know opens nothing.
  EXPECT_EQ(Append(file_, 0x1A, Lock(99, kFlockExclusive)), OrvuErr::PermissionDenied);
  EXPECT_FALSE(HasFile(99, 0x1A));
  // Covers both the unlock and the refused client: neither may leave a writer behind on the inode.
  EXPECT_EQ(Writers(file_), before);
}

TEST_F(MsgHelperLockingTest, GrantedWaitersAreNotifiedOnlyByTheMaster) {
  for (bool secondary : {false, true}) {
    SCOPED_TRACE(secondary);
    notifier_.calls.clear();
    ASSERT_EQ(Append(file_, 0x1A, Lock(7, kFlockExclusive)), OrvuErr::OK);
    // Without kFlockNoWait the answer is the same WouldBlock, but the request stays queued, which
    // is why the unlock below can grant it.
    ASSERT_EQ(Append(file_, 0x2B, Lock(8, kFlockExclusive)), OrvuErr::WouldBlock);
    // Releasing client 7's lock passes it to client 8 in both rounds; the secondary flag decides
    // only whether the notifier hears of it.
    EXPECT_EQ(Append(file_, 0x1A, Lock(7, kFlockUnlock), secondary), OrvuErr::OK);
    if (secondary) {
      EXPECT_TRUE(notifier_.calls.empty());
    } else {
      ASSERT_EQ(notifier_.calls.size(), 1u);
      const Notified& n = notifier_.calls[0];
      EXPECT_EQ(n.type, LockEntryNotifyType::kNotifyAppend);
      EXPECT_EQ(n.eid, file_.entry_id);
      EXPECT_FALSE(n.mirrored);
      ASSERT_EQ(n.granted.size(), 1u);
      EXPECT_EQ(n.granted.front().client_id, 8u);
    }
    // Client 8 holds it now; its unlock frees the file for the next round.
    EXPECT_EQ(Append(file_, 0x2B, Lock(8, kFlockUnlock), true), OrvuErr::OK);
  }
}

// A cancel must drop the client's lock even when its handle is unknown. Client 7 locked through
// 0x1A and cancels through 0x77, yet client 8's queued request gets the lock. The cancel does not
// recover 0x77 either.
TEST_F(MsgHelperLockingTest, CancelWithoutHandleNotifiesOnlyOnThePrimary) {
  for (bool secondary : {true, false}) {
    SCOPED_TRACE(secondary);
    notifier_.calls.clear();
    ASSERT_EQ(Append(file_, 0x1A, Lock(7, kFlockExclusive)), OrvuErr::OK);
    ASSERT_EQ(Append(file_, 0x2B, Lock(8, kFlockExclusive)), OrvuErr::WouldBlock);
    // Client 7 cancels through a handle this server does not have.
    EXPECT_EQ(Append(file_, 0x77, Lock(7, kFlockCancel), secondary), OrvuErr::OK);
    EXPECT_FALSE(HasFile(7, 0x77));
    // The waiter was granted.
    const std::string locks = Inode(file_)->flockAppendGetAllAsStr();
    // Checked in both rounds, because on the secondary there is no notification to show that
    // client 8 was served.
    EXPECT_NE(locks.find("client=8"), std::string::npos) << locks;
    if (secondary) {
      EXPECT_TRUE(notifier_.calls.empty());
    } else {
      ASSERT_EQ(notifier_.calls.size(), 1u);
      ASSERT_EQ(notifier_.calls[0].granted.size(), 1u);
      EXPECT_EQ(notifier_.calls[0].granted.front().client_id, 8u);
    }
    EXPECT_EQ(Append(file_, 0x2B, Lock(8, kFlockUnlock), true), OrvuErr::OK);
  }
}

TEST_F(MsgHelperLockingTest, IdClashUndoesTheOpen) {
  // Handle 0x1A of client 7 already names file b.
  Session* s = sessions_.RefSession(7, true);
  ASSERT_NE(s, nullptr);
  // Built by hand and added straight to the store, so that id 0x1A is occupied before the recovery
  // tries to use it.
  auto taken = std::make_unique<SessionFile>(other_, nullptr, Inode(other_), 2, 1, false);
  ASSERT_TRUE(s->file_store()->AddFile(taken.release(), 0x1A));  // the store owns it
  const uint32_t before = Writers(file_);
  // A non-null marker that is never dereferenced. It proves that the failing call itself sets the
  // output to null.
  SessionFile* out = reinterpret_cast<SessionFile*>(1);
  EntryInfo entry = file_;
  EXPECT_EQ(MsgHelperLocking::trySesssionRecovery(&entry, 7, 0x1A, s->file_store(), &out, true), OrvuErr::InUse);
  EXPECT_EQ(out, nullptr);
  // The recovery opens file_ before it finds the id taken, so an unchanged count shows that the
  // open was taken back.
  EXPECT_EQ(Writers(file_), before);
  std::string eid;
  ASSERT_TRUE(HasFile(7, 0x1A, &eid));
  EXPECT_EQ(eid, other_.entry_id);
  // Held until here because the recovery call works on this session's file store. HasFile takes
  // and drops its own reference in between.
  sessions_.UnrefSession(s);
}

}  // namespace
