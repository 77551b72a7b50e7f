/*
 * Manages a storage server's on-disk tree: it makes and removes directories, derives hash and
 * chunk paths, measures capacity and keeps the small files that describe a target, such as the
 * lock, format, ID and name files. Errors come back as bool, errno, OrvuErr or
 * InvalidConfigException depending on the method, and several callers depend on errno surviving
 * the call before. Small text files are read through one line loader and written through
 * TempFileTk. The ID counter is the one piece of state shared between calls; the rest is read from
 * the file system each time. The file-system probe needs its dummy file created first.
 */
#include "common/toolkit/StorageTk.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <istream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "common/toolkit/ErrnoToOrvuErr.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/StringTk.h"
#include "common/toolkit/SuperFastHash.h"
#include "common/toolkit/TempFileTk.h"
#include "common/toolkit/UnitTools.h"

// The upper 32 bits hold seconds and the lower 32 bits a running count, so a process started later
// begins from a higher base. After 2^32 IDs the count carries into the seconds half.
std::atomic<uint64_t> StorageTk::idCounter{static_cast<uint64_t>(time(nullptr)) << 32};

namespace {
constexpr long kBtrfsSuperMagic = 0x9123683E;
// Upper limit on the directories nftw keeps open at once; deeper trees still work, because nftw
// closes and reopens directories as needed.
constexpr int kRmDirRecMaxFds = 10;
// Direct I/O wants aligned memory, so DetectFileSystem uses this as the alignment of its own
// buffer, and as its length when the requested size is 0.
constexpr size_t kDirectIoAlign = 4096;

const char* const kTrimChars = " \t\r\n";

// The meaningful lines of a small file: trimmed, without empty lines and "#" comments; the same
// rules as the configuration's line reader, which lives above this library.
// A file that cannot be opened raises InvalidConfigException "Failed to open file: <path>".
void LoadFileToStrings(const std::string& path, std::list<std::string>& lines) {
  // Lines are appended, so whatever the caller's list already holds stays in front. Callers that
  // treat a missing file as normal test Exists first, since here it throws.
  std::ifstream in(path);
  if (!in.is_open()) throw InvalidConfigException("Failed to open file: " + path);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = StringTk::trim(line);
    if (t.empty() || t[0] == '#') continue;
    lines.push_back(std::move(t));
  }
}

std::string JoinPath(const std::string& dir, const char* name) {
  Path p(dir);
  p /= name;
  return p.str();
}

// Follows symbolic links, so a dangling link counts as absent, and so does a path whose parent
// directories may not be searched.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Removes permission bits beyond mode from an existing directory; never adds any, so a private
// directory stays private.
// The directory is named by path, or by fd when path is null.
void NarrowMode(const struct stat& st, uint32_t mode, const char* path, int fd) {
  // With mode 0755, an existing 0775 becomes 0755, while 0700 & 0755 is 0700 again and the
  // function returns without a system call.
  mode_t perm = st.st_mode & 0777;
  mode_t narrowed = perm & static_cast<mode_t>(mode);
  if (narrowed == perm) return;
  // The set-user-ID, set-group-ID and sticky bits are carried over, because chmod replaces them
  // together with the permissions.
  mode_t keep = st.st_mode & 07000;
  if (path != nullptr) {
    (void)chmod(path, keep | narrowed);
  } else {
    (void)fchmod(fd, keep | narrowed);
  }
}

std::string SysErr(int err) { return std::string("SysErr: ") + strerror(err); }

// Callback for nftw. FTW_DEPTH reports a directory as FTW_DP after its contents, so rmdir finds it
// empty; FTW_PHYS reports links themselves, so unlink removes the link and not its target. A
// nonzero return stops the walk.
int RmDirRecEntry(const char* path, const struct stat*, int typeflag, struct FTW*) {
  int rc = typeflag == FTW_DP ? rmdir(path) : unlink(path);
  return rc == 0 ? 0 : -1;
}

// Levels RemoveBeneath opens a descriptor for (one each) before it hands a subtree to nftw.
constexpr unsigned kRmDirRecMaxDepth = 32;

