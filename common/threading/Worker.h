// A thread serving one MultiWorkQueue: fetch a work, run it with the worker's own page-aligned
// buffers, account for it, log its timing, delete it, until asked to stop. The creator sets the
// buffer sizes, pool index and nice increment before the start, and joins before deleting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/threading/HighResolutionStats.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/PersonalWorkQueue.h"
#include "common/threading/Thread.h"

class MultiWorkQueue;
class Work;
struct WorkInfo;

enum class QueueWorkType : int {
  kDirect = 0,  // direct list and personal works only
  kNormal = 1,  // both lists alternately, and personal works
};

class Worker : public Thread {
 public:
  static constexpr uint64_t kDefaultBufLen = 4194304;
  // A normal worker keeps the connections of the requests it served (Work::held_fd) and serves
  // whichever brings the next request, looking at them between any two queued works it serves:
  // at most kMaxHeld (the longest idle go first), each given back to its listener once it was
  // idle kHeldIdleMs.
  static constexpr size_t kMaxHeld = MultiWorkQueue::kMaxHeld;
  static constexpr unsigned kHeldIdleMs = 250;

  Worker(std::string name, std::weak_ptr<MultiWorkQueue> queue, QueueWorkType type);
  ~Worker() override;

  // Refuses an unknown work type and a failed buffer allocation with ModuleInitException, which
  // goes to the application's failure hook like any exception of a fetch or a work.
  void Run() override;
  void InitBuffers();
  void RunLoop();

  // Stop after the current work (pool shrink). False when already terminating or already asked.
  // The caller then puts a DummyWork into the personal queue so a waiting worker wakes.
  bool FinishAndTerminal();
  // Withdraws a pending finish request; true when one was pending.
  bool ResumeFinishAndTerminal();
  // For a work about to wait for a peer (a forward to the mirror buddy): the calling normal
  // worker lends the other connections it holds to an idle or following colleague (MultiWork-
  // Queue::LendHeld), so that their next requests do not wait out this worker's wait. Nothing
  // for any other thread.
  static void LendHeldConnections();
  // Puts a work into this worker's personal queue through its queue and wakes the worker;
  // deletes the work and answers false when the queue is gone.
  bool AddPersonalWork(Work* work);

  void set_bufin_len(uint64_t len) { bufin_len_ = len; }
  void set_bufout_len(uint64_t len) { bufout_len_ = len; }
  void set_extra_buf_len(uint64_t len) { extra_buf_len_ = len; }
  uint64_t bufin_len() const { return bufin_len_; }
  uint64_t bufout_len() const { return bufout_len_; }
  uint64_t extra_buf_len() const { return extra_buf_len_; }
  int pool_index() const { return pool_index_; }
  void set_pool_index(int index) { pool_index_ = index; }
  QueueWorkType work_type() const { return work_type_; }
  bool finishing() const { return finish_.load(); }
  std::weak_ptr<MultiWorkQueue> queue() const { return queue_; }
  PersonalWorkQueue* personal_queue() { return personal_.get(); }
  const std::shared_ptr<WorkInfo>& work_info() const { return work_info_; }

 private:
  // Runs one work and accounts for it; follow marks it for a follow-up.
  void RunOne(Work* work, bool follow);
  // Runs the work, then keeps it in *kept when it holds its connection, else lets go and deletes it.
  void Serve(Work* work, std::vector<Work*>* kept);
  // Serves the request a held work's connection brought (deleting the held work).
  void ServeReady(Work* held, std::vector<Work*>* kept);
  // Lets go of the held works past kMaxHeld, those past the process's fair share
  // (MultiWorkQueue::FairHolds) and those idle kHeldIdleMs, and publishes what it keeps; answers
  // the ms until the next of the rest is due.
  int TrimHeld(uint64_t now);

  uint64_t bufin_len_ = kDefaultBufLen;
  char* bufin_ = nullptr;
  uint64_t bufout_len_ = kDefaultBufLen;
  char* bufout_ = nullptr;
  uint64_t extra_buf_len_ = 0;
  char* extra_buf_ = nullptr;
  // The mapped sizes of the three buffers (guard pages included), for their unmapping.
  uint64_t bufin_mapped_ = 0;
  uint64_t bufout_mapped_ = 0;
  uint64_t extra_buf_mapped_ = 0;
  std::weak_ptr<MultiWorkQueue> queue_;
  QueueWorkType work_type_;
  std::unique_ptr<PersonalWorkQueue> personal_;
  std::shared_ptr<WorkInfo> work_info_;
  HighResolutionCidrStatsMap stats_;
  int pool_index_ = -1;
  std::atomic<bool> finish_{false};
  // When this worker last let go of held connections for the fair share.
  uint64_t last_balance_ns_ = 0;
};
