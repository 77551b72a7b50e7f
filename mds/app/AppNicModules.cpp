// The NIC modules' places in the module sequence: created with the other modules (after the
// timer queues), started after the timer tasks are armed, stopped and joined with the other
// modules, deleted before the data objects (the registries hand their nodes to the detector
// only while it exists).
#include "common/nodes/NicDetectorV2.h"
#include "common/nodes/NicReporter.h"
#include "common/nodes/SocketConnDetector.h"
#include "common/toolkit/Log.h"
#include "mds/app/App.h"

namespace {

constexpr unsigned kNicDetectorWorkers = 8;

void JoinModule(Thread* thread) {
  if (!thread || !thread->started() || thread->joined()) return;
  if (thread->TimedJoin(2000)) return;
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Waiting for module={} to stop", thread->name());
  thread->Join();
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "module={} stopped", thread->name());
}

}  // namespace

void App::CreateNicModules() {
  nic_detector_ = std::make_unique<NicDetectorV2>(kNicDetectorWorkers);
  nic_reporter_ = std::make_unique<NicReporter>();
  socket_conn_detector_ = std::make_unique<SocketConnDetector>();
}

void App::StartNicModules() {
  // The reporter after the detector, which keeps the NIC states it reports.
  if (nic_detector_) nic_detector_->Start();
  if (nic_reporter_) nic_reporter_->Start();
  if (socket_conn_detector_) socket_conn_detector_->Start();
}

void App::StopNicModules() {
  if (nic_detector_) {
    nic_detector_->TerminateSelf();
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Nic detector stopped");
  }
  if (nic_reporter_) {
    nic_reporter_->TerminateSelf();
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Nic report stopped");
  }
  if (socket_conn_detector_) {
    socket_conn_detector_->TerminateSelf();
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Socket conn detector stopped");
  }
}

void App::JoinNicModules() {
  JoinModule(nic_detector_.get());
  JoinModule(nic_reporter_.get());
  JoinModule(socket_conn_detector_.get());
}

void App::DeleteNicModules() {
  // Stopped first in case the modules were never joined (a start that failed half-way).
  for (Thread* thread : {static_cast<Thread*>(nic_detector_.get()), static_cast<Thread*>(nic_reporter_.get()),
                         static_cast<Thread*>(socket_conn_detector_.get())}) {
    if (thread) thread->TerminateSelf();
  }
  JoinNicModules();
  nic_detector_.reset();
  socket_conn_detector_.reset();
  nic_reporter_.reset();
}
