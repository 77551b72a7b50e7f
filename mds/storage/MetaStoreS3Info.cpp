/*
 * Gathers what a client or tool needs to reach a file's data in S3: layer, bucket ids, object key,
 * etag, chunk size and S3 size. Small readers copy inode fields into a local view, each under a
 * shared lock it drops before returning, so no inode lock is held during bucket lookups or the
 * download that follows a miss. The view is therefore no single snapshot, as fields from different
 * readers may straddle a change. The two loaders look the buckets up themselves, while the DFS
 * variant is handed a bucket id and only copies.
 */
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/net/message/PathInfo.h"
#include "common/net/message/S3BucketInfo.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StorageTk.h"
#include "mds/storage/DfsFileInfo.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreLog.h"

using storelog::Esc;

namespace {

// The values of the inode these operations read, each under the lock that guards it.
struct InodeS3View {
  uint32_t tiering_id = 0;
  uint32_t link_id = 0;
  int64_t size = 0;
  std::string eid;
  uint32_t chunk_size = 0;
  int64_t s3_size = -1;
  std::string key;
  std::string etag;
  bool s3_seek = false;
};

uint32_t ReadTieringId(FileInode& file) {
  std::shared_lock lock(file.inode_lock());
  return file.disk_inode().tiering_id;
}

// Takes s3_lock, as the key and etag reader does, while the tiering id is read under inode_lock.
uint32_t ReadLinkId(FileInode& file) {
  std::shared_lock lock(file.s3_lock());
  return file.disk_inode().s3link_id;
}

void ReadSizeAndEid(FileInode& file, InodeS3View& v) {
  std::shared_lock lock(file.inode_lock());
  v.size = file.disk_inode().stat.size;
  v.eid = file.disk_inode().eid;
}

// A file without a stripe pattern yields chunk size 0.
void ReadPatternAndS3Size(FileInode& file, InodeS3View& v) {
  std::shared_lock lock(file.inode_lock());
  const DiskFileInode& d = file.disk_inode();
  v.chunk_size = d.pattern ? d.pattern->chunk_size() : 0;
  // The record keeps "none" as all ones, which is -1 here.
  v.s3_size = static_cast<int64_t>(d.s3_size);
  v.s3_seek = d.IsSupportS3Seek();
}

void ReadKeyAndEtag(FileInode& file, InodeS3View& v) {
  std::shared_lock lock(file.s3_lock());
  v.key = file.disk_inode().s3_key;
  v.etag = file.disk_inode().etag;
}

StoreApp& App() {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app != nullptr ? *app : StoreApp::None();
}

}  // namespace

// Returns 0 when the link is unknown; both loaders take 0 as a miss, download the S3 tables and
// ask once more.
uint32_t MetaStore::GetLinkBucket(uint32_t linkId) {
  uint32_t bucket = 0;
  if (!App().GetLinkBucketID(linkId, &bucket)) {
    STORE_TOPIC_LOG(LogTopic::kS3, "GetBucketID", kLogWarn, "Failed to find bucket from link={}", linkId);
    return 0;
  }
  return bucket;
}

// Holding the tiering lock shared makes the read wait for an exclusive holder to finish. The lock
// is released by hand, so an early return added in between would leave it held.
uint32_t MetaStore::ReadLayerAfterTiering(FileInode& file) {
  file.LockTieringShared();
  uint32_t layer;
  {
    std::shared_lock lock(file.inode_lock());
    layer = file.disk_inode().tiering_layer;
  }
  file.UnlockTiering(false);
  return layer;
}

// Fills ctx.s3_info in place, so after an error it may be partly filled.
OrvuErr MetaStore::LoadS3Info(std::shared_ptr<FileInode> file, OpenContext& ctx) {
  FileS3Info& info = ctx.s3_info;
  InodeS3View v;
  v.tiering_id = ReadTieringId(*file);
  v.link_id = ReadLinkId(*file);
  info.link_id = v.link_id;
  // Comes before the capability check, so that clients without S3 support can still open plain
  // files.
  if (v.tiering_id == 0 && v.link_id == 0) return OrvuErr::OK;

  if (!ctx.s3_capable) {
    STORE_TOPIC_LOG(LogTopic::kS3, "LoadS3Info", kLogWarn, "Dont support open by old client eid={} link={} tieirng={}",
              Esc(file->eid()), v.link_id, v.tiering_id);
    return OrvuErr::NotSupported;
  }

  ReadSizeAndEid(*file, v);
  const uint32_t layer = ReadLayerAfterTiering(*file);
  // Local gives 0, mixed 2 and every other layer 1; the bucket-link loader below reports mixed as
  // 1 instead.
  info.ons3 = layer == kLayerLocal ? 0 : layer == kLayerMixed ? 2 : 1;

  StoreApp& app = App();
  if (v.tiering_id != 0) {
    // A download is tried only after a local miss. If it fails the open fails, even for a local
    // file; if it succeeds but the bucket is still unknown, a local file passes.
    if (!app.GetBucketInfo(v.tiering_id, info.buckets)) {
      if (!app.DownloadAndSyncS3Info()) {
        STORE_TOPIC_LOG(LogTopic::kS3, "LoadS3Info", kLogWarn, "Load s3info err eid={} tid={}", Esc(v.eid), v.tiering_id);
        return OrvuErr::RpcSendFailed;
      }
      if (!app.GetBucketInfo(v.tiering_id, info.buckets)) {
        STORE_TOPIC_LOG(LogTopic::kS3, "LoadS3Info", kLogInfo, "Load bucket err, may deleted eid={} tid={}", Esc(v.eid),
                  v.tiering_id);
        // Data that is only on the storage targets can still be read.
        if (layer != kLayerLocal) return OrvuErr::NotSupported;
      }
    }
    if (info.buckets.backup_bucket_id != 0 && info.buckets.state == S3BucketInfo::kUp) {
      STORE_TOPIC_LOG(LogTopic::kS3, "LoadS3Info", kLogInfo, "Eid={} in S3 mirror table and skip default object storage.",
                Esc(v.eid));
      // Changes the state only in the info handed out.
      info.buckets.state = S3BucketInfo::kDown;
    }
  } else {
    // Read again, so the later value goes out; if the link has gone by now it is 0, and the bucket
    // lookup below is skipped.
    info.link_id = ReadLinkId(*file);
    ReadKeyAndEtag(*file, v);
    info.key = v.key;
    info.etag = v.etag;
  }

  ReadPatternAndS3Size(*file, v);
  info.strip = v.chunk_size;
  info.s3size = v.s3_size;

  // A tiered file that also has a link id gets here too, and the link's bucket then replaces the
  // default bucket found by tiering id.
  if (info.link_id != 0) {
    info.buckets.default_bucket_id = GetLinkBucket(info.link_id);
    if (info.buckets.default_bucket_id == 0) {
      // A failed download has no return of its own here: the repeated lookup decides.
      if (!app.DownloadAndSyncS3Info()) storelog::Assert(info.ToStr());
      info.buckets.default_bucket_id = GetLinkBucket(info.link_id);
      if (info.buckets.default_bucket_id == 0) {
        STORE_TOPIC_LOG(LogTopic::kS3, "LoadS3Info", kLogWarn, "Dont support open with del link eid={} link={}",
                  Esc(v.eid), info.link_id);
        if (layer != kLayerLocal) return OrvuErr::NotSupported;
      }
    }
  }

  STORE_TOPIC_LOG(LogTopic::kS3, "LoadS3Info", kLogDbg, "Returned eid={} fsize={} s3={} layer={}", Esc(v.eid), v.size,
            Esc(info.ToStr()), layer);
  return OrvuErr::OK;
}