// Removes name beneath the open directory parent with everything below it, never following a
// link (one of them in place of a directory goes as itself). path names the same for nftw. 0 or
// an errno.
int RemoveBeneath(int parent, const char* name, const std::string& path, unsigned depth) {
  // Each level costs one descriptor and one 4 KiB buffer on the stack, so at 32 levels the
  // recursion holds about 128 KiB of buffers. From there nftw takes over by path, and a failure in
  // it is reported as plain EIO.
  if (depth >= kRmDirRecMaxDepth) {
    return nftw(path.c_str(), RmDirRecEntry, kRmDirRecMaxFds, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : EIO;
  }
  // O_NOFOLLOW together with O_DIRECTORY makes the open fail for a link or a plain file instead of
  // entering it. The two errno values tested below stand for those cases, and the name itself is
  // then unlinked.
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOTDIR || err == ELOOP) return unlinkat(parent, name, 0) == 0 ? 0 : errno;
    return err;
  }
  alignas(struct dirent64) char buf[4096];
  int err = 0;
  while (err == 0) {
    // Returns the number of bytes filled with records, 0 at the end of the directory and -1 on
    // error.
    const ssize_t n = getdents64(fd, buf, sizeof(buf));
    if (n < 0) err = errno;
    if (n <= 0) break;
    for (ssize_t pos = 0; pos < n && err == 0;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + pos);
      // Records vary in length, so the position moves on by the record's own size. This must
      // precede the "." and ".." test, or its continue would look at the same record forever.
      pos += e->d_reclen;
      const char* child = e->d_name;
      if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0) continue;
      // d_type saves a stat per entry. File systems may leave it as DT_UNKNOWN; such an entry is
      // tried as a file first, and Linux answers EISDIR if it is a directory.
      if (e->d_type == DT_DIR) {
        err = RemoveBeneath(fd, child, path + "/" + child, depth + 1);
      } else if (unlinkat(fd, child, 0) != 0) {
        // An unknown type that turns out to be a directory.
        err = errno == EISDIR ? RemoveBeneath(fd, child, path + "/" + child, depth + 1) : errno;
      }
    }
  }
  // Reached after success and failure alike, so no level leaks its descriptor. The directory
  // itself goes last, since it can only be removed once empty.
  close(fd);
  if (err != 0) return err;
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

void DecodeAll(std::string& s, const std::string& from, char to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), 1, to);
    // Steps past the character just written, so a decoded backslash is not taken as the start of
    // another escape in the same pass.
    pos += 1;
  }
}

template <typename T>
std::pair<OrvuErr, T> ParseNumber(const std::string& line) {
  // Leading blanks are skipped for the sign test because the extraction below skips them too;
  // otherwise " -1" would get past it.
  size_t first = line.find_first_not_of(kTrimChars);
  // Unsigned extraction would silently wrap a negative number.
  if (first != std::string::npos && line[first] == '-') return {OrvuErr::InvalidArgument, 0};
  std::istringstream in(line);
  T value{};
  in >> value;
  // Extraction fails on an empty line, on text without leading digits and on a value too large for
  // T: "70000" is InvalidArgument for uint16_t but valid for uint32_t. Text after the digits is
  // ignored, so "12 x" gives 12.
  if (in.fail()) return {OrvuErr::InvalidArgument, 0};
  return {OrvuErr::OK, value};
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Directories

bool StorageTk::CreatePathOnDisk(const Path& path, bool excludeLastElement, const uint32_t* mode) {
  const uint32_t m = mode ? *mode : kDefaultDirMode;
  size_t n = path.size();
  if (excludeLastElement) {
    // An empty path has no last element to leave out. errno is not set here, which is why a caller
    // that prints it must clear it beforehand.
    if (n == 0) return false;
    --n;
  }
  std::string text = path.IsAbsolute() ? "/" : "";
  // Builds the path one element at a time, as mkdir makes a single level per call: "/a/b/c" tries
  // "/a", then "/a/b", then "/a/b/c". New directories get the mode reduced by the process umask.
  for (size_t i = 0; i < n; ++i) {
    text += path[i];
    if (mkdir(text.c_str(), static_cast<mode_t>(m)) != 0) {
      if (errno != EEXIST) return false;
      struct stat st;
      // EEXIST only says that the name is taken. stat follows links, so a link to a directory is
      // accepted as a level while a plain file ends the call with ENOTDIR.
      if (stat(text.c_str(), &st) != 0) return false;
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
      }
      // Only the final directory is narrowed; existing parents, which may be system directories
      // shared with others, keep their permissions.
      if (i + 1 == n) NarrowMode(st, m, text.c_str(), -1);
    }
    text += "/";
  }
  return true;
}

// Same walk as the overload above, but relative paths start at dirFd instead of the working
// directory. For an absolute path the kernel ignores dirFd.
bool StorageTk::CreatePathOnDisk(int dirFd, const Path& path, bool excludeLastElement, const uint32_t* mode) {
  const uint32_t m = mode ? *mode : kDefaultDirMode;
  size_t n = path.size();
  if (excludeLastElement) {
    if (n == 0) return false;
    --n;
  }
  std::string text = path.IsAbsolute() ? "/" : "";
  for (size_t i = 0; i < n; ++i) {
    text += path[i];
    if (mkdirat(dirFd, text.c_str(), static_cast<mode_t>(m)) != 0) {
      if (errno != EEXIST) return false;
      // The existing entry is opened so that the type check and the mode change act on the same
      // directory even if the name is replaced in between.
      int fd = openat(dirFd, text.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      struct stat st;
      if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        // Set after close, which could otherwise overwrite the value the caller reads.
        errno = ENOTDIR;
        return false;
      }
      // Runs for every level that already existed, not just for the last one as in the path
      // overload.
      NarrowMode(st, m, nullptr, fd);
      close(fd);
    }
    text += "/";
  }
  return true;
}

