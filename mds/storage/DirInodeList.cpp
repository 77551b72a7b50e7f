// Reading a directory inode's entries: the listing with its filters, the recount of the entry
// counters, the conversion between the plain and the mirrored tree, and the uncached stat.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/toolkit/Time.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/StoreLog.h"
#include "mds/storage/StoreSys.h"

namespace {

using storelog::Esc;

// Also serves as the end test in RefreshDentNrUnlocked: a page with fewer names than this is the
// last one.
constexpr uint32_t kRecountBatch = 128;
constexpr const char* kInvalidEntryId = "<invalid>";

// The timespec starts zeroed, so a clock read that leaves it untouched gives second 0, which the
// policy branch of ListInternal takes as a clock failure.
StatTime Now() {
  struct timespec ts {};
  Time::ReadClock(CLOCK_REALTIME, &ts);
  return StatTime{ts.tv_sec, ts.tv_nsec};
}

// Closes the directory stream on every way out.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// What one listed name carries besides its name.
struct EntryDetails {
  DirEntryType type = DirEntryType::kInvalid;
  std::string eid;
  uint32_t owner = 0;
  uint32_t flags = 0;
  // Both sizes stay -1 for anything but a regular file, including the dot entries and names whose
  // record did not load.
  int64_t size = -1;
  int64_t hot_size = -1;
  // Regular files only.
  int64_t mtime = 0;
  int64_t atime = 0;
  uint32_t tiering_layer = DiskFileInode::kDefaultTieringLayer;
  bool sparse = false;
  uint64_t allocated = 0;
};

// Tells whether a requested column needs the entry's record. Names and last_offset do not count,
// so a listing that asks for nothing else loads no dentry.
bool WantsDetails(const ListOutArgs& out) {
  return out.entry_types != nullptr || out.entry_ids != nullptr || out.owners != nullptr ||
         out.entry_flags != nullptr || out.offsets != nullptr || out.sizes != nullptr || out.hot_sizes != nullptr;
}

void FillFromDentry(const Dentry& dentry, const std::string& dirId, EntryDetails& d) {
  EntryInfo ei = dentry.FetchEi(dirId);
  d.type = ei.entry_type;
  d.eid = ei.entry_id;
  d.owner = ei.owner_node_id;
  d.flags = ei.flags & (EntryInfo::kFlagInlined | EntryInfo::kFlagMirrored);
  if (d.type != DirEntryType::kRegularFile) return;
  // A file whose inode is not inlined lists with the values of a new record.
  const DiskFileInode fresh;
  // inode() is used only for an inlined dentry; otherwise the reference binds to the blank record,
  // which still supplies a tiering layer.
  const DiskFileInode& inode = dentry.IsInlined() ? dentry.inode() : fresh;
  d.size = dentry.IsInlined() ? inode.stat.size : 0;
  d.hot_size = dentry.IsInlined() ? static_cast<int64_t>(inode.hot_size) : 0;
  d.mtime = dentry.IsInlined() ? inode.stat.mtime.sec : 0;
  d.atime = dentry.IsInlined() ? inode.stat.atime.sec : 0;
  d.tiering_layer = inode.tiering_layer;
  d.sparse = dentry.IsInlined() && (inode.stat.flags & StatData::kFlagSparse) != 0;
  uint64_t blocks = 0;
  if (dentry.IsInlined()) {
    for (uint64_t b : inode.stat.target_blocks) blocks += b;
  }
  // Blocks are units of 512 bytes: targets holding 8 and 16 blocks give 24 * 512 = 12288 bytes.
  // The sparse-file check of the migration policy compares this figure.
  d.allocated = blocks * 512;
}

// One push per name into each requested column keeps the vectors parallel, so the recount can pair
// names[i] with types[i]. A null column is skipped, but names must be set.
void Append(ListOutArgs& out, const std::string& name, const EntryDetails& d, int64_t offset) {
  out.names->push_back(name);
  if (out.entry_types) out.entry_types->push_back(static_cast<uint8_t>(d.type));
  if (out.entry_ids) out.entry_ids->push_back(d.eid);
  if (out.owners) out.owners->push_back(d.owner);
  if (out.entry_flags) out.entry_flags->push_back(d.flags);
  if (out.sizes) out.sizes->push_back(d.size);
  if (out.hot_sizes) out.hot_sizes->push_back(d.hot_size);
  if (out.offsets) out.offsets->push_back(offset);
}

// I/O and read-only errors pass through unchanged; whatever else went wrong while loading an entry
// becomes DontExist.
OrvuErr LoadErrOrDontExist(OrvuErr err) {
  return err == OrvuErr::IoError || err == OrvuErr::ReadonlyFilesystem ? err : OrvuErr::DontExist;
}

}  // namespace

OrvuErr DirInode::List(const ListInArgs& in, ListOutArgs& out, MigratePolicyArgs* policy) {
  std::shared_lock lock(lock_);
  return ListInternal(in, out, policy);
}

