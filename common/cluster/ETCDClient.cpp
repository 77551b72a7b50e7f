/*
 * Forwards reads, writes and removals to the shared etcd client and turns the client's status into
 * the code and message that the maps receive. Get, Set and Remove test for a client first, so a
 * holder without one sends no request. KeyName needs no client: it only picks the field that holds
 * the key text for a given map.
 */
#include "common/cluster/ETCDClient.h"

#include "common/etcd/Client.h"

namespace etcd {

namespace {
constexpr int kNoClient = -1;
const char* const kMsgNoClient = "No etcd client";
}  // namespace

ClusterMapKVStatus ETCDClient::Get(const std::string& key, std::string* value) {
  if (!client) return {kNoClient, kMsgNoClient};
  auto [status, bytes] = client->Get(key, false);
  if (!status.ok()) return {status.code, status.message};
  // Reached only after a good status, so on failure the caller's string keeps its former content.
  // Copying by range keeps zero bytes inside the value.
  value->assign(bytes.begin(), bytes.end());
  return {};
}

ClusterMapKVStatus ETCDClient::Set(const std::string& key, const std::string& value) {
  if (!client) return {kNoClient, kMsgNoClient};
  Status status = client->Set(key, value, 0);
  return {status.code, status.message};
}

ClusterMapKVStatus ETCDClient::Remove(const std::string& key) {
  if (!client) return {kNoClient, kMsgNoClient};
  Status status = client->Remove(key, false, false);
  return {status.code, status.message};
}

std::string ETCDClient::KeyName(ClusterMapKey key) const {
  switch (key) {
    case ClusterMapKey::kPools:
      return pools_key;
    case ClusterMapKey::kFormerPools:
      return legacy_pools_key;
    case ClusterMapKey::kStandbyMap:
      return standby_key;
    case ClusterMapKey::kStandbySnapshot:
      return standby_snapshot_key;
    case ClusterMapKey::kOsdMap:
      return osd_map_key;
    case ClusterMapKey::kLegacyOsdMap:
      return legacy_osd_map_key;
    case ClusterMapKey::kEcGroups:
      return ec_groups_key;
    case ClusterMapKey::kEcSnapshot:
      return ec_snapshot_key;
    case ClusterMapKey::kMdsMirrorGroups:
      return mds_mirror_groups_key;
    case ClusterMapKey::kOssMirrorGroups:
      return oss_mirror_groups_key;
    case ClusterMapKey::kLegacyMdsMirrorGroups:
      return legacy_mds_mirror_groups_key;
    case ClusterMapKey::kLegacyOssMirrorGroups:
      return legacy_oss_mirror_groups_key;
    case ClusterMapKey::kMirrorSnapshot:
      return mirror_snapshot_key;
  }
  // Reached only for a value outside the listed enumerators. A key field that was never filled
  // gives the same empty result.
  return std::string();
}

}  // namespace etcd
