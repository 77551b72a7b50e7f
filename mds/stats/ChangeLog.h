// The change log: counts the file events that clients attach to metadata changes, per event type,
// for the whole namespace (the root record) and for each directory that the master management
// node lists in its project-quota information. Nothing is kept on disk; all counters start at
// zero with the process.
//
// Request handlers call eventLog from any thread; it only queues a copy of the type and path.
// The module thread "eventlog" wakes every pass_wait_ms, asks the directory source for the listed
// directories, drops the records no longer listed (only when the source answered), and then
// counts the queued events into the root and into every listed directory on each event's path.
//
// Two locks, never held together: the queue lock over the queue, the map lock over the directory
// map and every counter. Readers take map_mutex() around getFileEventData and
// getRootFileEventData and copy what they need before releasing it.
// Stop with TerminateSelf and join before destroying; events still queued are not counted.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/nodes/MsgLib.h"
#include "common/threading/Thread.h"

struct FileEvent;
class Node;

// One queued event: its type (below AnalysisInfo::kCounters) and a copy of its path.
struct FileEventItem {
  uint32_t type = 0;
  std::string path;
};

// The counters of one directory or of the root, with the identity the management node gave it.
struct AnalysisInfo {
  static constexpr size_t kCounters = 12;

  uint32_t cnt = 0;
  uint32_t time = 0;
  uint32_t nid = 0;
  std::vector<uint64_t> counts = std::vector<uint64_t>(kCounters, 0);
  bool seen = false;
};

// One directory of the management node's answer: its path as sent and its identity values.
struct ListedDir {
  std::string path;
  uint32_t cnt = 0;
  uint32_t time = 0;
  uint32_t nid = 0;
};

class ChangeLog : public Thread {
 public:
  // The directories to count for; nullopt when there was no answer (no master, failed request).
  using DirSource = std::function<std::optional<std::vector<ListedDir>>()>;
  // The master management node, or null when none can be referenced.
  using MgrRef = std::function<std::shared_ptr<Node>()>;

  static constexpr int kPassWaitMs = 5000;
  static constexpr size_t kMaxQueued = 1048576;
  static constexpr uint32_t kRootCnt = 0;
  static constexpr uint32_t kRootTime = 0xDEADBEEF;
  static constexpr uint32_t kRootNid = 0xFFFF;

  explicit ChangeLog(DirSource source, int pass_wait_ms = kPassWaitMs);
  ~ChangeLog() override;
  ChangeLog(const ChangeLog&) = delete;
  ChangeLog& operator=(const ChangeLog&) = delete;

  // The source that asks the master mgr with ListProjectQuotaInfoMsg (query type 1, feature
  // flags 15) and waits for 2120 as timeout says (by default at least 120000 ms).
  static DirSource MgrDirSource(MgrRef mgr, RpcTimeoutCfg timeout = RpcTimeoutCfg::Min(0));
  // The change log of the calling thread's application, or null when it has none.
  static ChangeLog* OfCurrentApp();

  // Queues the event when its whole type word is below kCounters; any other word (types from 12
  // on, or any flag bit such as the caller-fields bit) is ignored. Past kMaxQueued queued
  // events, the event is dropped and counted.
  void eventLog(const FileEvent& event);

  void Run() override;
  // The passes until the stop order.
  void requestLoop();
  // One pass: preHandleMapInfo, updateDirInfo, cleanUpMapInfo (only when the source answered),
  // CollectAnalysisData.
  void RunPass();

  void preHandleMapInfo();
  // Marks or adds the listed directories; false when the source gave no answer.
  bool updateDirInfo();
  void cleanUpMapInfo();
  void CollectAnalysisData();

  std::mutex& map_mutex() { return map_mutex_; }
  // Byte-wise ordered; looked up by views of an event's path.
  using DirMap = std::map<std::string, std::unique_ptr<AnalysisInfo>, std::less<>>;

  // Under map_mutex() only.
  const DirMap& getFileEventData() const { return dirs_; }
  const AnalysisInfo* getRootFileEventData() const { return root_.get(); }

  // Events waiting for the next pass.
  size_t queued();

 private:
  void CountOne(const FileEventItem& item);

  std::mutex map_mutex_;
  std::mutex queue_mutex_;
  DirMap dirs_;
  std::deque<FileEventItem> queue_;
  std::unique_ptr<AnalysisInfo> root_;
  uint64_t dropped_ = 0;  // under the queue lock; reported and reset once per pass
  DirSource source_;
  int pass_wait_ms_;
};