// Takes no lock itself: List calls it under the shared lock, while the recount and SetIsMirrored
// already hold lock_ exclusively and would deadlock on a second lock. It returns OK both when
// max_entries names have passed and when the directory ends, so callers recognize the end by a
// short or empty result.
OrvuErr DirInode::ListInternal(const ListInArgs& in, ListOutArgs& out, MigratePolicyArgs* policy) {
  const std::string& dentries = dentry_cache_.dentries_path();
  // A listing that may return nothing reads nothing.
  if (in.max_entries == 0) return OrvuErr::OK;
  std::unique_ptr<DIR, DirCloser> dir(storesys::Opendir(dentries));
  if (!dir) {
    // Copied before logging, which may overwrite errno.
    const int err = errno;
    ORVU_LOG(LogTopic::kStates, kLogWarn, "Failed to opendir dir={} err={}", Esc(dentries), strerror(err));
    if (err == EIO) return OrvuErr::IoError;
    if (err == EROFS) return OrvuErr::ReadonlyFilesystem;
    return OrvuErr::InternalError;
  }
  // The offset is a telldir position from an earlier call, not a count of entries; 0 means the
  // start of the directory.
  if (in.offset > 0) seekdir(dir.get(), static_cast<long>(in.offset));
  // Taken once, so the cold_seconds filter measures all files of this call against the same
  // moment.
  const StatTime start = Now();
  const bool details = WantsDetails(out);

  uint32_t listed = 0;
  while (listed < in.max_entries) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* de = readdir(dir.get());
    if (de == nullptr) {
      const int err = errno;
      if (err != 0) {
        ORVU_LOG(LogTopic::kStates, kLogWarn, "Failed to fetch links dir entry dir={} err={}", Esc(dentries),
                 strerror(err));
        return OrvuErr::InternalError;
      }
      return OrvuErr::OK;
    }
    const std::string name = de->d_name;
    const bool dot = name == "." || name == "..";
    if (name == PersistFS::kEidDirName || (dot && in.filter_dots)) continue;
    const int64_t position = telldir(dir.get());
    // Moved on before the filters run, so a name they drop is not visited again when the caller
    // resumes from here. If no name is read, the caller's value stays.
    if (out.last_offset) *out.last_offset = position;

    EntryDetails d;
    // Only names are wanted: no record is read, and the policy, heat, age and type filters below,
    // which work on loaded details, are not applied.
    if (!details) {
      Append(out, name, d, position);
      ++listed;
      continue;
    }
    if (dot) {
      d.type = DirEntryType::kDirectory;
      d.eid = name;
    } else {
      Dentry dentry;
      OrvuErr err = dentry.LoadFromDentryName(dentries, name);
      if (err == OrvuErr::IoError || err == OrvuErr::ReadonlyFilesystem) return err;
      // An unusable record does not end the listing: the name goes on with type kInvalid and the
      // placeholder id, which lets the recount still see it.
      if (err != OrvuErr::OK) {
        d.eid = kInvalidEntryId;
      } else {
        FillFromDentry(dentry, disk_inode_.eid, d);
      }
    }

    const bool regular = d.type == DirEntryType::kRegularFile;
    // Directories pass the policy unchecked; other entries must be regular files in the default
    // tiering layer.
    if (policy != nullptr && d.type != DirEntryType::kDirectory) {
      if (!regular || d.tiering_layer != DiskFileInode::kDefaultTieringLayer) continue;
      const StatTime now = Now();
      if (now.sec <= 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to get current time dir={}", Esc(disk_inode_.eid));
        return OrvuErr::InternalError;
      }
      if (d.size < policy->min_size) continue;
      // A sparse file can occupy far less than its size: with min_size 1048576, one of size
      // 10485760 but 1024 blocks (524288 bytes) is dropped. The clamp keeps a negative min_size
      // from turning into a huge unsigned number.
      if (d.sparse && d.allocated < static_cast<uint64_t>(std::max<int64_t>(policy->min_size, 0))) continue;
      // The later of the two times decides. With now 10000 and min_idle_seconds 3600 the limit is
      // 6400: mtime 5000 with atime 7000 is dropped, while a latest use at exactly 6400 passes.
      if (std::max(d.mtime, d.atime) > now.sec - policy->min_idle_seconds) continue;
    }
    if (regular) {
      if (std::max<int64_t>(d.hot_size, 0) < in.min_hot_size) continue;
      if (in.cold_seconds > 0 && std::max(d.mtime, d.atime) > start.sec - in.cold_seconds) continue;
    }
    if (in.entry_type != 0) {
      const bool same = static_cast<uint32_t>(d.type) == in.entry_type;
      // Without inversion entries of other types are dropped; with it, entries of the named type
      // are.
      if (same == in.invert_type) continue;
    }
    Append(out, name, d, position);
    ++listed;
  }
  return OrvuErr::OK;
}

