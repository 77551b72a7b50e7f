// The mirror needs-resync state: ".resyncstat" in a temporary metadata directory, reported to a
// scripted master mgr over the request client. Runs only inside the test network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/Node.h"
#include "common/threading/Thread.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirrorCommTk.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MirrorCommEnvDefaults.h"

using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;
using State = MirrorCommTk::SetMirrorState;

namespace {

class MirrorApp : public nodestest::NodesTestApp, public testsupport::MirrorCommEnvDefaults {
 public:
  uint32_t local_node_id() override { return 3; }
  std::string mds_data_dir() override { return dir; }
  bool LocalMirrorGroup(uint32_t* m, uint32_t* s) override {
    if (master == 0) return false;
    *m = master;
    *s = secondary;
    return true;
  }
  bool PeerState(uint32_t id, int* r, int* c) override {
    if (!peer_known || id != secondary) return false;
    *r = peer_reach;
    *c = peer_consistency;
    return true;
  }
  std::shared_ptr<Node> RefMasterMgr() override { return mgr; }
  uint32_t local_consistency_state() override { return my_consistency; }
  void MarkLocalNeedsResync() override {
    my_consistency = 1;
    marked++;
  }
  bool full_resync_requested() override { return full_requested; }
  OrvuErr StartResync(bool full) override {
    starts.push_back(full);
    return start_result;
  }
  bool TerminateRequested() override { return sleeps >= max_sleeps; }
  void SleepBeforeRetry(int ms) override {
    if (ms == MirrorCommTk::kStartPollMs) {
      start_polls++;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    EXPECT_EQ(ms, 2000);
    sleeps++;
  }

  std::string dir;
  uint32_t master = 3;
  uint32_t secondary = 4;
  bool peer_known = true;
  int peer_reach = 0;
  int peer_consistency = 0;
  std::shared_ptr<Node> mgr;
  uint32_t my_consistency = 0;
  int marked = 0;
  bool full_requested = false;
  std::vector<bool> starts;
  OrvuErr start_result = OrvuErr::OK;
  int sleeps = 0;
  int max_sleeps = 100;
  int start_polls = 0;
};

class MirrorCommTkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* in = std::getenv("ORVU_IN_NETNS"); in == nullptr || std::strcmp(in, "1") != 0) {
      GTEST_SKIP() << "needs the test network namespace";
    }
    char tmpl[] = "/tmp/orvu-resync-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    app_.dir = tmpl;
    // The mgr answers with the results queued in answers_, then OK.
    peer_ = std::make_unique<ScriptedPeer>([this](const PeerMsg& m) {
      if (m.header.msg_type != SetOsdConsistencyStatesMsg::kMsgType) return PeerAction::None();
      uint32_t result = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!answers_.empty()) {
          result = answers_.front();
          answers_.erase(answers_.begin());
        }
      }
      return PeerAction::Reply(SetOsdConsistencyStatesRespMsg(result), delay_ms_.exchange(0));
    });
    SetUpMgr();
  }
  void SetUpMgr() {
    app_.mgr = std::make_shared<Node>("mgr", 1, 0, peer_->port(), std::list<NicAddress>{nodestest::MakeNic("127.0.0.1")},
                                      nullptr);
    app_.mgr->set_node_type(NodeType::kMgr);
  }
  void TearDown() override {
    MirrorCommTk::Reset();
    app_.mgr.reset();
    peer_.reset();
    if (!app_.dir.empty()) {
      std::remove(Path().c_str());
      ::rmdir(app_.dir.c_str());
    }
  }

  std::string Path() const { return app_.dir + "/.resyncstat"; }
  void WriteFile(std::string bytes) { std::ofstream(Path(), std::ios::binary) << bytes; }
  std::string ReadFile() const {
    std::ifstream in(Path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Answer(std::vector<uint32_t> results) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_ = std::move(results);
  }
  // The consistency states of the reports the mgr received, in order.
  std::vector<int> Reports() {
    std::vector<int> states;
    for (const PeerMsg& m : peer_->received()) {
      if (m.header.msg_type != SetOsdConsistencyStatesMsg::kMsgType) continue;
      SetOsdConsistencyStatesMsg req;
      req.header() = m.header;
      EXPECT_TRUE(req.DecodePayload(m.bytes.data() + kMsgHeaderLen, m.bytes.size() - kMsgHeaderLen));
      EXPECT_EQ(req.node_type, NodeType::kMds);
      EXPECT_EQ(req.osd_ids, std::vector<uint16_t>{4});
      EXPECT_EQ(req.states.size(), 1u);
      states.push_back(req.states.empty() ? -1 : req.states[0]);
    }
    return states;
  }
  static std::string Bytes(unsigned char presence, unsigned char state) {
    return std::string{static_cast<char>(presence), static_cast<char>(state)};
  }

  LogCapture log_{kLogDbg};
  MirrorApp app_;
  std::unique_ptr<ScriptedPeer> peer_;
  std::mutex mutex_;
  std::vector<uint32_t> answers_;
  // The next answer waits this long first.
  std::atomic<int> delay_ms_{0};
};