void StorageTk::InitHashPaths(const Path& root, int count1, int count2) {
  if (count1 <= 0) return;
  auto hex = [](int v) { return fmt::format("{:X}", static_cast<unsigned>(v)); };
  // Directories are created in ascending order, so the last one serves as the completion mark:
  // with counts 16 and 16 the presence of "F/F" means an earlier run got to the end. A run cut
  // short lacks it and is repeated, which is harmless because existing directories are accepted.
  Path last = root / Path(hex(count1 - 1));
  if (count2 > 0) last /= hex(count2 - 1);
  struct stat st;
  if (stat(last.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;

  const uint32_t mode = kDefaultDirMode;
  for (int i = 0; i < count1; ++i) {
    // Names are uppercase hexadecimal without padding, the same form GetBaseHashPath produces; the
    // two must change together or records would point to directories that were never made.
    Path level1 = root / Path(hex(i));
    if (!CreatePathOnDisk(level1, false, &mode)) {
      throw InvalidConfigException("Unable to create subdir: " + level1.str());
    }
    for (int j = 0; j < count2; ++j) {
      Path level2 = level1 / Path(hex(j));
      if (!CreatePathOnDisk(level2, false, &mode)) {
        throw InvalidConfigException("Unable to create subdir: " + level2.str());
      }
    }
  }
}

std::string StorageTk::GetBaseHashPath(const std::string& id, uint64_t highMod, uint64_t lowMod) {
  // An id longer than INT_MAX bytes has a negative length here and hashes to 0, as the published
  // routine does with its signed length.
  uint32_t hash = SuperFastHash(id.data(), static_cast<int>(id.size()));
  // The upper and lower 16 bits of the hash choose the two levels. With both moduli 16, a hash of
  // 0x00120034 gives 0x12 % 16 = 2 and 0x34 % 16 = 4, hence "2/4/" before the id. A modulus of 0
  // counts as 1, which avoids a division by zero and always selects "0".
  uint64_t first = (hash >> 16) % (highMod == 0 ? 1 : highMod);
  uint64_t second = (hash & 0xFFFF) % (lowMod == 0 ? 1 : lowMod);
  // Hand-formatted: every record's path is built here, several times per request.
  char buf[2 * 16 + 2];
  // Filled from the end backwards, as digits come out lowest first: slash, second level, slash,
  // first level. Two 64-bit numbers need at most 16 digits each, which with two slashes is the
  // full buffer. The do-while makes sure that 0 still writes one digit.
  char* end = buf + sizeof(buf);
  char* p = end;
  auto put_hex = [&p](uint64_t v) {
    do {
      *--p = "0123456789ABCDEF"[v & 0xF];
      v >>= 4;
    } while (v != 0);
  };
  *--p = '/';
  put_hex(second);
  *--p = '/';
  put_hex(first);
  std::string out;
  out.reserve(static_cast<size_t>(end - p) + id.size());
  out.append(p, end);
  out.append(id);
  return out;
}

bool StorageTk::RmDirRec(const std::string& path) {
  // Descriptor-relative below the top: about five calls per directory where nftw made nine (a
  // stale metadata tree holds tens of thousands); deeper than the walk goes, nftw goes on.
  std::string dir, name;
  // Splits off the last element so that its parent can be opened: "/a" gives "/" and "a", while
  // "a" alone gives "." and "a".
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    dir = ".";
    name = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  // A trailing slash leaves the name empty, and "." or ".." cannot be unlinked by name from a
  // parent, so these forms go to nftw with the whole path.
  if (name.empty() || name == "." || name == "..") {
    return nftw(path.c_str(), RmDirRecEntry, kRmDirRecMaxFds, FTW_DEPTH | FTW_PHYS) == 0;
  }
  const int parent = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return false;
  const int err = RemoveBeneath(parent, name.c_str(), path, 0);
  close(parent);
  return err == 0;
}

int StorageTk::RmTreeAt(int parent, const std::string& name) {
  // The name must be one direct child of parent; a slash or ".." would make the removal start
  // somewhere else. Failures are returned as an errno value and not through errno.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return EINVAL;
  // Past the walk's depth nftw goes on by the descriptor's name.
  return RemoveBeneath(parent, name.c_str(), "/proc/self/fd/" + std::to_string(parent) + "/" + name, 0);
}

bool StorageTk::RenameDirRec(const std::string& from, const std::string& to) {
  // The whole tree moves in one step without touching its contents. Both paths must lie on the
  // same file system, and an existing target directory must be empty, or rename fails.
  return rename(from.c_str(), to.c_str()) == 0;
}

// Descends to the last element first and removes on the way back, so children go before parents.
// name must point at the element for depth, with maxDepth - depth more elements behind it.
bool StorageTk::RmDirsRec(std::vector<std::string>::const_iterator name, std::string prefix, uint32_t depth,
                          uint32_t maxDepth, uint32_t keepDepth) {
  std::string current = prefix + *name;
  if (depth < maxDepth) {
    if (!RmDirsRec(name + 1, current + "/", depth + 1, maxDepth, keepDepth)) return false;
  }
  // Depth counts from 1, so keepDepth is the number of leading elements that stay: "/a/b/c" with 1
  // removes "/a/b/c" and "/a/b" but keeps "/a". A level already gone is passed over, while a
  // directory that is not empty stops the climb.
  if (depth > keepDepth) {
    if (rmdir(current.c_str()) != 0 && errno != ENOENT) return false;
  }
  return true;
}

bool StorageTk::RmDirsFromDisk(const Path& path, uint32_t keepDepth) {
  std::vector<std::string> names = path.Elements();
  if (names.empty()) return true;  // nothing named, nothing removed
  return RmDirsRec(names.cbegin(), path.IsAbsolute() ? "/" : "", 1, static_cast<uint32_t>(names.size()),
                   keepDepth);
}

struct dirent* StorageTk::ReaddirFiltered(DIR* dir) { return ReaddirFilteredEx(dir, true, true); }

struct dirent* StorageTk::ReaddirFilteredEx(DIR* dir, bool filterDots, bool filterFsids) {
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart. It is
    // cleared before each read so that a value left from earlier work is not mistaken for a read
    // error.
    errno = 0;
    struct dirent* ent = readdir(dir);
    if (!ent) return nullptr;
    if (filterDots && (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0)) continue;
    if (filterFsids && strcmp(ent->d_name, kFsidsDirName) == 0) continue;
    return ent;
  }
}

// Any failure to open the directory is reported as DontExist, whatever the cause. Names are
// appended in directory order, unsorted, and those read before an error stay in the list. The
// fsids directory is listed here, unlike in ReaddirFiltered.
OrvuErr StorageTk::ReadDirFiltered(const char* dir, std::list<std::string>* names) {
  DIR* d = opendir(dir);
  if (!d) return OrvuErr::DontExist;
  struct dirent* ent;
  while ((ent = ReaddirFilteredEx(d, true, false)) != nullptr) names->push_back(ent->d_name);
  // Taken before closedir, which may change errno; 0 means the end of the directory was reached.
  int err = errno;
  closedir(d);
  return ErrnoToOrvuErr(err);
}

std::string StorageTk::GetPathDirname(const std::string& path) {
  // dirname may write into its argument, so it works on a private, terminated copy. "/a/b" gives
  // "/a", and a name without a slash gives ".".
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  return ::dirname(buf.data());
}

std::string StorageTk::GetPathBasename(const std::string& path) {
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  // The POSIX variant ignores trailing slashes, so "/a/b/" gives "b". It may modify its argument,
  // hence the copy.
  return __xpg_basename(buf.data());
}

// ---------------------------------------------------------------------------------------------
// Chunk paths

namespace {

// The second and third levels of a chunk path. The parent entry id ends in the hexadecimal
// seconds of its creation, so they bucket chunk directories by time.
std::pair<std::string, std::string> ChunkTimeLevels(const std::string& parentEntryId) {
  std::string t = parentEntryId;
  // IDs from GenerateEntryID have at least 13 characters as long as the seconds take 8 digits, so
  // they are cut to those seconds. "1000165A1B2C3" leaves "65A1B2C3", giving the levels "65A1" and
  // "B". One "B" directory thus covers 0x1000 seconds, a little over an hour.
  if (t.size() > 12) t = t.substr(t.size() - 8);
  std::string level2;
  // Shorter IDs are used whole: a four-character "root" gives "0" and "r", and "abc" gives "abc"
  // and "0".
  if (t.size() > 4) {
    level2 = t.substr(0, t.size() - 4);
  } else if (t.size() == 4) {
    level2 = "0";
  } else {
    level2 = t;
  }
  std::string level3 = t.size() >= 4 ? std::string(1, t[t.size() - 4]) : std::string("0");
  return {std::move(level2), std::move(level3)};
}

}  // namespace

void StorageTk::GetChunkDirChunkFilePath(uint32_t pathInfoId, const std::string& parentEntryId,
                                         const std::string& entryId, Path& chunkDir, std::string& chunkFilePath) {
  auto [level2, level3] = ChunkTimeLevels(parentEntryId);
  // Appends to chunkDir, so the caller passes in the base directory, and a second call with the
  // same object would nest the levels. chunkFilePath is overwritten and includes that base.
  chunkDir /= fmt::format("{:X}", pathInfoId);
  chunkDir /= level2;
  chunkDir /= level3;
  chunkDir /= parentEntryId;
  chunkFilePath = chunkDir.str() + "/" + entryId;
}

std::string StorageTk::GetFileChunkPath(uint32_t origUid, const std::string& origPeid, const std::string& eid) {
  // Must yield the same five elements as GetChunkDirChunkFilePath, only without a base, because
  // both name the same chunk on disk.
  auto [level2, level3] = ChunkTimeLevels(origPeid);
  return fmt::format("{:X}/{}/{}/{}/{}", origUid, level2, level3, origPeid, eid);
}

void StorageTk::ParseChunkFilePath(const std::string& chunkPath, uint32_t& pathInfoId, std::string& parentEntryId,
                                   std::string& entryId) {
  std::vector<std::string> pieces;
  StringTk::explode(chunkPath, '/', &pieces);
  // Expects the form made by GetFileChunkPath: number, two time levels, parent ID, entry ID.
  // Another count is logged but not refused; pieces that are absent come back as 0 or an empty
  // string, so callers have to check the results.
  if (pieces.size() != 5) ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unexpected condition {}", "");
  pathInfoId = pieces.empty() ? 0 : StringTk::StrHexToUInt(pieces[0]);
  parentEntryId = pieces.size() > 3 ? pieces[3] : std::string();
  entryId = pieces.size() > 4 ? pieces[4] : std::string();
}

// ---------------------------------------------------------------------------------------------
// Capacity and mounts

bool StorageTk::OssCapacity(const std::string& path, uint64_t* totalBytes) {
  int64_t total = 0, freeB = 0, inodes = 0, freeI = 0;
  if (!StatOsdPath(path, &total, &freeB, &inodes, &freeI)) return false;
  *totalBytes = static_cast<uint64_t>(total);
  return true;
}

bool StorageTk::StatOsdPath(const std::string& path, int64_t* totalBytes, int64_t* freeBytes, int64_t* totalInodes,
                            int64_t* freeInodes) {
  struct statfs st;
  // On failure the outputs keep their former values.
  if (statfs(path.c_str(), &st) != 0) return false;
  // Block counts are in units of f_bsize, so with 4096-byte blocks 1000 blocks are 4096000 bytes.
  // Converting to 64 bits first keeps the products from being computed in a narrower type.
  const int64_t bsize = static_cast<int64_t>(st.f_bsize);
  *totalBytes = static_cast<int64_t>(st.f_blocks) * bsize;
  // Reserved blocks are usable only by root, except on Btrfs which does not report them apart.
  bool useFree = static_cast<long>(st.f_type) != kBtrfsSuperMagic && geteuid() == 0;
  *freeBytes = static_cast<int64_t>(useFree ? st.f_bfree : st.f_bavail) * bsize;
  *totalInodes = static_cast<int64_t>(st.f_files);
  *freeInodes = static_cast<int64_t>(st.f_ffree);
  return true;
}

bool StorageTk::StatOsdPath(const Path& path, bool excludeLastElement, int64_t* totalBytes, int64_t* freeBytes,
                            int64_t* totalInodes, int64_t* freeInodes) {
  size_t n = path.size();
  if (excludeLastElement) {
    // Throws here, where CreatePathOnDisk returns false for the same empty path.
    if (n == 0) throw std::out_of_range("Path element index out of range.");
    --n;
  }
  std::string text = path.IsAbsolute() ? "/" : "";
  // The text ends in a slash, so the last element has to be a directory. An empty relative path
  // stays an empty string, for which statfs fails.
  for (size_t i = 0; i < n; ++i) text += path[i] + "/";
  return StatOsdPath(text, totalBytes, freeBytes, totalInodes, freeInodes);
}

// Replaces measured values with those from override files. Each output is written only if its own
// file supplies a value, so the caller fills in the measured figures first; true means at least
// one was replaced.
bool StorageTk::StatOsdPathOverride(const std::string& dir, int64_t* freeBytes, int64_t* freeInodes) {
  bool replaced = false;
  auto apply = [&](const char* name, int64_t* out) {
    std::string file = JoinPath(dir, name);
    if (!Exists(file)) return;
    // Only the file's very first line counts: an empty one means no override, whatever follows.
    std::string first;
    std::ifstream raw(file);
    if (!std::getline(raw, first) || first.empty()) return;
    std::list<std::string> lines;
    // The file is read again with the usual line rules. A comment on the first line passes the
    // test above and the value comes from the next meaningful line, while a file of comments alone
    // changes nothing.
    LoadFileToStrings(file, lines);
    if (lines.empty() || lines.front().empty()) return;
    *out = UnitTools::HumanStrToInt64(lines.front());
    replaced = true;
  };
  apply(kFreeSpaceOverrideFileName, freeBytes);
  apply(kFreeInodesOverrideFileName, freeInodes);
  return replaced;
}

std::pair<bool, Mount> StorageTk::FindLongestMountedPrefix(const std::string& path, std::istream& mounts) {
  // Prefixes are compared as text, so the path must be absolute and already free of links and
  // ".."; FindMountForPath takes care of that.
  if (path.empty() || path[0] != '/') return {false, Mount()};
  Mount best;
  bool haveBest = false;
  for (;;) {
    Mount m;
    if (!(mounts >> m.device >> m.mountPoint >> m.type)) break;
    // Drops the options and the two numbers at the end of the line, so that the next extraction
    // starts on a new entry.
    mounts.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    // The mount table writes blanks and backslashes as octal escapes, which keeps the fields
    // separable by white space. The backslash is decoded last: a directory really named "a\040b"
    // is listed as "a\134040b", and decoding \134 first would turn it into "a b".
    DecodeAll(m.mountPoint, "\\040", ' ');
    DecodeAll(m.mountPoint, "\\011", '\t');
    DecodeAll(m.mountPoint, "\\012", '\n');
    DecodeAll(m.mountPoint, "\\134", '\\');
    const std::string& mp = m.mountPoint;
    if (mp == path) return {true, m};
    // A prefix counts only at an element boundary: "/data" covers "/data/x" but not "/database".
    // The root "/" ends in a slash itself and so matches every absolute path. The size test also
    // keeps path[mp.size()] in range.
    if (mp.size() < path.size() && path.compare(0, mp.size(), mp) == 0 &&
        (mp.back() == '/' || path[mp.size()] == '/')) {
      // The longest mount point wins. At equal length the later entry replaces the earlier one,
      // since a mount listed later lies on top.
      if (!haveBest || mp.size() >= best.mountPoint.size()) {
        best = m;
        haveBest = true;
      }
    }
  }
  // Running out of entries is the normal end and sets only the fail and end flags; bad() marks a
  // real read error, after which the best match so far may be wrong.
  if (mounts.bad() || !haveBest) return {false, Mount()};
  return {true, best};
}

std::pair<bool, Mount> StorageTk::FindMountForPath(const std::string& path) {
  std::ifstream mounts("/proc/self/mounts");
  if (!mounts.is_open()) return {false, Mount()};
  // Resolves links and relative parts and allocates the result, which is freed after copying. It
  // fails for a path that does not exist, so the caller gets no mount for one.
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return {false, Mount()};
  std::string canonical(resolved);
  free(resolved);
  return FindLongestMountedPrefix(canonical, mounts);
}

// ---------------------------------------------------------------------------------------------
// Lock and PID file

int StorageTk::WorkingDirLock(const std::string& dir) {
  const uint32_t mode = kDefaultDirMode;
  // Cleared because CreatePathOnDisk can return false without setting errno, and the message below
  // would then print an unrelated error.
  errno = 0;
  if (!CreatePathOnDisk(Path(dir), false, &mode)) {
    int err = errno;
    std::cerr << "Unable to create working directory: " << dir << "; " << SysErr(err) << std::endl;
    return -1;
  }
  // The lock lasts as long as the returned descriptor stays open, so the caller keeps it until
  // WorkingDirUnlock. No PID is written to this file.
  int fd = CreateAndLockPIDFile(JoinPath(dir, kLockFileName), false);
  if (fd == -1) {
    std::cerr << "Unable to lock working directory. Check if the directory is already in use: " << dir
              << std::endl;
    return -1;
  }
  return fd;
}

int StorageTk::WorkingDirUnlock(int fd) {
  // A flock lock belongs to the open file and is shared with forked children; unlocking explicitly
  // releases it even if a child still holds a copy of the descriptor. The file itself stays on
  // disk.
  flock(fd, LOCK_UN);
  return close(fd);
}

int StorageTk::CreateAndLockPIDFile(const std::string& path, bool writePid) {
  // There is deliberately no O_TRUNC: until the lock is won the file may hold the PID of a running
  // service. O_CLOEXEC keeps programs started later from inheriting the descriptor and with it the
  // lock.
  int flags = O_CREAT | O_CLOEXEC | (writePid ? O_WRONLY : O_RDONLY);
  int fd = open(path.c_str(), flags, 0664);
  if (fd < 0) {
    int err = errno;
    std::cerr << "Unable to create/open working directory lock file: " << path << "; " << SysErr(err) << std::endl;
    return -1;
  }
  // LOCK_NB makes a second instance fail at once with EWOULDBLOCK instead of waiting for the first
  // to end.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    std::cerr << "Unable to lock PID file: " << path;
    if (err == EWOULDBLOCK) {
      std::cerr << " (already locked)." << std::endl << "Check if service is already running." << std::endl;
    } else {
      std::cerr << "; " << SysErr(err) << std::endl;
    }
    close(fd);
    return -1;
  }
  // The PID is written only under the lock, and if that fails the lock is given up too, so -1
  // never leaves anything held.
  if (writePid && !UpdLockedPIDFile(fd)) {
    std::cerr << "Problem encountered during PID file update: " << path << std::endl;
    flock(fd, LOCK_UN);
    close(fd);
    return -1;
  }
  return fd;
}

