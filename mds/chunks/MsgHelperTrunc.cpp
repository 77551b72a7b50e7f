#include "mds/chunks/MsgHelperTrunc.h"

#include <mutex>
#include <shared_mutex>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/StripePattern.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/threading/Work.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/ChunkFanOut.h"
#include "mds/chunks/TruncChunkFileWork.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"

using chunks::ChunkApp;
using chunks::ChunkTargets;

namespace {

OrvuErr MapStorageErr(OrvuErr err) {
  if (err != OrvuErr::IoError && err != OrvuErr::ReadonlyFilesystem) return err;
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to trunc chunk file err={}, convert to err={}", OrvuErrToStr(err),
           OrvuErrToStr(OrvuErr::RemoteFilesystemError));
  return OrvuErr::RemoteFilesystemError;
}

}  // namespace

bool MsgHelperTrunc::IsTruncChunkRequired(std::shared_ptr<FileInode>& inode, EntryInfo* entry, long length) {
  (void)entry;
  auto [err, stat] = inode->GetStat(false);
  if (err != OrvuErr::OK) return true;  // outdated: the stored size can't be trusted
  return stat.size != length;
}

long MsgHelperTrunc::getNodeLocalTruncPos(long length, StripePattern& pattern, unsigned long targetIdx) {
  const long c = static_cast<long>(pattern.chunk_size());
  const long n = static_cast<long>(pattern.ImmutableStripeOsds().size());
  if (c <= 0 || n <= 0 || length < 0) return 0;
  const long d = (length % (n * c)) / c;
  const long e = length & (c - 1);
  const long b = (length - e - c * d) / n;
  const long i = static_cast<long>(targetIdx);
  long pos = i < d ? b + c : (i == d ? b + e : b);
  return pos < 0 ? 0 : pos;
}

long MsgHelperTrunc::getNodeLocalOffset(long pos, long chunkSize, unsigned long numTargets, unsigned long targetIdx) {
  if (chunkSize <= 0 || numTargets == 0) return 0;
  const long e = pos & (chunkSize - 1);
  return e + (pos - e - chunkSize * static_cast<long>(targetIdx)) / static_cast<long>(numTargets);
}

OrvuErr MsgHelperTrunc::truncChunkFileParallel(std::shared_ptr<FileInode>& inode, EntryInfo* entry, long length,
                                               bool sendOwner, bool sendProjectId, unsigned long projectId,
                                               unsigned int userId, const FileS3Info& s3,
                                               std::vector<DynamicFileAttribs>& attribs) {
  (void)entry;
  if (length < 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Refused to trunc chunk files to a negative length. eid={}, length={}",
             inode->eid(), length);
    return OrvuErr::InvalidArgument;
  }
  const uint64_t timesAsked = inode->TimesSetCount();
  const ChunkTargets targets = chunks::CopyTargets(*inode);
  const size_t n = targets.size();
  // The frame every work points into; RunWorks returns only after all of them counted.
  std::vector<OrvuErr> results(n, OrvuErr::OK);
  SynchronizedCounter counter;
  const PathInfo path = chunks::CopyPathInfo(*inode);
  attribs.resize(n);
  const std::string eid = inode->eid();

  std::vector<std::unique_ptr<Work>> works;
  works.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const long pos = targets.pattern ? getNodeLocalTruncPos(length, *targets.pattern, i) : 0;
    uint32_t uid = 0, gid = 0;
    bool s3Seek = false;
    {
      std::shared_lock lock(inode->inode_lock());
      uid = inode->disk_inode().stat.uid;
      gid = inode->disk_inode().stat.gid;
      s3Seek = inode->disk_inode().IsSupportS3Seek();
    }
    auto work = std::make_unique<chunks::TruncChunkFileWork>(eid, pos, targets.pattern, targets.ids[i], &path,
                                                              &attribs[i], &results[i], &counter, userId, s3, s3Seek);
    if (sendOwner) work->SetOwner(uid, gid);
    if (sendProjectId) work->SetProjectId(projectId);
    works.push_back(std::move(work));
  }
  chunks::RunWorks(ChunkApp::OfCurrentThread(), works, counter);

  OrvuErr result = OrvuErr::OK;
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    if (results[i] != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to trunc the oss server chunk files. eid={}", eid);
      attribs[i].failed = true;
      result = results[i];
      continue;
    }
    sum += attribs[i].hot_size;
  }
  {
    std::unique_lock lock(inode->inode_lock());
    inode->disk_inode().hot_size = static_cast<uint64_t>(sum);
  }
  inode->SetDynAttribs(attribs, false, timesAsked);
  return result;
}

OrvuErr MsgHelperTrunc::truncChunkFile(std::shared_ptr<FileInode>& inode, EntryInfo* entry, long length,
                                       bool sendOwner, bool sendProjectId, unsigned long projectId,
                                       unsigned int userId, const FileS3Info& s3,
                                       std::vector<DynamicFileAttribs>& attribs) {
  return MapStorageErr(
      truncChunkFileParallel(inode, entry, length, sendOwner, sendProjectId, projectId, userId, s3, attribs));
}

OrvuErr MsgHelperTrunc::truncFile(EntryInfo* entry, long length, bool sendOwner, bool sendProjectId,
                                  unsigned long projectId, unsigned int userId, const FileS3Info& s3,
                                  std::vector<DynamicFileAttribs>& attribs) {
  ChunkApp* app = ChunkApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (!store) return OrvuErr::InternalError;
  FileRefOut ref = store->RefFile(entry, true, false, true, false, false);
  if (!ref.file) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
  OrvuErr err = MapStorageErr(
      truncChunkFileParallel(ref.file, entry, length, sendOwner, sendProjectId, projectId, userId, s3, attribs));
  if (err != OrvuErr::OK) return err;
  return ref.file->SaveToDisk(entry, false);
}
