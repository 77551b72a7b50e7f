// Mirrored requests end to end: a test change on the mirrored-request templates and the
// acknowledge notification through the acceptor, the stream listener, the request work and the
// server's factory, with a scripted buddy and a scripted mgr (MirrorRig.h). Runs only inside the
// test network namespace (scripts/netns-run).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/toolkit/NodeType.h"
#include "mds/net/MirroredMessageTk.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/peers/TestClient.h"
#include "tests/support/LogCapture.h"

using namespace mirrorrig;

namespace {

constexpr uint32_t kClient = 77;

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

TestChangeMsg Change(uint64_t seqno, uint64_t seqdone = 0, OrvuErr result = OrvuErr::OK) {
  TestChangeMsg m;
  if (seqno != UINT64_MAX) {
    m.AddMsgFlag(kMsgFlagSeqNo);
    m.set_seqno(seqno);
    m.set_seqdone(seqdone);
  }
  m.result = static_cast<uint32_t>(result);
  return m;
}
constexpr uint64_t kNoSeq = UINT64_MAX;

// A forwarded request, as the buddy sends it for a client's request.
template <class M>
M& Forwarded(M& m, uint32_t client = kClient) {
  m.AddMsgFlag(kMsgFlagForwarded);
  m.SetOrigin(NodeType::kClient, client);
  return m;
}

class MirroredMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    rig_ = std::make_unique<Rig>();
    g_record = &record_;
  }
  void TearDown() override {
    g_record = nullptr;
    rig_.reset();
  }

  Session* ClientSession(uint32_t id = kClient) {
    Session* s = rig_->app.sessions.RefSession(id, true);
    rig_->app.sessions.UnrefSession(s);
    return s;
  }
  // Leaves the needs-resync report unacknowledged: the mgr refuses one mark.
  void MakeReportUnacked() {
    rig_->mgr_result = 2;
    EXPECT_FALSE(MirrorCommTk::SetMirrorNeedsResync(false, "test"));
    rig_->mgr_result = 0;
    ASSERT_TRUE(MirrorCommTk::ReportIsUnacked());
  }

  LogCapture log_{kLogDbg};
  HandlerRecord record_;
  std::unique_ptr<Rig> rig_;
};

// Every refusal of the gate, with all its causes present at first and removed one by one, so
// each row also shows that the refusal before it is checked first.
TEST_F(MirroredMessageTest, RefusalsComeInStepOrder) {
  auto conn = rig_->Connect(false, NodeType::kClient, kClient);
  rig_->app.switching = true;
  rig_->SetGroup(4, 3);
  rig_->app.consistency = 1;
  MakeReportUnacked();
  struct Row {
    const char* text;
    uint32_t code;
    std::function<void()> remove_cause;
  } rows[] = {
      {"Switching in progress", 0, [&] { rig_->app.switching = false; }},
      {"Try to send msg to slave", 0, [&] { rig_->SetGroup(3, 4); }},
      {"Try to send msg to master in bad state", 0, [&] { rig_->app.consistency = 0; }},
      {"Set needresync is unacked", 0, [&] { MirrorCommTk::ClearMirrorNeedsResyncState(); }},
      {"New SeqnoBase", 2, [] {}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.text);
    Reply r = rig_->Call(conn.get(), Change(0));
    ASSERT_EQ(r.type(), SpecialRespMsg::kMsgType);
    EXPECT_EQ(r.text(), row.text);
    EXPECT_EQ(r.code(), row.code);
    row.remove_cause();
  }
  EXPECT_EQ(record_.Executions(), 0u);
  EXPECT_TRUE(log_.Contains("Local node switching in progress from="));
  EXPECT_TRUE(log_.Contains("Local node is slave from="));
  EXPECT_TRUE(log_.Contains("Local node is in bad state from="));
  EXPECT_TRUE(log_.Contains("Report for mirror needresync is unacked msg="));

  // "New SeqnoBase" carries the base in its header and registers nothing.
  Reply base = rig_->Call(conn.get(), Change(0));
  EXPECT_TRUE(base.msg->IsMsgFlagSet(kMsgFlagSeqNo));
  EXPECT_EQ(base.msg->seqno(), 1u);
  EXPECT_EQ(ClientSession()->GetOutcomeCount(), 0u);

  // A node in no group is nobody's master; a change that is not mirrored passes anyway.
  std::list<uint16_t> promoted;
  rig_->app.groups.SyncGroupsFromLists({}, std::list<OsdGroup>{}, 0, nullptr, promoted);
  EXPECT_EQ(rig_->Call(conn.get(), Change(3)).text(), "Try to send msg to slave");
  TestChangeMsg plain = Change(3);
  plain.mirrored = 0;
  Reply r = rig_->Call(conn.get(), plain);
  EXPECT_EQ(r.type(), kChangeRespType);
  EXPECT_EQ(record_.Executions(), 1u);
  EXPECT_EQ(ClientSession()->GetOutcomeCount(), 0u);
  EXPECT_TRUE(rig_->BuddyTypes().empty());
}