bool StorageTk::UpdLockedPIDFile(int fd) {
  // The old content goes first, or a shorter PID would leave digits behind: "99" written over
  // "12345" would read as "99" followed by a line "45". The caller must hold the lock.
  if (ftruncate(fd, 0) != 0) {
    int err = errno;
    std::cerr << "Unable to truncate PID file. FD: " << fd << "; " << SysErr(err) << std::endl;
    return false;
  }
  std::string text = std::to_string(getpid()) + "\n";
  errno = 0;
  ssize_t n = pwrite(fd, text.data(), text.size(), 0);
  if (n != static_cast<ssize_t>(text.size())) {
    // A short write sets no error number, so it is reported as EIO.
    int err = errno ? errno : EIO;
    std::cerr << "Unable to write to PID file. FD: " << fd << "; " << SysErr(err) << std::endl;
    return false;
  }
  fsync(fd);
  return true;
}

// ---------------------------------------------------------------------------------------------
// "format" file

bool StorageTk::WriteFormat(const std::string& dir, int version, const FormatMap* keys) {
  std::string text = "version=" + std::to_string(version) + "\n";
  if (keys) {
    for (const auto& [key, value] : *keys) {
      // The version argument is written above and takes precedence; skipping the map's own entry
      // keeps a second version line out, which would win on loading because the later line counts.
      if (key == "version") continue;
      text += key + "=" + value + "\n";
    }
  }
  return TempFileTk::WriteTmpAndMove(JoinPath(dir, kFormatFileName), text) == OrvuErr::OK;
}

