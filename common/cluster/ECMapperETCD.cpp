// Saving and loading the erasure-coding groups and their master snapshot in etcd.
#include <mutex>
#include <vector>

#include "common/cluster/ClusterMapKV.h"
#include "common/cluster/ECMapper.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/config/Serde.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/StringTk.h"

// Builds one text entry per group, in the form ImportFromStringMapUnlocked reads. Group 16 of mode
// 4+2 with master 17 and members 17 to 22 becomes key "10" with value "4,2,11,,11,12,13,14,15,16".
// The comma after the master and the one before the first member leave an empty field between
// them.
void ECMapper::ExportToStringMapUnlocked(std::map<std::string, std::string>& out) const {
  for (const auto& [id, group] : groups_) {
    std::string value = StringTk::UIntToHexStr(group.mode_k) + "," + StringTk::UIntToHexStr(group.mode_m) + "," +
                        StringTk::UIntToHexStr(group.master_osd) + ",";
    for (uint16_t osd : group.group_osds) value += "," + StringTk::UIntToHexStr(osd);
    out[StringTk::UIntToHexStr(id)] = std::move(value);
  }
}

void ECMapper::ImportFromStringMapUnlocked(std::map<std::string, std::string>& in) {
  groups_.clear();
  for (const auto& [key, value] : in) {
    const auto id = static_cast<uint16_t>(StringTk::StrHexToUInt(key));
    std::vector<std::string> fields;
    StringTk::explode(value, ',', &fields);
    ECGroup group;
    if (fields.size() >= 3) {
      group.mode_k = static_cast<uint16_t>(StringTk::StrHexToUInt(fields[0]));
      group.mode_m = static_cast<uint16_t>(StringTk::StrHexToUInt(fields[1]));
      group.master_osd = static_cast<uint16_t>(StringTk::StrHexToUInt(fields[2]));
    }
    const size_t members = static_cast<size_t>(group.mode_k) + group.mode_m;
    // The test for three fields comes first, because size() - 3 is unsigned and would wrap for a
    // shorter list. Mode 4+2 needs at least six fields after the master; surplus fields are
    // ignored.
    if (fields.size() < 3 || fields.size() - 3 < members) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Corrupt importMap supplied");
      // The id stays in the map with an empty group, so GenerateID still lists it among the ids in
      // use.
      groups_[id] = ECGroup{};
      continue;
    }
    for (size_t i = 0; i < members; i++) {
      // Members start at index 3, which relies on explode giving no field for the empty text
      // between the two commas.
      group.group_osds.push_back(static_cast<uint16_t>(StringTk::StrHexToUInt(fields[3 + i])));
    }
    const uint16_t master = group.master_osd;
    groups_[id] = std::move(group);
    if (pool_store_) {
      std::shared_ptr<Pool> pool = pool_store_->GetPoolByOsdId(master);
      // Unlike in MapECGroup, a master without a pool is passed over without a log line.
      if (pool) pool_store_->AddECGroup(id, pool->GetId(), true);
    }
  }
}

// The exclusive lock covers the export, the etcd write and the clearing of the flag, so no change
// can slip in between and be marked saved without having been written. On failure the flag keeps
// its value, so unsaved changes stay marked.
OrvuErr ECMapper::SaveToETCD() {
  std::unique_lock guard(lock_);
  if (!kv_) return OrvuErr::InternalError;
  std::map<std::string, std::string> entries;
  ExportToStringMapUnlocked(entries);
  ClusterMapKVStatus status = kv_->Set(kv_->KeyName(ClusterMapKey::kEcGroups), serde::ToBuf(entries));
  if (!status.ok()) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to save oss ec group mappings, err=({},{})", status.code,
             status.message);
    return ClusterMapKVStatusToErr(status.code);
  }
  changed_ = false;
  return OrvuErr::OK;
}