TEST_F(MirroredMessageTest, SavedOutcomeRefusalsAndLockTimeout) {
  auto conn = rig_->Connect(false, NodeType::kClient, kClient);
  Session* s = ClientSession();
  s->ClearManagedMirroredMsgOutcome(5)->SetOutcome(
      std::make_unique<ErrCodeOutcome<AckNotifyRespMsg, 3031>>(OrvuErr::DontExist));
  s->ClearManagedMirroredMsgOutcome(6);  // running

  Reply mismatch = rig_->Call(conn.get(), Change(5));
  EXPECT_EQ(mismatch.code(), 1u);
  EXPECT_EQ(mismatch.text(), "Mismatched request type");
  EXPECT_TRUE(log_.Contains("BUG! Request for same seqno with diffent request type"));
  Reply running = rig_->Call(conn.get(), Change(6));
  EXPECT_EQ(running.code(), 0u);
  EXPECT_EQ(running.text(), "Seqno has inflight io");
  EXPECT_EQ(s->GetOutcomeCount(), 2u);  // both slots untouched

  // A request from another server times out on a held lock: its new slot goes, so a retry runs.
  EntryLockStore* locks = rig_->app.sessions.GetEntryLockStore();
  {
    FileIDLock held(locks, "f1");
    TestChangeMsg across = Change(8, 4);
    across.across = 1;
    Reply timeout = rig_->Call(conn.get(), across);
    EXPECT_EQ(timeout.code(), 1u);
    EXPECT_EQ(timeout.text(), "Get lock timeout");
    EXPECT_TRUE(log_.Contains("Get lock timeout msg="));
    EXPECT_EQ(s->GetOutcomeCount(), 2u);  // 5 and 6 stay, 8 is gone

    // A replay that times out keeps the saved outcome.
    s->ClearManagedMirroredMsgOutcome(9)->SetOutcome(std::make_unique<ChangeOutcome>(OrvuErr::OK));
    TestChangeMsg replay = Change(9, 4);
    replay.across = 1;
    EXPECT_EQ(rig_->Call(conn.get(), replay).text(), "Get lock timeout");
    EXPECT_EQ(s->GetOutcomeCount(), 3u);
  }
  TestChangeMsg retry = Change(8, 4);
  retry.across = 1;
  EXPECT_EQ(rig_->Call(conn.get(), retry).type(), kChangeRespType);
  EXPECT_EQ(record_.Executions(), 1u);
}

// A duplicate of a running request is refused at once, although the running one holds the lock
// the duplicate would take.
TEST_F(MirroredMessageTest, DuplicateOfRunningRequestNeverWaitsOnItsLocks) {
  auto first = rig_->Connect(false, NodeType::kClient, kClient);
  auto second = rig_->Connect(false, NodeType::kClient, kClient);
  TestChangeMsg slow = Change(5, 4);
  slow.block = 1;
  rig_->Send(first.get(), slow);
  std::thread worker([&] {
    Thread::SetCurrentApp(&rig_->app);
    rig_->box.RunNext();
  });
  if (!record_.WaitBlocked(5000)) {
    record_.Release();
    worker.join();
    FAIL() << log_.Read();
  }

  Reply dup = rig_->Call(second.get(), Change(5, 4));
  EXPECT_EQ(dup.text(), "Seqno has inflight io");
  EXPECT_TRUE(log_.Contains("Request for same seqno is currently in progress sessionid=77"));
  record_.Release();
  worker.join();
  Reply done = rig_->Read(first.get());
  EXPECT_EQ(done.type(), kChangeRespType);
  EXPECT_EQ(done.code(), 0u);
  EXPECT_EQ(record_.Executions(), 1u);
}

// A completed retry is answered from its saved outcome after a notification of the secondary;
// CheckConflict makes it run again.
TEST_F(MirroredMessageTest, CompletedRetryReplaysUnlessItConflicts) {
  auto conn = rig_->Connect(false, NodeType::kClient, kClient);
  Reply first = rig_->Call(conn.get(), Change(7, 6));
  EXPECT_EQ(first.type(), kChangeRespType);
  Reply again = rig_->Call(conn.get(), Change(7, 6));
  EXPECT_EQ(again.type(), kChangeRespType);
  EXPECT_EQ(again.code(), 0u);
  EXPECT_EQ(record_.Executions(), 1u);
  EXPECT_TRUE(log_.Contains("Will send result saved in session session_id=77"));
  // Forwarded once, then notified for the replay, before the replay's answer.
  EXPECT_EQ(rig_->BuddyTypes(), (std::vector<uint16_t>{kChangeType, AckNotifyMsg::kMsgType}));
  std::vector<testpeers::PeerMsg> notes = rig_->BuddyGot(AckNotifyMsg::kMsgType);
  ASSERT_EQ(notes.size(), 1u);
  const NetMessageHeader& h = notes[0].header;
  EXPECT_EQ(h.seqno, 7u);
  EXPECT_EQ(h.seqdone, 6u);
  EXPECT_EQ(h.msg_flags, kMsgFlagForwarded | kMsgFlagSeqNo);
  AckNotifyMsg note;
  note.header() = h;
  ASSERT_TRUE(note.DecodePayload(notes[0].bytes.data() + kMsgHeaderLen, notes[0].bytes.size() - kMsgHeaderLen));
  EXPECT_EQ(note.origin_node_type(), NodeType::kClient);
  EXPECT_EQ(note.origin_node_id(), kClient);
  EXPECT_EQ(note.client_id(), 0u);
  // The forwarded change carried the same stamp.
  std::vector<testpeers::PeerMsg> changes = rig_->BuddyGot(kChangeType);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].header.msg_flags, kMsgFlagForwarded | kMsgFlagSeqNo);

  TestChangeMsg conflict = Change(7, 6);
  conflict.conflict = 1;
  EXPECT_EQ(rig_->Call(conn.get(), conflict).type(), kChangeRespType);
  EXPECT_EQ(record_.Executions(), 2u);
  EXPECT_EQ(rig_->BuddyGot(kChangeType).size(), 2u);

  // Without a sequence number nothing is saved and every arrival runs.
  rig_->Call(conn.get(), Change(kNoSeq));
  rig_->Call(conn.get(), Change(kNoSeq));
  EXPECT_EQ(record_.Executions(), 4u);
  EXPECT_EQ(ClientSession()->GetOutcomeCount(), 1u);
}

