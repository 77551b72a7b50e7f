// What the cluster maps need of the etcd client to save and load themselves: read, write and
// remove one key, and the names of the keys each map is stored under. The metadata server takes
// its maps from the management node and gives the maps no client (an empty pointer); the etcd
// client implements this where maps are kept in etcd. Calls may block; a map calls them while
// holding its own lock, so an implementation must not call back into the map.
#pragma once

#include <string>

#include "common/toolkit/OrvuErr.h"

struct ClusterMapKVStatus {
  // Status codes of the etcd client that the maps tell apart; any other non-zero code is a
  // failure too.
  static constexpr int kOk = 0;
  static constexpr int kKeyNotFound = 100;
  static constexpr int kNotMaster = -3;
  static constexpr int kFatal = -99;

  int code = kOk;
  std::string message;

  bool ok() const { return code == kOk; }
};

enum class ClusterMapKey {
  kPools,
  kFormerPools,  // where an older installation kept the pool list
  kStandbyMap,
  kStandbySnapshot,
  kOsdMap,
  kLegacyOsdMap,  // where an older installation kept the target map
  kEcGroups,
  kEcSnapshot,
  kMdsMirrorGroups,
  kOssMirrorGroups,
  kLegacyMdsMirrorGroups,
  kLegacyOssMirrorGroups,
  kMirrorSnapshot,
};

class ClusterMapKV {
 public:
  virtual ~ClusterMapKV() = default;

  virtual ClusterMapKVStatus Get(const std::string& key, std::string* value) = 0;
  virtual ClusterMapKVStatus Set(const std::string& key, const std::string& value) = 0;
  virtual ClusterMapKVStatus Remove(const std::string& key) = 0;
  virtual std::string KeyName(ClusterMapKey key) const = 0;
};

// 0 → OK, 100 → DontExist, -3 → MgrNotMaster, -99 → FatalError, any other → InternalError.
OrvuErr ClusterMapKVStatusToErr(int code);
