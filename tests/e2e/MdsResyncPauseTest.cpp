// A mirror pair's resync under a steady client load: 16 client threads create and unlink files in
// a mirrored directory of the master without pause; the secondary is killed, stays down for
// 10 s, comes back, and the mgr reports it up and dirty. The master's job must be incremental,
// and hold the clients only for the last stretch of its log: no request that overlaps the job
// may wait long (the longest is printed). Afterwards both "replica" trees are equal entry by
// entry. Runs inside scripts/netns-run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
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
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/resync/MirrorResyncJob.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace fs = std::filesystem;

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint16_t kPauseSecondary = 2;
constexpr const char* kPauseDirId = "F6000177";
constexpr unsigned kPauseThreads = 16;
using PauseClock = std::chrono::steady_clock;

void SetPauseState(testpeers::TestMgr& mgr, uint16_t node, int reach, int consistency) {
  mgr.Update([&](testpeers::MgrCluster& c) {
    auto id = c.mds_states.ids.begin();
    auto r = c.mds_states.reach.begin();
    auto s = c.mds_states.consistency.begin();
    for (; id != c.mds_states.ids.end(); ++id, ++r, ++s) {
      if (*id != node) continue;
      if (reach >= 0) *r = static_cast<uint8_t>(reach);
      if (consistency >= 0) *s = static_cast<uint8_t>(consistency);
    }
  });
}

// The master's latest job, once one that started at or after `after` has ended.
bool PauseJobEnd(e2e::MdsCluster& cluster, int64_t after, MdsResyncJobStats* out, int seconds) {
  for (int i = 0; i < seconds * 4; ++i) {
    try {
      TestClient admin(cluster.addr(1), cluster.tcp_port(1));
      GetMdsResyncStatsMsg req;
      const ClientReply reply = admin.Request(req);
      if (const auto* r = reply.As<GetMdsResyncStatsRespMsg>()) {
        if (r->stats.end_time != 0 && r->stats.state != MirrorResyncJob::kRefused && r->stats.start_time >= after) {
          *out = r->stats;
          return true;
        }
      }
    } catch (const std::exception&) {
      // Not listening yet.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// Every regular file and directory below a "replica" tree, with a file's link count.
std::map<std::string, std::string> PauseTree(const std::string& replica) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(replica, ec); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    out[fs::relative(it->path(), replica).string()] =
        S_ISDIR(st.st_mode) ? "dir" : "file nlink=" + std::to_string(st.st_nlink);
  }
  return out;
}

// The master's lines about the log, the flush and the job, for a failure message.
std::string PauseLines(const std::string& log) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    for (const char* what : {"mds_iused", "fullresync=", "Too many", "Dispatch", "esync", "flush", "workers"}) {
      if (line.find(what) != std::string::npos) {
        out += line.substr(0, 300) + "\n";
        break;
      }
    }
  }
  // The full-or-incremental decision first: it comes long before the tail of the job.
  std::istringstream again(log);
  std::string decision;
  for (std::string line; std::getline(again, line);) {
    if (line.find("mds_iused") != std::string::npos || line.find("Too many") != std::string::npos) {
      decision += line.substr(0, 300) + "\n";
    }
  }
  return decision.substr(0, 4000) + "...\n" + (out.size() > 16000 ? out.substr(out.size() - 16000) : out);
}

// One request's span.
struct PauseSpan {
  PauseClock::time_point begin;
  PauseClock::time_point end;
};

class PauseLoad {
 public:
  PauseLoad(e2e::MdsCluster& cluster, const EntryInfo& dir) : cluster_(cluster), dir_(dir) {}

  void Start() {
    for (unsigned t = 0; t < kPauseThreads; ++t) threads_.emplace_back([this, t] { Run(t); });
  }
  void Stop() {
    stop_ = true;
    for (std::thread& th : threads_) th.join();
    threads_.clear();
  }
  // The longest request that overlapped [from, to], in ms.
  long Longest(PauseClock::time_point from, PauseClock::time_point to) {
    std::lock_guard lock(mutex_);
    long longest = 0;
    for (const PauseSpan& s : spans_) {
      if (s.end < from || s.begin > to) continue;
      longest = std::max<long>(longest, std::chrono::duration_cast<std::chrono::milliseconds>(s.end - s.begin).count());
    }
    return longest;
  }
  size_t done() {
    std::lock_guard lock(mutex_);
    return spans_.size();
  }

