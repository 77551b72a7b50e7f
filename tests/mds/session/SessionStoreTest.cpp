/*
 * Drives a session store through its public calls and checks what it creates, counts, takes out
 * and closes. Tests get a session with RefSession or RefMdsSession, work on its outcome slots or
 * its file store, and give it back with UnrefSession. A count of zero leaves the session in the
 * store; SyncSessions, GetMetaSessionVecByID and Clear then take idle ones out and spare
 * referenced ones. Sessions handed out by the first two belong to the test, which deletes them,
 * while Clear hands nothing back. File closes end up in a recorder that the fixture shares with
 * the store. The last tests add per-address limits, which depend on the request origin in force at
 * the time of the call.
 */
#include "mds/session/SessionStore.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/toolkit/RequestOrigin.h"
#include "tests/mds/session/SessionTestSupport.h"

namespace {

using session_test::LogCapture;
using session_test::MakeEntry;
using session_test::RecordingFileOps;
using session_test::Token;

// Packs the group into the bits from 48 up, the flag into bit 32 and the client into the low 32
// bits, so MdsKey(5, true, 9) is 0x0005000100000009. The group is widened before the shift, since
// shifting a 16-bit value promoted to int by 48 would be undefined.
constexpr uint64_t MdsKey(uint16_t group, bool rofUnlink, uint32_t client) {
  return (static_cast<uint64_t>(group) << 48) | (rofUnlink ? 1ull << 32 : 0) | client;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  // Returns a raw pointer that the tests pass to a file store's AddFile and do not delete
  // themselves. Each call brings its own tokens, so two files with the same entry ID still count
  // as two open files.
  SessionFile* NewFile(uint32_t accessFlags = 2, const std::string& eid = "E1") {
    return new SessionFile(MakeEntry(eid), Token<DirInode>(), Token<FileInode>(), accessFlags, 1, true);
  }

  // Declared ahead of store_ because members are destroyed in reverse order: the store closes
  // files that are still open while it is being destroyed, and it does so through this object.
  RecordingFileOps ops_;
  std::unique_ptr<SessionStore> store_ = std::make_unique<SessionStore>(&ops_);
};

TEST_F(SessionStoreTest, ReferencesCreateOnDemandAndSessionsOutliveAZeroCount) {
  // With the create flag false an unknown ID gives null and leaves nothing behind, which the size
  // of 0 confirms.
  EXPECT_EQ(store_->RefSession(7, false), nullptr);
  EXPECT_EQ(store_->GetSize(NodeType::kClient), 0u);

  Session* first = store_->RefSession(7, true);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id(), 7u);
  EXPECT_EQ(first->type(), NodeType::kClient);
  EXPECT_EQ(first->key(), 0u);
  EXPECT_EQ(first->outcome_mem_estimate(), 52u);
  EXPECT_EQ(store_->GetClientRefCount(7), 1);
  EXPECT_EQ(store_->RefSession(7, true), first);
  EXPECT_EQ(store_->GetClientRefCount(7), 2);

  // Two references were taken, so two are dropped. The lookup that follows passes false and so can
  // only succeed if the session stayed in the store at count 0.
  store_->UnrefSession(first);
  store_->UnrefSession(first);
  EXPECT_EQ(store_->GetClientRefCount(7), 0);
  Session* again = store_->RefSession(7, false);
  EXPECT_EQ(again, first);
  store_->UnrefSession(again);
}

TEST_F(SessionStoreTest, ConcurrentCreatorsShareOneSession) {
  // A fresh ID per round means that each round races on creation again, not on finding a session
  // that an earlier round made.
  for (uint32_t id = 100; id < 150; ++id) {
    // Both tasks spin on this flag, so they reach RefSession close together instead of one
    // finishing before the other has started.
    std::atomic<bool> go{false};
    auto take = [&] {
      while (!go) std::this_thread::yield();
      return store_->RefSession(id, true);
    };
    auto a = std::async(std::launch::async, take);
    auto b = std::async(std::launch::async, take);
    go = true;
    Session* sa = a.get();
    Session* sb = b.get();
    // One shared pointer and a count of 2 together show that the loser of the race got the
    // winner's session and that neither reference was lost.
    ASSERT_EQ(sa, sb);
    EXPECT_EQ(store_->GetClientRefCount(id), 2);
    store_->UnrefSession(sa);
    store_->UnrefSession(sb);
  }
  // IDs 100 to 149 make 50 sessions; a duplicate left behind by a race would raise the number.
  EXPECT_EQ(store_->GetSize(NodeType::kClient), 50u);
}

