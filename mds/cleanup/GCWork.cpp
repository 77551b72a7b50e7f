/*
 * Removes the data behind one disposal entry and then the entry itself. Process calls Run and
 * afterwards takes the entry out of the in-flight set. A tiered entry with an S3 copy needs two
 * works: the local one unlinks the chunks and rewrites the entry as S3-only, the S3 one deletes
 * the object and the entry. Data goes before the entry, so a run cut short leaves an entry for a
 * later scan to find. Failures move a normal entry to the error entries, and TellPeer passes
 * deletions and moves on to the mirror secondary.
 */
#include "mds/cleanup/GCWork.h"

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "common/net/message/StripePattern.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StorageTk.h"
#include "mds/chunks/ChunkFanOut.h"
#include "mds/chunks/UnlinkChunkFileWork.h"
#include "mds/cleanup/GCMgr.h"
#include "mds/cleanup/GcEnv.h"
#include "mds/cleanup/GcKillPoint.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/s3io/S3IO.h"

namespace cleanup {

namespace {

constexpr int32_t kPatternMirror = 2;
constexpr int32_t kPatternStandby = 3;
constexpr int32_t kPatternEC = 4;

// The file keeps data in S3 besides its chunks while its layer says so.
bool LayerFlag(const DisposalEntry& e) { return e.layer == 2 || e.layer == 3; }

// Any other value becomes kRaid0, for which the unlink request carries no pattern bit.
StripePatternType PatternOf(int32_t pattern) {
  switch (pattern) {
    case kPatternMirror: return StripePatternType::kMirror;
    case kPatternStandby: return StripePatternType::kStandby;
    case kPatternEC: return StripePatternType::kEC;
    default: return StripePatternType::kRaid0;
  }
}

// path_info points into e, so e must outlive every work built from these arguments; callers pass
// entry_, which lives as long as the GCWork.
chunks::UnlinkChunkArgs ArgsOf(const DisposalEntry& e) {
  chunks::UnlinkChunkArgs args;
  args.entry_id = e.eid;
  args.path_info = &e.path_info;
  args.user_id = chunks::kAllUsers;
  args.s3_seek = LayerFlag(e);
  args.project_id = e.project;
  args.size = -1;
  return args;
}

}  // namespace

GCWork::GCWork(DisposalEntry entry, GCMgr* mgr, bool fromErr, bool s3)
    : meta_kv_(mgr->meta_kv()), mgr_(mgr), entry_(std::move(entry)), from_err_(fromErr), s3_(s3) {}

GCWork::~GCWork() = default;

std::string GCWork::ToStr() const { return fmt::format("GCWork(eid={} err={} s3={})", entry_.eid, from_err_, s3_); }

// An unknown node or target counts as gone because it cannot be asked; otherwise its entry would
// fail on each retry. DontExist lets a retry pass over chunks that an earlier, partly failed
// attempt already removed.
bool GCWork::ChunkGone(OrvuErr r) {
  return r == OrvuErr::OK || r == OrvuErr::UknownNode || r == OrvuErr::DontExist || r == OrvuErr::UnknownOsd;
}

void GCWork::Process(char*, unsigned, char*, unsigned) {
  Run();
  // Comes after Run on each of its return paths. Done earlier, it would let a scan queue a second
  // work for the entry while this one is still deleting.
  mgr_->RemoveInflight(entry_.eid);
}

void GCWork::Run() {
  GcEnv* env = mgr_->env();
  if (entry_.mirrored && !env->gc_is_master()) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Cancel gc for key={} because peer is master", entry_.eid);
    return;
  }
  // The entry stays for a later pass: a resync decides what the group keeps.
  if (entry_.mirrored && !env->gc_mirrored_data_may_go(entry_.eid)) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Left gc for key={}: this master may not be in step with its group",
             entry_.eid);
    return;
  }
  if (env->gc_shutting_down() || env->gc_paused() || meta_kv_ == nullptr) return;
  // This may sleep for a good while, so termination is checked again before anything is deleted.
  mgr_->WaitUntil();
  if (mgr_->IsTerminating()) return;

  GcOutcome outcome;
  outcome.from_err = from_err_;
  const kv::MdsCf cf = from_err_ ? kv::kCfErrDisposal : kv::kCfDisposal;
  OrvuErr err = OrvuErr::OK;
  if (s3_) {
    err = UnlinkS3Chunks();
    if (err == OrvuErr::OK) {
      // The usage goes with the entry, in its batch: a failed attempt releases nothing, so a
      // later one cannot release it twice.
      // A size never known (~0: the file was never put) charged nothing; given back it left +1.
      const bool release = entry_.project != 0 && entry_.s3_size != 0 && entry_.s3_size != ~uint64_t{0};
      // Project 0 stands for no release: project 7 with size 4096 gives back 4096, while project 7
      // with size ~0 is passed as project 0.
      const OrvuErr del = meta_kv_->DisposalDeleteReleasingS3(cf, entry_.eid, release ? entry_.project : 0,
                                                               static_cast<int64_t>(entry_.s3_size));
      // An entry already gone is as good as deleted here, so it is counted and the peer is told.
      outcome.deleted = del == OrvuErr::OK || del == OrvuErr::DontExist;
      outcome.quota_done = outcome.deleted && release;
    }
  } else {
    err = UnlinkLocalChunks();
    // A file set back to its chunks keeps the S3 copy it had (and the size charged for it).
    const bool s3_copy = entry_.layer != 1 || (entry_.s3_size != 0 && entry_.s3_size != ~uint64_t{0});
    // In layer 1, a size of 4096 still means an S3 copy, so the entry is kept for the S3 work; a
    // size of 0 or ~0 means none, and the entry is deleted below.
    if (err == OrvuErr::OK && entry_.tiering != 0 && s3_copy) {
      // Its S3 data is left: the S3 manager's next scan deletes it and the entry.
      entry_.layer = DisposalEntry::kLayerS3Only;
      // An error entry goes back to the normal entries, where it no longer waits for an error
      // pass; a normal one is written again under its own key.
      const OrvuErr put = from_err_ ? meta_kv_->DisposalMove(kv::kCfErrDisposal, kv::kCfDisposal, entry_.eid, entry_)
                                    : meta_kv_->DisposalAppend(entry_.eid, entry_, false);
      if (put != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to put kvdisposal key={} err={}", entry_.eid, OrvuErrToStr(put));
      }
      // Neither counted nor reported as deleted, since the entry lives on until the S3 work is
      // done.
      return;
    }
    if (err == OrvuErr::OK) {
      KillPoint(kKillChunksUnlinked);
      const OrvuErr del =
          from_err_ ? meta_kv_->Delete(kv::kCfErrDisposal, entry_.eid, false) : meta_kv_->DisposalDeleteSwitch(entry_.eid);
      outcome.deleted = del == OrvuErr::OK || del == OrvuErr::DontExist;
    }
  }

  if (err != OrvuErr::OK) {
    // An entry that came from the error entries is already where it belongs, so it is not moved
    // and the peer hears nothing.
    outcome.moved = !from_err_ && meta_kv_->DisposalMoveDisposalToErrSwitch(entry_.eid, entry_) == OrvuErr::OK;
    uint64_t unshown = 0;
    // Only the log lines are limited; the move above is tried for each failed normal entry.
    if (mgr_->TakeFailureLine(&unshown)) {
      if (!unlink_failure_.empty()) ORVU_LOG(LogTopic::kGeneral, kLogInfo, "{}", unlink_failure_);
      if (unshown == 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to unlink chunks err_retry={} need_move={}", from_err_,
                 outcome.moved);
      } else {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo,
                 "Failed to unlink chunks err_retry={} need_move={} (and {} more failed works unshown)",
                 from_err_, outcome.moved, unshown);
      }
    }
    if (outcome.moved) TellPeer(outcome);
    return;
  }
  // When the data is gone but deleting the entry failed, nothing is counted and the entry is left
  // to a later pass.
  if (outcome.deleted) {
    KillPoint(kKillEntryDeleted);
    mgr_->CountDeleted();
  }
  if (outcome.deleted || outcome.quota_done) TellPeer(outcome);
}

