// The two ends of a metadata file's trip in a resync. On the master, GetRaw reads a file's raw
// record (the value of its xattr "user.orvu") so that it can be sent byte for byte. On the
// secondary, BeginResyncFor (re)creates the file or directory at a received path and hands out
// the ResyncingInode through which the record and attributes are written. No state; callable
// from any thread.
//
// GetRaw takes paths relative to the metadata directory (the working directory) or absolute.
// BeginResyncFor works beneath a base directory descriptor (AT_FDCWD: the working directory) and
// follows no symbolic link on the way (ReplicaDir::OpenBeneath); a path that would leave the base
// or pass a link answers InvalidArgument. Anything created stays when a later step fails.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/toolkit/OrvuErr.h"
#include "mds/resync/ResyncingInode.h"

class Path;

class ResyncHelper {
 public:
  static constexpr const char* kRawXattrName = "user.orvu";
  static constexpr size_t kMaxRawLen = 8192;

  struct Begun {
    OrvuErr err = OrvuErr::OK;
    ResyncingInode inode;  // holds no descriptor unless err is OK
  };

  // OK with raw replaced by the record; NoDataAvailable when the file holds no record; DontExist
  // when it is gone (IoError when the metadata disk reports I/O errors); InternalError otherwise
  // (a record longer than kMaxRawLen or of length 0 included). raw is untouched on errors.
  static OrvuErr GetRaw(const Path& path, std::vector<char>& raw);

  // A directory (isdir: created if missing, kept if present) or a regular file (created if
  // missing, truncated if present), missing parents created with mode 0755, then fsync'ed (a
  // directory only when this call made it or changed its flag).
  // casefold is the case-folding state of a directory that this call creates, and also of an
  // existing one when casefold_existing is set; a flag that cannot be read or set is only logged.
  static Begun BeginResyncFor(const Path& path, bool isdir, bool casefold, bool casefold_existing,
                              int base = AT_FDCWD);

  // The rof area ("replica/rof") holds the inodes of plain files beside the mirrored ones: a
  // plain one belongs to this server alone and is neither sent to the buddy nor removed for it.
  // True only for a readable record whose inode and entry both lack the mirrored flag; a record
  // that cannot be read or decoded counts as mirrored.
  static bool IsPlainRofInode(const Path& path);
  // The secondary's side of a full resync: removes every mirrored inode file below the rof
  // area's root (the metadata directory's "replica/rof"), keeps the plain ones; the number of
  // files that could not be removed (each logged).
  static size_t ClearMirroredRofInodes(const std::string& rof_root);
};
