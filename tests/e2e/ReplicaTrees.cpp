#include "tests/e2e/ReplicaTrees.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace e2e::replica {

namespace {

// Buffers sized by asking first: the trees hold tens of thousands of entries, most without any
// attribute. list(buffer, size) and get(name, buffer, size) read through a descriptor (a
// directory's own) or a path (anything else, its link not followed).
template <typename List, typename Get>
std::map<std::string, std::string> Xattrs(List list, Get get) {
  std::map<std::string, std::string> out;
  const ssize_t want = list(nullptr, 0);
  if (want <= 0) return out;
  std::string names(static_cast<size_t>(want), '\0');
  const ssize_t n = list(names.data(), names.size());
  for (ssize_t at = 0; n > 0 && at < n;) {
    const std::string name(names.c_str() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    std::string value;
    ssize_t v = get(name.c_str(), nullptr, 0);
    if (v > 0) {
      value.resize(static_cast<size_t>(v));
      v = get(name.c_str(), value.data(), value.size());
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

void Describe(std::string* d, const std::map<std::string, std::string>& xattrs) {
  for (const auto& [name, value] : xattrs) {
    *d += " " + name + "=" + std::to_string(value.size()) + "#" + std::to_string(std::hash<std::string>{}(value));
  }
}

// Lists the directory open as fd (closed here) into out, its entries' paths prefixed by rel.
// Relative to open directories, so the kernel resolves each name alone rather than the whole
// path again, and read into a buffer on the stack: a tree holds tens of thousands of hash
// directories, and a stream of its own per directory (a buffer of 32 KiB, filled by the memory
// checker) cost more than listing it.
void Walk(int fd, const std::string& root, const std::string& rel, std::map<std::string, std::string>* out) {
  alignas(struct dirent64) char buf[8192];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buf, sizeof(buf));
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* ent = reinterpret_cast<const struct dirent64*>(buf + at);
      at += ent->d_reclen;
      if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
      const std::string path = rel + ent->d_name;
      const int child = ent->d_type == DT_DIR || ent->d_type == DT_UNKNOWN
                            ? ::openat(fd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                            : -1;
      if (child >= 0) {
        std::string d = "dir";
        unsigned flags = 0;
        if (::ioctl(child, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0) d += " casefold";
        Describe(&d, Xattrs([child](char* b, size_t size) { return ::flistxattr(child, b, size); },
                            [child](const char* name, void* b, size_t size) {
                              return ::fgetxattr(child, name, b, size);
                            }));
        (*out)[path] = std::move(d);
        Walk(child, root, path + "/", out);
        continue;
      }
      struct stat st {};
      if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // A directory that could not be opened (gone meanwhile) is not listed.
      if (S_ISDIR(st.st_mode)) continue;
      std::string d = S_ISREG(st.st_mode) ? "file" : "other";
      if (S_ISREG(st.st_mode)) d += " nlink=" + std::to_string(st.st_nlink);
      const std::string full = root + path;
      Describe(&d, Xattrs([&full](char* b, size_t size) { return ::llistxattr(full.c_str(), b, size); },
                          [&full](const char* name, void* b, size_t size) {
                            return ::lgetxattr(full.c_str(), name, b, size);
                          }));
      (*out)[path] = std::move(d);
    }
  }
  ::close(fd);
}

}  // namespace

std::map<std::string, std::string> Tree(const std::string& replica) {
  std::map<std::string, std::string> out;
  const int fd = ::open(replica.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string root = replica;
  if (!root.empty() && root.back() != '/') root += '/';
  Walk(fd, root, "", &out);
  return out;
}

std::string Diff(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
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
