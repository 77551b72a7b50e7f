/*
 * Buffers file changes in memory while one thread either writes them to the op log or lets them
 * go. WriteTail queues a change with its sequence id; Run reads flush_state_ once per pass and
 * calls DoFlush or DoDrop. The id is released when its change leaves the queue by flush, drop or
 * clear. queue_mutex_ guards the queue, notify_mutex_ the wake-up and flushed flags, and no method
 * here locks both itself. A caller waiting in WaitForFlushedUnlocked is let go by NotifyFlushed,
 * after DoFlush has found the queue empty.
 */
#include "mds/kv/Cache.h"

#include <exception>

#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/MirrorMarkReasons.h"

namespace kv {

namespace {

// Marks share the queue with real changes and carry sequence id 0, so every path that releases ids
// tests for them first.
bool IsMark(const Cache::FileOpKV& e) { return e.op_type == static_cast<uint32_t>(FileOpType::kMark); }

std::string StateToStr(int reach, int consistency) {
  static const char* const kReach[] = {"up", "pend", "down", "maint"};
  static const char* const kConsistency[] = {"clean", "dirty", "warning", "dirty"};
  std::string text = reach >= 0 && reach < 4 ? kReach[reach] : std::to_string(reach);
  text += "/";
  text += consistency >= 0 && consistency < 4 ? kConsistency[consistency] : std::to_string(consistency);
  return text;
}

}  // namespace

Cache::Cache(MetaKV* owner, MirrorEnv* env, MirrorPinger* pinger, CacheOptions options)
    : Thread("kvcache"), owner_(owner), env_(env), pinger_(pinger), options_(options) {}

Cache::~Cache() = default;

std::string Cache::MarksText() const {
  return fmt::format("(consecutive_ok_pings={} marks={})", consecutive_ok_pings_.load(), marks_.load());
}

// Takes queue_mutex_, which is not recursive: code already holding it must read queue_.size()
// directly, as DoFlush does inside its loop.
size_t Cache::queue_size() {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

void Cache::Run() {
  try {
    RegSignalHandler();
    for (;;) {
      bool notify;
      int state;
      {
        // In the flush state a pending request skips the wait, so a waiting resync is served at
        // once; NotifyFlushed then clears the request and the next pass waits again.
        std::unique_lock lock(notify_mutex_);
        // A pending notification request in the drop state clears nothing, so it keeps the
        // regular wait rather than spinning.
        if (!notify_requested_ || flush_state_.load() == kFlushStateDrop) {
          wake_cond_.wait_for(lock, options_.pass_interval, [this] { return wake_pending_; });
        }
        wake_pending_ = false;
        notify = notify_requested_;
        state = flush_state_.load();
      }
      if (state == kFlushStateDrop) {
        // After a stop request no further drop pass starts; changes still queued stay for the
        // final flush below.
        if (!IsTerminating()) {
          if (notify) {
            ORVU_LOG(LogTopic::kKv, kLogErr, "Unexpected state in notify round");
          } else {
            DoDrop();
          }
        }
      } else if (state == kFlushStateFlush) {
        DoFlush();
        if (notify) NotifyFlushed();
      } else {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unexpected condition {}", "");
      }
      // A stop request alone does not end the loop: workers may still queue changes, so passes go
      // on until all of them have terminated.
      if (IsTerminating() && env_->AllWorkersTerminated()) break;
    }
    bool diskState = env_->disk_state();
    if (diskState) {
      DoFlush();
    } else if (!owner_->HandleLogFailed()) {
      ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to handle log failure");
    }
    ORVU_LOG(LogTopic::kKv, kLogInfo, "Kvcache thread exit after all workers terminated disk_state={}", diskState);
  } catch (std::exception& e) {
    if (AbstractApp* application = app()) {
      application->HandleModuleException(e);
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Thread {} encountered an unrecoverable error: {}", name(), e.what());
    }
  }
}

void Cache::TerminateSelf() {
  Thread::TerminateSelf();
  std::lock_guard lock(notify_mutex_);
  // Set under the mutex that guards the wait's predicate, so the wake-up cannot fall between that
  // check and the sleep.
  wake_pending_ = true;
  wake_cond_.notify_all();
}

bool Cache::WriteTail(uint64_t seqId, FileOp op) {
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(FileOpKV{seqId, std::move(op.path), static_cast<uint32_t>(op.type), static_cast<uint32_t>(op.op)});
  ORVU_LOG(LogTopic::kKv, kLogCtx, "seqid={} path={} queue_size={} marks={}", OpLogKey(seqId), queue_.back().path,
           queue_.size(), MarksText());
  return true;
}

// False means either refused or already in that state. The exchange lets only one of several
// callers racing for the same change see true. The thread is not woken here; it reads the new
// state in its next pass.
bool Cache::SetFlushSwitch(bool on, std::string who) {
  // A decided full resync keeps the log off.
  if (on && env_->full_resync_pending()) return false;
  int newState = on ? kFlushStateFlush : kFlushStateDrop;
  int oldState = flush_state_.exchange(newState);
  if (oldState == newState) return false;
  ORVU_LOG(LogTopic::kKv, kLogInfo, "Flush updated by {} oldstate={} newstate={}", who, oldState, newState);
  return true;
}

void Cache::TriggerFlushUnlocked() {
  wake_pending_ = true;
  wake_cond_.notify_one();
  ORVU_LOG(LogTopic::kKv, kLogCtx, "Flush triggered");
}

bool Cache::WaitForFlushedUnlocked(std::unique_lock<std::mutex>& lock) {
  ORVU_LOG(LogTopic::kKv, kLogInfo, "Resync waiting for cache flush");
  // The request outlives a timeout: it stays set until NotifyFlushed runs.
  notify_requested_ = true;
  if (flushed_) {
    ORVU_LOG(LogTopic::kKv, kLogInfo, "Flush is finished before wait");
    return false;
  }
  if (!flushed_cond_.wait_for(lock, options_.flushed_wait, [this] { return flushed_; })) {
    ORVU_LOG(LogTopic::kKv, kLogInfo, "Resync waiting for flush timed out");
    return true;
  }
  return false;
}

void Cache::ClearAll(std::string who) {
  ORVU_LOG(LogTopic::kKv, kLogInfo, "Clear all cache called by {}", who);
  std::lock_guard lock(queue_mutex_);
  for (const FileOpKV& e : queue_) {
    if (!IsMark(e)) owner_->log_seq().ReleaseSeqID(e.seq_id);
  }
  queue_.clear();
  marks_ = 0;
  consecutive_ok_pings_ = 0;
}

void Cache::DoFlush() {
  ORVU_LOG(LogTopic::kKv, queue_size() ? kLogInfo : kLogDbg, "Start flush queue_size={}", queue_size());
  uint64_t count = 0;
  for (;;) {
    // Locked per entry, so WriteTail can get in between two entries; what it adds before the queue
    // runs empty is written too.
    std::lock_guard lock(queue_mutex_);
    if (queue_.empty()) break;
    const FileOpKV& front = queue_.front();
    if (IsMark(front)) {
      // DoDrop counts a mark before queueing it, so a ClearAll in between can leave a queued mark
      // with the count at 0; the check keeps the count from going negative.
      if (marks_ > 0) marks_--;
      ORVU_LOG(LogTopic::kKv, kLogCtx, "Ignore a mark entry in file queue");
    } else {
      FileOp op{front.path, static_cast<FileType>(front.file_type), static_cast<FileOpType>(front.op_type)};
      OrvuErr err = owner_->LogFileAppend(front.seq_id, op);
      // Released whether or not the append worked: a failed entry also leaves the queue and is not
      // tried again here.
      owner_->log_seq().ReleaseSeqID(front.seq_id);
      if (err != OrvuErr::OK && !owner_->HandleLogFailed()) {
        ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to handle log failure");
      }
      ORVU_LOG(LogTopic::kKv, kLogCtx, "Flushed seqid={} path={} left={} err={}", OpLogKey(front.seq_id), front.path,
               queue_.size() - 1, OrvuErrToStr(err));
    }
    queue_.pop_front();
    count++;
  }
  // One flush covers the whole batch. Marks count too, so two changes and a mark give 3.
  if (count > 0) owner_->FlushAll();
  ORVU_LOG(LogTopic::kKv, count > 0 ? kLogInfo : kLogDbg, "Finished flush flush_count={} file_queue_size={}", count,
           queue_size());
}

void Cache::DoDrop() {
  uint32_t peer = 0;
  bool is_master = false;
  // Without a mapper this branch is skipped; PingMirror then fails, the streak is 0 and nothing is
  // dropped.
  if (env_->HasMirrorMapper() && !env_->MirrorPeer(&peer, &is_master)) {
    DropUnpaired();
    return;
  }
  last_ping_ok_ = PingMirror();
  if (last_ping_ok_) {
    marks_++;
    consecutive_ok_pings_++;
    WriteTail(0, FileOp{std::string(), FileType::kEntryIdOrInode, FileOpType::kMark});
  } else {
    // A failed ping ends the streak but leaves the queued marks. With 5 marks left over, 13 good
    // pings make 18, and that pass can then drop everything up to the sixth oldest mark.
    consecutive_ok_pings_ = 0;
  }
  // Each round checks again and removes one entry, so a switch to flush stops the drop between
  // entries. Example: with change a, a mark, change b, 12 more marks and 13 good pings, a and the
  // first mark go; marks falls to 12 and b stays.
  for (;;) {
    if (IsTerminating()) return;
    if (!CanDoDrop()) return;
    std::lock_guard lock(queue_mutex_);
    if (queue_.empty()) {
      ORVU_LOG(LogTopic::kKv, kLogCtx, "Skip drop as file queue is empty");
      return;
    }
    FileOpKV front = std::move(queue_.front());
    queue_.pop_front();
    if (IsMark(front)) {
      if (marks_ > 0) marks_--;
    } else {
      owner_->log_seq().ReleaseSeqID(front.seq_id);
    }
    ORVU_LOG(LogTopic::kKv, kLogCtx, "seqid={} path={} queue_size={} marks={}", OpLogKey(front.seq_id), front.path,
             queue_.size(), MarksText());
    // The peer stayed in step for a whole minute: the log of an earlier run is not needed.
    if (first_drop_pending_) {
      owner_->DeleteAll(kCfOpLog);
      first_drop_pending_ = false;
    }
  }
}

void Cache::DropUnpaired() {
  // A server outside every mirror group has no peer to ping and nobody who would replay these
  // changes (a buddy it gets later starts with a full resync), so the queue is let go whole
  // instead of growing for as long as the server runs.
  std::lock_guard lock(queue_mutex_);
  size_t dropped = 0;
  for (const FileOpKV& op : queue_) {
    if (IsMark(op)) continue;
    owner_->log_seq().ReleaseSeqID(op.seq_id);
    dropped++;
  }
  queue_.clear();
  marks_ = 0;
  consecutive_ok_pings_ = 0;
  ORVU_LOG(LogTopic::kKv, dropped > 0 ? kLogDbg : kLogCtx, "No mirror peer: dropped queued changes count={}", dropped);
}

bool Cache::CanDoDrop() {
  if (flush_state_.load() == kFlushStateFlush) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to drop as state is open for flush");
    return false;
  }
  uint32_t peer = 0;
  bool isMaster = false;
  int reach = 0;
  int consistency = 0;
  if (!env_->MirrorPeer(&peer, &isMaster) || !env_->PeerState(peer, &reach, &consistency)) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Failed to find the peer state. mirror_id={}", peer);
    return false;
  }
  if (reach != 0 || consistency != 0) {
    ORVU_LOG(LogTopic::kKv, kLogCtx, "Failed to drop as mirror state. state={}", StateToStr(reach, consistency));
    return false;
  }
  if (consecutive_ok_pings_ <= kKeepMarks || marks_ <= kKeepMarks) {
    ORVU_LOG(LogTopic::kKv, kLogCtx, "Failed to drop as we want to keep recent cache marks={}", MarksText());
    return false;
  }
  if (!last_ping_ok_) {
    ORVU_LOG(LogTopic::kKv, kLogCtx, "Failed to drop as heartbeat");
    return false;
  }
  return true;
}