// Requests reference sessions while the purge of departed clients takes idle ones out: a
// referenced session is never taken out, so every use below stays on a live session.
TEST_F(SessionStoreTest, PurgeNeverTakesOutAReferencedSession) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::atomic<bool> stop{false};

  // The empty first list says that no client is present any more, so each pass may take out
  // whichever sessions are idle at that moment.
  auto purger = std::async(std::launch::async, [&] {
    while (!stop) {
      std::list<Session*> removed;
      std::list<uint32_t> unremovable;
      store_->SyncSessions({}, removed, unremovable, {});
      for (Session* session : removed) {
        // The purger owns what SyncSessions put into removed. It empties the file store first and
        // then deletes the session, outside the store.
        session->file_store()->RemoveAllFiles();
        delete session;
      }
      std::this_thread::yield();
    }
  });

  std::vector<std::future<void>> users;
  for (int t = 0; t < kThreads; ++t) {
    users.push_back(std::async(std::launch::async, [&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Eight IDs shared by four threads keep them colliding: in round 0 the threads use 0 to 3,
        // in round 1 they use 1 to 4. A session is thus often dropped by one thread just as
        // another wants it.
        uint32_t id = static_cast<uint32_t>((round + t) % 8);
        Session* session = store_->RefSession(id, true);
        // These calls touch the session between taking and dropping the reference. If the purger
        // could delete it in that window, they would work on freed memory.
        EXPECT_EQ(session->id(), id);
        session->AcquireManagedMirroredMsgOutcome(0, round, false);
        EXPECT_EQ(session->file_store()->GetSize(), 0u);
        store_->UnrefSession(session);
      }
    }));
  }
  // The users are joined before stop is set, so purging goes on for as long as sessions are in
  // use. The purger must be told to stop before its own get(), which would otherwise wait forever.
  for (auto& user : users) user.get();
  stop = true;
  purger.get();

  std::list<Session*> removed;
  std::list<uint32_t> unremovable;
  // All threads are done and all references dropped, so this single pass must be able to take out
  // everything that is left.
  store_->SyncSessions({}, removed, unremovable, {});
  EXPECT_TRUE(unremovable.empty());
  for (Session* session : removed) delete session;
  EXPECT_EQ(store_->GetSize(NodeType::kClient), 0u);
}

TEST_F(SessionStoreTest, MdsSessionsTakeClientAndGroupFromTheKey) {
  LogCapture log;
  const uint64_t key = MdsKey(5, true, 9);
  Session* session = store_->RefMdsSession(key, true);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->id(), 9u);
  EXPECT_EQ(session->type(), NodeType::kMds);
  EXPECT_EQ(session->key(), key);
  EXPECT_NE(log.Read().find("Created a new mds session group=5 client=9"), std::string::npos);
  EXPECT_EQ(store_->GetSize(NodeType::kMds), 1u);
  EXPECT_EQ(store_->GetSize(NodeType::kClient), 0u);
  EXPECT_EQ(store_->GetAllSessionKeys(), std::vector<uint64_t>{key});
  // This key differs from the stored one only in bit 32, yet it finds nothing: the whole key
  // identifies an mds session, not just its group and client.
  EXPECT_EQ(store_->RefMdsSession(MdsKey(5, false, 9), false), nullptr);
  store_->UnrefSession(session);
}

