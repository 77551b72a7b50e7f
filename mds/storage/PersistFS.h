// The on-disk metadata tree below the metadata directory, which is the process's working
// directory, so every path here is relative. Each dentry and inode is one empty file whose whole
// binary record is the value of its extended attribute "user.orvu"; a file entry's name file and
// entry-id file are two hard links of one file.
//
//   dentries/H1/H2/<dir id>/<name>               name file of an entry of a plain directory
//   dentries/H1/H2/<dir id>/#fSiDs#/<entry id>   entry-id file (files only)
//   replica/dentries/...                         the same for buddy-mirrored directories
//   inodes/H1/H2/<id>, replica/inodes/H1/H2/<id> directory inodes and separate file inodes
//   replica/rof/H1/H2/<id>                       renamed-open-file inodes, mirrored or not
//
// H1/H2 is StorageTk::GetBaseHashPath(id, 128, 128). PersistFS holds no state and takes no lock:
// callers serialise the changes of one entry. Every change of a file of a mirrored dentries
// directory (whatever its entry) and of a mirrored inode is reported to the operation log of the
// database (StoreApp::meta_kv), which the mirror resync replays; the reports' results are not
// checked.
//
// Names and ids are single path components. Every operation checks them before any system call:
// empty, containing "/" or NUL, "." or ".." give InvalidArgument, more than 255 bytes NameTooLong;
// "#fSiDs#" in any letter case is never a name (InvalidArgument, DontExist for a load), and no id
// starts with it, which keeps the temporary names of new rof dentries out of every id's reach.
#pragma once

#include <ftw.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/toolkit/OrvuErr.h"

class PersistFS {
 public:
  static constexpr const char* kDentriesArea = "dentries";
  static constexpr const char* kMirroredDentriesArea = "replica/dentries";
  static constexpr const char* kInodesArea = "inodes";
  static constexpr const char* kMirroredInodesArea = "replica/inodes";
  static constexpr const char* kRofArea = "replica/rof";
  static constexpr const char* kStaleArea = ".stale";
  // Where the removal of a name whose record cannot be read puts the name file and its
  // entry-id twin, for an operator: "damaged/<dir id>-<ns>.name" and "...eid".
  static constexpr const char* kDamagedArea = "damaged";
  static constexpr int kHashDirs = 128;
  static constexpr const char* kRecordXattr = "user.orvu";
  static constexpr const char* kEidDirName = "#fSiDs#";
  static constexpr size_t kMaxNameLen = 255;
  static constexpr mode_t kRecordFileMode = 0644;
  static constexpr mode_t kDirMode = 0755;

  // Bits of unlink_flags.
  static constexpr uint32_t kUnlinkEidFile = 1;
  static constexpr uint32_t kUnlinkName = 2;

  // The path context of one record operation: inputs (paths, flags, record buffer) in, computed
  // paths out. A plain value. `buf` is not owned and must outlive the operation.
  struct Context {
    std::string dentries_path;  // the parent directory's dentries directory
    std::string eid;
    std::string name;
    bool mirrored = true;  // a context for a plain entry must clear it
    bool is_dir = false;   // a directory dentry keeps no entry-id file
    bool rof = false;      // the dentry or inode belongs to the rof area
    bool log_name = true;  // a rewrite through the name file is reported
    char* buf = nullptr;
    uint32_t buf_len = 0;  // store: record length; load: capacity in, loaded length out
    std::string eid_path;
    std::string name_path;
    std::string inode_path;
  };

  PersistFS() = delete;

  // ---- paths ----

  static std::string CalcDirDentriesPath(const std::string& id, bool mirrored);
  // dentries_path; an empty one is a caller error, logged, and answered empty.
  static std::string CalcDirDentriesPath(Context& ctx);
  static std::string CalcDentryNamePath(Context& ctx);
  static std::string CalcDentryEidPath(Context& ctx);
  static std::string CalcDentryEidPath(const std::string& dentries_path, const std::string& eid);
  static std::string CalcInodePath(Context& ctx);
  static std::string CalcInodePath(const std::string& eid, bool mirrored);
  static std::string CalcRofInodePath(const std::string& eid);
  // Where a new rof dentry of the entry eid is written before it is linked to its name: inside
  // the directory's entry-id folder, under a name no id can have.
  static std::string CalcRofTempPath(const std::string& dentries_path, const std::string& eid);

  // ---- checks (no system call) ----

  static OrvuErr CheckName(const std::string& name);
  static OrvuErr CheckId(const std::string& id);
  // A path CalcDirDentriesPath can give for a valid id.
  static OrvuErr CheckDentriesPath(const std::string& dentries_path);

  // ---- records ----

  // Reads the record of `path` into buf. DontExist for a missing file or one without record (a
  // name file of ctx.name without record is removed), IoError when the disk fails,
  // NumericalValueOutOfRange for a record longer than the buffer.
  static OrvuErr LoadFromXattr(Context& ctx, const std::string& path);
  // Writes buf_len bytes of buf as the record of `path` (created or replaced).
  static OrvuErr SaveToXattr(Context& ctx, const std::string& path);
  static OrvuErr LoadFromDentryName(Context& ctx, const std::string& name);
  static OrvuErr LoadFromDentryEid(Context& ctx, const std::string& eid);
  static OrvuErr LoadFromInodeEid(Context& ctx, const std::string& eid);
  static OrvuErr LoadFromRofInode(Context& ctx, const std::string& eid);
  static OrvuErr SaveToDentryEid(Context& ctx, const std::string& eid);
  static OrvuErr SaveToDentryName(Context& ctx, const std::string& name);
  // Sets eid and inode_path only where they are empty.
  static OrvuErr SaveToInodeEid(Context& ctx, const std::string& eid);