// Only a reply of the expected type with a nonzero value is a success. An unknown peer or a value
// of 0 fails without asking for a resync; any other failed exchange makes a master request one.
bool Cache::PingMirror() {
  if (!env_->HasMirrorMapper()) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Mirror ping group not constructed yet");
    return false;
  }
  uint32_t peer = 0;
  bool isMaster = false;
  env_->MirrorPeer(&peer, &isMaster);
  if (!pinger_) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Cant find peer={}", peer);
    return false;
  }
  // Receive time-out 0 with the minimum flag: at least 120000 ms.
  MirrorPingResult result = pinger_->SendMirrorPing(peer, kMirrorPingRespMsgType, 0, true);
  if (result.status == MirrorPingResult::kUnknownPeer) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Cant find peer={}", peer);
    return false;
  }
  if (result.status != MirrorPingResult::kReplied || result.resp_type != kMirrorPingRespMsgType) {
    if (isMaster) {
      ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to ping and set needresync peer={}", peer);
      if (!env_->SetMirrorNeedsResync(false, kReasonPingFailed)) {
        ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to set needresync peer={}", peer);
      }
    }
    return false;
  }
  if (result.value == 0) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Ping mirror={} ok", peer);
    return false;
  }
  ORVU_LOG(LogTopic::kKv, kLogCtx, "Ping mirror={} ok", peer);
  return true;
}

void Cache::NotifyFlushed() {
  std::lock_guard lock(notify_mutex_);
  // Notifying before the flags change works because the waiter needs this mutex to recheck its
  // predicate, and by then flushed_ is true.
  flushed_cond_.notify_all();
  notify_requested_ = false;
  flushed_ = true;
  ORVU_LOG(LogTopic::kKv, kLogInfo, "Notify that cache has been all flushed");
}

}  // namespace kv