TEST_F(SessionStoreTest, InvalidTypesAreRefusedWithAStackDump) {
  LogCapture log;
  Session* held = store_->RefSession(3, true);
  // The foreign session deliberately has the same ID as the held client session. If UnrefSession
  // went by ID alone, it would lower that session's count, which must stay at 1.
  Session foreign(3, NodeType::kOss, 0, &ops_);
  store_->UnrefSession(&foreign);
  EXPECT_EQ(store_->GetClientRefCount(3), 1);
  // Asking for the size of a type the store does not keep answers 0 and logs the type, which the
  // second search below looks for.
  EXPECT_EQ(store_->GetSize(NodeType::kAgent), 0u);

  std::string text = log.Read();
  EXPECT_NE(text.find("Invalid node=2"), std::string::npos);
  EXPECT_NE(text.find("Invalid node type=agent"), std::string::npos);
  EXPECT_NE(text.find("[INFO]"), std::string::npos);  // the stack frames
  store_->UnrefSession(held);
}

TEST_F(SessionStoreTest, LastUnusedSeqNoIsBelowTheOldestSavedOutcome) {
  // The query must not create a session for an unknown client, hence the size check after it.
  EXPECT_EQ(store_->GetLastUnusedSeqNo(4), 0u);  // no session
  EXPECT_EQ(store_->GetSize(NodeType::kClient), 0u);

  Session* session = store_->RefSession(4, true);
  EXPECT_EQ(store_->GetLastUnusedSeqNo(4), 0u);  // no slot

  struct Case {
    uint64_t lowest;
    uint64_t expected;
  };
  // The answer is the lowest slot number minus one: slots 10 and 15 give 9. Lowest 1 gives 0, and
  // lowest 0 must also give 0 instead of wrapping round to the largest uint64_t.
  for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{10, 9}}) {
    // The higher number goes in first, so the result cannot simply come from the slot that was
    // added first.
    session->ClearManagedMirroredMsgOutcome(c.lowest + 5);
    session->ClearManagedMirroredMsgOutcome(c.lowest);
    EXPECT_EQ(store_->GetLastUnusedSeqNo(4), c.expected) << c.lowest;
    // Both slots go before the next case, as a leftover low one would decide that case's answer
    // too.
    session->DropOutcome(c.lowest);
    session->DropOutcome(c.lowest + 5);
  }
  // Only the test's own reference remains, so the queries above did not leave one of theirs
  // behind.
  EXPECT_EQ(store_->GetClientRefCount(4), 1);
  store_->UnrefSession(session);
}

// The first argument of the acquire calls is the finished number (seqdone), the second is the
// number whose slot is wanted, and the third being true asks for a slot that the session does not
// save. A seqdone of 0 releases nothing here.
TEST_F(SessionStoreTest, OutcomeSlotsFollowTheSequenceNumbers) {
  Session* session = store_->RefSession(1, true);
  EXPECT_EQ(session->GetSeqNoBase(), 1u);

  auto [slot5, new5] = session->AcquireManagedMirroredMsgOutcome(0, 5, false);
  EXPECT_TRUE(new5);
  auto [again5, newAgain] = session->AcquireManagedMirroredMsgOutcome(0, 5, false);
  EXPECT_FALSE(newAgain);
  EXPECT_EQ(again5, slot5);
  session->AcquireManagedMirroredMsgOutcome(0, 6, false);
  session->AcquireManagedMirroredMsgOutcome(0, 8, false);
  // The base is one past the highest number seen: after 5, 6 and 8 it is 9, and the gap at 7 does
  // not matter.
  EXPECT_EQ(session->GetSeqNoBase(), 9u);

  // seqdone 6 finishes 5 and 6.
  session->AcquireManagedMirroredMsgOutcome(6, 9, false);
  // Slots 8 and 9 are left, so the last unused number is 8 - 1 = 7.
  EXPECT_EQ(session->GetOutcomeCount(), 2u);
  EXPECT_EQ(session->GetLastUnusedSeqNo(), 7u);

  // The selective form erases only the slot of seqdone.
  session->AcquireManagedMirroredMsgOutcome(0, 12, false);
  session->AcquireManagedMirroredMsgOutcomeSelective(9, 13, false);
  EXPECT_EQ(session->GetOutcomeCount(), 3u);  // 8, 12, 13
  EXPECT_EQ(session->GetLastUnusedSeqNo(), 7u);

  // The caller still gets a usable new slot, but the count stays at 3 because the session does not
  // keep it.
  auto [unsaved, unsavedNew] = session->AcquireManagedMirroredMsgOutcome(0, 20, true);
  EXPECT_TRUE(unsavedNew);
  EXPECT_NE(unsaved, nullptr);
  EXPECT_EQ(session->GetOutcomeCount(), 3u);

  auto [slot12, slot12New] = session->AcquireManagedMirroredMsgOutcome(0, 12, false);
  EXPECT_FALSE(slot12New);
  // Clearing a number that has a slot puts a new one in its place; later acquires of 12 must
  // return that one and not the old slot.
  auto fresh = session->ClearManagedMirroredMsgOutcome(12);
  EXPECT_NE(fresh, slot12);
  EXPECT_EQ(session->AcquireManagedMirroredMsgOutcome(0, 12, false).first, fresh);
  // Clearing a number without a slot creates one as well, which moves the base to 30 + 1 = 31.
  session->ClearManagedMirroredMsgOutcome(30);
  EXPECT_EQ(session->GetSeqNoBase(), 31u);
  store_->UnrefSession(session);
}