// A copy of a request that waited in a queue while its client, having given up on that
// connection, had the retry answered and reported the number done: the copy is refused and not
// executed a second time (before, its slot was gone and it ran again). The new base is past the
// released numbers, so the client's next numbers are not taken for late copies; forwarded
// copies on the secondary follow the master, and a restarted session (no mark) runs it as before.
TEST_F(MirroredMessageTest, ALateCopyOfARequestItsClientReportedDoneIsRefused) {
  auto conn = rig_->Connect(false, NodeType::kClient, kClient);
  EXPECT_EQ(rig_->Call(conn.get(), Change(5, 4)).type(), kChangeRespType);
  EXPECT_EQ(rig_->Call(conn.get(), Change(6, 5)).type(), kChangeRespType);  // 5 reported done
  ASSERT_EQ(record_.Executions(), 2u);

  const Reply late = rig_->Call(conn.get(), Change(5, 4));
  EXPECT_EQ(late.type(), SpecialRespMsg::kMsgType);
  EXPECT_EQ(late.code(), 1u);
  EXPECT_EQ(late.text(), "Seqno already done");
  EXPECT_EQ(record_.Executions(), 2u) << "a released number ran twice";
  EXPECT_TRUE(log_.Contains("Request for a seqno already done sessionid=77"));
  // A copy whose own seqdone claims its number done is a late copy as well once it is released;
  // the request still waiting for its answer (6) is answered from its slot.
  EXPECT_EQ(rig_->Call(conn.get(), Change(6, 5)).code(), 0u);
  EXPECT_EQ(record_.Executions(), 2u);

  // All released: the base is past them, and the next numbers run.
  EXPECT_EQ(rig_->Call(conn.get(), Change(7, 6)).type(), kChangeRespType);
  EXPECT_EQ(record_.Executions(), 3u);
  EXPECT_EQ(rig_->Call(conn.get(), Change(8, 7)).type(), kChangeRespType);
  EXPECT_EQ(ClientSession()->GetOutcomeCount(), 1u);
  TestChangeMsg ask = Change(0);
  const Reply base = rig_->Call(conn.get(), ask);
  EXPECT_EQ(base.code(), 2u);
  ASSERT_NE(base.msg, nullptr);
  EXPECT_EQ(base.msg->seqno(), 9u);
  // A seqdone past the request's own number releases what it covers but not the request.
  EXPECT_EQ(rig_->Call(conn.get(), Change(9, UINT64_MAX)).type(), kChangeRespType);
  EXPECT_EQ(record_.Executions(), 5u);
  EXPECT_EQ(rig_->Call(conn.get(), Change(10, 9)).type(), kChangeRespType);
  EXPECT_EQ(record_.Executions(), 6u);
}

// A client that never reports its numbers done is held to Session::kMaxSlots unreleased ones:
// past them a new number is refused before it runs (the table grew without bound), a retry of a
// held one is still answered from its slot, and a seqdone that releases some lets new ones in.
TEST_F(MirroredMessageTest, UnreleasedNumbersOfAClientAreBounded) {
  auto conn = rig_->Connect(false, NodeType::kClient, kClient);
  EXPECT_EQ(rig_->Call(conn.get(), Change(1, 0)).type(), kChangeRespType);
  Session* s = ClientSession();
  for (uint64_t n = 2; n < Session::kMaxSlots; ++n) s->ClearManagedMirroredMsgOutcome(n + 100)->SetOutcome(
      std::make_unique<ChangeOutcome>(OrvuErr::OK));
  ASSERT_EQ(s->GetOutcomeCount(), Session::kMaxSlots - 1);
  EXPECT_EQ(rig_->Call(conn.get(), Change(2, 0)).type(), kChangeRespType);  // the last one
  ASSERT_EQ(record_.Executions(), 2u);

  const Reply full = rig_->Call(conn.get(), Change(3, 0));
  EXPECT_EQ(full.type(), SpecialRespMsg::kMsgType);
  EXPECT_EQ(full.code(), static_cast<uint32_t>(OrvuErr::QuantityExceeded));
  EXPECT_EQ(full.text(), "Too many seqnos in flight");
  EXPECT_EQ(record_.Executions(), 2u);
  EXPECT_EQ(s->GetOutcomeCount(), Session::kMaxSlots);
  EXPECT_TRUE(log_.Contains("Too many seqnos not reported done sessionid=77"));
  EXPECT_EQ(rig_->Call(conn.get(), Change(2, 0)).type(), kChangeRespType);  // answered from its slot
  EXPECT_EQ(record_.Executions(), 2u);

  EXPECT_EQ(rig_->Call(conn.get(), Change(3, 2)).type(), kChangeRespType);  // 1 and 2 released
  EXPECT_EQ(record_.Executions(), 3u);
  EXPECT_EQ(s->GetOutcomeCount(), Session::kMaxSlots - 1);
}