void GCWork::TellPeer(const GcOutcome& outcome) {
  GcEnv* env = mgr_->env();
  // Mastership is asked again, since it may have changed while the chunks were being unlinked.
  if (!entry_.mirrored || env->gc_resync_running() || !env->gc_is_master()) return;
  DeleteDisposalEntriesMsg msg;
  FillDisposalMsg(entry_, outcome, msg);
  const GcPeerReply reply = env->gc_tell_secondary(msg);
  // Interrupted is accepted like OK; any other answer, or none, leads to the resync mark below.
  if (reply.delivered && (reply.result == OrvuErr::OK || reply.result == OrvuErr::Interrupted)) return;
  // The secondary may now hold an entry that this node has deleted or moved, so the group is
  // marked as needing a resync.
  if (meta_kv_->CacheSetFlushStateSwitch(true, "Process")) meta_kv_->CacheTriggerFlush();
  const std::string reason = !reply.delivered ? "Failed to tell peer key=" + entry_.eid
                                              : "Peer failed to delete from disposal key=" + entry_.eid +
                                                    " err=" + std::to_string(static_cast<int>(reply.result));
  env->gc_mark_needs_resync(reason);
}

OrvuErr GCWork::UnlinkLocalChunks() {
  const int32_t p = entry_.pattern;
  // A single target of a mirror, standby or EC file also takes the parallel form, because the
  // sequential one sends kRaid0 and would leave out the pattern bit.
  if (entry_.osds.size() > 1 || p == kPatternMirror || p == kPatternStandby || p == kPatternEC) {
    return UnlinkChunksParallel();
  }
  return UnlinkChunksSequential();
}