// Smallest outcome that can be saved and encoded. It carries a chosen result, so a test can
// recognise it when it comes back, and its contents are just that result as a 32-bit integer.
class ResultOutcome : public MirroredMsgOutcome {
 public:
  explicit ResultOutcome(OrvuErr result) : result_(result) {}
  void SendResponse(NetMessage::RespCtx&) override {}
  bool NeedExecuteSlave() const override { return false; }
  bool NeedToCache() const override { return true; }
  OrvuErr GetResult() const override { return result_; }
  uint32_t MsgType() const override { return 3025; }
  void EncodeContents(Encoder& encoder) const override { encoder.Put(static_cast<int32_t>(result_)); }

 private:
  OrvuErr result_;
};

// A master tells its secondary of a seqdone only when it released a slot the secondary may
// hold too: a new slot counts as held until its request marks it as run here alone, and a saved
// outcome written into an image counts as held again.
TEST_F(SessionStoreTest, ReleasingSlotsSaysWhetherTheBuddyMayHoldThem) {
  Session* session = store_->RefSession(3, true);
  // Acquires the slot for a number and sets its mark at once, because a new slot starts out as
  // held.
  auto slot = [&](uint64_t seqno, bool held) {
    session->AcquireManagedMirroredMsgOutcome(0, seqno, false).first->buddy_may_hold = held;
  };
  slot(3, false);
  slot(4, true);
  slot(5, false);
  slot(7, false);
  // The rows build on each other, starting from slots 3, 4, 5 and 7. After the second row 4, 5 and
  // 7 remain, after the third 4 and 7, and the last row releases 4, which leaves only 7.
  struct Row {
    bool selective;
    uint64_t seqdone;
    bool held;
    size_t left;
  } rows[] = {
      {false, 2, false, 4},  // nothing released
      {false, 3, false, 3},  // 3 ran here alone
      {true, 5, false, 2},   // only 5 goes, 4 stays
      {true, 6, false, 2},   // no slot 6
      {false, 4, true, 1},   // 4 went on to the secondary
  };
  // Each call needs a number of its own to acquire. These start well above the slots under test
  // and are acquired as unsaved, so they do not disturb the counts in the rows.
  uint64_t seqno = 100;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "selective=" << r.selective << " seqdone=" << r.seqdone);
    // Starts as the opposite of the expected value, so a call that fails to write the out
    // parameter makes the row fail.
    bool held = !r.held;
    if (r.selective) {
      session->AcquireManagedMirroredMsgOutcomeSelective(r.seqdone, seqno, true, &held);
    } else {
      session->AcquireManagedMirroredMsgOutcome(r.seqdone, seqno, true, &held);
    }
    EXPECT_EQ(held, r.held);
    EXPECT_EQ(session->GetOutcomeCount(), r.left);
    ++seqno;
  }

  // A fresh slot is held until marked otherwise.
  session->AcquireManagedMirroredMsgOutcome(0, 8, false);
  bool held = false;
  session->AcquireManagedMirroredMsgOutcomeSelective(8, seqno++, true, &held);
  EXPECT_TRUE(held);

  // 7 was marked as run here alone; its saved outcome written into an image may reach the
  // secondary. A slot still running is written without one and keeps its mark.
  session->AcquireManagedMirroredMsgOutcome(0, 7, false).first->SetOutcome(
      std::make_unique<ResultOutcome>(OrvuErr::OK));
  // Slot 9 gets a mark but no outcome, the counterpart to slot 7, which has both when the session
  // is encoded.
  slot(9, false);
  std::vector<char> buf(4096);
  Encoder encoder(buf.data(), static_cast<uint32_t>(buf.size()));
  // Encoding is done for its side effect on the marks; the bytes are not looked at, only that they
  // fitted into the buffer.
  Session::Encode(session, encoder);
  ASSERT_TRUE(encoder.Ok());
  held = false;
  session->AcquireManagedMirroredMsgOutcomeSelective(9, seqno++, true, &held);
  EXPECT_FALSE(held);
  // Slot 7 was marked as not held earlier, so a true here can only come from the encoding. It was
  // also the last slot, which brings the count to 0.
  session->AcquireManagedMirroredMsgOutcome(7, seqno++, true, &held);
  EXPECT_TRUE(held);
  EXPECT_EQ(session->GetOutcomeCount(), 0u);
  store_->UnrefSession(session);
}

