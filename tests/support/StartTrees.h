// The metadata trees a server's start takes as made, for tests that start the server on a fresh
// directory: the last hash directory of each tree (making all 5 x 128 x 128 of them is the
// storage tests' business) and the hash directories of the root, which the first start
// creates, and of the ids a test names. Header-only, so any test executable can use it.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/toolkit/StorageTk.h"

namespace testsupport {

// False (with *what naming the directory) when a directory could not be made.
inline bool MakeStartTrees(const std::string& meta, std::vector<std::string> ids = {}, std::string* what = nullptr) {
  ids.push_back("tesk");
  std::error_code ec;
  for (const char* tree : {"dentries", "replica/dentries", "inodes", "replica/inodes", "replica/rof"}) {
    const std::string base = meta + "/" + tree;
    std::filesystem::create_directories(base + "/7F/7F", ec);
    if (ec) {
      if (what != nullptr) *what = base;
      return false;
    }
    for (const std::string& id : ids) {
      // The hash path ends in the id itself.
      const std::filesystem::path hashed(StorageTk::GetBaseHashPath(id, 128, 128));
      std::filesystem::create_directories(base + "/" + hashed.parent_path().string(), ec);
      if (ec) {
        if (what != nullptr) *what = base + " (" + id + ")";
        return false;
      }
    }
  }
  return true;
}

}  // namespace testsupport
