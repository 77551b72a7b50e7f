/*
 * Supplies the application's default behaviour and keeps a registry of what the workers are doing.
 * Hooks that need a real application either log an error or return an empty result. The registry
 * stores weak references under its own mutex; listing skips expired entries, while the work report
 * also removes them.
 */
#include "common/threading/AbstractApp.h"

#include "common/threading/Work.h"
#include "common/threading/WorkerBarrier.h"
#include "common/threading/Worker.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "common/toolkit/ThreadName.h"

AbstractApp::AbstractApp() : Thread("main") {
  set_use_name_prefix(true);
  set_app(this);
}

AbstractApp::~AbstractApp() = default;

// Must run on the thread that failed, since the logged name is that of the calling thread.
void AbstractApp::HandleModuleException(std::exception& e) {
  const char* name = thread_name::Current();
  ORVU_LOG(LogTopic::kGeneral, kLogErr, "Thread {} encountered an unrecoverable error: {}",
           name ? name : "Unknown", e.what());
  ORVU_LOG(LogTopic::kGeneral, kLogErr, "Shutting down...");
  StopModules();
}

std::string AbstractApp::IdToCidr(int) {
  return std::string();
}

TimerQueue* AbstractApp::GetConfigQueue() {
  ORVU_LOG(LogTopic::kGeneral, kLogErr, "BUG!!! Run here unexpected");
  return nullptr;
}

void AbstractApp::DownloadAndApplyDynamicConfig() {
  ORVU_LOG(LogTopic::kGeneral, kLogErr, "BUG!!! Run here unexpected");
}

void AbstractApp::StartWorker(Worker* worker) {
  worker->Start();
}

void AbstractApp::StartListener(Thread*, unsigned) {
  ORVU_LOG(LogTopic::kGeneral, kLogErr, "BUG!!! Run here unexpected");
}

std::vector<std::shared_ptr<Node>> AbstractApp::DownloadAndSyncClientsWithoutSyncSession() {
  return {};
}

void AbstractApp::AddWorkInfo(const std::shared_ptr<WorkInfo>& info) {
  std::lock_guard<std::mutex> lock(work_infos_mutex_);
  work_infos_.push_back(info);
}

// The returned strong references keep the records alive for as long as the caller holds the list.
// Expired entries are skipped here but stay in the registry.
std::list<std::shared_ptr<WorkInfo>> AbstractApp::work_infos() {
  std::list<std::shared_ptr<WorkInfo>> live;
  std::lock_guard<std::mutex> lock(work_infos_mutex_);
  for (const std::weak_ptr<WorkInfo>& entry : work_infos_) {
    if (std::shared_ptr<WorkInfo> info = entry.lock()) live.push_back(std::move(info));
  }
  return live;
}

size_t AbstractApp::work_info_entries() {
  std::lock_guard<std::mutex> lock(work_infos_mutex_);
  return work_infos_.size();
}

// Holds the registry mutex for the whole walk, so registering a new worker waits until the report
// is done.
void AbstractApp::GetWorkInfo(unsigned thresholdMs, std::vector<std::string>& header,
                              std::list<std::vector<std::string>>& rows) {
  header = {"start_time", "name", "op_type", "used_ms", "details", "from"};
  std::lock_guard<std::mutex> lock(work_infos_mutex_);
  for (auto it = work_infos_.begin(); it != work_infos_.end();) {
    // The strong reference keeps the record alive even if its worker goes meanwhile.
    std::shared_ptr<WorkInfo> info = it->lock();
    if (!info) {
      it = work_infos_.erase(it);
      continue;
    }
    // Advanced before the checks below, so their continue statements cannot get stuck on the same
    // entry.
    ++it;
    std::string name, opType, details, from;
    TimeFine start;
    if (!info->GetInfo(name, opType, details, start, from)) continue;
    TimeFine now;
    const struct timespec& a = start.raw();
    const struct timespec& b = now.raw();
    // Signed 64-bit arithmetic lets the nanosecond part go negative. From 10 s 900,000,000 ns to
    // 12 s 100,000,000 ns it is 2,000,000,000 - 800,000,000 = 1,200,000,000 ns, reported as 1200
    // ms.
    const int64_t elapsedNs = (int64_t(b.tv_sec) - a.tv_sec) * 1000000000 + (int64_t(b.tv_nsec) - a.tv_nsec);
    const uint32_t elapsedMs = static_cast<uint32_t>(elapsedNs / 1000000);
    // A work at exactly the threshold is listed; a threshold of 0 filters out nothing.
    if (elapsedMs < thresholdMs) continue;
    rows.push_back({StringTk::MonoTimeToStr(a.tv_sec, a.tv_nsec), std::move(name), std::move(opType),
                    std::to_string(elapsedMs), std::move(details), std::move(from)});
  }
}

std::unique_ptr<WorkerBarrier> AbstractApp::StopAllWorkersWithBarrier() { return WorkerBarrier::Park({}); }