TEST_F(MirrorCommTkTest, StartUpByStoredState) {
  // A missing file is created as written "not required" and nothing is reported.
  EXPECT_FALSE(MirrorCommTk::PrepareMirrorNeedsResyncState());
  EXPECT_EQ(ReadFile(), Bytes(1, 0));
  EXPECT_TRUE(log_.Contains("Written state=NotRequired need_report=false"));

  struct Case {
    std::string bytes;
    bool reports;
    int reported;
    unsigned char after;
  } cases[] = {
      {Bytes(0, 3), false, 0, 0},  // never written: NotRequired
      {Bytes(1, 0), false, 0, 0}, {Bytes(1, 2), false, 0, 2}, {Bytes(1, 4), false, 0, 4},
      {Bytes(1, 1), true, 0, 0},   {Bytes(1, 3), true, 1, 2}, {Bytes(1, 5), true, 3, 4},
  };
  size_t reports = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.bytes[1]) + 10 * c.bytes[0]);
    MirrorCommTk::Reset();
    WriteFile(c.bytes);
    EXPECT_EQ(MirrorCommTk::PrepareMirrorNeedsResyncState(), c.reports);
    if (c.reports) {
      ASSERT_EQ(Reports().size(), ++reports);
      EXPECT_EQ(Reports().back(), c.reported);
      EXPECT_EQ(ReadFile(), Bytes(1, c.after));
    }
    EXPECT_EQ(MirrorCommTk::CurrentState(), c.after);
    EXPECT_EQ(Reports().size(), reports);
  }
  EXPECT_TRUE(log_.Contains("Marked peer newstate=RequriedFull primary=3"));
}

// The start-up grace: no wait before it begins or once the secondary answered; a wait while it
// holds ends at the first answer, or after its bound, which ends the grace for later requests.
TEST_F(MirrorCommTkTest, StartGraceWaitsForTheSecondaryBounded) {
  using Clock = std::chrono::steady_clock;
  int pings = 0;
  auto never = [&pings] {
    ++pings;
    return false;
  };
  MirrorCommTk::NotePeerAnswered();
  MirrorCommTk::AwaitStartingPeer(never, 100000);
  EXPECT_EQ(pings, 0);
  EXPECT_FALSE(MirrorCommTk::InStartGrace());

  MirrorCommTk::BeginStartGrace();
  EXPECT_TRUE(MirrorCommTk::InStartGrace());
  MirrorCommTk::AwaitStartingPeer([&pings] { return ++pings == 3; }, 100000);
  EXPECT_EQ(pings, 3);
  EXPECT_EQ(app_.start_polls, 2);
  EXPECT_FALSE(MirrorCommTk::InStartGrace());
  EXPECT_TRUE(log_.Contains("Mirror peer answered, start-up grace ends"));
  MirrorCommTk::AwaitStartingPeer(never, 100000);
  EXPECT_EQ(pings, 3);

  MirrorCommTk::BeginStartGrace();
  pings = 0;
  const Clock::time_point t0 = Clock::now();
  MirrorCommTk::AwaitStartingPeer(never, 600);
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(600));
  EXPECT_LT(waited, std::chrono::milliseconds(600 + 4 * MirrorCommTk::kStartPollMs));
  EXPECT_GE(pings, 2);
  EXPECT_FALSE(MirrorCommTk::InStartGrace());
  EXPECT_TRUE(log_.Contains("Mirror peer did not answer during start-up, start-up grace ends"));
  pings = 0;
  MirrorCommTk::AwaitStartingPeer(never, 600);
  EXPECT_EQ(pings, 0);
}

