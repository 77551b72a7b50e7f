// A mirror secondary that stops for 10 s under a steady create/stat load and comes back: server 1
// is the master of group 1 and server 2 its secondary, both holding the mirrored directory PM.
// Client threads create files in PM and stat each through the master all along; the secondary
// is stopped with SIGSTOP (the mgr shows it unreachable, as it does once the heartbeats stop),
// resumed after 10 s and shown reachable again. The master must catch it up with an incremental
// job (the changes it logged while the secondary was away), not a full one, and afterwards both
// members' trees are equal entry by entry and hold every file a client was told was made.
// The master keeps about a minute of changes queued (twelve ping intervals) and writes them all
// into its op log when the secondary goes; it picks a full resync once the log holds as many
// entries as its metadata disk has inodes in use. A fresh test disk holds only what the load
// made in that minute, so the case says how many inodes a disk in service holds
// (ORVU_TEST_MDS_IUSED, ORVU_E2E_PAUSE_IUSED; 0 leaves the disk's own count).
// ORVU_E2E_PAUSE_THREADS, ORVU_E2E_PAUSE_RATE (creates per second and thread, 0: unpaced) and
// ORVU_E2E_PAUSE_SECONDS scale the case up by hand for a figure.
// Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/MdsResyncMsgs.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/resync/MirrorResyncJob.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/ReplicaTrees.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr const char* kDirId = "PM";
constexpr uint16_t kSecondary = 2;
constexpr uint32_t kFirstClientId = 300;
// Inodes in use on a metadata disk in service: far more than a minute of this load makes.
constexpr long long kInodesInService = 20000000;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