// On the secondary: forwarded changes run without locks as the secondary; a notification
// registers no slot, yet its seqdone drops the saved outcomes it covers.
TEST_F(MirroredMessageTest, SecondaryRunsForwardedChangesAndNotificationsDropOutcomes) {
  rig_->SetGroup(4, 3);
  auto conn = rig_->Connect(true, NodeType::kMds, 4);
  EntryLockStore* locks = rig_->app.sessions.GetEntryLockStore();
  FileIDLock held(locks, "f1");  // a primary would wait for ever
  for (uint64_t n : {3, 4, 5}) {
    TestChangeMsg m = Change(n, 2);
    EXPECT_EQ(rig_->Call(conn.get(), Forwarded(m)).code(), 0u);
  }
  EXPECT_EQ(record_.executions, (std::vector<bool>{true, true, true}));
  Session* s = ClientSession();
  EXPECT_EQ(s->GetOutcomeCount(), 3u);

  AckNotifyMsg selective;
  selective.AddMsgFlag(kMsgFlagSeqNo | kMsgFlagSelective);
  selective.set_seqno(9);
  selective.set_seqdone(4);
  Reply r = rig_->Call(conn.get(), Forwarded(selective));
  EXPECT_EQ(r.type(), AckNotifyMsg::kRespMsgType);
  EXPECT_EQ(r.code(), 0u);
  EXPECT_EQ(s->GetOutcomeCount(), 2u);  // only 4 went
  EXPECT_EQ(s->GetSeqNoBase(), 6u);     // no slot for 9

  AckNotifyMsg all;
  all.AddMsgFlag(kMsgFlagSeqNo);
  all.set_seqno(10);
  all.set_seqdone(4);
  EXPECT_EQ(rig_->Call(conn.get(), Forwarded(all)).code(), 0u);
  EXPECT_EQ(s->GetOutcomeCount(), 1u);  // 3 went, 5 stays
  // And again with the same number: never a replay.
  EXPECT_EQ(rig_->Call(conn.get(), Forwarded(all)).type(), AckNotifyMsg::kRespMsgType);
  EXPECT_FALSE(log_.Contains("Will send result saved"));
  EXPECT_TRUE(rig_->BuddyTypes().empty());  // the secondary sends nothing on
}

// The buddy forwards while it still takes itself for the master (frozen through the switch): this
// node is master and refuses, with code 1 so that the buddy does not retry, before any session
// or outcome is touched; once it is the secondary again the same forward runs.
TEST_F(MirroredMessageTest, AMasterRefusesForwardsFromItsBuddy) {
  rig_->SetGroup(3, 4);
  auto conn = rig_->Connect(true, NodeType::kMds, 4);
  TestChangeMsg m = Change(3, 2);
  const Reply refused = rig_->Call(conn.get(), Forwarded(m));
  EXPECT_EQ(refused.type(), SpecialRespMsg::kMsgType);
  EXPECT_EQ(refused.code(), 1u);
  EXPECT_EQ(record_.Executions(), 0u);
  EXPECT_TRUE(log_.Contains("this node is the group's master"));
  EXPECT_EQ(ClientSession()->GetOutcomeCount(), 0u);
  EXPECT_TRUE(rig_->BuddyTypes().empty());

  rig_->SetGroup(4, 3);
  TestChangeMsg again = Change(3, 2);
  EXPECT_EQ(rig_->Call(conn.get(), Forwarded(again)).code(), 0u);
  EXPECT_EQ(record_.executions, (std::vector<bool>{true}));
}

TEST_F(MirroredMessageTest, ForwardedRequestFromAnotherSenderClosesTheConnection) {
  rig_->SetGroup(4, 3);
  auto conn = rig_->Connect(false, NodeType::kMds, 4);
  TestChangeMsg m = Change(3);
  rig_->Send(conn.get(), Forwarded(m));
  rig_->box.RunNext();
  char byte;
  EXPECT_THROW(conn->RecvExactT(&byte, 1, 0, 5000), SocketException);
  EXPECT_EQ(record_.Executions(), 0u);
  EXPECT_TRUE(log_.Contains("that is not the mirror buddy"));
  EXPECT_EQ(ClientSession()->GetOutcomeCount(), 0u);
}

// The buddy is known by the addresses of both its pools (requests and sync streams): a forwarded
// request is taken from an address in either list, and from neither the connection is closed.
TEST_F(MirroredMessageTest, ForwardedRequestIsTakenFromEitherOfTheBuddysAddressLists) {
  rig_->SetGroup(4, 3);
  auto nics = [](const char* ip) {
    NicAddress nic;
    SocketTk::IpstrToAddr(ip, &nic.ip);
    return std::list<NicAddress>{nic};
  };
  const struct {
    const char* requests;
    const char* sync;
    bool taken;
  } cases[] = {
      {"127.0.0.1", "10.250.0.9", true},
      {"10.250.0.9", "127.0.0.1", true},
      {"10.250.0.9", "10.250.0.8", false},
  };
  uint64_t seqno = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.requests) + " / " + c.sync);
    rig_->app.mds.DelNode(4);
    const std::list<NicAddress> sync = nics(c.sync);
    rig_->buddy = std::make_shared<Node>("mds-b", 4, 0, rig_->buddy_peer->port(), nics(c.requests), &sync);
    rig_->buddy->SetVersion(1, "7.3.0.0.B.R");
    rig_->app.mds.AddNode(rig_->buddy);
    const size_t before = record_.Executions();
    auto conn = rig_->Connect(true, NodeType::kMds, 4);
    TestChangeMsg m = Change(seqno++);
    if (c.taken) {
      EXPECT_EQ(rig_->Call(conn.get(), Forwarded(m)).code(), 0u);
      EXPECT_EQ(record_.Executions(), before + 1);
    } else {
      rig_->Send(conn.get(), Forwarded(m));
      rig_->box.RunNext();
      char byte;
      EXPECT_THROW(conn->RecvExactT(&byte, 1, 0, 5000), SocketException);
      EXPECT_EQ(record_.Executions(), before);
    }
  }
}

