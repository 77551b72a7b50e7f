// One export run of a bucket link: the walk, n putters, the reporter and the state resyncer
// around a bounded queue of paths, then, for a link in removal mode, one record scanner per
// metadata mirror group and n deleters around a second queue. A single-file run has one putter
// and no walk, reporter or deletion phase.
//
// Built, started once and joined once by BucketLinkOps::ExportLink on its own thread; the
// operations and the link must outlive the object. The outcome stays in the link record
// (export_progress, history) and in the operations' running flag.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mds/resync/ManyWriteManyReadQueue.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/LinkReporter.h"

namespace s3link {

class BucketLink;

namespace exporting {

class DbScaner;
class FileDeleter;
class FilePutter;
class FilesLister;

class Control {
 public:
  // The pause between two reports and between two looks at the link at the mgr.
  static constexpr int kWatchIntervalS = 5;
  static constexpr int kMaxDropAttempts = 21;

  // n putters and n deleters (below 1 counts as 1); empties the file-system client's cache.
  Control(BucketLinkOps* ops, BucketLink* link, const BucketLinkExportHint& hint, int n);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The pause of the reporter and the state resyncer of every later run (null: their own timed
  // wait); returns the former one. Tests install one that does not sleep.
  static WatcherWait SetWatcherWait(WatcherWait wait);
  // Called on the run's thread when its deletion phase begins, every file put and recorded, before
  // the first record is paged (null: nothing); returns the former one. Tests hold a run there to
  // look at the records it stored.
  using DeletionHook = std::function<void(const BucketLink&)>;
  static DeletionHook SetDeletionHook(DeletionHook hook);

  // Drops the link's earlier records, starts the dynamic workers and every thread; 0, or the
  // error number of the first thread that could not be started (the run is then stopped).
  int Start();
  // Waits for the walk and the putters, runs the deletion phase, then stops the watchers and the
  // dynamic workers. A run the application's shutdown cut short has its running flag cleared.
  // Only the first call does anything.
  void Join();
  // Deletes the records of this run (all false) or of every run of the link on every metadata
  // mirror group; a failing group is tried again while the run goes on, at most 21 times.
  void DropKv(bool all);

 private:
  void RunDeletionPhase();

  BucketLinkOps* ops_;
  BucketLink* link_;
  BucketLinkExportHint hint_;
  ManyWriteManyReadQueue<std::string> file_queue_;
  int n_;
  std::unique_ptr<Reporter> reporter_;
  std::unique_ptr<FilesLister> lister_;
  std::unique_ptr<StateResyncer> resyncer_;
  std::vector<std::unique_ptr<FilePutter>> putters_;
  std::vector<std::unique_ptr<FileDeleter>> deleters_;
  bool joined_ = false;
};

}  // namespace exporting
}  // namespace s3link
