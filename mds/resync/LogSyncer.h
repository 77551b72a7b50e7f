// The master's operation-log replay to the mirror secondary: one streamer thread
// ("resynclog<index>") that opens one operation-log stream (ResyncKVLogMsg 2149) and replays the
// entries handed to it, one packet at a time, each acknowledged (ResyncKVLogRespMsg 2150).
//
// A metadata-file change is replayed with the file's state on disk when its packet is built, not
// with what was logged: a file changed several times goes in its latest form each time, a file
// gone since is skipped (and counts as synced). Removals are sent as logged. Column-family
// changes go as logged. Packets of the stream (encodings in SyncSlaveBase.h), paths relative to
// "replica":
//   tiering 1, redo log 3, link export 5   log_type, op_type, string key, string value
//   disposal 2                             log_type, op_type, string key, DisposalEntry
//   recycle 4                              log_type, op_type, string key, recycle::RecycleKv
//   dentry link (inlined) / removal        log_type, 1, path, is_link 1, string link_eid, isdel
//   dentry record                          log_type, 1, path, is_link 0, bytes content, isdel 0
//   inode or directory file                log_type, 0|2, path, bytes content, isdel, casefold
// A present inode or directory packet is followed by its user xattrs when the request says so.
//
// The job's dispatch thread fills the queue (pushOpJournal); the syncer's own thread drains it.
// The queue is touched only under its mutex, which is never held while sending or waiting for
// an acknowledgement. A stream with nothing to send for kIdleStreamEndMs is ended (the
// secondary drops a stream that stays silent for ResyncKVLogMsg::kRecordWaitMs, and a syncer
// whose directories see no change may stay idle for a whole long job); the next entry opens a
// new one. A stream is never resumed on a second connection. A failed entry is not
// retried: it ends the stream (with the end marker) and aborts the whole job through
// ResyncJobCtl, which outlives the syncer. The counters survive the thread and are read by other
// threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "common/net/message/ResyncKVLogMsg.h"
#include "mds/kv/OpLogRecords.h"
#include "mds/resync/SyncSlaveBase.h"

class ResyncJobCtl;

class LogSyncer : public SyncSlaveBase {
 public:
  static constexpr const char* kThreadPrefix = "resynclog";
  static constexpr uint32_t kProducerWaitSliceMs = 1000;
  static constexpr uint32_t kConsumerWaitSliceMs = 1000;
  static constexpr size_t kDentryBufLen = 4096;
  static constexpr uint32_t kIdleStreamEndMs = ResyncKVLogMsg::kRecordWaitMs / 4;

  // Pauses before an entry ("debug_resync_oplog_rpc_sleep_ms"); tests replace it.
  using SleepFn = std::function<void(unsigned ms)>;

  // The queue bound is "resync_oplog_worker_queue_size" at construction.
  LogSyncer(uint8_t index, const uint32_t& secondaryNodeId, ResyncJobCtl* job);
  ~LogSyncer() override;

  // The number of log syncers a job starts: "nr_threads_logsync", at least 1.
  static unsigned GetNewSize();

  // Appends a copy of the entry. While more than the bound are queued it waits for room in
  // slices of kProducerWaitSliceMs, and stops waiting (appending anyway) once the syncer was
  // asked to terminate.
  void pushOpJournal(const kv::LogEntry& entry);
  // Drops every queued entry (the job's abort).
  void ClearQueue();
  size_t queue_size();

  // Also wakes both queue waits, so a termination is seen at once.
  void TerminateSelf() override;

  OrvuErr ResyncStart();
  // The stream callback: replays queued entries until told to stop, then writes the end marker;
  // the result of the last entry (OK when all succeeded).
  static OrvuErr StreamLogFn(Socket* sock, void* self);
  OrvuErr StreamLog(Socket& sock);
  OrvuErr ResyncLog(Socket& sock, kv::LogEntry& entry);
  OrvuErr ResyncLogForFileOp(Socket& sock, kv::FileOp& op, kv::LogType type);
  // Paths relative to "replica".
  OrvuErr StreamInode(Socket& sock, const Path& path, bool isDir, kv::LogType type);
  OrvuErr DeleteInode(Socket& sock, const Path& path, bool isDir, kv::LogType type);
  OrvuErr StreamDentry(Socket& sock, const Path& dir, std::string name, kv::LogType type);
  OrvuErr DeleteDentry(Socket& sock, const Path& dir, std::string name, kv::LogType type);
  static OrvuErr RecvAck(Socket& sock);

  uint64_t synced() const { return synced_.load(); }
  uint64_t errors() const { return errors_.load(); }
  uint8_t index() const { return index_; }
  uint32_t queue_capacity() const { return queue_capacity_; }
  void set_sleep_fn(SleepFn fn) { sleep_ = std::move(fn); }
  // Before Start; tests shorten it.
  void set_idle_stream_end_ms(uint32_t ms) { idle_stream_end_ms_ = ms; }

 protected:
  void syncLoop() override;

 private:
  std::atomic<uint64_t> synced_{0};
  std::atomic<uint64_t> errors_{0};
  const uint8_t index_;
  const uint32_t queue_capacity_;
  std::deque<kv::LogEntry> queue_;
  std::mutex queue_mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  ResyncJobCtl* job_;
  SleepFn sleep_;
  // Waits for an entry to replay; false when the syncer is to end instead.
  bool WaitForEntry();

  uint32_t idle_stream_end_ms_ = kIdleStreamEndMs;
  // Set by the first stream callback of an exchange; only the syncer's thread touches them.
  bool stream_entered_ = false;
  bool ended_idle_ = false;
};