TEST_F(SessionStoreTest, SavedOutcomesStayWithTheirSlotAndEncodeWithTheirType) {
  Session* session = store_->RefSession(2, true);
  auto [slot, inserted] = session->AcquireManagedMirroredMsgOutcome(0, 4, false);
  ASSERT_TRUE(inserted);
  {
    // The slot's mutex guards its outcome. The inner block releases it before the same number is
    // acquired again.
    std::lock_guard<std::mutex> guard(slot->mutex);
    slot->outcome = std::make_unique<ResultOutcome>(OrvuErr::WouldBlock);
  }
  // A repeated request with the same number gets the slot with the saved outcome and can be
  // answered from it.
  auto [again, againInserted] = session->AcquireManagedMirroredMsgOutcome(0, 4, false);
  EXPECT_FALSE(againInserted);
  ASSERT_NE(again->outcome, nullptr);
  EXPECT_EQ(again->outcome->GetResult(), OrvuErr::WouldBlock);
  EXPECT_EQ(again->outcome->GetEntryInfo(), nullptr);

  char buf[8];
  Encoder encoder(buf, sizeof(buf));
  again->outcome->Encode(encoder);
  ASSERT_TRUE(encoder.Ok());
  // Encode puts the message type in front of what EncodeContents writes, and the two together fill
  // the 8-byte buffer exactly.
  EXPECT_EQ(encoder.position(), 8u);
  const unsigned char expected[8] = {0xD1, 0x0B, 0, 0, 16, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf, expected, sizeof(expected)), 0);
  store_->UnrefSession(session);
}

