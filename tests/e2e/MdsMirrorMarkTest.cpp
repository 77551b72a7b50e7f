// How a real mirror pair (server 1 master of group 1, server 2 its secondary) records that its
// secondary fell behind (the database's own marks included), and that a silent management node
// does not stall the master's other mirrored requests. Files are made in a mirrored directory seeded on both
// servers. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/message/StatMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirrorCommTk.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;
using testsupport::FileSeeder;

constexpr const char* kDirId = "PM";

// Both servers hold the mirrored directory kDirId under the root.
e2e::MdsCluster::Options PairWithMirroredDir() {
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.seed = [](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, n, 1, &error);
    if (!s) return error;
    testsupport::DirSeed d;
    d.id = kDirId;
    d.parent_id = "root";
    d.name = "";  // no dentry: the requests name the directory by its id
    d.mirrored = true;
    return s->MakeDir(d) == OrvuErr::OK ? "" : "cannot seed the mirrored directory";
  };
  return options;
}

EntryInfo MirroredDir() {
  return EntryInfo(1, "root", kDirId, "p", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
}

ClientReply MkFile(TestClient& client, const std::string& name, uint64_t seqno, int timeout_ms) {
  MkFileMsg mk;
  mk.uid = 1000;
  mk.gid = 1000;
  mk.mode = 0100644;
  mk.mask = 022;
  mk.target_count = 2;
  mk.pei = MirroredDir();
  mk.name = name;
  SendOpts opts;
  opts.feature_flags = MkFileMsg::kFlagStripeHints;
  opts.seqno = seqno;
  opts.seqdone = 0;
  opts.timeout_ms = timeout_ms;
  return client.Request(mk, opts);
}

bool Created(const ClientReply& reply) {
  const auto* resp = reply.As<MkFileRespMsg>();
  return resp != nullptr && resp->result == OrvuErr::OK;
}

// The needs-resync state byte of server n's ".resyncstat" (offline or live), -1 when unreadable.
int StateByte(e2e::MdsCluster& cluster, unsigned n) {
  const std::string bytes = Slurp(cluster.meta_dir(n) + "/" + MirrorCommTk::kMirrorStateFileName);
  return bytes.size() >= 2 && bytes[0] == 1 ? static_cast<unsigned char>(bytes[1]) : -1;
}

using State = MirrorCommTk::SetMirrorState;

// Waits until server n's state byte is want; the last one read.
int WaitForState(e2e::MdsCluster& cluster, unsigned n, int want) {
  int got = StateByte(cluster, n);
  for (int i = 0; i < e2e::kPollRounds && got != want; ++i) {
    std::this_thread::sleep_for(e2e::kPoll);
    got = StateByte(cluster, n);
  }
  return got;
}

// The mgr shows server n unreachable, as it does once the server stopped sending heartbeats;
// the master then marks its secondary without trying it and starts no resync job.
void ShowDown(e2e::MdsCluster& cluster, uint16_t n) {
  cluster.mgr().Update([n](testpeers::MgrCluster& c) {
    auto id = c.mds_states.ids.begin();
    auto reach = c.mds_states.reach.begin();
    for (; id != c.mds_states.ids.end() && reach != c.mds_states.reach.end(); ++id, ++reach) {
      if (*id == n) *reach = 2;
    }
  });
}

// Entries in cf_op_log of an opened database.
size_t OpLogEntries(MetaKV& db) {
  size_t n = 0;
  std::string key;
  for (bool more = true; more;) {
    LocalKV::KeyValueList out;
    if (db.GetBatch(kv::kCfOpLog, 1000, key, more, out, "") != OrvuErr::OK) return static_cast<size_t>(-1);
    n += out.size();
    if (out.empty()) break;
  }
  return n;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// Sets an environment variable of the servers started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

class MdsMirrorMarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  }
};

