// In-memory stand-in for the etcd client of the cluster maps: keys in a map, a scripted failure
// code per operation, and a record of the calls.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/cluster/ClusterMapKV.h"

// Tests share it with the mappers through a shared_ptr and work on its public fields directly:
// they plant stored text in values, set a code to make an operation fail, and look at calls to see
// whether the store was asked.
class MemoryKV : public ClusterMapKV {
 public:
  // The call is recorded before the scripted code is checked, so failed reads show up in calls
  // too. On failure *value is left untouched. A key stored with an empty text succeeds, unlike a
  // missing key, and the map tests depend on that difference.
  ClusterMapKVStatus Get(const std::string& key, std::string* value) override {
    calls.push_back("Get " + key);
    if (get_code != 0) return {get_code, "scripted"};
    auto it = values.find(key);
    if (it == values.end()) return {ClusterMapKVStatus::kKeyNotFound, "Key not found"};
    *value = it->second;
    return {};
  }
  // A scripted failure returns before the write, so the earlier value stays.
  ClusterMapKVStatus Set(const std::string& key, const std::string& value) override {
    calls.push_back("Set " + key);
    if (set_code != 0) return {set_code, "scripted"};
    values[key] = value;
    return {};
  }
  // Has no scripted failure and succeeds for an absent key as well.
  ClusterMapKVStatus Remove(const std::string& key) override {
    calls.push_back("Remove " + key);
    values.erase(key);
    return {};
  }
  // Tests use these names as literal keys into values, so a changed name has to be changed there
  // too. The lookup is not recorded in calls.
  std::string KeyName(ClusterMapKey key) const override {
    switch (key) {
      case ClusterMapKey::kPools:
        return "pools";
      case ClusterMapKey::kFormerPools:
        return "old-pools";
      case ClusterMapKey::kStandbyMap:
        return "standby";
      case ClusterMapKey::kStandbySnapshot:
        return "standby-snapshot";
      case ClusterMapKey::kOsdMap:
        return "osds";
      case ClusterMapKey::kLegacyOsdMap:
        return "old-osds";
      case ClusterMapKey::kEcGroups:
        return "ec";
      case ClusterMapKey::kEcSnapshot:
        return "ec-snapshot";
      case ClusterMapKey::kMdsMirrorGroups:
        return "mds-mirrors";
      case ClusterMapKey::kOssMirrorGroups:
        return "oss-mirrors";
      case ClusterMapKey::kLegacyMdsMirrorGroups:
        return "old-mds-mirrors";
      case ClusterMapKey::kLegacyOssMirrorGroups:
        return "old-oss-mirrors";
      case ClusterMapKey::kMirrorSnapshot:
        return "mirror-snapshot";
    }
    return "";
  }

  std::map<std::string, std::string> values;
  std::vector<std::string> calls;
  // A nonzero code fails every call of its operation until the test sets it back to 0.
  int get_code = 0;
  int set_code = 0;
};