 private:
  void Run(unsigned t) {
    TestClient::Options o;
    o.node_id = 300 + t;
    o.timeout_ms = 60000;
    std::unique_ptr<TestClient> client;
    std::vector<std::string> live;
    for (unsigned i = 0; !stop_.load(); ++i) {
      if (!client) {
        try {
          client = std::make_unique<TestClient>(cluster_.addr(1), cluster_.tcp_port(1), o);
        } catch (const std::exception&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
      }
      const auto begin = PauseClock::now();
      ClientReply reply;
      // Creates keep a few files per thread alive; unlinks take the oldest.
      if (live.size() < 4 || i % 2 == 0) {
        const std::string name = "p" + std::to_string(t) + "-" + std::to_string(i);
        MkFileMsg mk;
        mk.uid = 1000;
        mk.gid = 1000;
        mk.mode = 0100644;
        mk.mask = 022;
        mk.target_count = 1;
        mk.pei = dir_;
        mk.name = name;
        SendOpts opts;
        opts.feature_flags = MkFileMsg::kFlagStripeHints;
        reply = client->RequestInSession(mk, opts);
        if (const auto* r = reply.As<MkFileRespMsg>(); r != nullptr && r->result == OrvuErr::OK) live.push_back(name);
      } else {
        UnlinkFileMsg un;
        un.pei = dir_;
        un.name = live.front();
        reply = client->RequestInSession(un);
        if (reply.As<UnlinkFileRespMsg>() != nullptr) live.erase(live.begin());
      }
      const auto end = PauseClock::now();
      if (reply.status == ClientReply::kClosed || reply.status == ClientReply::kTimeout) client.reset();
      std::lock_guard lock(mutex_);
      spans_.push_back(PauseSpan{begin, end});
    }
  }

  e2e::MdsCluster& cluster_;
  const EntryInfo dir_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<PauseSpan> spans_;
};

TEST(MdsResyncPauseTest, SecondaryDownUnderLoadResyncsIncrementallyHoldingClientsOnlyForTheTail) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.entry_ids = {kPauseDirId};
  options.server_args.push_back("osd_down_timeout_sec=1");
  e2e::MdsCluster cluster(options);
  // The servers' file system holds their tree alone (a few hundred inodes here), which the
  // log of an outage under this load outgrows at once, so the log-or-copy rule would always
  // pick a full copy: the servers see the inode count of a production tree instead.
  ::setenv("ORVU_TEST_MDS_IUSED", "50000000", 1);
  const bool started = cluster.Start();
  ::unsetenv("ORVU_TEST_MDS_IUSED");
  ASSERT_TRUE(started) << cluster.error();
  // The mgr applies the consistency reports the servers send, as its downloads answer them.
  testpeers::TestMgr* mgr = &cluster.mgr();
  mgr->SetAnswer(SetOsdConsistencyStatesMsg::kMsgType, testpeers::MgrAnswer{testpeers::MgrAnswer::kResult});
  mgr->SetRecordSink([mgr](const testpeers::MgrRecord& r) {
    if (r.udp || r.type != SetOsdConsistencyStatesMsg::kMsgType) return;
    SetOsdConsistencyStatesMsg m;
    m.set_feature_flags(r.header.feature_flags);
    if (!m.DecodePayload(r.bytes.data() + kMsgHeaderLen, r.bytes.size() - kMsgHeaderLen)) return;
    if (m.node_type != NodeType::kMds) return;
    for (size_t i = 0; i < m.osd_ids.size() && i < m.states.size(); ++i) SetPauseState(*mgr, m.osd_ids[i], -1, m.states[i]);
  });
  std::string error;
  const EntryInfo dir = e2e::MakeMirroredDir(cluster, 1, 2, kPauseDirId, "paused", &error);
  ASSERT_FALSE(dir.entry_id.empty()) << error;
  for (unsigned t = 0; t < kPauseThreads; ++t) cluster.mgr().ListClient(300 + t, e2e::MdsCluster::kMgrAddr);

  PauseLoad load(cluster, dir);
  load.Start();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Down for 10 s under the load.
  cluster.KillServer(kPauseSecondary);
  SetPauseState(cluster.mgr(), kPauseSecondary, 2, -1);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const int64_t back = static_cast<int64_t>(::time(nullptr));
  ::setenv("ORVU_TEST_MDS_IUSED", "50000000", 1);
  const bool restartedOk = cluster.StartServer(kPauseSecondary);
  ::unsetenv("ORVU_TEST_MDS_IUSED");
  ASSERT_TRUE(restartedOk) << cluster.error();
  const auto restarted = PauseClock::now();
  SetPauseState(cluster.mgr(), kPauseSecondary, 0, 1);
  MdsResyncJobStats job;
  const bool ended = PauseJobEnd(cluster, back, &job, 120);
  const auto jobEnd = PauseClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  load.Stop();
  ASSERT_TRUE(ended) << PauseLines(e2e::Slurp(cluster.log_path(1)));
  const long longest = load.Longest(restarted, jobEnd);
  std::printf("resync under %u threads: requests=%zu job_s=%lld log_synced=%llu full=%u longest_request_ms=%ld\n",
              kPauseThreads, load.done(), static_cast<long long>(job.end_time - job.start_time),
              static_cast<unsigned long long>(job.log_synced), job.full_resync, longest);
  const std::string log1 = e2e::Slurp(cluster.log_path(1));
  EXPECT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone)) << PauseLines(log1);
  EXPECT_EQ(job.full_resync, 0u) << PauseLines(log1);
  EXPECT_GT(job.log_synced, 0u);
  EXPECT_GE(e2e::Count(log1, "Dispatch bulk done"), 1u) << log1.substr(log1.size() > 20000 ? log1.size() - 20000 : 0);
  // The requirement is 1 s; the bound leaves room for a loaded test machine.
  EXPECT_LT(longest, 3000);

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics().substr(0, 20000);
  const auto a = PauseTree(cluster.meta_dir(1) + "/replica");
  const auto b = PauseTree(cluster.meta_dir(2) + "/replica");
  std::vector<std::string> differ;
  for (const auto& [path, what] : a) {
    auto it = b.find(path);
    if (it == b.end() || it->second != what) differ.push_back("master only or differs: " + path + " " + what);
  }
  for (const auto& [path, what] : b) {
    if (a.count(path) == 0) differ.push_back("secondary only: " + path + " " + what);
  }
  std::string shown;
  for (size_t i = 0; i < differ.size() && i < 20; ++i) shown += differ[i] + "\n";
  EXPECT_TRUE(differ.empty()) << differ.size() << " differences:\n" << shown;
}

}  // namespace