bool StorageTk::CreateOsdFormatFile(const std::string& dir, int version, const FormatMap* keys) {
  // An existing file is left as it is, even if its version or keys differ from the arguments, and
  // counts as success.
  if (IsOssFormatFileExists(dir)) return true;
  return WriteFormat(dir, version, keys);
}

bool StorageTk::IsOssFormatFileExists(const std::string& dir) { return Exists(JoinPath(dir, kFormatFileName)); }

void StorageTk::LoadOssFormatFile(const std::string& dir, int minVersion, int maxVersion, int& version,
                                  FormatMap& keys) {
  std::string path = JoinPath(dir, kFormatFileName);
  FormatMap parsed;
  std::ifstream in(path);
  std::string line;
  // A file that cannot be opened skips the loop and ends in the same "is empty" exception as one
  // without any entries.
  while (in.is_open() && std::getline(in, line)) {
    std::string t = StringTk::trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Only the first "=" separates, so "a=b=c" stores "b=c" under "a". A line without one becomes
    // a key with an empty value, and a repeated key keeps its last value.
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      parsed[t] = std::string();
    } else {
      parsed[StringTk::trim(t.substr(0, eq))] = StringTk::trim(t.substr(eq + 1));
    }
  }
  if (parsed.empty()) throw InvalidConfigException(fmt::format("format file {} is empty", path));
  auto it = parsed.find("version");
  if (it == parsed.end()) throw InvalidConfigException(fmt::format("format file {} dont have version info", path));
  // version is already assigned when the range check throws, whereas keys is filled only on
  // success.
  version = StringTk::StrToInt(it->second);
  if (version > maxVersion || version < minVersion) {
    throw InvalidConfigException(
        fmt::format("Incompatible format {} (required {}-{})", version, minVersion, maxVersion));
  }
  keys = std::move(parsed);
}

