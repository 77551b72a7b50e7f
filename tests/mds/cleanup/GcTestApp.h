// The application of the garbage-collection tests: the chunk tests' application (maps, a test
// storage server's routes) as the collector's environment over a real database, with a clock
// the test drives, a fake S3 client and counted queues.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/message/S3Cfg.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Worker.h"
#include "mds/cleanup/GcEnv.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/MirrorEnv.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/s3io/S3IO.h"
#include "tests/mds/chunks/ChunkTestApp.h"
#include "tests/support/MirrorEnvDefaults.h"
#include "tests/support/GcEnvDefaults.h"

namespace gctest {

using namespace tiering;

// Answers DelObject with `status` and records the keys.
class FakeS3IO final : public S3IO {
 public:
  explicit FakeS3IO(uint8_t status) : status_(status) {}
  // Only DelObject answers with the configured status; the other calls that return a Status give
  // kStatusS3Other whatever status_ holds.
  Status GetObject(Context&) override { return kStatusS3Other; }
  Status HeadObject(Context&, bool) override { return kStatusS3Other; }
  Status PutObject(Context&) override { return kStatusS3Other; }
  Status DelObject(Context& ctx) override {
    keys.push_back(ctx.key);
    return status_;
  }
  Status ListObjects(ListObjectsContext&) override { return kStatusS3Other; }
  std::string CreateMultipartUploadID(const S3BucketCfg&, const std::string&, const std::string&) override { return {}; }
  Status CompleteMultipartUpload(const S3BucketCfg&, const std::string&, const std::string&,
                                 std::list<JointPutCompletedPart>&, std::string&, std::string) override {
    return kStatusS3Other;
  }
  Status PutJointObject(JointPutContext&) override { return kStatusS3Other; }
  TestBucketResult TestBucket(const S3BucketCfg&, bool) override { return {}; }
  Status AbortMultipartUpload(const std::string&, const std::string&) override { return kStatusS3Other; }
  // The keys in call order, recorded even when status_ is a failure. No lock guards them, so read
  // them once the deleting threads are done.
  std::vector<std::string> keys;

 private:
  uint8_t status_;
};

// The database's view of the server: master, up and clean; records the needs-resync marks.
class MarkEnv : public testsupport::MirrorEnvDefaults {
 public:
  bool SetMirrorNeedsResync(bool, const std::string& reason) override {
    std::lock_guard<std::mutex> lock(mutex);
    marks.push_back(reason);
    return true;
  }
  // Returns a copy taken under the lock, so a test can look at it while other threads still add
  // marks.
  std::vector<std::string> Marks() {
    std::lock_guard<std::mutex> lock(mutex);
    return marks;
  }
  std::mutex mutex;
  std::vector<std::string> marks;
};

// A directory that lives as long as the object; its whole tree goes with it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/gctest-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class GcTestApp : public chunkstest::ChunkTestApp, public testsupport::GcEnvDefaults {
 public:
  GcTestApp() {
    db = std::make_unique<MetaKV>(kv::MetaKVOptions{dir.path(), {}}, &mirror);
    db->Init(dir.path() + "/meta.db");
    // The inherited pointer only borrows the database; db stays the owner.
    kv = db.get();
  }
  ~GcTestApp() override {
    StopUnlinkWorkers();
    // db is destroyed before the base class's destructor runs, so the inherited pointer is cleared
    // first and can't dangle there.
    kv = nullptr;
  }