// A request that ran on the master alone (a change that failed, as a read does) leaves the
// secondary nothing to hold: it notifies the secondary only when its seqdone released an outcome
// the secondary holds as well, whose slot the notification drops there. Without a sequence
// number nothing is sent.
TEST_F(MirroredMessageTest, RequestsThatRanHereAloneNotifyOnlyToReleaseTheSecondarysOutcomes) {
  auto conn = rig_->Connect(false, NodeType::kClient, kClient);
  constexpr uint16_t kNote = AckNotifyMsg::kMsgType;
  constexpr OrvuErr kFailed = OrvuErr::DontExist;
  struct Row {
    uint64_t seqno;
    uint64_t seqdone;
    OrvuErr result;
    bool selective;
    std::vector<uint16_t> sent;
  } rows[] = {
      {4, 3, kFailed, false, {}},             // nothing saved before
      {5, 4, OrvuErr::OK, false, {kChangeType}},
      {6, 5, kFailed, false, {kNote}},        // releases 5, forwarded before
      {7, 6, kFailed, false, {}},             // releases 6, which ran here alone
      {8, 6, OrvuErr::OK, false, {kChangeType}},
      {9, 7, kFailed, true, {}},              // only 7 goes; 8 stays
      {10, 9, kFailed, true, {}},
      {11, 8, kFailed, true, {kNote}},        // 8 goes
      {kNoSeq, 0, kFailed, false, {}},
  };
  size_t seen = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "seqno=" << row.seqno << " seqdone=" << row.seqdone);
    TestChangeMsg m = Change(row.seqno, row.seqdone, row.result);
    if (row.selective) m.AddMsgFlag(kMsgFlagSelective);
    Reply r = rig_->Call(conn.get(), m);
    EXPECT_EQ(r.type(), kChangeRespType);
    EXPECT_EQ(r.code(), static_cast<uint32_t>(row.result));
    const std::vector<uint16_t> types = rig_->BuddyTypes();
    ASSERT_GE(types.size(), seen);
    EXPECT_EQ(std::vector<uint16_t>(types.begin() + static_cast<std::ptrdiff_t>(seen), types.end()), row.sent);
    seen = types.size();
  }
  std::vector<testpeers::PeerMsg> notes = rig_->BuddyGot(kNote);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].header.seqdone, 5u);
  EXPECT_EQ(notes[0].header.msg_flags, kMsgFlagForwarded | kMsgFlagSeqNo);
  EXPECT_EQ(notes[1].header.seqno, 11u);
  EXPECT_EQ(notes[1].header.seqdone, 8u);
  EXPECT_EQ(notes[1].header.msg_flags, kMsgFlagForwarded | kMsgFlagSeqNo | kMsgFlagSelective);
}

// What a master does when its secondary is not in step, one fresh server per case.
TEST(MirroredCompletionTest, SecondaryOutOfStep) {
  if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    uint32_t mgr_result;
    const char* log;           // expected log text
    const char* reason;        // expected needs-resync reason, or null: no mark
    bool sent;                 // the change reached the secondary
    const char* reply_text;    // control reply expected, or null: the outcome's reply
  } cases[] = {
      {"down", [](Rig& r) { r.SetBuddyState(OsdReachState::kDown, OsdConsistencyState::kClean); }, 0, nullptr,
       "State is not up+clean", false, nullptr},
      {"dirty", [](Rig& r) { r.SetBuddyState(OsdReachState::kUp, OsdConsistencyState::kDirty); }, 0, nullptr,
       "State is not up+clean", false, nullptr},
      {"unreachable", [](Rig& r) { r.script.close = true; }, 0, "Failed to rpc with slave=4 err=RpcSendFailed",
       "Failed to rpc with slave err=RpcSendFailed", true, nullptr},
      {"different", [](Rig& r) { r.script.change_result = static_cast<uint32_t>(OrvuErr::AlreadyExist); }, 0,
       "Different return codes from master and slave expected=OK received=AlreadyExist from=", "ignore", true, nullptr},
      {"resync running", [](Rig& r) {
         r.SetBuddyState(OsdReachState::kDown, OsdConsistencyState::kDirty);
         r.app.resync_running = true;
       }, 0, nullptr, nullptr, false, nullptr},
      {"resync job", [](Rig& r) {
         r.SetBuddyState(OsdReachState::kUp, OsdConsistencyState::kDirty);
         r.app.job_state = 1;
       }, 0, nullptr, nullptr, true, nullptr},
      {"failed mark", [](Rig& r) { r.SetBuddyState(OsdReachState::kDown, OsdConsistencyState::kClean); }, 2, nullptr,
       "State is not up+clean", false, "RPC error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(kLogDbg);
    Rig rig;
    auto conn = rig.Connect(false, NodeType::kClient, kClient);
    c.arrange(rig);
    rig.mgr_result = c.mgr_result;
    Reply r = rig.Call(conn.get(), Change(4, 3));
    if (c.reply_text != nullptr) {
      EXPECT_EQ(r.type(), SpecialRespMsg::kMsgType);
      EXPECT_EQ(r.code(), 0u);
      EXPECT_EQ(r.text(), c.reply_text);
    } else {
      EXPECT_EQ(r.type(), kChangeRespType);
      EXPECT_EQ(r.code(), 0u);
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Read();
    }
    const size_t reports = rig.mgr_peer->received_types().size();
    if (c.reason != nullptr) {
      EXPECT_TRUE(log.Contains(std::string("reason=") + c.reason)) << log.Read();
      EXPECT_GE(reports, 1u);
      std::lock_guard<std::mutex> lock(rig.app.mutex);
      ASSERT_FALSE(rig.app.flush_switches.empty());
      EXPECT_NE(rig.app.flush_switches[0].find(" SendToSlave"), std::string::npos);
    } else {
      EXPECT_EQ(reports, 0u);
      EXPECT_TRUE(rig.app.flush_switches.empty());
    }
    EXPECT_EQ(!rig.BuddyGot(kChangeType).empty(), c.sent);
    // The change stays applied and its outcome saved in every case.
    Session* s = rig.app.sessions.RefSession(kClient, false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetOutcomeCount(), 1u);
    rig.app.sessions.UnrefSession(s);
  }
}