StorageTk::FormatMap StorageTk::LoadAndUpdOssFormatFile(const std::string& dir, int minVersion, int maxVersion) {
  int version = 0;
  FormatMap keys;
  LoadOssFormatFile(dir, minVersion, maxVersion, version, keys);
  // Only an older file is rewritten: with the range 2 to 4, a file at 3 is written back as 4 with
  // its other keys kept, and one at 4 is not touched. Comments in the file do not survive the
  // rewrite.
  if (version < maxVersion && !WriteFormat(dir, maxVersion, &keys)) {
    throw InvalidConfigException("Failed to update format!");
  }
  return keys;
}

// ---------------------------------------------------------------------------------------------
// Id and name files

template <typename T>
std::pair<OrvuErr, T> StorageTk::ReadNumFromFile(const std::string& dir, const std::string& fileName) {
  std::string path = JoinPath(dir, fileName.c_str());
  // A missing file gives DontExist and one without a meaningful line NoDataAvailable, both with
  // the value 0. A file that exists but cannot be opened throws from the loader.
  if (!Exists(path)) return {OrvuErr::DontExist, 0};
  std::list<std::string> lines;
  LoadFileToStrings(path, lines);
  if (lines.empty()) return {OrvuErr::NoDataAvailable, 0};
  return ParseNumber<T>(lines.front());
}

