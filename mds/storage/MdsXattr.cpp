/*
 * Carries an attribute call to the inode object that answers it and hands back that object's
 * result. The public methods supply two callbacks and Route picks: the directory's first, then the
 * file inode's, only for a regular file and only after DontExist. Result is a bare OrvuErr or a
 * struct with an err member; the SetErr and ErrOf overloads let one template serve both.
 */
#include "mds/storage/MdsXattr.h"

#include <functional>

#include "common/net/message/EntryInfo.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

template <typename Result>
void SetErr(Result& r, OrvuErr err) {
  // Starts from a fresh Result so that no names or bytes of an earlier attempt travel beside the
  // error.
  r = Result();
  r.err = err;
}
void SetErr(OrvuErr& r, OrvuErr err) { r = err; }

template <typename Result>
OrvuErr ErrOf(const Result& r) {
  return r.err;
}
OrvuErr ErrOf(OrvuErr r) { return r; }

// The routing all four operations share. dirOp gets the directory and the entry to pass it (null
// for a directory's own attributes); fileOp the file inode of a regular file that is not inlined.
template <typename Result>
Result Route(EntryInfo* entry, const std::function<Result(DirInode&, EntryInfo*)>& dirOp,
             const std::function<Result(FileInode&, EntryInfo*)>& fileOp) {
  Result result;
  if (entry == nullptr) {
    SetErr(result, OrvuErr::InvalidArgument);
    return result;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app != nullptr ? app->store_meta_store() : nullptr;
  if (store == nullptr) {
    SetErr(result, OrvuErr::InternalError);
    return result;
  }
  const bool regular = entry->entry_type == DirEntryType::kRegularFile;
  const bool isDir = entry->entry_type == DirEntryType::kDirectory;
  const bool wasInlined = entry->IsInlined();
  // The dentry is tried first whatever the caller's flag said, so a stale descriptor does not
  // decide the road.
  if (regular) entry->flags |= EntryInfo::kFlagInlined;

  OrvuErr err;
  {
    DirRefOut ref = store->RefDir(isDir ? entry->entry_id : entry->parent_entry_id, entry->IsMirrored(), false, false);
    if (ref.dir) {
      result = dirOp(*ref.dir, isDir ? nullptr : entry);
      err = ErrOf(result);
    } else {
      // An empty reference with err OK must not pass for success; as DontExist it also lets a
      // regular file go on to the second lookup.
      err = ref.err == OrvuErr::OK ? OrvuErr::DontExist : ref.err;
      SetErr(result, err);
    }
  }
  if (err == OrvuErr::DontExist && regular) {
    // The inode left its dentry: its attributes are on its own inode file.
    entry->flags &= ~EntryInfo::kFlagInlined;
    // With rof false this looks through the parent directory and, on DontExist, once more in the
    // rof area.
    FileRefOut ref = store->RefFile(entry, false, false, false, false, false);
    if (ref.file) {
      result = fileOp(*ref.file, entry);
    } else {
      SetErr(result, ref.err == OrvuErr::OK ? OrvuErr::DontExist : ref.err);
    }
  }
  // A flag that came in clear goes out clear, even when the dentry answered; one that came in set
  // stays set unless the second lookup cleared it.
  if (regular && !wasInlined) entry->flags &= ~EntryInfo::kFlagInlined;
  return result;
}

}  // namespace

OrvuErr MdsXattr::SetXattr(EntryInfo* entryInfo, const std::string& name, const std::vector<char>& value,
                           int flags) {
  return Route<OrvuErr>(
      entryInfo,
      [&](DirInode& dir, EntryInfo* e) { return dir.SetXattr(e, name, value, flags, true); },
      [&](FileInode& file, EntryInfo* e) { return file.SetXattr(e, name, value, flags); });
}

OrvuErr MdsXattr::RemoveXattr(EntryInfo* entryInfo, const std::string& name) {
  return Route<OrvuErr>(
      entryInfo, [&](DirInode& dir, EntryInfo* e) { return dir.RemoveXattr(e, name); },
      [&](FileInode& file, EntryInfo* e) { return file.RemoveXattr(e, name); });
}

xattr::ListResult MdsXattr::ListXattr(EntryInfo* entryInfo) {
  return Route<xattr::ListResult>(
      entryInfo, [&](DirInode& dir, EntryInfo* e) { return dir.ListXattr(e); },
      [&](FileInode& file, EntryInfo*) { return file.ListXattr(); });
}

xattr::ValueResult MdsXattr::GetXattr(EntryInfo* entryInfo, const std::string& name, size_t size) {
  xattr::ValueResult res = Route<xattr::ValueResult>(
      entryInfo, [&](DirInode& dir, EntryInfo* e) { return dir.GetXattr(e, name, size); },
      [&](FileInode& file, EntryInfo*) { return file.GetXattr(name, size); });
  // The limit is held against the value's length, not the caller's size. An OK result of length
  // 70000 becomes InternalError with length 70000 when size is 0 and length 0 otherwise; 61440
  // still passes.
  if (res.err == OrvuErr::OK && res.length > static_cast<int64_t>(kMaxGetValueLen)) {
    // A size query still learns how large the value is; a read gets no bytes of it.
    const int64_t length = size == 0 ? res.length : 0;
    res = xattr::ValueResult();
    res.err = OrvuErr::InternalError;
    res.length = length;
  }
  return res;
}