// When the op log would hold as many entries as the metadata file system has inodes in use
// (set small here), the master plans a full resync of its dead secondary and stops logging.
TEST_F(MdsMirrorMarkTest, TooManyOplogsPlansAFullResyncAndTheLogStopsGrowing) {
  // ORVU_E2E_OPLOG_BOUND and ORVU_E2E_OPLOG_CREATES scale the case up by hand for a figure.
  const int kBound = EnvInt("ORVU_E2E_OPLOG_BOUND", 200);
  const int kFiles = EnvInt("ORVU_E2E_OPLOG_CREATES", 300);
  ScopedEnv iused("ORVU_TEST_MDS_IUSED", std::to_string(kBound));
  e2e::MdsCluster cluster(PairWithMirroredDir());
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  ShowDown(cluster, 2);
  cluster.KillServer(2);
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  int made = 0;
  for (int i = 0; i < kFiles; ++i) made += Created(MkFile(client, "f" + std::to_string(i), i + 1, 20000)) ? 1 : 0;
  EXPECT_EQ(made, kFiles) << cluster.Diagnostics(1);
  EXPECT_EQ(WaitForState(cluster, 1, State::kRequiredFull), State::kRequiredFull) << cluster.Diagnostics(1);
  const std::string log = Slurp(cluster.log_path(1));
  const std::string kDecision = "Set full resync mds_iused=" + std::to_string(kBound) + " logs_nr=";
  const size_t at = log.find(kDecision);
  ASSERT_NE(at, std::string::npos) << cluster.Diagnostics(1);
  // The log's own estimate when the full resync was planned.
  const long long planned_at = std::atoll(log.c_str() + at + kDecision.size());
  EXPECT_EQ(log.find("Failed to set peer needsresync"), std::string::npos);
  cluster.KillServer(1);

  std::unique_ptr<MetaKV> db = cluster.OpenMetaKV(1);
  ASSERT_NE(db, nullptr);
  const size_t entries = OpLogEntries(*db);
  // Every file is several logged changes; the log ends near the bound instead of holding all.
  std::cout << "op-log entries with a dead secondary, bound " << kBound << ": " << planned_at
            << " when the full resync was planned, " << entries << " after " << kFiles << " creates" << std::endl;
  EXPECT_GE(entries, static_cast<size_t>(kBound / 2));
  EXPECT_LT(entries, static_cast<size_t>(kBound + kBound / 2));
}