  void StartUnlinkWorkers(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      auto w = std::make_unique<Worker>("unlinkw" + std::to_string(i + 1), unlink_queue, QueueWorkType::kDirect);
      w->Start();
      unlink_workers.push_back(std::move(w));
    }
  }
  // Ends and joins the workers, and may be called with none running; the destructor calls it again
  // after a test has.
  void StopUnlinkWorkers() {
    for (auto& w : unlink_workers) {
      w->TerminateSelf();
      // A worker may be blocked waiting for work, so it gets a dummy one to wake it and let it
      // notice the termination request. Without it, Join could wait forever.
      auto* wake = new DummyWork();
      wake->set_timing(false);
      w->AddPersonalWork(wake);
      w->Join();
    }
    unlink_workers.clear();
  }

  // cleanup::GcEnv
  MetaKV* gc_meta_kv() override { return db.get(); }
  bool gc_is_master() override { return master.load(); }
  // Stricter than gc_is_master: with master true and in_step false this server still counts as
  // master, but mirrored data has to stay.
  bool gc_mirrored_data_may_go(const std::string&) override { return master.load() && in_step.load(); }
  bool gc_resync_running() override { return resync.load(); }
  MultiWorkQueue* gc_work_queue(bool s3) override { return s3 ? s3_queue.get() : chunk_queue.get(); }
  size_t gc_queue_length(bool s3) override {
    // Zero is an override too: it reports an empty queue even while works wait. Only a negative
    // value gives the real length.
    if (queue_len_override >= 0) return static_cast<size_t>(queue_len_override);
    return gc_work_queue(s3)->indirect_work_list_size();
  }
  // Null until StartUnlinkWorkers has run and again after StopUnlinkWorkers, so a test picks by
  // starting workers whether the collector gets an unlink queue.
  MultiWorkQueue* gc_unlink_queue() override { return unlink_workers.empty() ? nullptr : unlink_queue.get(); }
  uint32_t master_switch_delay_ms() override { return delay_ms; }
  int64_t gc_err_scan_interval_sec() override { return err_interval; }
  uint32_t nr_max_gc_per_second() override { return max_per_second; }
  bool gc_paused() override { return paused.load(); }
  S3Store* gc_s3_store() override { return &s3_store; }
  std::shared_ptr<S3IO> gc_create_s3io(const S3BucketCfg&) override { return s3io; }
  cleanup::GcPeerReply gc_tell_secondary(DeleteDisposalEntriesMsg& msg) override {
    // Counted before the maps are looked at, so an attempt without maps, answered by a default
    // reply, counts as well.
    told++;
    return maps ? cleanup::SendDisposalToSecondary(&maps->mds_nodes, &maps->mds_groups, msg) : cleanup::GcPeerReply{};
  }
  // Goes through the database's mirror environment, so the collector's marks and the database's
  // own end up in one list.
  void gc_mark_needs_resync(const std::string& reason) override { (void)mirror.SetMirrorNeedsResync(false, reason); }
  uint64_t gc_steady_ns() override { return now_ns.load(); }
  int64_t gc_system_ns() override { return static_cast<int64_t>(now_ns.load()); }
  // Doesn't block: it records the request and moves the clock. A sleep of 250'000'000 ns at the
  // start value takes now_ns from 1000 s to 1000.25 s.
  void gc_sleep_ns(uint64_t ns) override {
    sleeps.push_back(ns);
    now_ns += ns;
  }

  // Gives an empty string for any failure, so a missing key and a stored empty value look the
  // same.
  std::string Get(kv::MdsCf cf, const std::string& key) {
    std::string v;
    return db->Get(cf, key, &v) == OrvuErr::OK ? v : std::string();
  }

  TempDir dir;
  MarkEnv mirror;
  // Declared after dir and mirror, so it is destroyed before them: the database uses the
  // directory's files and holds a pointer to mirror.
  std::unique_ptr<MetaKV> db;
  // This class starts no workers on the chunk and S3 queues, so a queued work stays there until
  // the test takes it.
  std::shared_ptr<MultiWorkQueue> chunk_queue = std::make_shared<MultiWorkQueue>(0, 1000);
  std::shared_ptr<MultiWorkQueue> s3_queue = std::make_shared<MultiWorkQueue>(0, 1000);
  std::shared_ptr<MultiWorkQueue> unlink_queue = std::make_shared<MultiWorkQueue>(0, 1000);
  std::vector<std::unique_ptr<Worker>> unlink_workers;
  std::atomic<bool> master{true};
  // A master that may not be in step with its group (gc_mirrored_data_may_go).
  std::atomic<bool> in_step{true};
  std::atomic<bool> resync{false};
  std::atomic<bool> paused{false};
  long queue_len_override = -1;
  uint32_t delay_ms = 120000;
  int64_t err_interval = 3600;
  uint32_t max_per_second = 4000;
  S3Store s3_store;
  std::shared_ptr<S3IO> s3io;
  std::atomic<int> told{0};
  // Read by both the steady and the system clock, so the two move together. It starts at 1000 s
  // rather than zero.
  std::atomic<uint64_t> now_ns{1'000'000'000'000ull};
  std::vector<uint64_t> sleeps;
};

}  // namespace gctest
