/*
 * Splits an operation on a linked file into requests for its chunks or its storage targets, runs
 * them as works on the worker control's queue and folds the replies into one BucketLinkFileOp.
 * ImportFile drives this in batches over the file until the eof mark comes back. The works hold
 * pointers to a counter and to reply slots local to the call, so OperateFileChunks may return only
 * after as many works have counted as were queued. The chunk path asks Stopping whether to go on;
 * it does not read the running flag.
 */
#include "mds/s3link/BucketLinkOps.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/net/message/TieringRecord.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/net/message/s3link/BucketLinkChunkOpMsg.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "mds/s3link/BucketLinkChunkOpWork.h"
#include "mds/s3link/WorkerControl.h"
#include "mds/storage/DfsFileInfo.h"
#include "mds/sync/SyncApp.h"
#include "mds/tiering/s3io/S3IO.h"

namespace s3link {

namespace {

constexpr unsigned kDirectUserId = static_cast<unsigned>(-1);
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

// True for the operations whose indices are chunk numbers; for the others OperateFileChunks uses
// positions in the stripe's target list.
bool PerChunk(uint32_t op) { return op == kChunkOpImport || op == kChunkOpUploadPart; }

uint16_t FeatureFlags(uint32_t op, uint64_t project) {
  uint16_t flags = 0;
  if (op == kChunkOpImport) flags = BucketLinkChunkOpMsg::kFeatureImport;
  if (op == kChunkOpUploadPart) flags = BucketLinkChunkOpMsg::kFeatureUpload;
  // The project flag only accompanies an import or upload flag: an import with project 7 gives
  // both bits, a scope check with project 7 stays 0.
  if (flags != 0 && project != 0) flags |= BucketLinkChunkOpMsg::kFeatureProjectId;
  return flags;
}

}  // namespace

BucketLinkOps::BucketLinkOps() = default;
BucketLinkOps::~BucketLinkOps() = default;

void BucketLinkOps::Reset() {
  running.store(true);
  runtime_err.store(OrvuErr::OK);
}

void BucketLinkOps::SetStopRunning() { running.store(false); }

void BucketLinkOps::SetRuntimeErr(OrvuErr err) { runtime_err.store(err); }

bool BucketLinkOps::KeepRunning() const { return running.load(); }

bool BucketLinkOps::Stopping() const {
  auto* app = dynamic_cast<Thread*>(cluster_map.app);
  if (app == nullptr || app->IsTerminating()) return true;
  return tiering_record && tiering_record->state.load() == TieringRecord::kAborted;
}

void BucketLinkOps::OperateFileChunks(const BucketLink& link, DFS::FileInfo& info, BucketLinkFileOp& op) {
  SynchronizedCounter counter;
  std::vector<BucketLinkChunkOpRespMsg> replies;
  uint32_t queued = 0;
  bool stopped = Stopping();

  if (!stopped) {
    const StripePattern* pattern = info.pattern.get();
    const std::shared_ptr<WorkerControl> control = worker_control;
    MultiWorkQueue* queue = control ? control->queue.get() : nullptr;
    // Nothing can address or run a chunk request without these.
    if (pattern == nullptr || pattern->chunk_size() == 0 || pattern->ImmutableStripeOsds().empty() ||
        queue == nullptr) {
      ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to operate chunk op={} eid={} err={}", op.op, info.entry.entry_id,
               OrvuErrToStr(OrvuErr::InternalError));
      op.err = OrvuErr::InternalError;
      return;
    }
    const std::vector<uint16_t>& osds = pattern->ImmutableStripeOsds();
    const uint64_t n = osds.size();
    const uint64_t chunk = pattern->chunk_size();
    const uint64_t size = info.size > 0 ? static_cast<uint64_t>(info.size) : 0;
    // Rounds the size up to whole chunks: size 10 and chunk 4 give 12, so chunks 0 to 2 exist;
    // size 0 gives 0 and no chunk.
    const uint64_t aligned = (size + chunk - 1) / chunk * chunk;
    uint32_t ec3 = 0;
    uint32_t ec4 = 0;
    if (const auto* ec = dynamic_cast<const ECPattern*>(pattern)) {
      ec3 = ec->block_size;
      ec4 = ec->start_osd_index;
    }

    // The indices this call asks about, decided before any reply slot is handed out.
    std::vector<uint64_t> indices;
    if (PerChunk(op.op)) {
      const int64_t count = std::max<int64_t>(op.chunk_count, 1);
      const uint64_t start = op.chunk_start > 0 ? static_cast<uint64_t>(op.chunk_start) : 0;
      for (uint64_t i = start; i < start + static_cast<uint64_t>(count); ++i) {
        // The first index past the end sets eof: with aligned 12 and chunk 4, index 3 would need
        // 16. A batch that ends exactly at the last chunk does not set it; the next batch then
        // queues nothing and does.
        if (aligned < (i + 1) * chunk) {
          op.eof = 1;
          op.eof_upload = 1;
          break;
        }
        indices.push_back(i);
      }
    } else {
      // A target whose first chunk starts exactly at the end is asked, one past it is not.
      for (uint64_t t = 0; t < n && t * chunk <= size; ++t) indices.push_back(t);
    }
    // Sized once, before the first work is queued: the works keep pointers into this vector, and a
    // later resize could move the slots.
    replies.resize(indices.size());

    for (uint64_t i : indices) {
      auto msg = std::make_unique<BucketLinkChunkOpMsg>();
      msg->op = op.op;
      msg->s3i.file = info.s3_info;
      msg->s3i.s3off = static_cast<int64_t>(i * chunk);
      msg->mirrored = pattern->type() == StripePatternType::kMirror;
      // Chunks go round the targets: with 4 targets, chunk 5 is index 1 on osds[1]. For target
      // operations i is below n, so idx is 0.
      msg->idx = static_cast<int64_t>(i / n);
      msg->stripe_width = static_cast<uint32_t>(n);
      msg->fsize = info.size;
      msg->osd = osds[i % n];
      msg->eid = info.entry.entry_id;
      msg->upload = op.upload_id;
      msg->put_bid = link.export_cfg.bid;
      msg->partno = static_cast<uint32_t>(i);
      msg->partno_width = static_cast<uint16_t>(n);
      msg->s3_key = op.key;
      msg->project_id = info.proj;
      msg->ec_param3 = ec3;
      msg->ec_param4 = ec4;
      msg->set_feature_flags(FeatureFlags(op.op, info.proj));
      queue->AddDirectWork(
          new BucketLinkChunkOpWork(&counter, std::move(msg), info.path_info, &replies[queued], cluster_map),
          kDirectUserId);
      ++queued;
    }

    while (!counter.TimedWaitForCount(queued, kWaitSlice)) {
      if (Stopping()) {
        stopped = true;
        break;
      }
    }

    if (!stopped) {
      // Replies are read in index order, whatever order the works ended in, so parts are appended
      // in chunk order, across batches too. The first failure or deciding check answer ends the
      // reading.
      for (uint32_t k = 0; k < queued; ++k) {
        const BucketLinkChunkOpRespMsg& reply = replies[k];
        if (reply.err != OrvuErr::OK) {
          ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to operate chunk op={} osd={} err={}", op.op, reply.osd,
                   OrvuErrToStr(reply.err));
          op.err = reply.err;
          break;
        }
        if (op.op == kChunkOpCheckScope && reply.result == 1) {
          op.in_scope = 1;
          break;
        }
        // exported is only cleared here, so the caller's starting value stands when the targets
        // all answer 1.
        if (op.op == kChunkOpCheckExported && reply.result != 1) {
          op.exported = 0;
          break;
        }
        for (const ChunkOpPart& part : reply.parts) op.parts.push_back({part.part_no, part.etag});
      }
      return;
    }
  }

  // Stopped: a multipart upload in progress is given up at the bucket.
  if (s3io && !op.upload_id.empty()) {
    const tiering::Status status = s3io->AbortMultipartUpload(op.key, op.upload_id);
    ORVU_LOG(LogTopic::kGeneral, status.ok() ? kLogDbg : kLogWarn, "Abort upload op={} key={} err={}", op.op, op.key,
             status.ToStr());
  }
  op.err = OrvuErr::Abort;
  // The works write into this call's slots and count on its counter.
  counter.WaitForCount(queued);
}

OrvuErr BucketLinkOps::ImportFile(BucketLink& link, DFS::FileInfo& info) {
  BucketLinkFileOp op;
  op.op = kChunkOpImport;
  op.chunk_start = 0;
  // OperateFileChunks would raise a count of 0 to 1 for itself, but chunk_start would then not
  // advance and the loop below would repeat chunk 0.
  op.chunk_count = std::max<int64_t>(link.import_cfg.strips, 1);
  for (;;) {
    OperateFileChunks(link, info, op);
    if (op.err != OrvuErr::OK) return op.err;
    if (op.eof) return OrvuErr::OK;
    // Batches of 4 over a file of 10 chunks start at 0, 4 and 8; the third meets the end and sets
    // eof.
    op.chunk_start += op.chunk_count;
  }
}

}  // namespace s3link
