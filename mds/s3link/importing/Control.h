// One import run of a bucket link: the counter, the lister, n file creators and n preloaders,
// joined by an object queue (lister to creators) and a path queue (creators to preloaders), with
// the reporter and the state resyncer of the link beside them (every 5 s each).
// Built, started once, joined once, destroyed; a new run builds a new Control. The operations
// context and the link record are the caller's and must outlive the Control; the outcome is
// left in the link record (counters, filter_time, import_error) and in the operations'
// runtime_err and running flag.
#pragma once

#include <memory>
#include <vector>

#include "mds/s3link/LinkReporter.h"
#include "mds/s3link/importing/Pipeline.h"

namespace tiering {
class S3IO;
}

namespace s3link {
class BucketLink;
class BucketLinkOps;
}  // namespace s3link

namespace s3link::importing {

class FileCreator;
class FilePreloader;
class ObjectsCounter;
class ObjectsLister;

class Control {
 public:
  // n creators and n preloaders (n below 1 counts as 1); empties the DFS directory cache.
  Control(BucketLinkOps* ops, BucketLink* link, std::shared_ptr<tiering::S3IO> io, int n);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  static constexpr int kWatchIntervalS = 5;

  // The pause of the reporter and the resyncer; before Start only.
  void set_watcher_wait(const WatcherWait& wait);
  // Starts the dynamic workers, then every thread of the run.
  void Start();
  // Waits for every thread of the run, then stops the dynamic workers.
  void Join();

 private:
  BucketLinkOps* ops_;
  BucketLink* link_;
  // Declared before the threads, so they go after them.
  ObjectQueue objects_;
  PathQueue paths_;
  std::unique_ptr<ObjectsCounter> counter_;
  std::unique_ptr<ObjectsLister> lister_;
  std::unique_ptr<Reporter> reporter_;
  std::unique_ptr<StateResyncer> resyncer_;
  std::vector<std::unique_ptr<FileCreator>> creators_;
  std::vector<std::unique_ptr<FilePreloader>> preloaders_;
  bool started_ = false;
  bool joined_ = false;
};

}  // namespace s3link::importing