// The template body is visible only here, so other sources can link only against the types
// instantiated in these lines; a new number type needs its own line.
template std::pair<OrvuErr, uint16_t> StorageTk::ReadNumFromFile<uint16_t>(const std::string&, const std::string&);
template std::pair<OrvuErr, uint32_t> StorageTk::ReadNumFromFile<uint32_t>(const std::string&, const std::string&);

// The error code is dropped: a missing, blank or malformed file yields 0, which callers have to
// treat as "no ID". The OSD and zone readers behave alike.
void StorageTk::ReadNodeIDFile(const std::string& dir, const std::string& fileName, uint32_t* outId) {
  *outId = ReadNumFromFile<uint32_t>(dir, fileName).second;
}

void StorageTk::ReadOsdIDFile(const std::string& dir, const std::string& fileName, uint16_t* outId) {
  *outId = ReadNumFromFile<uint16_t>(dir, fileName).second;
}

uint16_t StorageTk::ReadZoneIDFile(const std::string& dir, const std::string& fileName) {
  return ReadNumFromFile<uint16_t>(dir, fileName).second;
}

uint16_t StorageTk::ReadPoolIdFile(const std::string& dir, const std::string& fileName) {
  auto [err, value] = ReadNumFromFile<uint16_t>(dir, fileName);
  // Here the error code matters: a stored 0 is returned as 0, and the default pool applies only
  // when no number could be read.
  return err == OrvuErr::OK ? value : kDefaultPoolId;
}

void StorageTk::CreateNodeIDFile(const std::string& dir, const std::string& fileName, uint32_t id) {
  std::string text = std::to_string(id) + "\n";
  auto [err, stored] = ReadNumFromFile<uint32_t>(dir, fileName);
  // Only a missing file is created. One that exists is never overwritten: its number must equal
  // id, and since an unreadable number comes back as 0, it is a mismatch for any nonzero id.
  if (err == OrvuErr::DontExist) {
    if (TempFileTk::WriteTmpAndMove(JoinPath(dir, fileName.c_str()), text) != OrvuErr::OK) {
      throw InvalidConfigException("Unable to create file for storage osd ID " + std::to_string(id));
    }
    return;
  }
  if (stored != id) throw InvalidConfigException("storage osd ID  mismatch");
}