// The caller must hold lock_ exclusively. The counters are assigned only after the last page, so
// an error midway leaves their former values in place.
OrvuErr DirInode::RefreshDentNrUnlocked() {
  uint32_t subdirs = 0;
  uint32_t files = 0;
  int64_t position = 0;
  for (;;) {
    std::vector<std::string> names;
    std::vector<uint8_t> types;
    ListInArgs in;
    in.offset = position;
    in.max_entries = kRecountBatch;
    in.filter_dots = true;
    ListOutArgs out;
    out.names = &names;
    out.entry_types = &types;
    out.last_offset = &position;
    OrvuErr err = ListInternal(in, out, nullptr);
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kStates, kLogWarn, "Failed to fetch dents dir={}", Esc(disk_inode_.eid));
      return err;
    }
    for (size_t i = 0; i < names.size(); ++i) {
      if (types[i] == static_cast<uint8_t>(DirEntryType::kDirectory)) {
        ++subdirs;
      } else if (types[i] >= 2 && types[i] <= 7) {
        ++files;
      } else {
        ORVU_LOG(LogTopic::kStates, kLogWarn, "Failed to read dent type name={} dir={}", Esc(names[i]),
                 Esc(disk_inode_.eid));
        // A name whose record is damaged is still a name (a removal sets it aside): counted by
        // its file, whose entry-id twin only a file's name has.
        struct stat st {};
        const std::string path = dentry_cache_.dentries_path() + "/" + names[i];
        // If lstat fails, the name is counted on neither side.
        if (::lstat(path.c_str(), &st) == 0) ++(st.st_nlink >= 2 ? files : subdirs);
      }
    }
    // 300 names arrive as 128, 128 and 44; exactly 256 need a third call that returns none.
    if (names.size() != kRecountBatch) break;
  }
  disk_inode_.nr_subdirs = subdirs;
  disk_inode_.nr_subfiles = files;
  return OrvuErr::OK;
}

OrvuErr DirInode::RefreshDentNr() {
  std::unique_lock lock(lock_);
  OrvuErr err = RefreshDentNrUnlocked();
  if (err == OrvuErr::OK) err = SaveUpdatedUnlocked();
  if (IsMirrored()) LogInodeFile(disk_inode_.eid);
  return err;
}

// Walks the directory one name at a time, saving each inlined file's dentry and then its inode
// with the new flag. The directory's own record is written last, once the listing comes back
// empty; an error returns before that, with the entries handled so far already saved.
OrvuErr DirInode::SetIsMirrored(bool mirrored) {
  std::unique_lock lock(lock_);
  SetIsMirroredFlagUnlocked(mirrored);
  int64_t position = 0;
  for (;;) {
    std::vector<std::string> names;
    ListInArgs in;
    in.offset = position;
    in.max_entries = 1;
    in.filter_dots = true;
    ListOutArgs out;
    out.names = &names;
    out.last_offset = &position;
    if (OrvuErr err = ListInternal(in, out, nullptr); err != OrvuErr::OK) return err;
    if (names.empty()) return SaveUpdatedUnlocked();

    auto [lerr, dentry] = dentry_cache_.Get(names.front());
    if (lerr != OrvuErr::OK) return LoadErrOrDontExist(lerr);
    // Entries without an inlined inode are left as they are. The position is already past this
    // name, so the loop still advances.
    if (!dentry->IsInlined()) continue;
    uint16_t flags = dentry->feature_flags();
    if (mirrored) {
      flags |= DiskDentry::kFlagMirrored;
    } else {
      flags &= static_cast<uint16_t>(~DiskDentry::kFlagMirrored);
    }
    dentry->set_feature_flags(flags);
    if (OrvuErr err = dentry->Save(dentry_cache_.dentries_path(), true); err != OrvuErr::OK) return err;

    EntryInfo entry = dentry->FetchEi(disk_inode_.eid);
    auto [ferr, raw] = FileInode::CreateFromEi(&entry, false, false);
    // Takes ownership at once, so the early returns below free the inode.
    std::unique_ptr<FileInode> file(raw);
    if (!file) return LoadErrOrDontExist(ferr == OrvuErr::OK ? OrvuErr::DontExist : ferr);
    {
      std::unique_lock flock(file->inode_lock());
      uint32_t& ff = file->disk_inode().feature_flags;
      if (mirrored) {
        ff |= DiskFileInode::kFlagMirrored;
      } else {
        ff &= ~DiskFileInode::kFlagMirrored;
      }
    }
    if (OrvuErr err = file->SaveToDisk(&entry, false); err != OrvuErr::OK) return err;
  }
}

// Loads a temporary inode from disk, so the result does not come from a DirInode already in
// memory. The temporary's lock covers only the load and is released before its own Stat is called.
OrvuErr DirInode::Stat(std::string id, bool mirrored, StatData& out, uint32_t* parentMds, std::string* parentEid) {
  DirInode dir(std::move(id), mirrored);
  OrvuErr err;
  {
    std::unique_lock lock(dir.lock_);
    err = dir.LoadFromDiskUnlocked();
  }
  // A damaged inode is there: its refusal must not read as a missing directory.
  if (err != OrvuErr::OK) return err == OrvuErr::InvalidArgument ? OrvuErr::DontExist : err;
  dir.Stat(out, parentMds, parentEid);
  return OrvuErr::OK;
}
