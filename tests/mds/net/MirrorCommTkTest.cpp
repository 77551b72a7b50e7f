// The mirror needs-resync state: ".resyncstat" in a temporary metadata directory, reported to a
// scripted master mgr over the request client. Runs only inside the test network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/Node.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirrorCommTk.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/support/LogCapture.h"

using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;
using State = MirrorCommTk::SetMirrorState;

namespace {

class MirrorApp : public nodestest::NodesTestApp, public MirrorCommEnv {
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
      return PeerAction::Reply(SetOsdConsistencyStatesRespMsg(result));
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

TEST(MirrorCommTkNames, StateNames) {
  const char* names[] = {"NotRequired", "Unacked", "Required", "RequiredUnacked", "RequriedFull", "RequriedFullUnacked",
                         "<Invalid>"};
  for (unsigned char s = 0; s < 7; ++s) EXPECT_EQ(State::ToStr(s), names[s]);
}

}  // namespace