// A change that cannot be written to the op log leaves the dead secondary behind in a way only a
// full resync repairs: both the cache's flush of the queued changes and a direct write mark the
// pair for one, and the client's change still counts as done.
TEST_F(MdsMirrorMarkTest, FailedOpLogWritesMarkAFullResync) {
  struct Case {
    const char* name;
    bool fail_during_flush;  // else only once the cache flushed and later changes go direct
  } cases[] = {{"flush of the queued changes", true}, {"direct write", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::MdsCluster::Options options = PairWithMirroredDir();
    const std::string fail_file = "/tmp/orvu-oplog-fail-" + std::to_string(getpid());
    std::remove(fail_file.c_str());
    ScopedEnv hook("ORVU_TEST_OPLOG_FAIL_FILE", fail_file);
    e2e::MdsCluster cluster(options);
    ASSERT_TRUE(cluster.Start()) << cluster.error();
    TestClient client(cluster.addr(1), cluster.tcp_port(1));
    // In step: the change only enters the cache's queue.
    ASSERT_TRUE(Created(MkFile(client, "queued", 1, 20000))) << cluster.Diagnostics(1);
    if (c.fail_during_flush) std::ofstream(fail_file).put('x');
    ShowDown(cluster, 2);
    cluster.KillServer(2);
    // Not forwarded: the pair is marked and the cache flushes its queue into the log. When the
    // flush's own mark is being reported at that moment, this one is answered "RPC error".
    const ClientReply behind = MkFile(client, "behind", 2, 20000);
    EXPECT_TRUE(Created(behind) || (behind.status == ClientReply::kSpecial && behind.special_text == "RPC error"))
        << behind.ToStr();
    if (!c.fail_during_flush) {
      ASSERT_EQ(WaitForState(cluster, 1, State::kRequired), State::kRequired) << cluster.Diagnostics(1);
      // The cache's flush of its queue has ended before the failure is armed: a flush that met
      // it would mark the full resync itself, and its report would refuse the change below. The
      // pair starts with the log off, so the only flush of this server is the one the mark
      // started (it may end before the mark's report is logged: search the whole log).
      bool flushed = false;
      for (int i = 0; i < e2e::kPollRounds && !flushed; ++i) {
        const std::string text = Slurp(cluster.log_path(1));
        const std::string kFinished = "Finished flush flush_count=";
        for (size_t at = text.find(kFinished);
             at != std::string::npos && !flushed; at = text.find(kFinished, at + 1)) {
          flushed = text.compare(at + kFinished.size(), 1, "0") != 0;
        }
        if (!flushed) std::this_thread::sleep_for(e2e::kPoll);
      }
      ASSERT_TRUE(flushed) << cluster.Diagnostics(1);
      std::ofstream(fail_file).put('x');
      const ClientReply unlogged = MkFile(client, "unlogged", 3, 20000);
      EXPECT_TRUE(Created(unlogged)) << unlogged.ToStr() << cluster.Diagnostics(1);
    }
    EXPECT_EQ(WaitForState(cluster, 1, State::kRequiredFull), State::kRequiredFull) << cluster.Diagnostics(1);
    std::remove(fail_file.c_str());
    cluster.KillServer(1);
  }
}

// The mgr sits on the needs-resync report (1055) and the secondary is dead: the request whose
// forward failed waits for the report, but a new mirrored request is answered at once with the
// refusal for an unacknowledged report instead of queueing behind it.
TEST_F(MdsMirrorMarkTest, SilentMgrDoesNotStallOtherMirroredRequests) {
  e2e::MdsCluster cluster(PairWithMirroredDir());
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  ASSERT_TRUE(Created(MkFile(client, "before", 1, 20000))) << cluster.Diagnostics(1);

  cluster.mgr().SetAnswer(SetOsdConsistencyStatesMsg::kMsgType, testpeers::MgrAnswer{testpeers::MgrAnswer::kSilence});
  cluster.KillServer(2);
  // Its forward fails; the report of the mark gets no answer, so neither does this request.
  TestClient first(cluster.addr(1), cluster.tcp_port(1));
  const ClientReply stuck = MkFile(first, "marking", 2, 3000);
  ASSERT_TRUE(cluster.mgr().WaitFor(SetOsdConsistencyStatesMsg::kMsgType, 1, 30000)) << cluster.Diagnostics(1);
  EXPECT_EQ(stuck.status, ClientReply::kTimeout) << stuck.ToStr();

  const Clock::time_point t0 = Clock::now();
  TestClient second(cluster.addr(1), cluster.tcp_port(1));
  const ClientReply reply = MkFile(second, "unrelated", 1, 20000);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  ASSERT_EQ(reply.status, ClientReply::kSpecial) << reply.ToStr() << " after " << waited.count() << " ms";
  EXPECT_EQ(reply.special_code, 0u);
  EXPECT_EQ(reply.special_text, "Set needresync is unacked");
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(StateByte(cluster, 1), MirrorCommTk::SetMirrorState::kRequiredUnacked);

  // The stuck report holds a worker until the exchange gives up; kill rather than wait for it.
  cluster.KillServer(1);
}

// A SIGSTOPped secondary still accepts connections and never answers. The master's forward
// gives up after mirror_rpc_timeout_ms, retries included, and marks the pair; the later
// requests are not sent to the secondary at all, although the mgr (which acknowledges the mark
// without recording it) keeps showing it up and clean, as every state download does until a
// real mgr notices the silence.
TEST_F(MdsMirrorMarkTest, HungSecondaryHoldsOneRequestForTheSettingAndNoneAfterTheMark) {
  constexpr int kTimeoutMs = 3000;
  e2e::MdsCluster::Options options = PairWithMirroredDir();
  options.server_args.push_back("mirror_rpc_timeout_ms=" + std::to_string(kTimeoutMs));
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().SetAnswer(SetOsdConsistencyStatesMsg::kMsgType, testpeers::MgrAnswer{testpeers::MgrAnswer::kResult, 0});
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  ASSERT_TRUE(Created(MkFile(client, "before", 1, 20000))) << cluster.Diagnostics(1);

  e2e::FrozenProcess frozen;
  ASSERT_TRUE(frozen.Freeze(cluster.pid(2)));

  auto timed = [&](const std::string& name, uint64_t seqno, std::chrono::milliseconds* took) {
    const Clock::time_point t0 = Clock::now();
    ClientReply reply = MkFile(client, name, seqno, 60000);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    return reply;
  };
  std::chrono::milliseconds took{};
  const ClientReply held = timed("held", 2, &took);
  EXPECT_TRUE(Created(held)) << held.ToStr() << cluster.Diagnostics(1);
  EXPECT_GE(took, std::chrono::milliseconds(kTimeoutMs - 100));
  EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs + 3000));
  EXPECT_EQ(WaitForState(cluster, 1, State::kRequired), State::kRequired) << cluster.Diagnostics(1);

  // The periodic check re-reports a mark the mgr shows as clean; meanwhile the master refuses
  // with the refusal for an unacknowledged report, at once as well. A request that passed that
  // gate just before a re-report began finds the mark unacknowledged after its change: it is
  // told "RPC error" (its outcome kept for the retry), also at once.
  int made = 0;
  for (uint64_t i = 3; i < 8; ++i) {
    const ClientReply reply = timed("after" + std::to_string(i), i, &took);
    const bool special = reply.status == ClientReply::kSpecial && reply.special_code == 0;
    const bool refused = special && reply.special_text == "Set needresync is unacked";
    const bool unanswered = special && reply.special_text == "RPC error";
    EXPECT_TRUE(Created(reply) || refused || unanswered) << reply.ToStr();
    EXPECT_LT(took, std::chrono::milliseconds(1000)) << "request " << i;
    made += Created(reply) ? 1 : 0;
  }
  EXPECT_GT(made, 0);
  EXPECT_EQ(Count(Slurp(cluster.log_path(1)), "Failed to rpc with slave="), 1u) << cluster.Diagnostics(1);
  frozen.Thaw();
  cluster.KillServer(2);
  cluster.KillServer(1);
}

