// Fixtures shared by the database tests: a temporary directory, a captured process log, a
// scripted server environment and a mirror peer that answers pings.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/toolkit/Logger.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/MirrorEnv.h"
#include "tests/support/MirrorEnvDefaults.h"

namespace kvtest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "kvtest_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Installs the process log on a file for the test's lifetime.
class LogCapture {
 public:
  explicit LogCapture(const std::string& dir, int level = 5) : path_(dir + "/test.log") {
    Logger::logger_ = std::make_unique<Logger>(level, path_);
  }
  ~LogCapture() { Logger::logger_.reset(); }
  std::string Read() const {
    std::fflush(Logger::logger_ ? Logger::logger_->stream() : nullptr);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Has(const std::string& text) const { return Read().find(text) != std::string::npos; }
  size_t Count(const std::string& text) const {
    std::string log = Read();
    size_t n = 0;
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) n++;
    return n;
  }

 private:
  std::string path_;
};

// A server whose mirror peer, peer state and resync holder the test scripts.
class FakeEnv : public testsupport::MirrorEnvDefaults {
 public:
  kv::ResyncJobState resync_job_state() override { return job_state.load(); }
  void AbortResyncJob() override { aborts++; }
  bool full_resync_pending() override { return full_pending.load(); }
  void set_full_resync_pending() override { full_pending = true; }
  bool HasMirrorMapper() override { return has_mapper.load(); }
  bool MirrorPeer(uint32_t* peerId, bool* localIsMaster) override {
    if (!has_mapper || !paired) return false;
    *peerId = peer_id;
    *localIsMaster = is_master.load();
    return true;
  }
  bool PeerState(uint32_t, int* reach, int* consistency) override {
    *reach = peer_reach.load();
    *consistency = peer_consistency.load();
    return peer_known.load();
  }
  bool SetMirrorNeedsResync(bool full, const std::string& reason) override {
    std::lock_guard lock(mutex);
    resync_marks.emplace_back(full, reason);
    return mark_ok.load();
  }
  bool MarkDbError() override {
    db_errors++;
    return true;
  }
  bool AllWorkersTerminated() override { return workers_terminated.load(); }
  bool disk_state() override { return disk_good.load(); }

  std::vector<std::pair<bool, std::string>> marks() {
    std::lock_guard lock(mutex);
    return resync_marks;
  }

  std::atomic<kv::ResyncJobState> job_state{kv::ResyncJobState::kNone};
  std::atomic<bool> full_pending{false};
  std::atomic<bool> has_mapper{true};
  std::atomic<bool> paired{true};  // false: the local node is in no mirror group
  std::atomic<bool> is_master{true};
  uint32_t peer_id = 2;
  std::atomic<bool> peer_known{true};
  std::atomic<int> peer_reach{0};
  std::atomic<int> peer_consistency{0};
  std::atomic<bool> mark_ok{true};
  std::atomic<bool> workers_terminated{true};
  std::atomic<bool> disk_good{true};
  std::atomic<int> aborts{0};
  std::atomic<int> db_errors{0};
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> resync_marks;
};

// The mirror peer: answers a ping request (1105) with its reply (1106) carrying `answer`.
class FakeMirrorPeer {
 public:
  struct Reply {
    bool answered;
    uint16_t type;
    uint32_t value;
  };
  Reply Handle(uint16_t msgType) {
    if (msgType != kv::kMirrorPingMsgType) return {false, 0, 0};
    return {true, kv::kMirrorPingRespMsgType, answer.load()};
  }
  std::atomic<uint32_t> answer{1};
};

// The request client seen by the cache: delivers the ping to the peer unless the script says
// the send fails. `on_ping` runs before each ping with its 1-based number.
class FakePinger : public kv::MirrorPinger {
 public:
  explicit FakePinger(FakeMirrorPeer* peer) : peer_(peer) {}
  kv::MirrorPingResult SendMirrorPing(uint32_t, uint16_t expectedRespType, int, bool minTimeout) override {
    int n = ++pings;
    if (on_ping) on_ping(n);
    kv::MirrorPingResult result;
    if (!minTimeout || (fail_ping && fail_ping(n))) {
      result.status = kv::MirrorPingResult::kSendFailed;
      return result;
    }
    FakeMirrorPeer::Reply reply = peer_->Handle(kv::kMirrorPingMsgType);
    if (!reply.answered || reply.type != expectedRespType) {
      result.status = kv::MirrorPingResult::kSendFailed;
      return result;
    }
    result.status = kv::MirrorPingResult::kReplied;
    result.resp_type = reply.type;
    result.value = reply.value;
    return result;
  }
  std::atomic<int> pings{0};
  std::function<bool(int)> fail_ping;
  std::function<void(int)> on_ping;

 private:
  FakeMirrorPeer* peer_;
};

// Polls `cond` for up to 10 s; the bound only guards against a hang.
inline bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 10000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace kvtest
