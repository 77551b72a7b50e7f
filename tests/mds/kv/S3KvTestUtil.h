// Fixture of the S3 record tests: an opened database with a scripted mastership and local
// state, a scripted S3 store, a configuration object, a wall clock the test sets and a sleep
// that only counts.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KvTestUtil.h"
#include "common/config/MetaConfig.h"
#include "common/net/message/S3Cfg.h"
#include "common/toolkit/Time.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/TieringEnv.h"

namespace kvtest {

// The flags are atomic so that a test can change them while another thread is reading them.
class S3FakeEnv : public FakeEnv {
 public:
  bool IsMasterServer() override { return master.load(); }
  bool IsLocalUpAndClean() override { return up_clean.load(); }
  std::atomic<bool> master{true};
  std::atomic<bool> up_clean{true};
};

// Lookups copy the stored configuration out under the mutex, and a missing id returns false with
// the output untouched. Tests that use the public maps directly do so without the lock unless they
// take it themselves.
class FakeTieringStore : public kv::TieringEnv {
 public:
  struct Counted {
    uint32_t tid;
    int64_t size_class;
    bool in_s3;
    bool operator==(const Counted&) const = default;
  };

  bool GetS3TieringCfg(uint32_t id, S3TieringCfg& cfg) override {
    std::lock_guard lock(mutex);
    auto it = rules.find(id);
    if (it == rules.end()) return false;
    cfg = it->second;
    return true;
  }
  bool GetS3LinkCfg(uint32_t id, S3LinkCfg& cfg) override {
    std::lock_guard lock(mutex);
    auto it = links.find(id);
    if (it == links.end()) return false;
    cfg = it->second;
    return true;
  }
  bool GetBucketInfo(uint32_t id, S3BucketInfo& info) override {
    std::lock_guard lock(mutex);
    auto it = buckets.find(id);
    if (it == buckets.end()) return false;
    info = it->second;
    return true;
  }
  // Calls are recorded in order and not summed up, so a test can compare the exact sequence, using
  // the defaulted equality of Counted.
  bool IncTieringFile(uint32_t tid, int64_t sizeClass, bool inS3) override {
    std::lock_guard lock(mutex);
    counted.push_back({tid, sizeClass, inS3});
    return true;
  }

  void AddRule(uint32_t tid, int64_t cold, const std::string& policy) {
    S3TieringCfg cfg;
    cfg.tid = tid;
    cfg.cold = cold;
    cfg.policy = policy;
    std::lock_guard lock(mutex);
    // Adding a rule with an id that already exists replaces the old one.
    rules[tid] = cfg;
  }
  void AddLink(uint32_t id, int64_t cold) {
    S3LinkCfg cfg;
    cfg.link_id = id;
    cfg.cold = cold;
    std::lock_guard lock(mutex);
    links[id] = cfg;
  }

  std::mutex mutex;
  std::map<uint32_t, S3TieringCfg> rules;
  std::map<uint32_t, S3LinkCfg> links;
  std::map<uint32_t, S3BucketInfo> buckets;
  std::vector<Counted> counted;
};

// The wall clock (CLOCK_REALTIME) reads g_wall_now; the other clocks stay real.
inline std::atomic<int64_t> g_wall_now{1700000000};
// The clock source is a plain function without captures, so the time it returns has to live in a
// global. Being inline, that variable is one object for all test sources that include this header.
inline void WallClock(clockid_t id, struct timespec* ts) {
  if (id == CLOCK_REALTIME) {
    ts->tv_sec = g_wall_now.load();
    ts->tv_nsec = 0;
  } else {
    clock_gettime(id, ts);
  }
}

class S3KvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<LogCapture>(dir_.path());
    // The clock is replaced before the database is created, and TearDown puts it back only after
    // the database is gone, so kv_ sees the scripted time all its life.
    Time::SetClockSource(&WallClock);
    // The virtual call is made here and not in a constructor, so a derived fixture's MakeKv is the
    // one that runs.
    kv_ = MakeKv();
    kv_->Init(dir_.Sub("meta.db"));
    kv_->SetS3Env(&store_, &config_);
    // No time passes here. The requested pause is recorded, and on_sleep then runs on the thread
    // that asked for it, which lets a test change the clock or the mastership in the middle of a
    // scan.
    kv_->SetScanSleep([this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      if (on_sleep) on_sleep();
    });
  }
  void TearDown() override {
    kv_.reset();
    Time::SetClockSource(nullptr);
    log_.reset();
  }

  // An override may return a derived class but must leave it unopened, because SetUp calls Init on
  // the result.
  virtual std::unique_ptr<MetaKV> MakeKv() {
    return std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}}, &env_);
  }
  int64_t now() const { return g_wall_now.load(); }
  // While a resync runs every record change is op-logged.
  void UseOpLog() { env_.job_state = kv::ResyncJobState::kRunning; }

  LocalKV::KeyValueList All(kv::MdsCf cf) {
    std::string start;
    bool more = false;
    LocalKV::KeyValueList out;
    EXPECT_EQ(kv_->GetBatch(cf, 1000000, start, more, out, ""), OrvuErr::OK);
    return out;
  }
  std::vector<std::string> Keys(kv::MdsCf cf) {
    std::vector<std::string> keys;
    for (auto& [k, v] : All(cf)) keys.push_back(k);
    return keys;
  }
  // A missing key fails the test but does not end it; the caller goes on with an empty string.
  std::string Value(kv::MdsCf cf, const std::string& key) {
    std::string v;
    EXPECT_EQ(kv_->Get(cf, key, &v), OrvuErr::OK) << key;
    return v;
  }
  // A whole entry of tiering rule `tid`, written directly.
  void PutEntry(uint32_t tid, const std::string& eid, uint64_t last, int st, int64_t size) {
    // The same value serves as atime, mtime and ctime. A failed assertion leaves only this helper,
    // so the calling test continues.
    ASSERT_EQ(kv_->TieringAppend(kv::S3FileId(eid, tid, 0), "P", last, last, last, st, size), OrvuErr::OK);
  }

  TempDir dir_;
  std::unique_ptr<LogCapture> log_;
  S3FakeEnv env_;
  FakeTieringStore store_;
  MetaConfig config_;
  std::unique_ptr<MetaKV> kv_;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> on_sleep;
};

// Takes ints so that bytes from 0x80 up can be written without a cast at each use.
inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Builds the stored form of a counter, lowest byte first, whatever the byte order of the host. The
// unsigned cast gives negative values their two's complement bytes: -7 becomes F9 followed by
// seven FF.
inline std::string I64(int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; i++) s[i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  return s;
}

}  // namespace kvtest
