// The replica trees of a mirror pair as the end-to-end tests compare them: every entry below a
// "replica" directory by relative path, with its type, attributes and link count, and the
// differences of two such listings.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace e2e::replica {

// Buffers sized by asking first: the trees hold tens of thousands of entries, most without any
// attribute, and a fixed 64 KiB buffer per call (zeroed, and poisoned by the sanitizer) made
// the comparison cost more than the servers' own work in a case.
inline std::map<std::string, std::string> Xattrs(const std::string& path) {
  std::map<std::string, std::string> out;
  const ssize_t want = llistxattr(path.c_str(), nullptr, 0);
  if (want <= 0) return out;
  std::string names(static_cast<size_t>(want), '\0');
  const ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
  for (ssize_t at = 0; n > 0 && at < n;) {
    const std::string name(names.c_str() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    std::string value;
    ssize_t v = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (v > 0) {
      value.resize(static_cast<size_t>(v));
      v = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    }
    if (v < 0) {
      out[name] = "<unreadable>";
      continue;
    }
    value.resize(static_cast<size_t>(v));
    out[name] = std::move(value);
  }
  return out;
}

// The case-folding flag of a directory.
inline bool Casefolded(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return false;
  unsigned flags = 0;
  const bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  close(fd);
  return ok && (flags & 0x40000000u) != 0;
}

// Everything below a "replica" tree the comparison looks at, by relative path: type, attributes
// and, for files, whether the name and its "#fSiDs#" link are one inode (as the link count).
inline std::map<std::string, std::string> Tree(const std::string& replica) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // Every path the iterator gives starts with the root as given; cutting it off is what
  // std::filesystem::relative returns here, without resolving each path on the disk (a tree
  // holds tens of thousands of hash directories).
  std::string root = replica;
  if (!root.empty() && root.back() != '/') root += '/';
  for (auto it = std::filesystem::recursive_directory_iterator(replica, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    std::ostringstream d;
    d << (S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other");
    if (S_ISREG(st.st_mode)) d << " nlink=" << st.st_nlink;
    if (S_ISDIR(st.st_mode) && Casefolded(it->path())) d << " casefold";
    for (const auto& [name, value] : Xattrs(it->path())) {
      d << " " << name << "=" << value.size() << "#" << std::hash<std::string>{}(value);
    }
    const std::string& path = it->path().native();
    out[path.compare(0, root.size(), root) == 0 ? path.substr(root.size())
                                                : std::filesystem::relative(it->path(), replica).string()] = d.str();
  }
  return out;
}

// Differences of two trees, at most 20 named.
inline std::string Diff(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  size_t n = 0;
  auto note = [&](const std::string& line) {
    if (n++ < 20) out += line + "\n";
  };
  for (const auto& [path, what] : a) {
    auto it = b.find(path);
    if (it == b.end()) {
      note("missing on the secondary: " + path);
    } else if (it->second != what) {
      note("differs: " + path + "\n  master:    " + what + "\n  secondary: " + it->second);
    }
  }
  for (const auto& [path, what] : b) {
    if (a.find(path) == a.end()) note("only on the secondary: " + path);
  }
  if (n > 20) out += std::to_string(n - 20) + " more\n";
  return out;
}

}  // namespace e2e::replica
