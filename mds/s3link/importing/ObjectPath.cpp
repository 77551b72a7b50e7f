/*
 * Checks object keys, splits them into directories and a file name, and walks those directories
 * through the DFS client. Callers go in that order: check, split, walk. Splitting does not check
 * the key itself.
 */
#include "mds/s3link/importing/ObjectPath.h"

#include "common/toolkit/StringTk.h"
#include "mds/s3link/DFS.h"

namespace s3link::importing {

namespace {
constexpr size_t kMaxComponentLen = 255;
}

bool ObjectKeyIsSafe(const std::string& key) {
  if (key.empty() || key.back() == '/') return false;
  bool any = false;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    const size_t len = end - start;
    if (len > 0) {
      if (len > kMaxComponentLen) return false;
      if ((len == 1 && key[start] == '.') || (len == 2 && key[start] == '.' && key[start + 1] == '.')) return false;
      for (size_t i = start; i < end; ++i) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed and fail the
        // test below, which would refuse UTF-8 names.
        const auto c = static_cast<unsigned char>(key[i]);
        if (c < 0x20 || c == 0x7f) return false;
      }
      any = true;
    }
    start = end + 1;
  }
  return any;
}

// With dir "a/b" and key "c/d", dir_paths becomes "a", "a/b", "a/b/c" and name becomes "d".
bool SplitObjectPath(const std::string& dir, const std::string& key, std::vector<std::string>* dir_paths,
                     std::string* name) {
  std::vector<std::string> parts;
  StringTk::explode(dir + "/" + key, '/', &parts);
  dir_paths->clear();
  if (parts.size() < 2) return false;
  std::string path;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!path.empty()) path += '/';
    path += parts[i];
    dir_paths->push_back(path);
  }
  *name = parts.back();
  return true;
}

OrvuErr MakeObjectDirs(DFS::Client& dfs, const std::vector<std::string>& dir_paths, bool use_cache,
                       uint32_t link_id, uint64_t* project, std::string* failed) {
  EntryInfo parent;
  unsigned owner = 0;
  *project = 0;
  for (const std::string& path : dir_paths) {
    auto [err, dir] = dfs.CreateAndCacheDir(&parent, owner, path, use_cache, *project, 0, link_id);
    if (err != OrvuErr::OK) {
      if (failed != nullptr) *failed = path;
      return err;
    }
    // Each directory is the parent of the next, and its owner and project are handed on with it.
    parent = dir->entry_info;
    owner = dir->owner_mds;
    *project = dir->project_id;
  }
  return OrvuErr::OK;
}

}  // namespace s3link::importing
