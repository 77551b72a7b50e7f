// The answers of a server without the modules behind StoreApp, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// StoreApp keeps none, so a hook it lacks does not build.
#pragma once

#include <memory>
#include <string>

#include "common/config/SettingDefaults.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace testsupport {

class StoreAppDefaults : public StoreApp {
 public:
  MetaKV* meta_kv() override { return nullptr; }
  MetaStore* store_meta_store() override { return nullptr; }
  std::string meta_dir() override { return {}; }
  uint32_t local_node_id() override { return 0; }
  uint16_t own_mirror_group_id() override { return 0; }
  NodeStoreServers* mds_nodes() override { return nullptr; }
  MirrorMapper* mds_mirror_map() override { return nullptr; }
  bool support_standby() override { return false; }
  bool mds_full() override { return false; }
  double space_full_ratio() override { return setting_defaults::kSpaceFullRatio; }
  double inode_full_ratio() override { return setting_defaults::kInodeFullRatio; }
  uint32_t dir_threshold() override { return setting_defaults::kDirThreshold; }
  PoolStore* pool_store() override { return nullptr; }
  ECMapper* ec_mapper() override { return nullptr; }
  bool IsAppStopped() override { return false; }
  uint32_t meta_dir_cache_limit() override { return setting_defaults::kMetaDirCacheLimit; }
  // As the server does it: through the store's own object of the file.
  OrvuErr RenewFileCtime(EntryInfo* entry) override {
    MetaStore* store = store_meta_store();
    return store != nullptr ? store->RenewFileCtime(entry) : OrvuErr::DontExist;
  }
  bool enable_client_acl() override { return setting_defaults::kEnableClientAcl; }
  bool IsRootMirrored() override { return false; }
  std::shared_ptr<DirInode> root_dir() override { return nullptr; }
  uint32_t GetRecycleIDByPath(const std::string&) override { return 0; }
  bool GetBucketInfo(uint32_t, S3BucketInfo&) override { return false; }
  bool GetLinkBucketID(uint32_t, uint32_t*) override { return false; }
  bool DownloadAndSyncS3Info() override { return false; }
};

}  // namespace testsupport
