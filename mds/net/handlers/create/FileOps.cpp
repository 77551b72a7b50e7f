/*
 * Makes new files for the creating handlers and carries directory times between mirror buddies.
 * CreateFile settles the stripe pattern first and only then looks up the metadata store, which
 * makes the entry. The functions keep no state of their own; the store comes from the calling
 * thread's application.
 */
#include "mds/net/handlers/create/FileOps.h"

#include <fmt/format.h>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/MirroredTimestamps.h"
#include "common/net/message/StatData.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/Log.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/DiskFileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace FileOps {

std::string CreateFileInfoToStr(const CreateFileInfo& info) {
  return fmt::format(
      "(name={} eid={} uid={} gid={} mode={} mask={} times={} timens={}link.key={} link.id={} link.fsize={} "
      "s3_size={})",
      info.name, info.eid, info.uid, info.gid, info.mode, info.umask, info.create_time.sec, info.create_time.nsec,
      info.link_key, info.link_id, info.link_file_size, info.s3_size);
}

bool IsValidEntryId(const std::string& id) {
  if (!removal_tk::IsPlainId(id) || id.size() > 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

OrvuErr CreateFile(std::shared_ptr<DirInode>& dir, CreateFileInfo* info, const std::list<uint16_t>* preferredTargets,
                   unsigned numTargets, unsigned chunkSize, std::unique_ptr<StripePattern> pattern,
                   EntryInfo* outEntryInfo, DiskFileInode* outInode, uint16_t poolId) {
  // Holds the reason when the directory yields no pattern. A pattern passed in leaves it
  // untouched, and the target, chunk and pool arguments then go unused.
  OrvuErr err = OrvuErr::DontExist;
  if (!pattern) pattern = dir->CreateFileStripePattern(preferredTargets, numTargets, chunkSize, poolId, err);
  // A pattern without targets is refused like a missing one, as the file would have nowhere to put
  // data.
  if (!pattern || pattern->ImmutableStripeOsds().empty()) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to create stripe pattern finfo={}", CreateFileInfoToStr(*info));
    // Just these three reasons reach the caller as they are; another one, such as the initial
    // DontExist, becomes InternalError.
    if (err == OrvuErr::NoSpaceLeft || err == OrvuErr::IoError || err == OrvuErr::ReadonlyFilesystem) return err;
    return OrvuErr::InternalError;
  }
  MetaStore* store = nullptr;
  if (StoreApp* app = StoreApp::OfCurrentThread()) store = app->store_meta_store();
  if (store == nullptr) return OrvuErr::InternalError;
  // The pattern's ownership passes to the store here, so it must not be used afterwards.
  return store->MakeFile(dir, info, std::move(pattern), outEntryInfo, outInode);
}

MirroredTimestamps ReadTimestamps(DirInode& dir) {
  StatData st;
  // One Stat call supplies all four times, seconds and nanoseconds alike.
  dir.Stat(st, nullptr, nullptr);
  MirroredTimestamps times;
  times.btime = {st.btime.sec, st.btime.nsec};
  times.ctime = {st.ctime.sec, st.ctime.nsec};
  times.mtime = {st.mtime.sec, st.mtime.nsec};
  times.atime = {st.atime.sec, st.atime.nsec};
  return times;
}

void ApplyTimestamps(DirInode& dir, const MirroredTimestamps& times) {
  // The caller gets no result, so a failure shows up only in this warning.
  if (OrvuErr err = dir.SetTimestamps(times); err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to update dir timestamps err={}", OrvuErrToStr(err));
  }
}

}  // namespace FileOps