TEST_F(MirrorCommTkTest, VerdictsCoverAndReport) {
  WriteFile(Bytes(1, 4));
  MirrorCommTk::PrepareMirrorNeedsResyncState();
  // A full verdict covers a plain one: nothing written or sent.
  EXPECT_TRUE(MirrorCommTk::SetMirrorNeedsResync(true, false, false, "test"));
  EXPECT_EQ(ReadFile(), Bytes(1, 4));
  EXPECT_TRUE(Reports().empty());

  MirrorCommTk::Reset();
  WriteFile(Bytes(1, 2));
  MirrorCommTk::PrepareMirrorNeedsResyncState();
  EXPECT_TRUE(MirrorCommTk::SetMirrorNeedsResync(true, true, false, "secondary failed"));
  EXPECT_EQ(Reports(), std::vector<int>{3});
  EXPECT_EQ(ReadFile(), Bytes(1, 4));
  EXPECT_TRUE(log_.Contains("Will report peer needresync=true oldstate=Required newstate=RequriedFullUnacked"));

  // The mgr errs: the short form tries once and leaves the verdict unacknowledged.
  MirrorCommTk::ClearMirrorNeedsResyncState();
  Answer({static_cast<uint32_t>(OrvuErr::InternalError)});
  EXPECT_FALSE(MirrorCommTk::SetMirrorNeedsResync(false, "secondary failed"));
  EXPECT_EQ(ReadFile(), Bytes(1, 3));
  EXPECT_TRUE(MirrorCommTk::ReportIsUnacked());
  EXPECT_EQ(app_.sleeps, 0);
  // Covered and unacknowledged: the short form answers false at once, without a report.
  size_t before = Reports().size();
  EXPECT_FALSE(MirrorCommTk::SetMirrorNeedsResync(false, "again"));
  EXPECT_EQ(Reports().size(), before);
  // A blocking call reports again, retrying every 2 s until the mgr accepts.
  Answer({static_cast<uint32_t>(OrvuErr::InternalError), static_cast<uint32_t>(OrvuErr::TryAgain)});
  EXPECT_TRUE(MirrorCommTk::SetMirrorNeedsResync(true, false, false, "again"));
  EXPECT_EQ(app_.sleeps, 2);
  EXPECT_EQ(ReadFile(), Bytes(1, 2));
  EXPECT_FALSE(MirrorCommTk::ReportIsUnacked());
}

TEST_F(MirrorCommTkTest, RefusalsAndMissingPeers) {
  MirrorCommTk::PrepareMirrorNeedsResyncState();
  // PermissionDenied: no retry, the local node marks itself, the verdict stays unacknowledged.
  Answer({static_cast<uint32_t>(OrvuErr::PermissionDenied)});
  EXPECT_FALSE(MirrorCommTk::SetMirrorNeedsResync(true, false, false, "x"));
  EXPECT_EQ(app_.marked, 1);
  EXPECT_EQ(app_.my_consistency, 1u);
  EXPECT_EQ(app_.sleeps, 0);
  EXPECT_EQ(MirrorCommTk::CurrentState(), State::kRequiredUnacked);
  EXPECT_TRUE(log_.Contains("Mgr reject needresync for node=4 retried=0"));

  // A secondary never reports.
  app_.master = 4;
  app_.secondary = 3;
  EXPECT_FALSE(MirrorCommTk::SetMirrorNeedsResyncComm(false));
  EXPECT_TRUE(log_.Contains("Try to set master=4 needresync slave=3"));

  // No mgr known: a blocking report retries until the thread is asked to stop.
  app_.master = 3;
  app_.secondary = 4;
  app_.mgr.reset();
  app_.max_sleeps = 3;
  EXPECT_FALSE(MirrorCommTk::SetMirrorNeedsResyncComm(false));
  EXPECT_EQ(app_.sleeps, 3);
  EXPECT_TRUE(log_.Contains("Failed to ref mgr retried=2"));
}

