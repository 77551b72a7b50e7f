// Saving and loading the mirror groups and the storage-target snapshot in etcd.
#include <mutex>
#include <set>
#include <vector>

#include "common/cluster/AttachedStores.h"
#include "common/cluster/ClusterMapKV.h"
#include "common/cluster/GroupMapText.h"
#include "common/cluster/MirrorMapper.h"
#include "common/config/Serde.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/StringTk.h"

namespace {

// Picks the current and the legacy key of a node type. On false neither output is written, so a
// caller must test the result before it reads a key.
bool GroupKeys(NodeType type, ClusterMapKey* key, ClusterMapKey* legacy) {
  switch (type) {
    case NodeType::kMds:
      *key = ClusterMapKey::kMdsMirrorGroups;
      *legacy = ClusterMapKey::kLegacyMdsMirrorGroups;
      return true;
    case NodeType::kOss:
      *key = ClusterMapKey::kOssMirrorGroups;
      *legacy = ClusterMapKey::kLegacyOssMirrorGroups;
      return true;
    default:
      return false;
  }
}

}  // namespace

OrvuErr MirrorMapper::SaveToETCD(NodeType type) {
  std::unique_lock guard(lock_);
  if (!etcd_client_) return OrvuErr::InternalError;
  std::map<std::string, std::string> entries;
  for (const auto& [id, group] : groups_) {
    // Ids are written as hexadecimal text here, while the snapshot uses decimal ids, so entries of
    // the two keys cannot be exchanged.
    entries[StringTk::UIntToHexStr(id)] = group_text::FormatMembers(group.master, group.slave);
  }
  ClusterMapKey key;
  ClusterMapKey legacy;
  if (!GroupKeys(type, &key, &legacy)) {
    changed_ = false;
    return OrvuErr::OK;
  }
  ClusterMapKVStatus status = etcd_client_->Set(etcd_client_->KeyName(key), serde::ToBuf(entries));
  if (!status.ok()) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to save mirror group mappings");
    return ClusterMapKVStatusToErr(status.code);
  }
  // The lock has been held since the groups were copied, so no change can slip in between the
  // write and this reset. On the failure path above the flag stays as it was.
  changed_ = false;
  return OrvuErr::OK;
}

OrvuErr MirrorMapper::LoadFromETCD(NodeType type) {
  std::unique_lock guard(lock_);
  if (!etcd_client_) return OrvuErr::InternalError;
  std::string value;
  ClusterMapKey key;
  ClusterMapKey legacy;
  if (GroupKeys(type, &key, &legacy)) {
    const std::string key_name = etcd_client_->KeyName(key);
    ClusterMapKVStatus status = etcd_client_->Get(key_name, &value);
    // Only a missing key leads on to the legacy one. If that cannot be read either, its error is
    // returned with the groups untouched, so a store with neither key gives an error and not an
    // empty map.
    if (status.code == ClusterMapKVStatus::kKeyNotFound) {
      const std::string legacy_name = etcd_client_->KeyName(legacy);
      value.clear();
      status = etcd_client_->Get(legacy_name, &value);
      if (!status.ok()) return ClusterMapKVStatusToErr(status.code);
      // The text is copied unparsed, and the old key goes only after the new one is stored. If Set
      // fails, this load still uses the value it read and the next load finds the legacy key
      // again.
      if (etcd_client_->Set(key_name, value).ok()) etcd_client_->Remove(legacy_name);
    } else if (!status.ok()) {
      return ClusterMapKVStatusToErr(status.code);
    }
  }
  // Also the way out for a node type without keys, whose value was never filled.
  if (value.empty()) return OrvuErr::OK;

  std::map<std::string, std::string> entries;
  serde::FromBuf(value.data(), static_cast<int>(value.size()), entries);
  groups_.clear();
  for (const auto& [id_text, members] : entries) {
    // Hexadecimal, as SaveToETCD writes it: the text 10 is group 16 here.
    const auto id = static_cast<uint16_t>(StringTk::StrHexToUInt(id_text));
    OsdGroup group;
    if (!group_text::ParseMembers(members, &group.master, &group.slave)) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Corrupted mirror group mappings supplied");
      groups_[id] = OsdGroup{};
      continue;
    }
    groups_[id] = group;
    // The group joins the pool of its master; pool id 0 adds nothing. This runs with the map's
    // lock held exclusively, so the pool store must not call back into a method that takes the
    // lock.
    if (pool_store_) {
      const uint16_t pool_id = pool_store_->GetPoolIdByOsdId(group.master);
      if (pool_id != 0) pool_store_->AddGroup(id, pool_id, true);
    }
  }
  changed_ = true;
  return OrvuErr::OK;
}

OrvuErr MirrorMapper::SaveSnapshotToETCD(NodeType type, std::string& switches) {
  std::unique_lock guard(lock_);
  if (type != NodeType::kOss || !etcd_client_) return OrvuErr::InternalError;
  std::vector<std::string> fields;
  StringTk::explode(switches, ',', &fields);
  // Matching is by exact decimal text: 7 selects group 7, 07 selects nothing.
  const std::set<std::string> switched(fields.begin(), fields.end());

  std::map<std::string, std::string> entries;
  for (const auto& [id, group] : groups_) {
    const std::string key = StringTk::UIntToStr(id);
    // Only the stored copy is switched. With switches "3,7" and group 3 at 101/102, the entry gets
    // 102 as master and 101 as slave, while groups_ keeps 101/102.
    if (switched.count(key)) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Switching group: {} into snapshot, new (master/slave): {}/{}",
               key, group.slave, group.master);
      entries[key] = group_text::FormatMembers(group.slave, group.master);
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Save group: {} into snapshot, (master/slave): {}/{}", key,
               group.master, group.slave);
      entries[key] = group_text::FormatMembers(group.master, group.slave);
    }
  }
  ClusterMapKVStatus status =
      etcd_client_->Set(etcd_client_->KeyName(ClusterMapKey::kMirrorSnapshot), serde::ToBuf(entries));
  if (!status.ok()) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to save mirror group mappings snapshot");
    return ClusterMapKVStatusToErr(status.code);
  }
  // Done after the write succeeded, so a failed save leaves the former snapshot in memory.
  SyncSnapshotUnlocked(entries);
  return OrvuErr::OK;
}

OrvuErr MirrorMapper::LoadSnapshotFromETCD(NodeType type) {
  std::unique_lock guard(lock_);
  if (type != NodeType::kOss || !etcd_client_) return OrvuErr::InternalError;
  std::string value;
  ClusterMapKVStatus status = etcd_client_->Get(etcd_client_->KeyName(ClusterMapKey::kMirrorSnapshot), &value);
  if (!status.ok()) return ClusterMapKVStatusToErr(status.code);
  // An empty stored text keeps the current snapshot; a missing key has already returned its error
  // above.
  if (!value.empty()) {
    std::map<std::string, std::string> entries;
    serde::FromBuf(value.data(), static_cast<int>(value.size()), entries);
    SyncSnapshotUnlocked(entries);
  }
  return OrvuErr::OK;
}