// Returns OK even when no bucket is found, so a caller has to look at default_bucket_id, which is
// then 0.
OrvuErr MetaStore::LoadBucketlinkInfoFromInode(std::shared_ptr<FileInode> file, FileS3Info& info) {
  InodeS3View v;
  ReadSizeAndEid(*file, v);
  const uint32_t layer = ReadLayerAfterTiering(*file);
  info.ons3 = layer == kLayerS3 || layer == kLayerMixed ? 1 : 0;
  info.link_id = ReadLinkId(*file);
  ReadKeyAndEtag(*file, v);
  info.key = v.key;
  info.etag = v.etag;

  ReadPatternAndS3Size(*file, v);
  // Preconditions: no tiering id, a link id, and a record that supports S3 seek.
  if (ReadTieringId(*file) != 0) storelog::Assert("");
  if (info.link_id == 0) storelog::Assert(Esc(v.eid));
  if (!v.s3_seek) storelog::Assert("");
  info.strip = v.chunk_size;

  info.buckets.default_bucket_id = GetLinkBucket(info.link_id);
  if (info.buckets.default_bucket_id == 0) {
    if (!App().DownloadAndSyncS3Info()) storelog::Assert(info.ToStr());
    info.buckets.default_bucket_id = GetLinkBucket(info.link_id);
  }
  info.s3size = v.s3_size;
  if (info.buckets.default_bucket_id == 0) {
    STORE_TOPIC_LOG(LogTopic::kS3, "LoadBucketlinkInfoFromInode", kLogWarn, "Dont support open with del link eid={} link={}",
              Esc(v.eid), info.link_id);
  }
  STORE_TOPIC_LOG(LogTopic::kS3, "LoadBucketlinkInfoFromInode", kLogDbg, "Returned eid={} fsize={} s3={} layer={}",
            Esc(v.eid), v.size, Esc(info.ToStr()), layer);
  return OrvuErr::OK;
}

// Takes the layer without the tiering lock, so it does not wait for a tiering run as the loaders
// do.
void MetaStore::FillDfsFileInfo(std::shared_ptr<FileInode>& file, uint32_t bucketId, DFS::FileInfo& out,
                                const EntryInfo& entry, std::string key) {
  std::shared_ptr<StripePattern> pattern;
  std::string eid;
  {
    std::shared_lock lock(file->inode_lock());
    const DiskFileInode& d = file->disk_inode();
    out.s3_info.ons3 = d.tiering_layer == kLayerS3 || d.tiering_layer == kLayerMixed ? 1 : 0;
    out.tiering = d.tiering_id;
    // The shared pointer keeps the pattern alive for the clone made after the lock is dropped.
    pattern = d.pattern;
    out.s3_info.s3size = static_cast<int64_t>(d.s3_size);
    out.path_info.orig_parent_uid = d.orig_parent_uid;
    out.path_info.orig_parent_eid = d.orig_peid;
    out.size = d.stat.size;
    out.proj = d.project_id;
    out.nr_hardlinks = d.stat.nlink;
    eid = d.eid;
  }
  {
    std::shared_lock lock(file->s3_lock());
    out.s3_info.etag = file->disk_inode().etag;
  }
  out.s3_info.strip = pattern ? pattern->chunk_size() : 0;
  out.s3_info.buckets.default_bucket_id = bucketId;
  out.pattern.reset(pattern ? pattern->clone() : nullptr);
  out.entry = entry;
  // A given key is used unchanged; an empty one becomes "ec/" plus the chunk path, which needs
  // path_info and eid filled in above.
  out.s3_info.key = !key.empty() ? std::move(key) : "ec/" + StorageTk::GetFileChunkPath(&out.path_info, eid);
}
