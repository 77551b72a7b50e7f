// Creation of files (inlined in their dentry) and of the records of directories.
#include <time.h>

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/net/message/StripePattern.h"
#include "common/toolkit/StorageTk.h"
#include "common/toolkit/Time.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PosixACL.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreLog.h"

namespace {

using storelog::Esc;

// The type bits sit in the top hex digit of a 16-bit mode. Mode 0x41ED (040755) masks to 0x4000
// and counts as a directory, while 0x81A4 (0100644) masks to 0x8000 and does not.
constexpr uint32_t kModeTypeMask = 0xF000;
constexpr uint32_t kModeDir = 0x4000;
// Set on each dentry that MakeFile builds, whatever the directory's own flags are.
constexpr uint16_t kDentryFlagAlways = 0x2;
constexpr uint16_t kDentryFlagS3Seek = 0x80;

// A thread with no app bound to it gets the None() instance, so callers can use the reference
// without a null test. What the app hands out, such as meta_kv(), may still be null and is tested
// where it is used.
StoreApp& App() {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app != nullptr ? *app : StoreApp::None();
}

// The level is tested before fmt::format runs, so a disabled message costs no formatting. The
// do/while wrapper makes the macro a single statement that can stand in an unbraced if.
#define S3_LOG(fn, level, ...)                                                                        \
  do {                                                                                                \
    if (ORVU_LOG_ENABLED(LogTopic::kS3, level)) {                                                     \
      Logger::logger_->Log(LogTopic::kS3, (level), (fn), __LINE__, fmt::format(__VA_ARGS__).c_str()); \
    }                                                                                                 \
  } while (0)

// The directory fields a new file inherits, each read under the directory's read lock.
struct DirFields {
  std::string eid;
  uint32_t uid = 0;
  uint32_t link_id = 0;
  uint32_t tiering_id = 0;
  uint64_t project_id = 0;
  bool mirrored = false;
  bool s3seek = false;
  // Used only to build the key under which the new name is remembered in twin_checks_.
  std::string dentries;
};

// Takes a snapshot, so the rest of MakeFile works on one set of values and need not hold the
// directory lock while it calls into the directory again. A change to the directory after this
// point does not reach the file being created.
DirFields ReadDirFields(DirInode& dir) {
  DirFields f;
  {
    std::shared_lock lock(dir.lock());
    f.eid = dir.disk_inode().eid;
    f.link_id = dir.disk_inode().s3link_id;
    f.tiering_id = dir.disk_inode().tiering_id;
    f.project_id = dir.disk_inode().project_id;
    f.mirrored = dir.IsMirrored();
    // Read with the rest: a concurrent attribute change writes it under the lock.
    f.uid = dir.disk_inode().stat.uid;
    f.dentries = dir.dentry_cache().dentries_path();
  }
  f.s3seek = dir.IsSupportS3Seek();
  return f;
}

// The S3 and erasure-coding rules of a new file's pattern; InvalidArgument when it breaks one.
OrvuErr CheckPattern(const StripePattern& pattern, bool s3Rule) {
  if (s3Rule && pattern.chunk_size() < MetaStore::kMinS3ChunkSize) {
    S3_LOG("MakeFile", kLogErr, "Failed to make file, stripe must between [{}, {}]", MetaStore::kMinS3ChunkSize,
           MetaStore::kMaxS3ChunkSize);
    return OrvuErr::InvalidArgument;
  }
  if (pattern.type() == StripePatternType::kEC) {
    const auto& ec = static_cast<const ECPattern&>(pattern);
    const int32_t block = static_cast<int32_t>(ec.block_size);
    const int32_t dnum = static_cast<int32_t>(ec.data_blocks);
    // Multiplied in 64 bits, because two large 32-bit factors could overflow an int32_t.
    const int64_t product = static_cast<int64_t>(block) * dnum;
    const int64_t strip = pattern.chunk_size();
    // The first test also keeps a zero product away from the modulo. With blocks of 65536 and 4
    // data blocks the product is 262144: a strip of 1048576 passes, 393216 fails with remainder
    // 131072, and 131072 fails as smaller than the product.
    if (product <= 0 || strip < product || strip % product != 0) {
      S3_LOG("MakeFile", kLogErr,
             "Strip size must be a multiple of (EC data blocks * block size) and exceed that valueblock={} dnum={} "
             "strip={}",
             block, dnum, strip);
      return OrvuErr::InvalidArgument;
    }
  }
  return OrvuErr::OK;
}

// Step of the parent's default ACL: the mode narrowed to it (or by the umask without one), and
// the access ACL the new file must carry when the mode cannot say it all.
OrvuErr ApplyDefaultAcl(DirInode& dir, const std::string& dirId, CreateFileInfo& info, std::vector<char>* accessAcl) {
  // Having no default ACL is the ordinary case and not an error. Any other load failure stops the
  // creation, since the file's permissions could not be worked out.
  xattr::ValueResult value = dir.GetDefaultAcl(MetaStore::kMaxAclSize);
  if (value.err == OrvuErr::NoDataAvailable) {
    // Only permission bits named in the umask are cleared: 0666 with umask 022 becomes 0644.
    info.mode &= ~static_cast<int32_t>(info.umask);
    return OrvuErr::OK;
  }
  if (value.err != OrvuErr::OK) {
    STORE_LOG("MakeFile", kLogWarn, "Failed to load default ACL dir={} err={}", Esc(dirId), OrvuErrToStr(value.err));
    return OrvuErr::InternalError;
  }
  PosixACL acl;
  if (!acl.decodeXAttr(value.value)) {
    STORE_LOG("MakeFile", kLogWarn, "Failed to decode default ACL dir={}", Esc(dirId));
    return OrvuErr::InternalError;
  }
  // An ACL that decodes to no entries is treated like a missing one, so the umask applies here
  // too.
  if (acl.entries().empty()) {
    info.mode &= ~static_cast<int32_t>(info.umask);
    return OrvuErr::OK;
  }
  bool needsAcl = false;
  // The work is done on a local, so info.mode changes only once modifyModeBits has succeeded. The
  // umask plays no part on this path.
  int mode = info.mode;
  OrvuErr err = acl.modifyModeBits(mode, needsAcl);
  if (err != OrvuErr::OK) return err;
  info.mode = mode;
  // accessAcl stays empty when the mode bits suffice, and MakeFile takes empty to mean there is
  // nothing to store.
  if (needsAcl) acl.encodeXAttr(*accessAcl);
  return OrvuErr::OK;
}

StatTime CreationTime(const CreateFileInfo& info) {
  // Seconds of -1 mean "use the current time". Any other value, 0 included, is taken as the caller
  // gave it.
  if (info.create_time.sec != -1) return info.create_time;
  struct timespec ts {};
  Time::ReadClock(CLOCK_REALTIME, &ts);
  return StatTime{ts.tv_sec, ts.tv_nsec};
}

}  // namespace