// An unforwarded change whose pair could not be marked is refused ("RPC error": nothing made)
// unless the group's new master keeps it, when it is answered as made; when that is not known
// it gets no answer at all, its connection closed.
TEST(MirroredCompletionTest, AnUnforwardedChangeTheSuccessorMayKeepIsNotRefused) {
  if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
  for (const uint8_t successor : {1, 2}) {
    SCOPED_TRACE(successor == 1 ? "kept" : "not known");
    LogCapture log(kLogDbg);
    Rig rig;
    auto conn = rig.Connect(false, NodeType::kClient, kClient);
    rig.SetBuddyState(OsdReachState::kDown, OsdConsistencyState::kClean);
    rig.mgr_result = 2;
    TestChangeMsg m = Change(4, 3);
    m.successor = successor;
    rig.Send(conn.get(), m);
    rig.box.RunNext();
    if (successor == 1) {
      const Reply r = rig.Read(conn.get());
      EXPECT_EQ(r.type(), kChangeRespType);
      EXPECT_EQ(r.code(), 0u);
    } else {
      char byte;
      EXPECT_THROW(conn->RecvExactT(&byte, 1, 0, 5000), SocketException);
      EXPECT_TRUE(log.Contains("Left msg=")) << log.Read();
    }
  }
}

TEST_F(MirroredMessageTest, LocalDiskFailuresAndRemoteErrors) {
  struct Case {
    OrvuErr result;
    uint16_t reply_type;
    uint32_t code;
    const char* text;
    uint32_t consistency;
    bool fail_stop;
  } cases[] = {
      {OrvuErr::IoError, SpecialRespMsg::kMsgType, 0, "Disk error", 3, true},
      {OrvuErr::ReadonlyFilesystem, SpecialRespMsg::kMsgType, 0, "Disk error", 1, true},
      {OrvuErr::NoSpaceLeft, kChangeRespType, static_cast<uint32_t>(OrvuErr::NoSpaceLeft), "", 0, false},
      {OrvuErr::RemoteFilesystemError, SpecialRespMsg::kMsgType, 5, "Remote fs error", 0, false},
  };
  auto conn = rig_->Connect(false, NodeType::kClient, kClient);
  uint64_t seq = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(OrvuErrToStr(c.result));
    rig_->app.consistency = 0;
    rig_->app.fail_stop = false;
    Reply r = rig_->Call(conn.get(), Change(seq++, 0, c.result));
    EXPECT_EQ(r.type(), c.reply_type);
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.text(), c.text);
    EXPECT_EQ(rig_->app.consistency.load(), c.consistency);
    EXPECT_EQ(rig_->app.fail_stop.load(), c.fail_stop);
  }
  // NoSpaceLeft on the secondary stops it too.
  rig_->app.consistency = 0;
  rig_->SetGroup(4, 3);
  auto buddy = rig_->Connect(true, NodeType::kMds, 4);
  TestChangeMsg m = Change(20, 0, OrvuErr::NoSpaceLeft);
  EXPECT_EQ(rig_->Call(buddy.get(), Forwarded(m)).code(), static_cast<uint32_t>(OrvuErr::NoSpaceLeft));
  EXPECT_EQ(rig_->app.consistency.load(), 1u);
  EXPECT_TRUE(rig_->app.fail_stop.load());
}

// A notification that reaches the master unforwarded is passed on to the secondary first.
TEST_F(MirroredMessageTest, UnforwardedNotificationOnMasterGoesOn) {
  auto conn = rig_->Connect(false, NodeType::kClient, kClient);
  AckNotifyMsg n;
  n.AddMsgFlag(kMsgFlagSeqNo);
  n.set_seqno(4);
  n.set_seqdone(3);
  Reply r = rig_->Call(conn.get(), n);
  EXPECT_EQ(r.type(), AckNotifyMsg::kRespMsgType);
  EXPECT_EQ(rig_->BuddyTypes(), std::vector<uint16_t>{AckNotifyMsg::kMsgType});
  EXPECT_EQ(ClientSession()->GetOutcomeCount(), 0u);
}

}  // namespace

namespace {

// An outcome the session does not keep leaves no slot, so its retry runs again; a replay whose
// notification fails and cannot be marked answers "RPC error" and keeps the saved outcome.
TEST_F(MirroredMessageTest, UncachedOutcomesRunAgainAndFailedReplaysKeepTheirOutcome) {
  auto conn = rig_->Connect(false, NodeType::kClient, kClient);
  Reply retry = rig_->Call(conn.get(), Change(3, 2, OrvuErr::RpcSendFailed));
  EXPECT_EQ(retry.text(), "Rpc with osds need retry");
  EXPECT_EQ(ClientSession()->GetOutcomeCount(), 0u);
  rig_->Call(conn.get(), Change(3, 2, OrvuErr::RpcSendFailed));
  EXPECT_EQ(record_.Executions(), 2u);

  EXPECT_EQ(rig_->Call(conn.get(), Change(4, 3)).type(), kChangeRespType);
  rig_->SetBuddyState(OsdReachState::kDown, OsdConsistencyState::kClean);
  rig_->mgr_result = 2;
  Reply failed = rig_->Call(conn.get(), Change(4, 3));
  EXPECT_EQ(failed.text(), "RPC error");
  EXPECT_EQ(record_.Executions(), 3u);
  EXPECT_EQ(ClientSession()->GetOutcomeCount(), 1u);
}

}  // namespace