TEST_F(SessionStoreTest, SyncSessionsTakesOutDepartedClients) {
  struct Case {
    const char* name;
    std::list<uint32_t> keep;
    bool holdFive;
    std::vector<uint32_t> expectRemoved;
    std::list<uint32_t> expectUnremovable;
  };
  // Client 5 is missing from the list of present clients in all three cases. It is removed when
  // idle, but reported as unremovable when it is on the keep list or still referenced.
  const Case cases[] = {
      {"departed", {}, false, {5}, {}},
      {"kept", {5}, false, {}, {5}},
      {"referenced", {}, true, {}, {5}},
  };
  for (const Case& c : cases) {
    // A store per case, since the first case removes a session that the next ones need.
    SessionStore store(&ops_);
    for (uint32_t id : {3u, 5u, 8u}) store.UnrefSession(store.RefSession(id, true));
    Session* held = c.holdFive ? store.RefSession(5, false) : nullptr;

    std::list<Session*> removed;
    std::list<uint32_t> unremovable;
    // The present clients are given out of order on purpose: the result must not depend on the
    // caller sorting them.
    store.SyncSessions({8, 3}, removed, unremovable, c.keep);

    std::vector<uint32_t> removedIds;
    for (Session* s : removed) removedIds.push_back(s->id());
    EXPECT_EQ(removedIds, c.expectRemoved) << c.name;
    EXPECT_EQ(unremovable, c.expectUnremovable) << c.name;
    std::vector<uint32_t> left = store.GetAllSessionIDs();
    // With three sessions to begin with, 2 are left in the first case and 3 in the other two.
    EXPECT_EQ(left.size(), 3 - removed.size()) << c.name;
    EXPECT_TRUE(std::is_sorted(left.begin(), left.end()));
    for (Session* s : removed) delete s;
    if (held) store.UnrefSession(held);
  }
}

TEST_F(SessionStoreTest, MetaSessionsOfAClientAreTakenOutWhenIdle) {
  for (uint16_t group : {1, 2, 3}) store_->UnrefSession(store_->RefMdsSession(MdsKey(group, false, 9), true));
  store_->UnrefSession(store_->RefMdsSession(MdsKey(1, false, 10), true));
  // Belongs to client 9 like groups 1 to 3, but keeps its reference, so it must be missing from
  // the result.
  Session* busy = store_->RefMdsSession(MdsKey(4, true, 9), true);

  std::vector<std::tuple<uint16_t, uint32_t, Session*>> out;
  store_->GetMetaSessionVecByID(9, out);
  std::vector<uint16_t> groups;
  for (auto& [group, client, session] : out) {
    EXPECT_EQ(client, 9u);
    EXPECT_EQ(session->id(), 9u);
    groups.push_back(group);
    delete session;
  }
  // Sorted before comparing, so the test does not rely on the order in which sessions are handed
  // out.
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(store_->GetSize(NodeType::kMds), 2u);  // client 10 and the referenced one stay
  store_->UnrefSession(busy);
}

TEST_F(SessionStoreTest, ClearingClientSessionsClosesTheirFilesAndSparesReferencedOnes) {
  LogCapture log;
  Session* open = store_->RefSession(1, true);
  SessionFile* plain = NewFile(1, "E-plain");
  // Remembered now because the file belongs to the store by the time the recorded call is checked.
  // The pointer is only compared there, not followed.
  FileInode* plainInode = plain->fptr.get();
  open->file_store()->AddFile(plain);
  SessionFile* renamed = NewFile(2);
  renamed->rof.renamed = true;
  open->file_store()->AddFile(renamed);
  store_->UnrefSession(open);

  Session* busy = store_->RefSession(2, true);
  store_->UnrefSession(store_->RefSession(3, true));

  // Succeeds even though session 2 is referenced and stays; that one is merely logged.
  EXPECT_TRUE(store_->Clear(NodeType::kOss));  // any type but mds clears client sessions
  EXPECT_EQ(store_->GetAllSessionIDs(), std::vector<uint32_t>{2});

  auto calls = ops_.Calls();
  ASSERT_EQ(calls.size(), 1u);  // the renamed file lives elsewhere now
  EXPECT_EQ(calls[0].inode, plainInode);
  EXPECT_EQ(calls[0].entryId, "E-plain");
  EXPECT_EQ(calls[0].accessFlags, 1u);
  EXPECT_FALSE(calls[0].flag);
  EXPECT_TRUE(calls[0].skipS3Log);
  EXPECT_NE(log.Read().find("Session still referenced id=2"), std::string::npos);
  store_->UnrefSession(busy);
}