OrvuErr ECMapper::LoadFromETCD() {
  std::unique_lock guard(lock_);
  if (!kv_) return OrvuErr::InternalError;
  std::string value;
  ClusterMapKVStatus status = kv_->Get(kv_->KeyName(ClusterMapKey::kEcGroups), &value);
  if (!status.ok()) return ClusterMapKVStatusToErr(status.code);
  if (value.empty()) return OrvuErr::OK;
  std::map<std::string, std::string> entries;
  serde::FromBuf(value.data(), static_cast<int>(value.size()), entries);
  ImportFromStringMapUnlocked(entries);
  changed_ = true;
  return OrvuErr::OK;
}

// Applies the switches to the stored snapshot and leaves groups_ alone. If group 5 has master 17
// and members 17 and 18, switches "5:18" stores 18 for group 5 while the live group keeps 17.
OrvuErr ECMapper::SaveSnapshotToETCD(NodeType type, std::string& switches) {
  if (type != NodeType::kOss || !kv_) return OrvuErr::InternalError;
  std::vector<std::string> fields;
  StringTk::explode(switches, ',', &fields);

  std::unique_lock guard(lock_);
  std::map<uint16_t, uint16_t> planned;
  for (const auto& field : fields) {
    const size_t colon = field.find(':');
    if (colon == std::string::npos) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Invalid arg. switch={}", field);
      continue;
    }
    const auto id = static_cast<uint16_t>(StringTk::StrToUInt(field.substr(0, colon)));
    const auto master = static_cast<uint16_t>(StringTk::StrToUInt(field.substr(colon + 1)));
    auto it = groups_.find(id);
    bool member = false;
    if (it != groups_.end()) {
      for (uint16_t osd : it->second.group_osds) member = member || osd == master;
    }
    if (!member) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Ignore invalid. switch={}", field);
      continue;
    }
    // A later valid field for the same group overwrites an earlier one.
    planned[id] = master;
  }

  std::map<std::string, std::string> entries;
  // Walks all groups and not just the switched ones, since the write replaces the whole stored
  // snapshot.
  for (const auto& [id, group] : groups_) {
    uint16_t master = group.master_osd;
    auto it = planned.find(id);
    if (it != planned.end()) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Switching group: {} into snapshot, (master: {}=>{})", id, master,
               it->second);
      master = it->second;
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Save group: {} into snapshot, (master: {})", id, master);
    }
    entries[StringTk::UIntToStr(id)] = StringTk::UIntToStr(master);
  }
  ClusterMapKVStatus status = kv_->Set(kv_->KeyName(ClusterMapKey::kEcSnapshot), serde::ToBuf(entries));
  if (!status.ok()) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to save oss ec group snapshot, err=({},{})", status.code,
             status.message);
    return ClusterMapKVStatusToErr(status.code);
  }
  // Reached after a successful write, so snapshot_ keeps its former content when the write fails.
  SyncSnapshotUnlocked(entries);
  return OrvuErr::OK;
}

OrvuErr ECMapper::LoadSnapshotFromETCD(NodeType type) {
  std::unique_lock guard(lock_);
  if (type != NodeType::kOss || !kv_) return OrvuErr::InternalError;
  std::string value;
  ClusterMapKVStatus status = kv_->Get(kv_->KeyName(ClusterMapKey::kEcSnapshot), &value);
  if (!status.ok()) return ClusterMapKVStatusToErr(status.code);
  // An empty stored text keeps the snapshot already in memory.
  if (!value.empty()) {
    std::map<std::string, std::string> entries;
    serde::FromBuf(value.data(), static_cast<int>(value.size()), entries);
    SyncSnapshotUnlocked(entries);
  }
  return OrvuErr::OK;
}

// Replaces the whole snapshot. Keys and values are decimal here, unlike the hexadecimal group
// entries, so the two formats cannot be mixed: "10" is group 10 here and group 16 there.
void ECMapper::SyncSnapshotUnlocked(std::map<std::string, std::string>& in) {
  snapshot_.clear();
  for (const auto& [key, value] : in) {
    snapshot_[static_cast<uint16_t>(StringTk::StrToUInt(key))] = static_cast<uint16_t>(StringTk::StrToUInt(value));
  }
}

std::map<uint16_t, uint16_t> ECMapper::GetSnapshot() const {
  std::shared_lock guard(lock_);
  return snapshot_;
}
