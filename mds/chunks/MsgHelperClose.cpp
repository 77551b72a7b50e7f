#include "mds/chunks/MsgHelperClose.h"

#include <time.h>

#include <cerrno>
#include <mutex>

#include "common/net/message/CloseChunkMsg.h"
#include "common/net/message/EntryInfo.h"
#include "common/net/message/StorageRespMsgs.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/threading/Work.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/ChunkFanOut.h"
#include "mds/chunks/CloseChunkWork.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"

using chunks::ChunkApp;
using chunks::ChunkTargets;

namespace {

void StoreHotSizeTotal(FileInode& inode, int64_t total) {
  std::unique_lock lock(inode.inode_lock());
  inode.disk_inode().hot_size = static_cast<uint64_t>(total);
}

OrvuErr MapStorageErr(OrvuErr err) {
  if (err != OrvuErr::IoError && err != OrvuErr::ReadonlyFilesystem) return err;
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to close chunk file err={}, convert to err={}", OrvuErrToStr(err),
           OrvuErrToStr(OrvuErr::RemoteFilesystemError));
  return OrvuErr::RemoteFilesystemError;
}

}  // namespace

OrvuErr MsgHelperClose::closeChunkFile(unsigned client, const FileS3Info& s3, const std::string& fileHandleId,
                                       int maxIdx, std::shared_ptr<FileInode>& inode, EntryInfo* entry,
                                       unsigned msgUserId, std::vector<DynamicFileAttribs>* outAttribs) {
  // Any negative index means no target was used; only -1 is sent, but none may touch the inode.
  if (maxIdx < 0 || !inode) return OrvuErr::OK;
  const ChunkTargets targets = chunks::CopyTargets(*inode);
  OrvuErr err;
  if (maxIdx > 0 || targets.type != StripePatternType::kRaid0) {
    err = closeChunkFileParallel(client, s3, fileHandleId, maxIdx, inode, entry, msgUserId, outAttribs);
  } else {
    err = closeChunkFileSequential(client, s3, fileHandleId, maxIdx, inode, entry, msgUserId, outAttribs);
  }
  return MapStorageErr(err);
}

OrvuErr MsgHelperClose::closeChunkFileSequential(unsigned client, const FileS3Info& s3,
                                                 const std::string& fileHandleId, int maxIdx,
                                                 std::shared_ptr<FileInode>& inode, EntryInfo* entry,
                                                 unsigned msgUserId, std::vector<DynamicFileAttribs>* outAttribs) {
  (void)entry;
  const uint64_t timesAsked = inode->TimesSetCount();
  const ChunkTargets targets = chunks::CopyTargets(*inode);
  const PathInfo path = chunks::CopyPathInfo(*inode);
  std::vector<DynamicFileAttribs> attrs(targets.size());
  const size_t n = maxIdx < 0 ? 0 : std::min<size_t>(static_cast<size_t>(maxIdx) + 1, targets.size());
  const std::vector<uint64_t> sizes = chunks::RecordedChunkSizes(*inode, n);
  ChunkApp* app = ChunkApp::OfCurrentThread();

  OrvuErr result = OrvuErr::OK;
  int64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint16_t id = targets.ids[i];
    CloseChunkMsg msg;
    msg.set_feature_flags(CloseChunkMsg::kBaseFlags);
    msg.set_user_id(msgUserId);
    msg.client_id = client;
    msg.s3 = s3;
    msg.chunk_size = sizes[i];
    msg.file_handle_id = fileHandleId;
    msg.path_ref = &path;
    msg.target_id = id;

    ReqRespOsd route = chunks::RouteFor(app, id, targets.type, false);
    ReqRespArgs args;
    OrvuErr e = chunks::Exchange(app, route, msg, args);
    const auto* resp = e == OrvuErr::OK ? dynamic_cast<const CloseChunkRespMsg*>(args.resp_msg) : nullptr;
    if (e == OrvuErr::OK && !resp) e = OrvuErr::InternalError;
    if (e != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to com with osd. osd_id={}, fd_id={}, err={}", id, fileHandleId,
               OrvuErrToStr(e));
      if (result == OrvuErr::OK) result = e;
      attrs[i].failed = true;
      continue;
    }
    DynamicFileAttribs& slot = attrs[i];
    slot = resp->attrs;
    slot.failed = false;
    slot.local_flag = false;
    struct timespec now {};
    if (int ret = clock_gettime(CLOCK_REALTIME, &now); ret == 0) {
      slot.atime_s = now.tv_sec;
      slot.atime_ns = now.tv_nsec;
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "clock_gettime ret={}", ret);
    }
    const OrvuErr r = resp->result;
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Closed chunk={}.{} newsize={} res={}", fileHandleId, id, slot.size,
             OrvuErrToStr(r));
    if (r != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn,
               "Oss osd was unable to close chunk file. osd_id={}, err={}, session={}, fh_id={}", id, OrvuErrToStr(r),
               client, fileHandleId);
      slot.failed = true;
      if (r == OrvuErr::InUse) {
        slot.local_flag = true;
      } else {
        result = r;
      }
      continue;
    }
    const int64_t hot = chunks::CloseReplyHotSize(*resp);
    if (hot >= 0) total += hot;
  }

  StoreHotSizeTotal(*inode, total);
  inode->SetDynAttribs(attrs, false, timesAsked);
  if (outAttribs) *outAttribs = std::move(attrs);
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to close the chunk files. fh_id={}", fileHandleId);
  }
  return result;
}