TEST_F(SessionStoreTest, FailedCloseWhileClearingNamesTheFile) {
  LogCapture log;
  // Makes the recorded close fail. The session must still leave the store, with the failure
  // showing only in the log.
  ops_.result = OrvuErr::IoError;
  Session* session = store_->RefSession(4, true);
  SessionFile* file =
      new SessionFile(MakeEntry("E4", "P4", "name4"), Token<DirInode>(), Token<FileInode>(), 2, 3, true);
  file->sac = true;
  // The explicit file ID shows up in the log as hexadecimal, 0x2C as sfid=2C.
  ASSERT_TRUE(session->file_store()->AddFile(file, 0x2C));
  store_->UnrefSession(session);
  EXPECT_TRUE(store_->ClearClientSessions());
  EXPECT_EQ(store_->GetSize(NodeType::kClient), 0u);
  EXPECT_NE(log.Read().find("Faild to close file client=4 sfid=2C peid=P4 eid=E4 fname=name4 access_flags=2 "
                            "shared_access=3 shared_access_cleanuped=true err=IoError"),
            std::string::npos);
}

TEST_F(SessionStoreTest, ClearingMetaSessionsLeavesClientsAndBusySessions) {
  store_->UnrefSession(store_->RefMdsSession(MdsKey(1, false, 5), true));
  Session* busy = store_->RefMdsSession(MdsKey(2, false, 5), true);
  // Uses the same client number as the meta sessions, so a clear that went by ID instead of by
  // type would be noticed.
  store_->UnrefSession(store_->RefSession(5, true));

  EXPECT_TRUE(store_->Clear(NodeType::kMds));
  EXPECT_EQ(store_->GetAllSessionKeys(), std::vector<uint64_t>{MdsKey(2, false, 5)});
  EXPECT_EQ(store_->GetSize(NodeType::kClient), 1u);
  store_->UnrefSession(busy);
}

TEST_F(SessionStoreTest, ResyncMarksAdmitOneResyncPerType) {
  EXPECT_TRUE(store_->SetResyncRunning(3));
  EXPECT_FALSE(store_->SetResyncRunning(3));
  EXPECT_TRUE(store_->SetResyncRunning(1));  // independent of the client mark
  store_->SetResyncStopped(3);
  EXPECT_TRUE(store_->SetResyncRunning(3));
  // Type 2 is admitted twice in a row, unlike 3 and 1: no mark holds it back.
  EXPECT_TRUE(store_->SetResyncRunning(2));
  EXPECT_TRUE(store_->SetResyncRunning(2));
  store_->SetResyncStopped(2);
  // Type 1 was marked above and never stopped, so it is still refused; stopping 2 did not clear
  // it.
  EXPECT_FALSE(store_->SetResyncRunning(1));
}

TEST_F(SessionStoreTest, DestroyingTheStoreClosesOpenFiles) {
  Session* session = store_->RefSession(6, true);
  session->file_store()->AddFile(NewFile());
  store_->UnrefSession(session);
  // Destroys the store early, while the recorder is still there to be asked.
  store_.reset();
  EXPECT_EQ(ops_.Calls().size(), 1u);
}

}  // namespace

namespace {

// Expects a dotted IPv4 address; inet_pton stores it in network byte order.
IpAddr AddrOf(const char* text) {
  struct in_addr a {};
  inet_pton(AF_INET, text, &a);
  return IpAddr(a);
}

}  // namespace

