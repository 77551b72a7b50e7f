// Every write here is one the server's own start would make on a fresh directory (hash
// directories, format file) or one its clean stop leaves (session images, resync state), so the
// first start finds nothing to make and nothing to resync.
#include "mds/format/MetaDirFormat.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/cluster/PoolStore.h"
#include "common/net/message/StripePattern.h"
#include "common/nodes/MetaTools.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/StorageTk.h"
#include "common/toolkit/TempFileTk.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/DirInode.h"

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The trees a server writes entries into; a member of a mirror group also the replica trees.
// All are made whole: the start makes none of a tree whose last hash directory exists.
constexpr const char* kFormatTrees[] = {"dentries", "inodes", "replica/dentries", "replica/inodes", "replica/rof"};

std::string MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), StorageTk::kDefaultDirMode) != 0 && errno != EEXIST) return Errno("cannot make " + path);
  return {};
}

std::string MakeHashTree(const std::string& dir, const std::string& tree) {
  std::string failed = MakeDir(dir + "/" + tree);
  for (int a = 0; failed.empty() && a < MetaDirFormat::kHashDirs; ++a) {
    const std::string level1 = fmt::format("{}/{}/{:X}", dir, tree, a);
    failed = MakeDir(level1);
    for (int b = 0; failed.empty() && b < MetaDirFormat::kHashDirs; ++b) failed = MakeDir(fmt::format("{}/{:X}", level1, b));
  }
  return failed;
}

// The root of a mirrored file system: in the mirrored tree, owned by the group, with the pattern
// a server's first start gives its root.
std::string MakeMirroredRoot(const std::string& dir, uint32_t group) {
  // The store's paths are relative to the metadata directory.
  const int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (back < 0) return Errno("cannot open the working directory");
  if (chdir(dir.c_str()) != 0) {
    const std::string err = Errno("cannot enter " + dir);
    close(back);
    return err;
  }
  Raid0Pattern pattern(524288, PoolStore::DEFAULT_POOL_ID, 4);
  DirInode root(MetaTools::kRootDirId, 040777, 0, 0, group, 0, 0, pattern, true, false, false, 0);
  root.SetParentInfo("", 0);
  const OrvuErr err = root.CreateOnDisk();
  const bool returned = fchdir(back) == 0;
  close(back);
  if (err != OrvuErr::OK) return "cannot write the mirrored root in " + dir + ": " + OrvuErrToStr(err);
  if (!returned) return Errno("cannot return to the working directory");
  return {};
}

std::string WriteFile(const std::string& path, const std::string& text) {
  if (TempFileTk::WriteTmpAndMove(path, text) != OrvuErr::OK) return "cannot write " + path;
  return {};
}

}  // namespace

std::string MetaDirFormat::FirstEntry(const std::string& dir, std::string* err) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) {
    if (errno != ENOENT) *err = Errno("cannot read " + dir);
    return {};
  }
  for (struct dirent* e; (e = readdir(d.get())) != nullptr;) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // A fresh ext4 or xfs file system's own directory, made by mkfs.
    if (name == "lost+found") {
      std::string inner_err;
      if (FirstEntry(dir + "/" + name, &inner_err).empty() && inner_err.empty()) continue;
    }
    return name;
  }
  return {};
}

std::string MetaDirFormat::Format(const std::string& dir, const Options& options) {
  if (dir.empty() || dir[0] != '/') return "the metadata directory must be an absolute path: " + dir;
  if (options.node_id > kMaxNodeId) return fmt::format("node id {} is out of range (1-{})", options.node_id, kMaxNodeId);
  if (options.mirrored && (options.mirror_group == 0 || options.mirror_group > kMaxNodeId)) {
    return fmt::format("mirror group {} is out of range (1-{})", options.mirror_group, kMaxNodeId);
  }
  std::string err;
  const std::string held = FirstEntry(dir, &err);
  if (!err.empty()) return err;
  if (!held.empty()) return dir + " is not empty (it holds " + held + "): refusing to lay out over data";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot make " + dir + ": " + ec.message();
  if (!std::filesystem::is_directory(dir, ec)) return dir + " is not a directory";

  err = MakeDir(dir + "/replica");
  if (!err.empty()) return err;
  for (const char* tree : kFormatTrees) {
    err = MakeHashTree(dir, tree);
    if (!err.empty()) return err;
  }
  err = MakeDir(dir + "/.stale");
  if (!err.empty()) return err;
  if (options.node_id != 0) {
    err = WriteFile(dir + "/" + kNodeIdFile, std::to_string(options.node_id) + "\n");
    if (!err.empty()) return err;
  }
  if (options.mirrored) {
    err = MakeMirroredRoot(dir, options.mirror_group);
    if (!err.empty()) return err;
  }
  // Session images with no session in them tell the start that the last stop was clean.
  SessionStore none(nullptr);
  const std::pair<const char*, NodeType> images[] = {{"sessions", NodeType::kClient},
                                                     {"mirroredClientSessions", NodeType::kClient},
                                                     {"mirroredMetaSessions", NodeType::kMds}};
  for (const auto& [name, type] : images) {
    if (!none.SaveToFile(dir + "/" + name, type)) return "cannot write " + dir + "/" + name;
  }
  // The needs-resync state: written, "not required".
  const std::string resync = dir + "/" + MirrorCommTk::kMirrorStateFileName;
  err = WriteFile(resync, std::string("\x01\x00", 2));
  if (!err.empty()) return err;
  if (chmod(resync.c_str(), 0600) != 0) return Errno("cannot set the mode of " + resync);

  // Everything above reaches the disk before the format file says the layout is made.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("cannot open " + dir);
  const bool synced = syncfs(fd) == 0;
  if (!synced) err = Errno("cannot sync " + dir);
  if (synced && !StorageTk::WriteFormat(dir, kFormatVersion, nullptr)) err = "cannot write " + dir + "/format";
  if (err.empty() && fsync(fd) != 0) err = Errno("cannot sync " + dir);
  close(fd);
  return err;
}
