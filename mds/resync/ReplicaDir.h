// The secondary's guard around the mirrored tree that the resync receivers rewrite. A path that
// comes from the master is accepted only in a shape of that tree, relative, one name per
// component:
//   inodes|rof[/H1[/H2[/id]]]
//   dentries[/H1[/H2[/dir[/name | /#fSiDs#[/eid]]]]]
// (no empty, "." or ".." component, no NUL). Every call then works beneath one held descriptor
// of the tree's top ("replica" in the metadata directory), resolving with openat2
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS: a symbolic link anywhere on the way (the top itself
// included) fails the call, so nothing outside the tree is ever reached. The object owns its
// descriptor; it belongs to the one worker that applies a stream. Calls answer 0 or an errno.
#pragma once

#include <sys/types.h>

#include <string>

class ReplicaDir {
 public:
  static constexpr const char* kReplicaDir = "replica";
  static constexpr const char* kEidDirName = "#fSiDs#";

  // What a path names: an inode file (an inode, rof or inlined entry-id file), a directory
  // of the tree, or a dentry name (dentries/H1/H2/dir/name).
  enum class Shape { kFile, kDir, kDentry };

  // Opens dir (relative to the working directory or absolute; refused when it is a link) as the
  // top.
  explicit ReplicaDir(const std::string& dir = kReplicaDir);
  ~ReplicaDir();
  ReplicaDir(const ReplicaDir&) = delete;
  ReplicaDir& operator=(const ReplicaDir&) = delete;

  // The top's descriptor, or -1 (open_errno() says why).
  int fd() const { return fd_; }
  int open_errno() const { return open_errno_; }

  // One path component: not empty, not "." or "..", no "/" and no NUL.
  static bool IsComponent(const std::string& name);
  static bool IsValidPath(const std::string& path, Shape shape);

  // Opens path beneath base (a descriptor, or AT_FDCWD for the working directory) without
  // following any link; the new descriptor, or -errno.
  static int OpenBeneath(int base, const std::string& path, int flags, mode_t mode = 0);

  // unlink of a file or dentry name.
  int Unlink(const std::string& path);
  // Removes a directory and everything below it; 0 also when it is absent (ENOENT is returned
  // as such so the caller can tell).
  int RemoveTree(const std::string& path);
  // link(from, to) without following from when it is a link.
  int Link(const std::string& from, const std::string& to);

 private:
  int fd_ = -1;
  int open_errno_ = 0;
};

namespace replica_fs {

// Splits path into its directory part (empty when there is no "/") and its last component.
void SplitLast(const std::string& path, std::string* dir, std::string* last);
// The directory part of path opened beneath base as O_PATH; *owned says whether the caller must
// close it (base itself is handed out for a path without a directory part). -errno on failure.
int OpenParent(int base, const std::string& path, bool* owned);
// Creates every directory of path beneath base (all but the last component when exclude_last),
// mode 0755, existing ones accepted; 0 or the errno of the failing call.
int CreatePathBeneath(int base, const std::string& path, bool exclude_last);

}  // namespace replica_fs
