#include "common/threading/AbstractApp.h"

#include "common/threading/WorkerBarrier.h"

#include "common/threading/Worker.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/ThreadName.h"

AbstractApp::AbstractApp() : Thread("main") {
  set_use_name_prefix(true);
  set_app(this);
}

AbstractApp::~AbstractApp() = default;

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

void AbstractApp::AddWorkInfo(std::shared_ptr<WorkInfo> info) {
  std::lock_guard<std::mutex> lock(work_infos_mutex_);
  work_infos_.push_back(std::move(info));
}

std::list<std::shared_ptr<WorkInfo>> AbstractApp::work_infos() {
  std::lock_guard<std::mutex> lock(work_infos_mutex_);
  return work_infos_;
}

std::unique_ptr<WorkerBarrier> AbstractApp::StopAllWorkersWithBarrier() { return WorkerBarrier::Park({}); }
