// The holder every cluster map is given to save and load itself in etcd: the etcd client and the
// key under which each map is stored. Whoever creates a holder fills the client and every key;
// there are no default key texts. A holder without a client answers every call with a failure
// (InternalError to the maps) and touches nothing. The client must outlive no one: it is shared.
#pragma once

#include <memory>
#include <string>

#include "common/cluster/ClusterMapKV.h"

namespace etcd {

class Client;

class ETCDClient : public ClusterMapKV {
 public:
  ETCDClient() = default;
  explicit ETCDClient(std::shared_ptr<Client> c) : client(std::move(c)) {}

  // Plain reads and guarded writes: a write or removal takes effect only while this node holds
  // the master key (else -3); a missing key reads as 100.
  ClusterMapKVStatus Get(const std::string& key, std::string* value) override;
  ClusterMapKVStatus Set(const std::string& key, const std::string& value) override;
  ClusterMapKVStatus Remove(const std::string& key) override;
  std::string KeyName(ClusterMapKey key) const override;

  std::shared_ptr<Client> client;
  std::string pools_key;
  std::string legacy_pools_key;
  std::string standby_key;
  std::string standby_snapshot_key;
  std::string osd_map_key;
  std::string legacy_osd_map_key;
  std::string ec_groups_key;
  std::string ec_snapshot_key;
  std::string mds_mirror_groups_key;
  std::string oss_mirror_groups_key;
  std::string legacy_mds_mirror_groups_key;
  std::string legacy_oss_mirror_groups_key;
  std::string mirror_snapshot_key;
};

}  // namespace etcd