EntryInfo MirroredDir() {
  return EntryInfo(1, "root", kDirId, "p", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
}

// The master's latest job figures; false when it did not answer.
bool LatestJob(e2e::MdsCluster& cluster, MdsResyncJobStats* out) {
  try {
    TestClient admin(cluster.addr(1), cluster.tcp_port(1));
    GetMdsResyncStatsMsg req;
    const ClientReply reply = admin.Request(req);
    if (const auto* r = reply.As<GetMdsResyncStatsRespMsg>()) {
      *out = r->stats;
      return true;
    }
  } catch (const std::exception&) {
    // Not answering: asked again.
  }
  return false;
}

// Until a job started at or after `after` ended (a refused start is retried by the master's
// check and passed over); false after `seconds`, with `out` the last figures seen (a job that
// did not end shows how far its replay got).
bool WaitForJobEnd(e2e::MdsCluster& cluster, int64_t after, MdsResyncJobStats* out, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    MdsResyncJobStats s;
    if (LatestJob(cluster, &s) && s.start_time >= after) {
      *out = s;
      if (s.end_time != 0 && s.state != MirrorResyncJob::kRefused) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// The needs-resync state byte of the master's ".resyncstat", -1 when unreadable.
int StateByte(e2e::MdsCluster& cluster) {
  const std::string bytes = Slurp(cluster.meta_dir(1) + "/" + MirrorCommTk::kMirrorStateFileName);
  return bytes.size() >= 2 && bytes[0] == 1 ? static_cast<unsigned char>(bytes[1]) : -1;
}

// Until the master holds its secondary in step (not marked, no job running); false after
// `seconds`. A job can end with the pair marked again by a change that missed it: the changes
// after such an end wait for the next job, not for the forward.
bool WaitForCleanPair(e2e::MdsCluster& cluster, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    MdsResyncJobStats s;
    if (StateByte(cluster) == MirrorCommTk::SetMirrorState::kNotRequired && LatestJob(cluster, &s) &&
        (s.start_time == 0 || s.end_time != 0)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

std::string MirroringLines(const std::string& log) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find("esync") != std::string::npos || line.find("flush") != std::string::npos ||
        line.find("needresync") != std::string::npos || line.find("ERR") != std::string::npos) {
      out += line.substr(0, 300) + "\n";
    }
  }
  return out.size() > 12000 ? out.substr(out.size() - 12000) : out;
}

// Client threads, each with its own client id, creating files in PM and stat'ing each one made;
// they keep the names they were told were made and the longest wait of any request.
class Load {
 public:
  // rate: creates per second and thread (each followed by its stat), 0 as fast as answered.
  Load(e2e::MdsCluster& cluster, unsigned threads, int rate) : cluster_(cluster), rate_(rate) {
    for (unsigned t = 0; t < threads; ++t) cluster.mgr().ListClient(kFirstClientId + t, e2e::MdsCluster::kMgrAddr);
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this, t] { Run(t); });
  }
  ~Load() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::set<std::string> made() {
    std::lock_guard lock(mutex_);
    return made_;
  }
  uint64_t requests() const { return requests_.load(); }
  uint64_t refused() const { return refused_.load(); }
  uint64_t stat_errors() const { return stat_errors_.load(); }
  std::chrono::milliseconds longest() const { return std::chrono::milliseconds(longest_ms_.load()); }
  std::string first_refusal() {
    std::lock_guard lock(mutex_);
    return first_refusal_;
  }

 private:
  void Run(unsigned t) {
    TestClient::Options copts;
    copts.node_id = kFirstClientId + t;
    std::unique_ptr<TestClient> client;
    const Clock::time_point begin = Clock::now();
    for (unsigned i = 0; !stop_.load(); ++i) {
      if (rate_ > 0) std::this_thread::sleep_until(begin + std::chrono::microseconds(1000000LL * i / rate_));
      try {
        if (!client) client = std::make_unique<TestClient>(cluster_.addr(1), cluster_.tcp_port(1), copts);
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        MkFileMsg mk;
        mk.uid = mk.gid = 1000;
        mk.mode = 0100644;
        mk.mask = 022;
        mk.target_count = 2;
        mk.pei = MirroredDir();
        mk.name = name;
        SendOpts opts;
        opts.feature_flags = MkFileMsg::kFlagStripeHints;
        opts.timeout_ms = 30000;
        const ClientReply reply = Timed([&] { return client->RequestInSession(mk, opts); });
        const auto* resp = reply.As<MkFileRespMsg>();
        if (resp == nullptr || resp->result != OrvuErr::OK) {
          // Refused while the master marks its secondary (or a time-out): not made as far as
          // this client knows; a lost connection is made anew.
          Refused(name + ": " + reply.ToStr());
          if (reply.status == ClientReply::kClosed || reply.status == ClientReply::kTimeout) client.reset();
          continue;
        }
        {
          std::lock_guard lock(mutex_);
          made_.insert(name);
        }
        StatMsg st(resp->entry);
        // Like the create, the stat may meet the job's last pass, which replays the log's tail
        // with every worker parked (tens of seconds on a loaded machine).
        SendOpts stat_opts;
        stat_opts.timeout_ms = 30000;
        const ClientReply sr = Timed([&] { return client->Request(st, stat_opts); });
        const auto* s = sr.As<StatRespMsg>();
        if (s == nullptr || s->result != OrvuErr::OK) stat_errors_.fetch_add(1);
      } catch (const std::exception& e) {
        Refused(e.what());
        client.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  template <class F>
  ClientReply Timed(F&& f) {
    const Clock::time_point t0 = Clock::now();
    ClientReply reply = f();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    requests_.fetch_add(1);
    int64_t seen = longest_ms_.load();
    while (ms > seen && !longest_ms_.compare_exchange_weak(seen, ms)) {
    }
    return reply;
  }
  void Refused(const std::string& what) {
    refused_.fetch_add(1);
    std::lock_guard lock(mutex_);
    if (first_refusal_.empty()) first_refusal_ = what.substr(0, 300);
  }

  e2e::MdsCluster& cluster_;
  const int rate_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<std::string> made_;
  std::string first_refusal_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> stat_errors_{0};
  std::atomic<int64_t> longest_ms_{0};
};

class MdsSecondaryPauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  }
};

TEST_F(MdsSecondaryPauseTest, ASecondaryStoppedFor10sUnderLoadIsResyncedIncrementally) {
  const unsigned threads = static_cast<unsigned>(EnvInt("ORVU_E2E_PAUSE_THREADS", 8));
  const int pause_s = EnvInt("ORVU_E2E_PAUSE_SECONDS", 10);
  // Steady, below what the pair can take on two loaded cores of the sanitizer build: the replay
  // must catch up with a load that goes on, not with one that takes every cycle it is given.
  const char* rate_text = std::getenv("ORVU_E2E_PAUSE_RATE");
  const int rate = rate_text != nullptr ? std::atoi(rate_text) : 40;
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  // The forward that meets the stopped secondary gives up soon.
  options.server_args.push_back("mirror_rpc_timeout_ms=2000");
  options.seed = [](unsigned n, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, n, 1, &error);
    if (!s) return error;
    testsupport::DirSeed d;
    d.id = kDirId;
    d.parent_id = "root";
    d.name = "";  // no dentry: the requests name the directory by its id
    d.mirrored = true;
    return s->MakeDir(d) == OrvuErr::OK ? "" : "cannot seed the mirrored directory";
  };
  const char* asked = std::getenv("ORVU_E2E_PAUSE_IUSED");
  const long long iused = asked != nullptr ? std::atoll(asked) : kInodesInService;
  if (iused > 0) setenv("ORVU_TEST_MDS_IUSED", std::to_string(iused).c_str(), 1);
  e2e::MdsCluster cluster(options);
  const bool started = cluster.Start();
  unsetenv("ORVU_TEST_MDS_IUSED");
  ASSERT_TRUE(started) << cluster.error();
  e2e::mirror3::FollowConsistencyReports(cluster);

  auto load = std::make_unique<Load>(cluster, threads, rate);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_GT(load->made().size(), 0u) << load->first_refusal() << cluster.Diagnostics(1);

  // The secondary stops answering; the mgr notices.
  ASSERT_TRUE(e2e::MdsCluster::FreezeProcess(cluster.pid(kSecondary)));
  struct Resume {
    pid_t pid;
    ~Resume() {
      if (pid > 0) ::kill(pid, SIGCONT);
    }
  } resume{cluster.pid(kSecondary)};
  e2e::mirror3::SetMdsState(cluster.mgr(), kSecondary, 2, -1);
  const size_t before_pause = load->made().size();
  std::this_thread::sleep_for(std::chrono::seconds(pause_s));
  const size_t during_pause = load->made().size() - before_pause;

  // Back: the master resyncs it while the load goes on.
  MdsResyncJobStats last;
  const int64_t back = LatestJob(cluster, &last) ? std::max<int64_t>(::time(nullptr), last.start_time + 1)
                                                 : static_cast<int64_t>(::time(nullptr));
  ASSERT_EQ(::kill(cluster.pid(kSecondary), SIGCONT), 0);
  resume.pid = 0;
  e2e::mirror3::SetMdsState(cluster.mgr(), kSecondary, 0, -1);
  MdsResyncJobStats job;
  // The job's first pass goes on for up to two minutes against a load its throttle cannot bring
  // down, then replays the tail with the workers parked: on two busy cores of the sanitizer
  // build, replaying the ~17K entries while the load goes on took longer than a minute.
  const bool ended = WaitForJobEnd(cluster, back, &job, 240);
  load->Stop();
  ASSERT_TRUE(ended) << "the job started " << (job.start_time != 0 ? ::time(nullptr) - job.start_time : -1)
                     << " s ago and replayed " << job.log_synced << " log entries; master:\n"
                     << MirroringLines(Slurp(cluster.log_path(1)));
  std::cout << threads << " threads at " << rate << " creates/s each, secondary stopped " << pause_s << " s: " << during_pause
            << " files made meanwhile, " << load->made().size() << " in all, " << load->requests()
            << " requests, " << load->refused() << " refused, longest wait " << load->longest().count()
            << " ms; job full=" << static_cast<int>(job.full_resync) << " log_synced=" << job.log_synced
            << " took " << job.end_time - job.start_time << " s" << std::endl;
  EXPECT_GT(during_pause, 0u) << "the master served while its secondary was away";
  EXPECT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone)) << MirroringLines(Slurp(cluster.log_path(1)));
  EXPECT_EQ(job.full_resync, 0u) << "a 10 s absence is caught up from the log\n"
                                 << MirroringLines(Slurp(cluster.log_path(1)));
  EXPECT_GT(job.log_synced, 0u);
  EXPECT_EQ(job.log_errors, 0u);
  EXPECT_EQ(load->stat_errors(), 0u);
  EXPECT_TRUE(WaitForCleanPair(cluster, 60)) << "the pair stays marked after the load\n"
                                             << MirroringLines(Slurp(cluster.log_path(1)));

  // Both trees, with the servers stopped: equal, and every file a client was told of in both.
  const std::set<std::string> made = load->made();
  load.reset();
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics().substr(0, 20000);
  const auto master = e2e::replica::Tree(cluster.meta_dir(1) + "/replica");
  const auto secondary = e2e::replica::Tree(cluster.meta_dir(2) + "/replica");
  const std::string diff = e2e::replica::Diff(master, secondary);
  EXPECT_TRUE(diff.empty()) << "after the incremental resync:\n" << diff;
  // "replica/dentries/H1/H2/PM" below the replica tree.
  const std::string dentries = PersistFS::CalcDirDentriesPath(kDirId, true).substr(std::string("replica/").size());
  size_t missing = 0;
  std::string first_missing;
  for (const std::string& name : made) {
    if (secondary.count(dentries + "/" + name) == 0 || master.count(dentries + "/" + name) == 0) {
      if (missing++ == 0) first_missing = name;
    }
  }
  EXPECT_EQ(missing, 0u) << "acknowledged files missing, the first " << first_missing << " of " << made.size();
}

}  // namespace