  // Creates a dentry with its record: the entry-id file, linked under the name (a directory keeps
  // only the name file); with ctx.rof one name file. A name never appears without its record.
  static OrvuErr CreateDentryEidName(Context& ctx, const std::string& eid, const std::string& name);
  // While one lives, the file records CreateDentryEidName makes on this thread get fn run on the
  // entry-id file before the name is linked (a moved file's attributes, which its name must
  // never show it without); a failure removes that file and fails the creation.
  class BeforeNameScope {
   public:
    explicit BeforeNameScope(std::function<OrvuErr(const std::string& record_path)> fn);
    ~BeforeNameScope();
    BeforeNameScope(const BeforeNameScope&) = delete;
    BeforeNameScope& operator=(const BeforeNameScope&) = delete;

   private:
    std::function<OrvuErr(const std::string&)> fn_;
    const std::function<OrvuErr(const std::string&)>* outer_;
  };
  // The steps of CreateDentryEidName on the paths it set.
  static OrvuErr CreateRofDentry(Context& ctx);
  static OrvuErr CreateDentryEid(Context& ctx);
  static OrvuErr CreateDentryName(Context& ctx);
  // Links an existing entry-id file (ctx.eid_path) under its name (ctx.name_path) again. Unlike
  // CreateDentryName a failed link keeps the entry-id file: it holds a live inode.
  static OrvuErr RelinkDentryName(Context& ctx);
  // A new separate inode file (rof inode file with ctx.rof) with its record; AlreadyExist when
  // the id has one. The file appears whole or not at all.
  static OrvuErr CreateInodeEid(Context& ctx, const std::string& eid);
  // Where CreateInodeEid writes the file of inode_path before it moves it into place: beside it,
  // under a name no id can have.
  static std::string CalcInodeTempPath(const std::string& inode_path);
  // True when path exists and holds no record: what a creation cut short left, never made.
  static bool IsUnmadeRecordFile(const std::string& path);
  // Removes what a cut-short creation of the directory inode eid left: its temporary file and an
  // inode file without record. OK when such an inode file went, DontExist when there is none
  // (a whole inode file stays).
  static OrvuErr RemoveUnmadeInode(const std::string& eid, bool mirrored);

  static OrvuErr LinkDentryNames(Context ctx, const std::string& from, const std::string& to);
  // Not reported: the caller reports the rename.
  static OrvuErr RenameDentryName(Context ctx, const std::string& from, const std::string& to);

  static OrvuErr UnlinkFile(const std::string& path);
  static OrvuErr UnlinkInodeEid(const std::string& eid, bool mirrored);
  static OrvuErr UnlinkDentryEid(const std::string& dentries_path, const std::string& eid, bool mirrored);
  static OrvuErr UnlinkDentryName(const std::string& dentries_path, const std::string& name, bool mirrored);
  // Name file first (its failure stops), then the entry-id file.
  static OrvuErr UnlinkDentryNameEid(const std::string& dentries_path, const std::string& name,
                                     const std::string& eid, uint32_t unlink_flags, bool mirrored);
  // Moves a busy file's entry-id file (and so its record) to its separate inode path.
  static OrvuErr RenameBusyDentryEid(const std::string& dentries_path, const std::string& eid, bool mirrored);
  // Moves an entry-id file to rof_path (CalcRofInodePath(eid)).
  static OrvuErr RenameRofInode(const std::string& dentries_path, const std::string& rof_path,
                                const std::string& eid, bool mirrored);
  static OrvuErr UnlinkBusyRofInode(const std::string& eid, bool mirrored);
  // The reverse of UnlinkBusyRofInode: the inode tree's record of eid back into the rof area.
  static OrvuErr ReturnInodeToRof(const std::string& eid, bool mirrored);
  static OrvuErr UnlinkInodeToRof(const std::string& eid);

  // True when the metadata disk answers EIO or EROFS to the probe file "diskcheck".
  static bool CheckIfDiskEio();

  // ---- dentries directories ----

  // The dentries directory of a directory and its "#fSiDs#", both 0755; AlreadyExist when the
  // dentries directory exists. A case-folding request the file system refuses is logged only.
  static OrvuErr PrepareDentryDirs(const std::string& dir_id, bool mirrored, bool casefold);
  // Switches case-folding of an empty directory; NotEmpty while "#fSiDs#" holds files.
  static OrvuErr CaseFoldDentryDirs(const std::string& dir_id, bool mirrored, bool casefold);
  // Removes both directories, clearing entry-id files no name links any more; stops at a file
  // that still has another link or at anything but a regular file or a directory.
  // The entry-id file that is the same file as the name file at name_path (a hard link of it),
  // found by walking the dentries directory's entry-id folder; empty when there is none.
  static std::string FindTwin(const std::string& dentries_path, const std::string& name_path);
  // OK when the directory's dentries directory holds no name (or is gone), NotEmpty when it
  // holds one.
  static OrvuErr CheckDentriesEmpty(const std::string& dir_id, bool mirrored);
  static OrvuErr RemoveDentryDirs(const std::string& dir_id, bool mirrored);

  // The removal walk of RemoveDentryDirs.
  struct TreeWalk {
    // Answers 0 to go on, else the errno that stops the walk.
    static int Visit(const char* path, const struct stat* st, int type_flag, struct FTW* ftw);
  };
};
