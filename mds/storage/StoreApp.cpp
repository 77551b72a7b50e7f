/*
 * Connects storage code to the application of the thread it runs on. OfCurrentThread can give
 * null, which the free functions here test for, while None gives an object whose methods can be
 * called without that test. Reports of file changes go through the application to its database,
 * and decode parameters are taken from its identity and settings.
 */
#include "mds/storage/StoreApp.h"

#include <shared_mutex>

#include "common/config/SettingDefaults.h"
#include "common/net/message/StripePattern.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/StoreLog.h"

StoreApp* StoreApp::OfCurrentThread() { return CurrentAppAs<StoreApp>(); }

namespace {

// A thread without an application (a tool, a thread a library started): nothing to report to,
// no store, no modules; the settings' own defaults.
class NoApp final : public StoreApp {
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
  OrvuErr RenewFileCtime(EntryInfo*) override { return OrvuErr::DontExist; }
  bool enable_client_acl() override { return setting_defaults::kEnableClientAcl; }
  bool IsRootMirrored() override { return false; }
  std::shared_ptr<DirInode> root_dir() override { return nullptr; }
  uint32_t GetRecycleIDByPath(const std::string&) override { return 0; }
  bool GetBucketInfo(uint32_t, S3BucketInfo&) override { return false; }
  bool GetLinkBucketID(uint32_t, uint32_t*) override { return false; }
  bool DownloadAndSyncS3Info() override { return false; }
};

}  // namespace

StoreApp& StoreApp::None() {
  // Built on the first call and shared by all threads; it has no fields of its own, so its
  // overrides need no lock.
  static NoApp none;
  return none;
}

std::shared_ptr<DirInode> StoreApp::OwnedRootDir() {
  std::shared_ptr<DirInode> root = root_dir();
  if (!root) return nullptr;
  bool mirrored = false;
  {
    // The shared lock covers just the read of the mirror flag and is released before the owner is
    // compared.
    std::shared_lock lock(root->lock());
    mirrored = root->IsMirrored();
  }
  // The local id to compare with depends on whether the root is mirrored, so the flag has to be
  // read first. Null therefore means either no root loaded or a root owned by another node.
  if (LocalOwnerId(mirrored) != root->GetOwnerMds()) return nullptr;
  return root;
}

void ReportFileChange(const std::string& path, kv::FileType type, bool removed) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app ? app->meta_kv() : nullptr;
  // A thread without an application and an application without a database both end here: the
  // change is not logged, and the caller isn't told.
  if (kv == nullptr) {
    storelog::Assert("no database for the operation log");
    return;
  }
  (void)kv->LogFileAppend(path, type, removed);
}

StoreDecodeParams LocalDecodeParams() {
  StoreDecodeParams p;
  // Without an application, p keeps its default values.
  if (StoreApp* app = StoreApp::OfCurrentThread()) {
    p.group_id = app->own_mirror_group_id();
    p.node_id = app->local_node_id();
    // A format of 0 is passed when standby support is off.
    p.pattern_format = app->support_standby() ? kStripePatternFormatStandby : 0;
  }
  return p;
}