TEST_F(MirrorCommTkTest, PeriodicCheck) {
  WriteFile(Bytes(1, 3));
  std::shared_ptr<Node> saved_mgr = app_.mgr;
  app_.mgr.reset();  // start-up report fails: the verdict stays unacknowledged
  app_.max_sleeps = 0;
  MirrorCommTk::PrepareMirrorNeedsResyncState();
  ASSERT_EQ(MirrorCommTk::CurrentState(), 3);

  // The mgr shows the peer dirty: the unacknowledged bit goes, a resync starts.
  app_.peer_consistency = 1;
  MirrorCommTk::CheckMirrorNeedsResync();
  EXPECT_EQ(ReadFile(), Bytes(1, 2));
  EXPECT_EQ(app_.starts, std::vector<bool>{false});
  app_.peer_consistency = 3;
  app_.start_result = OrvuErr::InUse;
  MirrorCommTk::CheckMirrorNeedsResync();
  EXPECT_EQ(app_.starts, (std::vector<bool>{false, true}));
  EXPECT_TRUE(log_.Contains("Resync job is running peer=4"));

  // Not clean here: nothing is checked.
  app_.my_consistency = 1;
  MirrorCommTk::CheckMirrorNeedsResync();
  EXPECT_EQ(app_.starts.size(), 2u);
  app_.my_consistency = 0;

  // The mgr shows the peer clean while the acknowledged verdict says it needs a resync: the
  // verdict is reported again until the mgr accepts it.
  app_.mgr = saved_mgr;
  app_.peer_consistency = 0;
  app_.max_sleeps = 100;
  Answer({static_cast<uint32_t>(OrvuErr::InternalError)});
  MirrorCommTk::CheckMirrorNeedsResync();
  EXPECT_EQ(Reports(), (std::vector<int>{1, 1}));
  EXPECT_EQ(app_.sleeps, 1);
  EXPECT_EQ(ReadFile(), Bytes(1, 2));
  EXPECT_EQ(app_.starts.size(), 2u);

  // Not the master of a group any more: a required state is cleared.
  app_.master = 0;
  MirrorCommTk::CheckMirrorNeedsResync();
  EXPECT_EQ(ReadFile(), Bytes(1, 0));
}

// The descriptor the state file is open on, found through /proc so that a test can put a
// descriptor that fails reads or writes in its place.
int StateFileFd(const std::string& path) {
  for (int fd = 3; fd < 1024; ++fd) {
    char link[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof(link) - 1);
    if (n > 0 && std::string(link, n) == path) return fd;
  }
  return -1;
}

// After a failed or aborted job the master reported its full verdict and then the job's
// "warning"; whichever of them the mgr keeps, the next check starts another (full) job.
TEST_F(MirrorCommTkTest, AFailedJobIsFollowedByAnotherWhateverTheMgrKept) {
  WriteFile(Bytes(1, State::kRequiredFull));
  MirrorCommTk::PrepareMirrorNeedsResyncState();
  for (int kept : {3, 2, 1}) {
    SCOPED_TRACE(kept);
    app_.starts.clear();
    app_.peer_consistency = kept;
    MirrorCommTk::CheckMirrorNeedsResync();
    EXPECT_EQ(app_.starts, std::vector<bool>{true});
  }
  // Unreachable: nothing starts.
  app_.starts.clear();
  app_.peer_reach = 2;
  app_.peer_consistency = 2;
  MirrorCommTk::CheckMirrorNeedsResync();
  EXPECT_TRUE(app_.starts.empty());
  // Without a verdict a "warning" alone starts nothing.
  MirrorCommTk::ClearMirrorNeedsResyncState();
  app_.peer_reach = 0;
  MirrorCommTk::CheckMirrorNeedsResync();
  EXPECT_TRUE(app_.starts.empty());
  EXPECT_TRUE(Reports().empty());
}