// Client sessions created for requests from one peer address are capped: the next one is not
// created and the request learns why; another address, a request without an origin (the
// server's own, or a registered server's) and a session that goes again all leave room.
TEST_F(SessionStoreTest, SessionsPerOriginAddressAreCapped) {
  // The limits are passed as callables. One caps the sessions of an address and the other the open
  // files of a session; both are 2 here.
  store_->SetPeerLimits([] { return 2u; }, [] { return 2u; });
  const IpAddr a = AddrOf("10.250.0.7");
  {
    RequestOrigin::Scope origin(a);
    // The references are dropped at once, yet both sessions still use up the cap: it counts
    // sessions that exist, not those in use.
    for (uint32_t id : {1u, 2u}) store_->UnrefSession(store_->RefSession(id, true));
    // An existing session is always found; only a new one counts.
    Session* again = store_->RefSession(1, true);
    ASSERT_NE(again, nullptr);
    store_->UnrefSession(again);
    EXPECT_FALSE(RequestOrigin::refused());
    EXPECT_EQ(store_->RefSession(3, true), nullptr);
    EXPECT_TRUE(RequestOrigin::refused());
  }
  EXPECT_FALSE(RequestOrigin::refused()) << "the mark ends with its request";
  EXPECT_EQ(store_->SessionsOfAddr(a), 2u);
  {
    RequestOrigin::Scope origin(AddrOf("10.250.0.8"));
    Session* other = store_->RefSession(4, true);
    ASSERT_NE(other, nullptr);
    store_->UnrefSession(other);
  }
  Session* own = store_->RefSession(5, true);  // no origin: never counted
  ASSERT_NE(own, nullptr);
  store_->UnrefSession(own);

  // A session that leaves gives its address the room back.
  {
    // RemoveSessionUnlocked leaves the locking to its caller, so the client session lock is taken
    // exclusively around it. The returned session is the caller's to delete.
    std::unique_lock<std::shared_mutex> lock(store_->client_sessions_lock());
    delete store_->RemoveSessionUnlocked(2);
  }
  EXPECT_EQ(store_->SessionsOfAddr(a), 1u);
  RequestOrigin::Scope origin(a);
  // One session of this address is left, so the ID refused earlier now fits as the second.
  Session* third = store_->RefSession(3, true);
  ASSERT_NE(third, nullptr);
  store_->UnrefSession(third);

  // The open-file cap of one session.
  Session* s = store_->RefSession(3, false);
  // The address is at its cap again, but client 3 already has a session, so only its open files
  // count: none yet, then two, which reaches the limit.
  EXPECT_EQ(store_->AdmitOpen(3), OrvuErr::OK);
  s->file_store()->AddFile(NewFile());
  s->file_store()->AddFile(NewFile());
  EXPECT_EQ(store_->AdmitOpen(3), OrvuErr::QuantityExceeded);
  store_->UnrefSession(s);
}

// The check an open makes before it touches anything answers as the caps would and creates
// nothing: a client of a full address, one whose session is full, and the ones with room.
TEST_F(SessionStoreTest, AnOpenIsAdmittedOrRefusedBeforeAnythingIsCreated) {
  store_->SetPeerLimits([] { return 1u; }, [] { return 1u; });
  const IpAddr a = AddrOf("10.250.0.7");
  RequestOrigin::Scope origin(a);
  EXPECT_EQ(store_->AdmitOpen(1), OrvuErr::OK);
  EXPECT_EQ(store_->SessionsOfAddr(a), 0u) << "admitting creates no session";
  Session* one = store_->RefSession(1, true);
  ASSERT_NE(one, nullptr);
  // The cap of one session is reached by this very client, which needs no new session and is
  // therefore let in.
  EXPECT_EQ(store_->AdmitOpen(1), OrvuErr::OK);
  EXPECT_EQ(store_->AdmitOpen(2), OrvuErr::QuantityExceeded) << "the address has its one session";
  EXPECT_EQ(store_->GetSize(NodeType::kClient), 1u);
  one->file_store()->AddFile(NewFile());
  EXPECT_EQ(store_->AdmitOpen(1), OrvuErr::QuantityExceeded) << "the session holds its one file";
  store_->UnrefSession(one);
  {
    RequestOrigin::Scope other(AddrOf("10.250.0.8"));
    // The same client that was just refused is admitted from another address, as the cap belongs
    // to the address and not to the client.
    EXPECT_EQ(store_->AdmitOpen(2), OrvuErr::OK);
  }
  RequestOrigin::ClearCurrent();
  EXPECT_EQ(store_->AdmitOpen(2), OrvuErr::OK) << "a registered server's request counts nowhere";
}