namespace {

// Origins that are metadata servers: a notification uses the peer session of (group, client id);
// a class that cannot name the client has no session and skips the sequence-number steps.
// Mirrored changes from one peer address create at most sessions_per_client_addr client
// sessions: the next new client is refused before anything runs, with the cap's code, while the
// clients that have a session go on.
TEST_F(MirroredMessageTest, SessionCapOfAnAddressRefusesBeforeTheChange) {
  rig_->app.sessions.SetPeerLimits([] { return 2u; }, {});
  unsigned executions = 0;
  for (uint32_t id : {kClient, kClient + 1}) {
    auto conn = rig_->Connect(false, NodeType::kClient, id);
    EXPECT_EQ(rig_->Call(conn.get(), Change(kNoSeq)).type(), kChangeRespType);
    EXPECT_EQ(record_.Executions(), ++executions);
  }
  auto third = rig_->Connect(false, NodeType::kClient, kClient + 2);
  Reply refused = rig_->Call(third.get(), Change(kNoSeq));
  ASSERT_EQ(refused.type(), SpecialRespMsg::kMsgType);
  EXPECT_EQ(refused.code(), static_cast<uint32_t>(OrvuErr::QuantityExceeded));
  EXPECT_EQ(refused.text(), "Too many sessions from one address");
  EXPECT_EQ(record_.Executions(), executions);
  EXPECT_EQ(rig_->app.sessions.GetSize(NodeType::kClient), 2u);
  EXPECT_TRUE(log_.Contains("Refused a new session client=79 from=10.250.0.1: sessions_per_client_addr=2"));

  auto known = rig_->Connect(false, NodeType::kClient, kClient);
  EXPECT_EQ(rig_->Call(known.get(), Change(kNoSeq)).type(), kChangeRespType);
  EXPECT_EQ(record_.Executions(), executions + 1);
}

TEST_F(MirroredMessageTest, MetadataServerOriginsUseKeyedSessionsOrNone) {
  rig_->SetGroup(4, 3);
  auto conn = rig_->Connect(true, NodeType::kMds, 4);
  Session* peer = rig_->app.sessions.RefMdsSession(mirror_tk::MdsSessionKey(1, AckNotifyMsg::kMsgType, 7), true);
  peer->ClearManagedMirroredMsgOutcome(2)->SetOutcome(std::make_unique<ChangeOutcome>(OrvuErr::OK));
  rig_->app.sessions.UnrefSession(peer);

  AckNotifyMsg n;
  n.AddMsgFlag(kMsgFlagForwarded | kMsgFlagSeqNo);
  n.set_seqno(5);
  n.set_seqdone(2);
  n.set_client_id(7);
  n.SetOrigin(NodeType::kMds, 3);  // node 3 is in group 1
  EXPECT_EQ(rig_->Call(conn.get(), n).code(), 0u);
  EXPECT_EQ(peer->GetOutcomeCount(), 0u);
  EXPECT_EQ(rig_->app.sessions.GetSize(NodeType::kMds), 1u);

  TestChangeMsg m = Change(6, 0);
  m.AddMsgFlag(kMsgFlagForwarded);
  m.SetOrigin(NodeType::kMds, 3);
  EXPECT_EQ(rig_->Call(conn.get(), m).type(), kChangeRespType);
  EXPECT_EQ(rig_->Call(conn.get(), m).type(), kChangeRespType);
  EXPECT_EQ(record_.Executions(), 2u);  // no slot, so no replay
  EXPECT_EQ(rig_->app.sessions.GetSize(NodeType::kMds), 1u);
  EXPECT_EQ(rig_->app.sessions.GetSize(NodeType::kClient), 0u);
}

}  // namespace

