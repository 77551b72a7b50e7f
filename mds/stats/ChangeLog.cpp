#include "mds/stats/ChangeLog.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "common/net/message/AnalysisMsgs.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/QuotaRespMsgs.h"
#include "common/nodes/Node.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/Logger.h"
#include "mds/stats/StatsApp.h"

namespace {

// Every run of "/" becomes one "/", and one "/" at the end goes.
std::string NormalisePath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

ChangeLog::ChangeLog(DirSource source, int pass_wait_ms)
    : Thread("eventlog"), root_(std::make_unique<AnalysisInfo>()), source_(std::move(source)),
      pass_wait_ms_(pass_wait_ms) {
  root_->cnt = kRootCnt;
  root_->time = kRootTime;
  root_->nid = kRootNid;
}

ChangeLog::~ChangeLog() = default;

ChangeLog::DirSource ChangeLog::MgrDirSource(MgrRef mgr, RpcTimeoutCfg timeout) {
  return [mgr = std::move(mgr), timeout]() -> std::optional<std::vector<ListedDir>> {
    std::shared_ptr<Node> node = mgr ? mgr() : nullptr;
    if (!node) {
      ORVU_LOG(LogTopic::kEventLogger, kLogWarn, "Failed to reference master mgr");
      return std::nullopt;
    }
    ListProjectQuotaInfoMsg req;
    req.set_feature_flags(ListProjectQuotaInfoMsg::kFeatureMask);
    req.query_type = ListProjectQuotaInfoMsg::kQueryAllDirs;
    MsgLib::RpcCtx rpc = MsgLib::SendReq(*node, &req, ListProjectQuotaInfoMsg::kRespMsgType, timeout);
    if (rpc.err != OrvuErr::OK || rpc.resp_msg == nullptr) return std::nullopt;
    auto* resp = dynamic_cast<ListProjectQuotaInfoRespMsg*>(rpc.resp_msg);
    if (resp == nullptr) return std::nullopt;
    std::vector<ListedDir> dirs;
    dirs.reserve(resp->projects.size());
    for (const ProjectQuotaData& pq : resp->projects) {
      dirs.push_back(ListedDir{pq.name, pq.words[0], pq.words[1], pq.words[2]});
    }
    return dirs;
  };
}

ChangeLog* ChangeLog::OfCurrentApp() {
  StatsApp* app = StatsApp::OfCurrentThread();
  return app != nullptr ? app->change_log() : nullptr;
}

void ChangeLog::eventLog(const FileEvent& event) {
  // The whole word: an event with the caller bit or any other flag is not counted.
  if (event.type_word >= AnalysisInfo::kCounters) return;
  FileEventItem item{event.type_word, event.path};
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (queue_.size() >= kMaxQueued) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(item));
}

void ChangeLog::Run() {
  Thread::RegSignalHandler();
  try {
    requestLoop();
  } catch (std::exception& e) {
    if (AbstractApp* app = Thread::CurrentApp()) app->HandleModuleException(e);
    return;
  }
  ORVU_LOG(LogTopic::kEventLogger, kLogDbg, "Module stopped");
}

void ChangeLog::requestLoop() {
  while (!WaitForTerminate(std::chrono::milliseconds(pass_wait_ms_))) RunPass();
}

void ChangeLog::RunPass() {
  preHandleMapInfo();
  // Without an answer the records stay as they are and go on counting.
  if (updateDirInfo()) cleanUpMapInfo();
  CollectAnalysisData();
}

void ChangeLog::preHandleMapInfo() {
  std::lock_guard<std::mutex> lock(map_mutex_);
  for (auto& [path, info] : dirs_) info->seen = false;
}

bool ChangeLog::updateDirInfo() {
  // No lock while the management node is asked.
  std::optional<std::vector<ListedDir>> listed = source_ ? source_() : std::nullopt;
  if (!listed) return false;
  std::lock_guard<std::mutex> lock(map_mutex_);
  for (const ListedDir& dir : *listed) {
    auto it = dirs_.find(dir.path);
    if (it != dirs_.end()) {
      // A changed identity keeps the record's first values and its counters.
      it->second->seen = true;
      continue;
    }
    auto info = std::make_unique<AnalysisInfo>();
    info->cnt = dir.cnt;
    info->time = dir.time;
    info->nid = dir.nid;
    info->seen = true;
    dirs_.emplace(dir.path, std::move(info));
  }
  return true;
}

void ChangeLog::cleanUpMapInfo() {
  std::lock_guard<std::mutex> lock(map_mutex_);
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    it = it->second->seen ? std::next(it) : dirs_.erase(it);
  }
}

void ChangeLog::CollectAnalysisData() {
  std::deque<FileEventItem> items;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    items.swap(queue_);
    std::swap(dropped, dropped_);
  }
  if (dropped != 0) ORVU_LOG(LogTopic::kEventLogger, kLogWarn, "Dropped {} file events", dropped);
  for (const FileEventItem& item : items) {
    std::lock_guard<std::mutex> lock(map_mutex_);
    CountOne(item);
  }
}

void ChangeLog::CountOne(const FileEventItem& item) {
  if (item.type >= AnalysisInfo::kCounters) return;
  ++root_->counts[item.type];
  // The normalised path P and each of its parents, every one followed by "/", are the prefixes
  // of P + "/" that end at a "/" (the empty parent excepted). A prefix of a normalised path cut
  // before a "/" is normalised already, so one pass over the path does, and a path of many
  // components costs no more than its length in copies.
  const std::string full = NormalisePath(item.path) + "/";
  const std::string_view view(full);
  for (size_t slash = view.find('/', 1); slash != std::string_view::npos; slash = view.find('/', slash + 1)) {
    auto it = dirs_.find(view.substr(0, slash + 1));
    if (it != dirs_.end()) ++it->second->counts[item.type];
  }
}

size_t ChangeLog::queued() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size();
}