OrvuErr GCWork::UnlinkChunksSequential() {
  // UnlinkLocalChunks sends lists of more than one target elsewhere, so here the list is empty or
  // holds one. The empty case must return before front(), which is undefined on an empty vector.
  if (entry_.osds.size() != 1) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unexpected condition {}", "targets.size() == 1");
    // Nothing was stored anywhere for a file without a target.
    if (entry_.osds.empty()) return OrvuErr::OK;
  }
  const uint16_t target = entry_.osds.front();
  // The null slot and counter are fine because Communicate is called directly and Process never
  // runs.
  chunks::UnlinkChunkFileWork one(ArgsOf(entry_), StripePatternType::kRaid0, target, nullptr, nullptr);
  const OrvuErr r = one.Communicate();
  if (ChunkGone(r)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Unlinked chunks for eid={} err={}", entry_.eid, OrvuErrToStr(r));
    return OrvuErr::OK;
  }
  // Kept rather than logged, so that Run can apply the once-a-second limit to it.
  unlink_failure_ = fmt::format("Failed to unlink chunk {}.{} err={}", entry_.eid, target, OrvuErrToStr(r));
  return r;
}

OrvuErr GCWork::UnlinkChunksParallel() {
  const size_t n = entry_.osds.size();
  // Sized in full at once because each work keeps a pointer to its element, which growing the
  // vector would invalidate.
  std::vector<OrvuErr> results(n, OrvuErr::OK);
  SynchronizedCounter counter;
  std::vector<std::unique_ptr<Work>> works;
  works.reserve(n);
  const StripePatternType type = PatternOf(entry_.pattern);
  for (size_t i = 0; i < n; ++i) {
    works.push_back(std::make_unique<chunks::UnlinkChunkFileWork>(ArgsOf(entry_), type, entry_.osds[i], &results[i],
                                                                  &counter));
  }
  MultiWorkQueue* queue = mgr_->env()->gc_unlink_queue();
  chunks::RunWorksOn(queue, queue != nullptr, works, counter);
  // The first real failure in target order decides: for OK, DontExist, InternalError, NotSupported
  // the result is InternalError. The last one is not mentioned in the log line.
  for (size_t i = 0; i < n; ++i) {
    if (ChunkGone(results[i])) continue;
    unlink_failure_ = fmt::format("Failed to unlink chunk {}.{} err={}", entry_.eid, entry_.osds[i],
                                  OrvuErrToStr(results[i]));
    return results[i];
  }
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Unlinked chunks for eid={}", entry_.eid);
  return OrvuErr::OK;
}

OrvuErr GCWork::UnlinkS3Chunks() {
  S3Store* store = mgr_->env()->gc_s3_store();
  // NotSupported counts as a failure in Run, so the entry is kept for another try.
  if (store == nullptr) return OrvuErr::NotSupported;
  // The lookup by tiering is made only when the entry's own bucket ids are not known.
  if (!store->CheckBucketCfgs(entry_.binfo)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to find bucket cfg ids={}", entry_.binfo.ToStr());
    if (!store->GetBucketInfo(entry_.tiering, entry_.binfo)) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "No such bucket, may deleted tiering={}, eid={}", entry_.tiering,
               entry_.eid);
      return OrvuErr::OK;
    }
  }
  if (!store->checkS3BucketCfg(entry_.binfo.default_bucket_id)) return OrvuErr::NotSupported;
  const S3BucketCfg cfg = store->GetS3BucketCfg(entry_.binfo.default_bucket_id);
  std::shared_ptr<tiering::S3IO> io = mgr_->env()->gc_create_s3io(cfg);
  if (!io) return OrvuErr::NotSupported;
  io->bucket_cfg() = cfg;
  tiering::Context ctx;
  // This must be the key the object was stored under: with another key the store answers not
  // found, which counts as success below, and the entry would go while the object stays.
  ctx.key = "ec/" + StorageTk::GetFileChunkPath(&entry_.path_info, entry_.eid);
  ctx.eid = entry_.eid;
  const tiering::Status st = io->DelObject(ctx);
  // Not found counts as done, so a retry succeeds when an earlier try deleted the object but not
  // the entry.
  if (st.ok() || st.code == tiering::kStatusS3NotFound) return OrvuErr::OK;
  return st.ToOrvuErr();
}

}  // namespace cleanup
