// LIBS: mds_resync mds_session mds_storage mds_kv orvu_testpeers orvu_cluster orvu_nodes orvu_sock orvu_message orvu_threading orvu_toolkit
// Whole resync jobs of the master against a test secondary on loopback that acks every packet at
// once: a full job over a tree of N inode files and N/10 dentries directories (files/s), and an
// incremental job replaying N logged removals (records/s). The counters also give the tree size
// and the number of worker parks. BM_IncrementalResyncUnderLoad runs the incremental job over a
// backlog of N entries (what a secondary down for a while leaves) while 16 clients keep sending
// requests to 16 real request workers, each request 1 ms of work and one logged change, each
// client waiting for its answer before the next: max_wait_ms is the longest any request waited
// (the workers' parks, throttle delays and the append gate included), the figure a client sees
// as a pause.
#include <benchmark/benchmark.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/net/message/MdsResyncMsgs.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "common/threading/WorkerBarrier.h"
#include "mds/kv/Cache.h"
#include "mds/kv/MetaKV.h"
#include "mds/resync/DelayWork.h"
#include "mds/resync/MirrorResyncJob.h"
#include "mds/resync/MirrorResyncer.h"
#include "mds/resync/ResyncApp.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/session/EntryLockStore.h"
#include "mds/session/SessionFileOps.h"
#include "mds/session/SessionStore.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/TestSecondary.h"
#include "tests/support/ResyncAppDefaults.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSecondary = 2;

class NoFileOps : public SessionFileOps {
 public:
  OrvuErr OpenFile(OpenContext&) override { return OrvuErr::NotSupported; }
  OrvuErr CloseFile(std::shared_ptr<FileInode>&, EntryInfo*, unsigned, unsigned, bool, bool) override {
    return OrvuErr::OK;
  }
  LockState* LockStateOf(FileInode&) override { return nullptr; }
  OrvuErr RefLockInode(EntryInfo&, bool, std::shared_ptr<FileInode>&) override { return OrvuErr::NotSupported; }
  void ReleaseLockInode(EntryInfo&, std::shared_ptr<FileInode>&) override {}
};

class BenchApp : public nodestest::NodesTestApp, public testsupport::ResyncAppDefaults {
 public:
  BenchApp() { local = &local_node; }
  LocalKV* resync_kv() override { return kv; }
  MetaKV* resync_meta_kv() override { return kv; }
  NodeStoreServers* mds_nodes() override { return &nodes; }
  uint32_t mirror_buddy_id() override { return kSecondary; }
  SessionStore* resync_session_store() override { return &sessions; }
  EntryLockStore* resync_entry_locks() override { return &locks; }
  unsigned nr_threads_treesync() override { return 2; }
  MirrorResyncer* mirror_resyncer() override { return holder; }
  // The workers' delays sleep only while a job runs.
  bool mirror_resync_running() override { return running.load(); }
  void set_mirror_resync_running(bool on) override { running = on; }
  unsigned nr_workers() override { return workers.empty() ? 1 : static_cast<unsigned>(workers.size()); }
  std::unique_ptr<WorkerBarrier> StopAllWorkersWithBarrier() override {
    parks++;
    return WorkerBarrier::Park(workers);
  }
  // As the server's: one sleep queued to every request worker.
  void DelayAllWorkers(unsigned delayMs) override {
    delays++;
    for (Worker* w : workers) w->AddPersonalWork(new DelayWork(delayMs));
  }

  MetaKV* kv = nullptr;
  NodeStoreServers nodes{NodeType::kMds, true};
  LocalNode local_node{"master", 1, 0, 0};
  NoFileOps ops;
  SessionStore sessions{&ops};
  EntryLockStore locks;
  MirrorResyncer* holder = nullptr;
  std::atomic<int> parks{0};
  std::atomic<int> delays{0};
  std::atomic<bool> running{false};
  std::vector<Worker*> workers;
};

// A client's wait for its answer.
struct Answer {
  void Give() {
    std::lock_guard lock(mutex);
    done = true;
    cond.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex);
    cond.wait(lock, [this] { return done; });
  }
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
};

// One client request: a logged change, answered when the worker has run it (the worker deletes
// the work).
class ChangeWork : public Work {
 public:
  ChangeWork(MetaKV* kv, std::string path, std::shared_ptr<Answer> answer)
      : kv_(kv), path_(std::move(path)), answer_(std::move(answer)) {}
  void Process(char*, unsigned, char*, unsigned) override {
    // The request's own work (its store's files and records) before the change it logs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)kv_->LogFileAppend(path_, kv::FileType::kDentryName, true);
    answer_->Give();
  }