// Checks come first, then the inode is built in memory, stored inside its dentry, given its access
// ACL, and last recorded in the database. The call changes info->mode when client ACLs are
// enabled, even if a later step fails, and it takes ownership of pattern.
OrvuErr MetaStore::MakeFile(std::shared_ptr<DirInode>& dir, CreateFileInfo* info, std::unique_ptr<StripePattern> pattern,
                            EntryInfo* outEntry, DiskFileInode* outInode) {
  StoreApp& app = App();
  // The counter advances even when a later step refuses the file.
  const std::string eid = info->eid.empty() ? StorageTk::GenerateEntryID(app.local_node_id()) : info->eid;
  if ((static_cast<uint32_t>(info->mode) & kModeTypeMask) == kModeDir) return OrvuErr::InvalidArgument;
  if (!dir || !pattern) {
    storelog::Assert("make file without directory or pattern");
    return OrvuErr::InvalidArgument;
  }

  DirFields d = ReadDirFields(*dir);
  // One of the three is enough: a link asked for by the caller, a link on the directory, or a
  // tiering id on the directory.
  const bool s3Rule = info->link_id != 0 || d.link_id != 0 || d.tiering_id != 0;
  if (OrvuErr err = CheckPattern(*pattern, s3Rule); err != OrvuErr::OK) return err;

  std::vector<char> accessAcl;
  if (app.enable_client_acl()) {
    if (OrvuErr err = ApplyDefaultAcl(*dir, d.eid, *info, &accessAcl); err != OrvuErr::OK) return err;
  }

  const StatTime t = CreationTime(*info);
  DiskFileInode inode(eid);
  inode.feature_flags = DiskFileInode::kFlagProjectId;
  if (d.mirrored) inode.feature_flags |= DiskFileInode::kFlagMirrored;
  if (d.s3seek) inode.feature_flags |= DiskFileInode::kFlagS3Seek;
  // The flag is set only when the file's owner differs from the directory's; orig_parent_uid below
  // is filled in either case.
  if (info->uid != d.uid) inode.feature_flags |= DiskFileInode::kFlagOrigUid;
  inode.stat.flags = 0;
  inode.stat.size = 0;
  inode.stat.btime = inode.stat.ctime = inode.stat.mtime = inode.stat.atime = t;
  inode.stat.nlink = 1;
  inode.stat.mode = static_cast<uint32_t>(info->mode);
  inode.stat.uid = info->uid;
  inode.stat.gid = info->gid;
  // Starts with one zero per target that the pattern reports as assigned.
  inode.stat.target_blocks.assign(pattern->AssignedNrOsds(), 0);
  // The inode gets its own copy because the original is moved into outInode at the end.
  inode.pattern.reset(pattern->clone());
  inode.orig_parent_uid = d.uid;
  inode.orig_peid = d.eid;
  inode.tiering_id = d.tiering_id;
  inode.tiering_layer = kLayerLocal;
  inode.project_id = d.project_id;
  inode.s3link_id = d.link_id;
  // All bits set is the value kept by a file without a link; a linked file overwrites it below.
  inode.s3_size = ~uint64_t{0};

  // A requested link must be the directory's own. Asking for link 7 in a directory with link 9, or
  // with none (0), is refused, and this happens before anything is written.
  if (info->link_id != 0 && info->link_id != d.link_id) {
    STORE_LOG("MakeFile", kLogWarn, "Different s3linkid detail_linkid={} dir_linkid={}", info->link_id, d.link_id);
    return OrvuErr::InvalidArgument;
  }
  if (info->link_id != 0) {
    inode.s3_key = info->link_key;
    inode.stat.size = static_cast<int64_t>(info->link_file_size);
    inode.s3link_id = info->link_id;
    inode.etag = info->etag;
    inode.s3_size = static_cast<uint64_t>(info->s3_size);
    // Preload takes precedence. Without it, any nonzero link_mixed raises the layer by exactly
    // one, so 1 and 5 give the same result.
    inode.tiering_layer = info->link_preload ? kLayerMixed : kLayerS3 + (info->link_mixed != 0 ? 1 : 0);
  }
  const uint32_t layer = inode.tiering_layer;

  const DirEntryType type = DiskDentryAndFileInode::EntryTypeFromMode(static_cast<uint32_t>(info->mode));
  const uint32_t owner = app.LocalOwnerId(d.mirrored);
  auto dentry = std::make_shared<Dentry>(type, info->name, eid, owner);
  uint16_t dflags = DiskDentry::kFlagInlined | kDentryFlagAlways;
  if (d.mirrored) dflags |= DiskDentry::kFlagMirrored;
  if (d.s3seek) dflags |= kDentryFlagS3Seek;
  dentry->set_feature_flags(dflags);
  // The inode travels inside the dentry, so the single CreateDentry call below stores name and
  // inode together. Fields set on the local inode after this line would not reach it.
  dentry->mutable_inode() = inode;

  EntryInfo entry(owner, d.eid, eid, info->name, type,
                  EntryInfo::kFlagInlined | (d.mirrored ? EntryInfo::kFlagMirrored : 0));
  // Filled before the dentry exists, so callers must go by the returned error and not by this
  // output.
  if (outEntry != nullptr) *outEntry = entry;

  const uint64_t twin_key = TwinChecks::KeyOf(d.dentries, info->name, eid);
  OrvuErr err = dir->CreateDentry(*dentry, info->path, false, info->dir_times);
  // The name was linked to its entry-id file right here: its lookups need not look.
  if (err == OrvuErr::OK) twin_checks_.Remember(twin_key);
  if (err != OrvuErr::OK) {
    STORE_LOG("MakeFile", kLogInfo, "Failed to make dentry neweid={} peid={} err={}", Esc(eid), Esc(d.eid),
              OrvuErrToStr(err));
    // Whatever happens in this branch, the caller still receives AlreadyExist; the branch only
    // updates the file that already holds the name.
    if (err == OrvuErr::AlreadyExist && layer == kLayerMixed) {
      // A linked object that now also lies locally: the existing file of that name goes mixed.
      auto [lookupErr, existing] = dir->GetDentry(info->name);
      if (lookupErr != OrvuErr::OK) return err;
      EntryInfo existingEntry = existing->FetchEi(d.eid);
      FileRefOut ref = RefFile(dir, &existingEntry, true, false);
      if (!ref.file) {
        STORE_LOG("MakeFile", kLogWarn, "Failed to ref file peid={} eid={} err={}", Esc(d.eid),
                  Esc(existingEntry.entry_id), OrvuErrToStr(ref.err));
        return err;
      }
      uint32_t oldLayer;
      {
        // The lock covers just this read and is released before SetTieringLayer is called on the
        // same file.
        std::shared_lock lock(ref.file->inode_lock());
        oldLayer = ref.file->disk_inode().tiering_layer;
      }
      // Only a file lying purely in S3 is switched. One that is already mixed, or purely local,
      // keeps its layer and gets no switch record.
      if (oldLayer == kLayerS3) {
        OrvuErr setErr = ref.file->SetTieringLayer(&existingEntry, kLayerMixed);
        if (setErr != OrvuErr::OK) {
          STORE_LOG("MakeFile", kLogWarn, "Failed to set layer peid={} eid={} err={}", Esc(d.eid),
                    Esc(existingEntry.entry_id), OrvuErrToStr(setErr));
        }
        if (info->link_id != 0 && app.meta_kv() != nullptr) {
          const auto secs = static_cast<uint64_t>(t.sec);
          (void)app.meta_kv()->TieringAppendSwitch(kv::S3FileId(existingEntry.entry_id, 0, info->link_id),
                                                   existingEntry.parent_entry_id, secs, secs, secs, kLayerMixed,
                                                   static_cast<int64_t>(info->link_file_size));
        }
      }
    }
    return err;
  }

  // The access ACL comes before any database record, so a refused one leaves nothing behind.
  if (!accessAcl.empty()) {
    OrvuErr aclErr = dir->SetXattr(&entry, PosixACL::accessACLXAttrName, accessAcl, 0, false);
    if (aclErr != OrvuErr::OK) {
      STORE_LOG("MakeFile", kLogWarn, "Failed to set file ACL peid={} eid={} err={}", Esc(d.eid), Esc(eid),
                OrvuErrToStr(aclErr));
      // A file without the ACL its parent prescribes would grant more than asked: it goes again.
      OrvuErr rmErr = dir->UnlinkSubFile(dentry, kUnlinkEidFile | kUnlinkName, info->path);
      if (rmErr != OrvuErr::OK) {
        STORE_LOG("MakeFile", kLogWarn, "Failed to remove file without ACL peid={} eid={} err={}", Esc(d.eid),
                  Esc(eid), OrvuErrToStr(rmErr));
      }
      // The caller sees InternalError rather than aclErr, whether or not the removal worked; the
      // details are only in the log.
      return OrvuErr::InternalError;
    }
  }

  if (outInode != nullptr) {
    outInode->stat.flags = 0;
    outInode->stat.size = 0;
    outInode->stat.btime = outInode->stat.ctime = outInode->stat.mtime = outInode->stat.atime = t;
    outInode->stat.stat_aux = 0;
    outInode->stat.nlink = 1;
    outInode->stat.mode = inode.stat.mode;
    outInode->stat.uid = inode.stat.uid;
    outInode->stat.gid = inode.stat.gid;
    outInode->stat.target_blocks = inode.stat.target_blocks;
    // pattern is null from here on, so every use of it has to come earlier.
    outInode->pattern = std::move(pattern);
    outInode->eid = eid;
    outInode->project_id = inode.project_id;
  }
  MetaKV* kv = app.meta_kv();
  // The file already exists at this point, so results of the database calls are dropped and do not
  // undo it. A file with neither preload nor a link writes no record.
  if (kv != nullptr) {
    const auto secs = static_cast<uint64_t>(t.sec);
    // The id comes from the inode, so a preload without its own link_id is recorded under the
    // directory's link.
    if (info->link_preload) (void)kv->BucketLinkAdd(inode.s3link_id, t.sec, eid, d.eid, inode.project_id);
    if (info->link_id != 0) {
      (void)kv->TieringAppendSwitch(kv::S3FileId(eid, 0, info->link_id), d.eid, secs, secs, secs,
                                    static_cast<int>(layer), static_cast<int64_t>(info->link_file_size));
    }
  } else if (info->link_preload || info->link_id != 0) {
    storelog::Assert("no database for the S3 records of " + Esc(eid));
  }
  return OrvuErr::OK;
}

// The caller must have filled the directory's inode beforehand, since CreateOnDisk gets no other
// input. Its error is passed on unchanged.
OrvuErr MetaStore::MakeDir(DirInode& dir) {
  OrvuErr err = dir.CreateOnDisk();
  STORE_LOG("MakeDir", kLogDbg, "Make dir={} got err={}", Esc(dir.disk_inode().eid), OrvuErrToStr(err));
  return err;
}

// Hands both ACLs to CreateOnDisk along with the creation. Unlike the overload without ACLs, a
// failure is logged at info level, so it shows without debug logging.
OrvuErr MetaStore::MakeDir(DirInode& dir, const std::vector<char>& defaultAcl, const std::vector<char>& accessAcl) {
  OrvuErr err = dir.CreateOnDisk(defaultAcl, accessAcl);
  STORE_LOG("MakeDir", err == OrvuErr::OK ? kLogDbg : kLogInfo, "Make dir={} got err={}", Esc(dir.disk_inode().eid),
            OrvuErrToStr(err));
  return err;
}