namespace {

TestQueryMsg Query(OrvuErr result, bool clear_disk_state = false) {
  TestQueryMsg m;
  m.result = static_cast<uint32_t>(result);
  m.clear_disk_state = clear_disk_state ? 1 : 0;
  return m;
}

// The read-only gate: a clean node answers; any other state refuses before the handler runs,
// and a refused read neither runs nor is counted; the connection stays.
TEST_F(MirroredMessageTest, ReadGateRefusesWhileTheLocalStateIsNotClean) {
  auto conn = rig_->Connect(false, NodeType::kClient, kClient);
  g_query_runs = 0;
  Reply ok = rig_->Call(conn.get(), Query(OrvuErr::DontExist));
  EXPECT_EQ(ok.type(), kQueryRespType);
  EXPECT_EQ(ok.code(), static_cast<uint32_t>(OrvuErr::DontExist));
  EXPECT_EQ(g_query_runs.load(), 1);

  const std::pair<uint32_t, const char*> states[] = {{1, "dirty"}, {2, "warning"}, {3, "dirty"}, {7, "err"}};
  const std::string line = "Try to send a msg to an inconsistent node. msg_type=5012, state=";
  size_t lines = 0;
  for (auto [state, text] : states) {
    SCOPED_TRACE(state);
    rig_->app.consistency = state;
    Reply r = rig_->Call(conn.get(), Query(OrvuErr::OK));
    EXPECT_EQ(r.type(), SpecialRespMsg::kMsgType);
    EXPECT_EQ(r.code(), 0u);
    EXPECT_EQ(r.text(), "Inconsistent local state.");
    EXPECT_EQ(log_.Count(line), ++lines);
    EXPECT_GE(log_.Count(line + text), 1u);
  }
  EXPECT_EQ(g_query_runs.load(), 1) << "no refused read reached its handler";
  EXPECT_TRUE(record_.executions.empty());

  rig_->app.consistency = 0;
  EXPECT_EQ(rig_->Call(conn.get(), Query(OrvuErr::OK)).type(), kQueryRespType) << "same connection, clean again";
}

// A read that meets a disk error marks the node (3 for IoError, 1 for ReadonlyFilesystem) and the
// next read is refused by the gate; the disk-state flag only when the handler asks.
TEST_F(MirroredMessageTest, ReadDiskErrorMarksTheNode) {
  struct Case {
    OrvuErr err;
    bool clear;
    uint32_t consistency;
  } cases[] = {
      {OrvuErr::IoError, false, 3},
      {OrvuErr::ReadonlyFilesystem, true, 1},
      {OrvuErr::IoError, true, 3},
  };
  auto conn = rig_->Connect(false, NodeType::kClient, kClient);
  for (const Case& c : cases) {
    SCOPED_TRACE(OrvuErrToStr(c.err));
    rig_->app.consistency = 0;
    rig_->app.fail_stop = false;
    rig_->app.disk_state_cleared = !c.clear;
    Reply r = rig_->Call(conn.get(), Query(c.err, c.clear));
    EXPECT_EQ(r.type(), SpecialRespMsg::kMsgType);
    EXPECT_EQ(r.text(), "Handling disk error.");
    EXPECT_EQ(rig_->app.consistency.load(), c.consistency);
    EXPECT_TRUE(rig_->app.fail_stop.load());
    EXPECT_EQ(rig_->app.disk_state_cleared.load(), c.clear);
    EXPECT_EQ(rig_->Call(conn.get(), Query(OrvuErr::OK)).text(), "Inconsistent local state.");
  }
  // Other errors are the read's own answer and leave the node alone.
  rig_->app.consistency = 0;
  rig_->app.fail_stop = false;
  for (OrvuErr err : {OrvuErr::NoSpaceLeft, OrvuErr::RemoteFilesystemError, OrvuErr::InternalError}) {
    EXPECT_EQ(rig_->Call(conn.get(), Query(err)).code(), static_cast<uint32_t>(err));
  }
  EXPECT_EQ(rig_->app.consistency.load(), 0u);
  EXPECT_FALSE(rig_->app.fail_stop.load());
}

}  // namespace

namespace {

// The test client's session numbers against the framework: the first request learns the base
// without running, later ones carry the next number and the last answered one, so the session
// keeps only the newest outcome.
TEST_F(MirroredMessageTest, TestClientSessionNumbersFollowTheServer) {
  testpeers::TestClient::Options opts;
  opts.node_type = NodeType::kClient;
  opts.node_id = kClient;
  opts.indirect = false;
  opts.timeout_ms = 5000;
  // PeerInfo and the three requests are works; run them as they come.
  std::thread worker([this] {
    Thread::SetCurrentApp(&rig_->app);  // the application is per thread, as on a worker
    for (int i = 0; i < 4; ++i) rig_->box.RunNext();
    Thread::SetCurrentApp(nullptr);
  });
  testpeers::TestClient client("10.250.0.1", rig_->port, opts);
  TestChangeMsg first;
  testpeers::ClientReply r1 = client.RequestInSession(first);
  EXPECT_EQ(r1.type(), kChangeRespType) << r1.ToStr();
  EXPECT_EQ(first.seqno(), 1u) << "sent again under the base";
  EXPECT_EQ(client.next_seqno(), 2u);
  EXPECT_EQ(client.seqdone(), 1u);

  TestChangeMsg second;
  testpeers::ClientReply r2 = client.RequestInSession(second);
  EXPECT_EQ(r2.type(), kChangeRespType) << r2.ToStr();
  EXPECT_EQ(second.seqno(), 2u);
  EXPECT_EQ(second.seqdone(), 1u);
  worker.join();

  EXPECT_EQ(record_.Executions(), 2u) << "the base exchange ran nothing";
  EXPECT_EQ(ClientSession()->GetSeqNoBase(), 3u);
  EXPECT_EQ(rig_->BuddyGot(kChangeType).size(), 2u);
}

// Another server's question whether a name holds what it moved here waits for an insert of that
// name through its forward; one whose forward was lost with the group (a buddy master since)
// leaves the answer unknown here, also after it ended, until the member's tree is its group's
// again. Noted before the insert counts as ended, so that the waiting question cannot slip in.
TEST(InsertUnderWayTest, AQuestionWaitsOutTheInsertAndALostForwardLeavesItUnknownUntilForgotten) {
  mirror_tk::ForgetUnkeptInserts();
  auto held = std::make_unique<mirror_tk::InsertUnderWay>("D1", "moved");
  std::atomic<int> answer{-1};
  std::thread asker([&] { answer = mirror_tk::AwaitInserts("D1", "moved") ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(answer.load(), -1) << "answered while the insert was under way";
  held->Unkept();
  held.reset();
  asker.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_FALSE(mirror_tk::AwaitInserts("D1", "moved"));
  EXPECT_TRUE(mirror_tk::AwaitInserts("D1", "other"));
  { mirror_tk::InsertUnderWay kept("D1", "kept"); }
  EXPECT_TRUE(mirror_tk::AwaitInserts("D1", "kept"));
  mirror_tk::ForgetUnkeptInserts();
  EXPECT_TRUE(mirror_tk::AwaitInserts("D1", "moved"));
}


}  // namespace