// A pair that stopped cleanly starts again with its secondary later than its master: the
// master's pings find nobody listening for a while, which is no divergence (nothing reached the
// secondary that it lacks), so the start marks nothing and the pair serves in step. The first
// change waits for the secondary instead of failing on the interfaces the failed pings left
// unreachable until the connection pool's probe finds them again.
TEST_F(MdsMirrorMarkTest, CleanPairWhoseSecondaryStartsLateMarksNothing) {
  e2e::MdsCluster cluster(PairWithMirroredDir());
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  ASSERT_EQ(StateByte(cluster, 1), State::kNotRequired);
  const size_t before = Slurp(cluster.log_path(1)).size();

  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  const std::string kGrace = "Mirror peer not answering yet during start-up, not marked";
  bool unanswered = false;
  for (int i = 0; i < e2e::kPollRounds && !unanswered; ++i) {
    unanswered = Slurp(cluster.log_path(1)).find(kGrace, before) != std::string::npos;
    if (!unanswered) std::this_thread::sleep_for(e2e::kPoll);
  }
  ASSERT_TRUE(unanswered) << cluster.Diagnostics(1);
  ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();

  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  EXPECT_TRUE(Created(MkFile(client, "after-start", 1, 40000))) << cluster.Diagnostics(1);
  EXPECT_TRUE(Created(MkFile(client, "in-step", 2, 20000))) << cluster.Diagnostics(1);
  EXPECT_EQ(StateByte(cluster, 1), State::kNotRequired);
  const std::string log = Slurp(cluster.log_path(1)).substr(before);
  EXPECT_EQ(log.find("Will report peer needresync"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to rpc with slave"), std::string::npos) << log;
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}

// Past the grace a secondary that never came is marked as before: the first change waits for it
// a bounded time, the ones after it do not wait at all.
TEST_F(MdsMirrorMarkTest, SecondaryThatNeverStartsIsMarkedAfterTheStartWait) {
  e2e::MdsCluster cluster(PairWithMirroredDir());
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();

  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  const Clock::time_point t0 = Clock::now();
  const ClientReply first = MkFile(client, "first", 1, 60000);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  EXPECT_TRUE(Created(first)) << first.ToStr() << cluster.Diagnostics(1);
  EXPECT_LT(waited, std::chrono::milliseconds(MirrorCommTk::kStartWaitMs + 10000));
  EXPECT_EQ(WaitForState(cluster, 1, State::kRequired), State::kRequired) << cluster.Diagnostics(1);
  const std::string log = Slurp(cluster.log_path(1));
  EXPECT_NE(log.find("Mirror peer did not answer during start-up, start-up grace ends"), std::string::npos);

  const Clock::time_point t1 = Clock::now();
  const ClientReply second = MkFile(client, "second", 2, 20000);
  const bool refused = second.status == ClientReply::kSpecial && second.special_text == "Set needresync is unacked";
  EXPECT_TRUE(Created(second) || refused) << second.ToStr();
  EXPECT_LT(Clock::now() - t1, std::chrono::seconds(2));
  cluster.KillServer(1);
}

// A database write that fails with an I/O error (the batch that enters a new file's dentry)
// turns the master's own state dirty: the create is refused "Disk error" and not forwarded, the
// mgr is told, and the master refuses later mirrored changes and reads instead of serving as
// clean. The secondary's database is not hit.
TEST_F(MdsMirrorMarkTest, DatabaseIoErrorMakesTheMasterDirty) {
  const std::string kFault = "db-eio-now";
  ScopedEnv hook("ORVU_TEST_DB_EIO_FILE", kFault);
  e2e::MdsCluster cluster(PairWithMirroredDir());
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  ASSERT_TRUE(Created(MkFile(client, "before", 1, 20000))) << cluster.Diagnostics(1);

  const std::string fault = cluster.meta_dir(1) + "/" + kFault;
  std::ofstream(fault).put('x');
  const ClientReply hit = MkFile(client, "hit", 2, 20000);
  std::remove(fault.c_str());
  ASSERT_EQ(hit.status, ClientReply::kSpecial) << hit.ToStr() << cluster.Diagnostics(1);
  EXPECT_EQ(hit.special_code, 0u);
  EXPECT_EQ(hit.special_text, "Disk error");
  EXPECT_NE(Slurp(cluster.log_path(1)).find("Handle mds db err=IO error: injected"), std::string::npos)
      << cluster.Diagnostics(1);

  // The mgr applies the state change it accepts.
  auto mgr_shows_dirty = [&cluster] {
    const testpeers::MgrStates s = cluster.mgr().cluster().mds_states;
    auto id = s.ids.begin();
    auto c = s.consistency.begin();
    for (; id != s.ids.end() && c != s.consistency.end(); ++id, ++c) {
      if (*id == 1) return *c != 0;
    }
    return false;
  };
  bool dirty = mgr_shows_dirty();
  for (int i = 0; i < e2e::kPollRounds && !dirty; ++i) {
    std::this_thread::sleep_for(e2e::kPoll);
    dirty = mgr_shows_dirty();
  }
  EXPECT_TRUE(dirty) << cluster.Diagnostics(1);

  // A failed metadata disk also stops the server once the mgr refreshed its pools; until it has
  // gone, changes and reads are refused. A request that finds it gone got no answer.
  const std::string kFatal = "Received a SIGABRT and shutting down...";
  auto refused_or_gone = [&](const ClientReply& reply, const std::string& text) {
    if (reply.status == ClientReply::kSpecial) {
      EXPECT_EQ(reply.special_code, 0u);
      EXPECT_EQ(reply.special_text, text);
    } else {
      EXPECT_NE(Slurp(cluster.log_path(1)).find(kFatal), std::string::npos) << reply.ToStr();
    }
  };
  refused_or_gone(MkFile(client, "after", 3, 20000), "Try to send msg to master in bad state");
  StatMsg stat(MirroredDir());
  SendOpts opts;
  opts.feature_flags = 0;
  refused_or_gone(client.Request(stat, opts), SpecialRespMsg::kTextInconsistent);
  bool ended = false;
  for (int i = 0; i < e2e::kPollRounds && !ended; ++i) {
    ended = Slurp(cluster.log_path(1)).find("All modules stopped. Exiting now!") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(e2e::kPoll);
  }
  EXPECT_TRUE(ended);
  EXPECT_NE(Slurp(cluster.log_path(1)).find(kFatal), std::string::npos);
  // The secondary's own database never failed.
  EXPECT_EQ(Count(Slurp(cluster.log_path(2)), "Handle mds db err="), 0u);
  cluster.KillServer(1);
  cluster.KillServer(2);
}

}  // namespace