void StorageTk::RaiseIdCounterTimeBase(uint64_t nowSecs) {
  // The count restarts at 0 under the new seconds: 0x65A1B2C3 becomes 0x65A1B2C300000000.
  const uint64_t raised = nowSecs << 32;
  uint64_t current = idCounter.load();
  // Moves the counter forward only. A failed exchange reloads current, so if another thread has
  // meanwhile raised it far enough the loop ends without writing. The mask matches the shift,
  // which drops the same upper bits of nowSecs.
  while ((current >> 32) < (nowSecs & 0xFFFFFFFFu) && !idCounter.compare_exchange_weak(current, raised)) {
  }
}

std::string StorageTk::GenerateEntryID(uint32_t nodeNum) {
  // The atomic increment gives each thread its own value. For 0x65A1B2C300000001 and node 1 the ID
  // is "1" + "0001" + "65A1B2C3"; the seconds must stay at the end, because ChunkTimeLevels cuts
  // them from there.
  const uint64_t v = idCounter.fetch_add(1);
  // The node part went through a 6-byte buffer: at most five characters survive.
  std::string node = fmt::format("{:04X}", nodeNum).substr(0, 5);
  return fmt::format("{:X}", static_cast<uint32_t>(v)) + node + fmt::format("{:X}", static_cast<uint32_t>(v >> 32));
}

void StorageTk::ReadOsdNameFile(const std::string& dir, std::string* outName) {
  std::string path = JoinPath(dir, kOsdNameFileName);
  // outName is left alone when the file is missing or has no meaningful line, so callers start
  // with an empty string to tell the cases apart.
  if (!Exists(path)) return;
  std::list<std::string> lines;
  LoadFileToStrings(path, lines);
  if (!lines.empty()) *outName = lines.front();
}

void StorageTk::ReadOrCreateOsdNameFile(const std::string& dir, uint32_t nodeNum, std::string* outName) {
  std::string name;
  ReadOsdNameFile(dir, &name);
  // A stored name wins, and nodeNum matters only for a new one. The new name is handed out after
  // the write succeeded, so the caller never uses a name that a restart would not find again.
  if (!name.empty()) {
    *outName = name;
    return;
  }
  name = GenerateEntryID(nodeNum);
  std::string path = JoinPath(dir, kOsdNameFileName);
  if (TempFileTk::WriteTmpAndMove(path, name + "\n") != OrvuErr::OK) {
    throw InvalidConfigException("Unable to create file for storage osd ID " + path);
  }
  *outName = name;
}

// ---------------------------------------------------------------------------------------------
// Probes

bool StorageTk::IsSessionFileExists(const std::string& dir) { return Exists(JoinPath(dir, kSessionsFileName)); }

namespace {
bool TouchFile(const std::string& path) {
  // O_TRUNC empties a file that is already there, so both probe files are empty after every
  // successful call.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}
}  // namespace

bool StorageTk::CreateDiskCheckFile(const std::string& dir) { return TouchFile(JoinPath(dir, kDiskCheckFileName)); }

bool StorageTk::CreateDetectDummyFile(const std::string& dir) {
  return TouchFile(JoinPath(dir, kDetectDummyFileName));
}

int StorageTk::DetectFileSystem(const std::string& dir, void* buf, size_t size) {
  std::string path = JoinPath(dir, kDetectDummyFileName);
  // There is no O_CREAT, so CreateDetectDummyFile has to run first or this returns ENOENT.
  // O_DIRECT bypasses the page cache, so the transfers exercise the file system itself; a caller's
  // buffer and size must therefore meet its alignment rules.
  int fd = open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to open detect file path={} errno={}", path, err);
    return err;
  }
  void* owned = nullptr;
  if (!buf) {
    if (posix_memalign(&owned, kDirectIoAlign, size ? size : kDirectIoAlign) != 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to allocate memeory for detect file path={}", path);
      close(fd);
      return ENOMEM;
    }
    buf = owned;
  }
  // A short transfer without an error number still failed; report it as an I/O error.
  auto errOr = [](int err) { return err ? err : EIO; };
  int result = 0;
  // Cleared because a short transfer does not set errno, and an older value would be logged and
  // returned as the cause.
  errno = 0;
  ssize_t n = write(fd, buf, size);
  if (n != static_cast<ssize_t>(size)) {
    // Copied before logging, which may itself change errno.
    int err = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to write detect file path={} ret={}, errno={}", path, n, err);
    result = errOr(err);
  } else if (lseek(fd, 0, SEEK_SET) != 0) {
    int err = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to seek detect file path={} errno={}", path, err);
    result = errOr(err);
  } else {
    errno = 0;
    // Success is judged by the length of the transfer; the bytes read are not compared with those
    // written.
    n = read(fd, buf, size);
    if (n != static_cast<ssize_t>(size)) {
      int err = errno;
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to read detect file path={} ret={} errno={}", path, n, err);
      result = errOr(err);
    }
  }
  // A failing close is only logged; the result still reflects the write, seek and read.
  if (close(fd) != 0) {
    int err = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to close detect file path={} errno={}", path, err);
  }
  // Null when the caller supplied the buffer, which makes this a no-op and leaves the caller's
  // memory to the caller.
  free(owned);
  return result;
}
