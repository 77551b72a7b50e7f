// The dentries of one directory, as its directory inode reaches them. Despite the name it keeps
// no dentry: every Get reads the record on disk into a new object, so a caller always sees what
// is stored, and the object lives as long as the caller's reference. No lock of its own: the
// directory inode's write lock covers SetParentInfo and Clear, its read lock covers Get.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/toolkit/OrvuErr.h"

class Dentry;

class DentryCache {
 public:
  DentryCache(std::string dir_id, bool mirrored);

  // A changed mirrored flag (or a newly loaded directory) moves the lookups to that tree.
  void SetParentInfo(std::string dir_id, bool mirrored);
  // For a directory object taken for another directory, until it is loaded again.
  void Clear();

  // The dentry of `name`, or the load's error (DontExist for a missing name file) and none. The
  // record's share-access counters go to the maps given.
  std::pair<OrvuErr, std::shared_ptr<Dentry>> Get(std::string name,
                                                  std::map<uint32_t, uint32_t>* access_counts = nullptr,
                                                  std::map<uint32_t, uint32_t>* share_counts = nullptr);

  const std::string& dir_id() const { return dir_id_; }
  const std::string& dentries_path() const { return dentries_path_; }
  bool mirrored() const { return mirrored_; }

 private:
  std::string dir_id_;
  std::string dentries_path_;
  bool mirrored_ = false;
};