// A job's end: a clean end clears the verdict and reports the peer clean only when no mark came
// in since the job began; a mark made meanwhile (also one the verdict already covered) keeps
// the pair marked, a full verdict full. A failed end leaves a full verdict.
TEST_F(MirrorCommTkTest, AJobEndKeepsTheMarksMadeWhileItRan) {
  struct Case {
    const char* name;
    unsigned char before;  // the verdict as the job began
    bool needs;            // the job failed
    bool full_mark;        // the marks made while it ran ask for a full resync
    int marks;
    bool still;
    unsigned char after;
    std::vector<int> reports;
  } cases[] = {
      {"clean end", State::kRequired, false, false, 0, false, State::kNotRequired, {0}},
      {"clean end after a covered mark", State::kRequired, false, false, 1, true, State::kRequired, {}},
      {"clean end after a full mark", State::kRequired, false, true, 1, true, State::kRequiredFull, {3}},
      {"clean end of a full job after marks", State::kRequiredFull, false, false, 2, true, State::kRequiredFull, {}},
      {"failed end", State::kRequired, true, false, 0, true, State::kRequiredFull, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorCommTk::Reset();
    WriteFile(Bytes(1, c.before));
    MirrorCommTk::PrepareMirrorNeedsResyncState();
    const size_t reported = Reports().size();
    const uint64_t start = MirrorCommTk::MarksMade();
    for (int i = 0; i < c.marks; ++i) MirrorCommTk::SetMirrorNeedsResync(c.full_mark, "while the job runs");
    EXPECT_EQ(MirrorCommTk::MarksMade(), start + static_cast<uint64_t>(c.marks));
    EXPECT_EQ(MirrorCommTk::EndResyncJob(c.needs, start), c.still);
    EXPECT_EQ(MirrorCommTk::CurrentState(), c.after);
    EXPECT_EQ(ReadFile(), Bytes(1, c.after));
    const std::vector<int> all = Reports();
    EXPECT_EQ(std::vector<int>(all.begin() + static_cast<long>(reported), all.end()), c.reports);
  }
}

// A node that was secondary and is master at its next check marks its buddy, the old master,
// for a full resync before it decides on any job, and starts a full one; a master from the
// start does not.
TEST_F(MirrorCommTkTest, ASwitchToMasterAsksForAFullResyncOfTheOldMaster) {
  MirrorCommTk::PrepareMirrorNeedsResyncState();
  MirrorCommTk::CheckMirrorNeedsResync();
  EXPECT_EQ(MirrorCommTk::CurrentState(), State::kNotRequired);
  EXPECT_TRUE(app_.starts.empty());

  app_.master = 4;
  app_.secondary = 3;
  MirrorCommTk::CheckMirrorNeedsResync();
  EXPECT_EQ(MirrorCommTk::CurrentState(), State::kNotRequired);

  // Promoted; the mgr keeps the report (3) as its state downloads answer it.
  app_.master = 3;
  app_.secondary = 4;
  app_.peer_consistency = 3;
  MirrorCommTk::CheckMirrorNeedsResync();
  EXPECT_EQ(MirrorCommTk::CurrentState(), State::kRequiredFull);
  EXPECT_EQ(ReadFile(), Bytes(1, State::kRequiredFull));
  EXPECT_EQ(Reports(), std::vector<int>{3});
  EXPECT_EQ(app_.starts, std::vector<bool>{true});
  EXPECT_TRUE(log_.Contains("reason=switched to master"));
}

TEST_F(MirrorCommTkTest, FailedWritesAndReadsNeverPassAsReported) {
  MirrorCommTk::PrepareMirrorNeedsResyncState();
  const int fd = StateFileFd(Path());
  ASSERT_GE(fd, 0);

  // A verdict that cannot be written is not reported and answers false; the old state stays.
  int readOnly = ::open(Path().c_str(), O_RDONLY);
  ASSERT_EQ(::dup2(readOnly, fd), fd);
  EXPECT_FALSE(MirrorCommTk::SetMirrorNeedsResync(true, true, false, "x"));
  EXPECT_TRUE(log_.Contains("Failed to write preallocated file fd="));
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(MirrorCommTk::CurrentState(), State::kNotRequired);

  // A state that cannot be read is not reported as a clean peer.
  int writeOnly = ::open(Path().c_str(), O_WRONLY);
  ASSERT_EQ(::dup2(writeOnly, fd), fd);
  EXPECT_FALSE(MirrorCommTk::SetMirrorNeedsResyncComm(false));
  EXPECT_TRUE(log_.Contains("Failed to read preallocated file fd="));
  EXPECT_TRUE(Reports().empty());
  ::close(readOnly);
  ::close(writeOnly);
}

TEST_F(MirrorCommTkTest, BlockingRetryKeepsAPendingFullVerdict) {
  WriteFile(Bytes(1, 5));
  app_.mgr.reset();  // the start-up report fails: the full verdict stays unacknowledged
  app_.max_sleeps = 0;
  MirrorCommTk::PrepareMirrorNeedsResyncState();
  ASSERT_EQ(MirrorCommTk::CurrentState(), State::kRequiredFullUnacked);

  // A blocking plain verdict is covered: the full one is reported again, not replaced.
  SetUpMgr();
  EXPECT_TRUE(MirrorCommTk::SetMirrorNeedsResync(true, false, false, "plain"));
  EXPECT_EQ(Reports(), std::vector<int>{3});
  EXPECT_EQ(ReadFile(), Bytes(1, 4));
}

TEST_F(MirrorCommTkTest, ASlowMgrNeverHoldsUpOtherRequests) {
  using Clock = std::chrono::steady_clock;
  MirrorCommTk::PrepareMirrorNeedsResyncState();
  delay_ms_ = 1500;
  // While the mgr sits on the report (made on this thread, the application's), another
  // request's check is answered at once, and a newer verdict is recorded at once without
  // queueing behind the report under way.
  bool unacked = false;
  bool second = true;
  unsigned char recorded = 0;
  Clock::duration took{};
  std::thread other([&] {
    for (int i = 0; i < 400 && MirrorCommTk::CurrentState() != State::kRequiredUnacked; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point t0 = Clock::now();
    unacked = MirrorCommTk::ReportIsUnacked();
    second = MirrorCommTk::SetMirrorNeedsResync(true, "too many");
    recorded = MirrorCommTk::CurrentState();
    took = Clock::now() - t0;
  });
  const bool first = MirrorCommTk::SetMirrorNeedsResync(false, "secondary failed");
  other.join();
  EXPECT_TRUE(unacked);
  EXPECT_FALSE(second);
  EXPECT_EQ(recorded, State::kRequiredFullUnacked);
  EXPECT_LT(took, std::chrono::milliseconds(700));

  // The first report's acceptance does not pass for the newer verdict: that one is reported
  // next and is what the file keeps.
  EXPECT_TRUE(first);
  EXPECT_EQ(Reports(), (std::vector<int>{1, 3}));
  EXPECT_EQ(ReadFile(), Bytes(1, 4));
  EXPECT_FALSE(MirrorCommTk::ReportIsUnacked());
}

// The periodic check, finding the mgr's list already showing the peer dirty while the mgr sits
// on the report, takes the mark as acknowledged; the report's own answer then still counts as
// the mgr marking the peer (logged once, the verdict kept), not as a verdict someone else made.
TEST_F(MirrorCommTkTest, AnAnswerAfterTheCheckTookTheMarkStillMarksThePeer) {
  MirrorCommTk::PrepareMirrorNeedsResyncState();
  delay_ms_ = 800;
  app_.peer_consistency = 1;
  bool checked = false;
  std::thread heartbeat([&] {
    Thread::SetCurrentApp(&app_);
    for (int i = 0; i < 400 && MirrorCommTk::CurrentState() != State::kRequiredUnacked; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    MirrorCommTk::CheckMirrorNeedsResync();
    checked = MirrorCommTk::CurrentState() == State::kRequired;
    Thread::SetCurrentApp(nullptr);
  });
  const bool reported = MirrorCommTk::SetMirrorNeedsResync(false, "secondary failed");
  heartbeat.join();
  EXPECT_TRUE(checked);
  EXPECT_TRUE(reported);
  EXPECT_EQ(Reports(), std::vector<int>{1});
  EXPECT_EQ(ReadFile(), Bytes(1, State::kRequired));
  EXPECT_TRUE(log_.Contains("Unset unacked from state=RequiredUnacked"));
  EXPECT_EQ(log_.Count("Marked peer newstate=Required primary=3"), 1u);
}

TEST(MirrorCommTkNames, StateNames) {
  const char* names[] = {"NotRequired", "Unacked", "Required", "RequiredUnacked", "RequriedFull", "RequriedFullUnacked",
                         "<Invalid>"};
  for (unsigned char s = 0; s < 7; ++s) EXPECT_EQ(State::ToStr(s), names[s]);
}

}  // namespace