 private:
  MetaKV* kv_;
  std::string path_;
  std::shared_ptr<Answer> answer_;
};

// Request workers as the server runs them, on one queue.
class Workers {
 public:
  Workers(unsigned n, BenchApp& app) : app_(app), queue_(std::make_shared<MultiWorkQueue>(1, 1000)) {
    for (unsigned i = 0; i < n; ++i) {
      auto w = std::make_unique<Worker>("w0-" + std::to_string(i), queue_, QueueWorkType::kNormal);
      w->set_bufin_len(4096);
      w->set_bufout_len(4096);
      w->Start();
      app_.workers.push_back(w.get());
      workers_.push_back(std::move(w));
    }
  }
  ~Workers() {
    app_.workers.clear();
    for (auto& w : workers_) w->TerminateSelf();
    // A worker waiting for work wakes for one of its own and then sees the stop.
    for (auto& w : workers_) w->AddPersonalWork(new DelayWork(0));
    for (auto& w : workers_) w->Join();
  }
  MultiWorkQueue& queue() { return *queue_; }

 private:
  BenchApp& app_;
  std::shared_ptr<MultiWorkQueue> queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

struct Setup {
  Setup() {
    peer.set_keep_bodies(false);
    auto node = std::make_shared<Node>("secondary", kSecondary, 0, peer.port(),
                                       std::list<NicAddress>{nodestest::MakeNic("127.0.0.1")}, nullptr);
    node->SetVersion(1, "7.3.0.0.B.R");
    app.nodes.AddNode(node);
    char tmpl[] = "/tmp/resyncjobbench_XXXXXX";
    dir = mkdtemp(tmpl);
    old = fs::current_path();
    fs::current_path(dir);
    kv = std::make_unique<MetaKV>(kv::MetaKVOptions{dir, {std::chrono::milliseconds(50), std::chrono::seconds(15)}});
    kv->Init(dir + "/meta.db");
    kv->cache().Start();
    app.kv = kv.get();
    holder = std::make_unique<MirrorResyncer>();
    app.holder = holder.get();
  }
  ~Setup() {
    holder->Shutdown();
    kv->cache().TerminateSelf();
    kv->cache().Join();
    kv.reset();
    fs::current_path(old);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Tree(int files) {
    fs::create_directories("replica/rof");
    for (int d = 0; d < files / 10 + 1; ++d) {
      fs::create_directories("replica/dentries/" + std::to_string(d % 16) + "/" + std::to_string(d % 7) + "/D-" +
                             std::to_string(d) + "/#fSiDs#");
    }
    for (int i = 0; i < files; ++i) {
      const std::string hash = "replica/inodes/" + std::to_string(i % 16) + "/" + std::to_string(i % 13);
      if (i < 16 * 13) fs::create_directories(hash);
      const std::string p = hash + "/I-" + std::to_string(i);
      std::ofstream(p).put('x');
      const std::string rec = "record-" + std::to_string(i);
      setxattr(p.c_str(), ResyncHelper::kRawXattrName, rec.data(), rec.size(), 0);
    }
  }
  // Runs one job to its end; its figures.
  MdsResyncJobStats Run(bool full) {
    MdsResyncJobStats stats;
    if (holder->StartResync(full) != OrvuErr::OK) return stats;
    while (holder->job_state() <= static_cast<int>(MirrorResyncJob::kRunning)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    holder->WithJob([&stats](MirrorResyncJob* j) { stats = j->job_stats(); });
    return stats;
  }

  BenchApp app;
  testpeers::TestSecondary peer;
  std::string dir;
  fs::path old;
  std::unique_ptr<MetaKV> kv;
  std::unique_ptr<MirrorResyncer> holder;
};

void BM_FullResync(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  Setup s;
  s.Tree(files);
  uint64_t synced = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const MdsResyncJobStats stats = s.Run(true);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    synced += stats.entries_synced;
    if (stats.state != MirrorResyncJob::kDone) state.SkipWithError("the job did not end in state 2");
  }
  state.counters["tree_files"] = files;
  state.counters["files_per_s"] = seconds > 0 ? static_cast<double>(synced) / seconds : 0;
  state.counters["parks"] = s.app.parks.load();
}
BENCHMARK(BM_FullResync)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IncrementalResync(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  Setup s;
  s.Tree(16);
  uint64_t synced = 0;
  double seconds = 0;
  for (auto _ : state) {
    for (int i = 0; i < records; ++i) {
      s.kv->LogFileAppend("replica/dentries/1/2/G-" + std::to_string(i) + "/f", kv::FileType::kDentryName, true);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const MdsResyncJobStats stats = s.Run(false);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    synced += stats.log_synced;
    if (stats.state != MirrorResyncJob::kDone) state.SkipWithError("the job did not end in state 2");
  }
  state.counters["records_per_s"] = seconds > 0 ? static_cast<double>(synced) / seconds : 0;
}
BENCHMARK(BM_IncrementalResync)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The master's change queue written into the log at once, as a resync's start asks when the
// secondary dropped out: N queued changes, changes/s, and whether the wait timed out (15 s).
void BM_ChangeQueueFlush(benchmark::State& state) {
  const int queued = static_cast<int>(state.range(0));
  Setup s;
  double seconds = 0;
  bool timedOut = false;
  for (auto _ : state) {
    for (int i = 0; i < queued; ++i) {
      s.kv->LogFileAppend("replica/dentries/1/2/Q-" + std::to_string(i) + "/f", kv::FileType::kDentryName, true);
    }
    const size_t before = s.kv->cache().queue_size();
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::unique_lock lock(s.kv->cache().notify_mutex());
      s.kv->cache().ClearFlushedUnlocked();
      s.kv->cache().SetFlushSwitch(true, "bench");
      s.kv->cache().TriggerFlushUnlocked();
      timedOut = s.kv->cache().WaitForFlushedUnlocked(lock) || timedOut;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    s.kv->cache().SetFlushSwitch(false, "bench");
    state.counters["queued"] = static_cast<double>(before);
  }
  state.counters["changes_per_s"] = seconds > 0 ? queued / seconds : 0;
  state.counters["timed_out"] = timedOut ? 1 : 0;
}
BENCHMARK(BM_ChangeQueueFlush)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IncrementalResyncUnderLoad(benchmark::State& state) {
  const int backlog = static_cast<int>(state.range(0));
  constexpr unsigned kClients = 16;
  Setup s;
  s.Tree(16);
  Workers workers(kClients, s.app);
  for (int i = 0; i < backlog; ++i) {
    s.kv->LogFileAppend("replica/dentries/1/2/B-" + std::to_string(i) + "/f", kv::FileType::kDentryName, true);
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> maxWaitUs{0};
  std::atomic<uint64_t> requests{0};
  std::vector<std::thread> clients;
  for (unsigned c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (uint64_t i = 0; !stop.load(); ++i) {
        auto answer = std::make_shared<Answer>();
        const auto t0 = std::chrono::steady_clock::now();
        workers.queue().AddDirectWork(
            new ChangeWork(s.kv.get(), "replica/dentries/3/4/C" + std::to_string(c) + "-" + std::to_string(i % 4096) + "/f",
                           answer),
            0);
        answer->Wait();
        const int64_t us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        int64_t seen = maxWaitUs.load();
        while (us > seen && !maxWaitUs.compare_exchange_weak(seen, us)) {
        }
        requests++;
      }
    });
  }
  // The clients run alone for a moment first, so the job starts under a steady load.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t before = maxWaitUs.exchange(0);
  const uint64_t requestsBefore = requests.load();
  double seconds = 0;
  uint64_t synced = 0;
  bool full = false;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const MdsResyncJobStats stats = s.Run(false);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    synced += stats.log_synced;
    full = full || stats.full_resync != 0;
    if (stats.state != MirrorResyncJob::kDone) state.SkipWithError("the job did not end in state 2");
  }
  stop = true;
  for (std::thread& t : clients) t.join();
  state.counters["backlog"] = backlog;
  state.counters["log_synced"] = static_cast<double>(synced);
  state.counters["job_s"] = seconds;
  state.counters["full"] = full ? 1 : 0;
  state.counters["max_wait_ms"] = static_cast<double>(maxWaitUs.load()) / 1000.0;
  state.counters["max_wait_before_ms"] = static_cast<double>(before) / 1000.0;
  state.counters["requests_during_job"] = static_cast<double>(requests.load() - requestsBefore);
  state.counters["parks"] = s.app.parks.load();
  state.counters["throttles"] = s.app.delays.load();
}
BENCHMARK(BM_IncrementalResyncUnderLoad)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