OrvuErr MsgHelperClose::closeChunkFileParallel(unsigned client, const FileS3Info& s3, const std::string& fileHandleId,
                                               int maxIdx, std::shared_ptr<FileInode>& inode, EntryInfo* entry,
                                               unsigned msgUserId, std::vector<DynamicFileAttribs>* outAttribs) {
  (void)entry;
  const uint64_t timesAsked = inode->TimesSetCount();
  const ChunkTargets targets = chunks::CopyTargets(*inode);
  const size_t n = maxIdx < 0 ? 0 : std::min<size_t>(static_cast<size_t>(maxIdx) + 1, targets.size());
  // The frame every work points into; RunWorks returns only after all of them counted.
  const PathInfo path = chunks::CopyPathInfo(*inode);
  std::vector<DynamicFileAttribs> attrs(targets.size());
  std::vector<OrvuErr> results(n, OrvuErr::OK);
  SynchronizedCounter counter;
  const std::vector<uint64_t> sizes = chunks::RecordedChunkSizes(*inode, n);

  std::vector<std::unique_ptr<Work>> works;
  works.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    works.push_back(std::make_unique<chunks::CloseChunkWork>(client, s3, sizes[i], fileHandleId, targets.pattern,
                                                             targets.ids[i], &path, &attrs[i], &results[i], &counter,
                                                             msgUserId));
  }
  chunks::RunWorks(ChunkApp::OfCurrentThread(), works, counter);

  OrvuErr result = OrvuErr::OK;
  int64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    result = results[i];
    if (result == OrvuErr::OK) {
      if (attrs[i].hot_size >= 0) total += attrs[i].hot_size;
      continue;
    }
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to close chunk osd={} fh={} err={}", targets.ids[i], fileHandleId,
             OrvuErrToStr(result));
    attrs[i].failed = true;
    if (result != OrvuErr::InUse) break;
    attrs[i].local_flag = true;
  }

  StoreHotSizeTotal(*inode, total);
  inode->SetDynAttribs(attrs, true, timesAsked);
  if (outAttribs) *outAttribs = std::move(attrs);
  return result;
}

MsgHelperClose::OpenResult MsgHelperClose::OpenFile(unsigned client, unsigned sfid, EntryInfo* entry,
                                                    unsigned accessFlags, unsigned sharedAccess) {
  OpenResult out;
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "File not opened eid={} peid={} sfid={} client={}", entry->entry_id,
           entry->parent_entry_id, StringTk::UIntToHexStr(sfid), client);
  ChunkApp* app = ChunkApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (!store) {
    out.err = OrvuErr::InternalError;
  } else {
    OpenContext ctx;
    ctx.entry = entry;
    ctx.access_flags = accessFlags;
    ctx.share_access = sharedAccess;
    out.err = store->OpenFile(ctx);
    out.file = std::move(ctx.file);
    out.dir = std::move(ctx.dir);
  }
  if (out.err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to open eid={} peid={} sfid={} client={} err={}", entry->entry_id,
             entry->parent_entry_id, StringTk::UIntToHexStr(sfid), client, OrvuErrToStr(out.err));
  }
  return out;
}
