#include "mds/storage/StoreApp.h"

#include <shared_mutex>

#include "common/net/message/StripePattern.h"
#include "common/threading/AbstractApp.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/StoreLog.h"

StoreApp* StoreApp::OfCurrentThread() { return dynamic_cast<StoreApp*>(Thread::CurrentApp()); }

std::shared_ptr<DirInode> StoreApp::OwnedRootDir() {
  std::shared_ptr<DirInode> root = root_dir();
  if (!root) return nullptr;
  bool mirrored = false;
  {
    std::shared_lock lock(root->lock());
    mirrored = root->IsMirrored();
  }
  if (LocalOwnerId(mirrored) != root->GetOwnerMds()) return nullptr;
  return root;
}

void ReportFileChange(const std::string& path, kv::FileType type, bool removed) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app ? app->meta_kv() : nullptr;
  if (kv == nullptr) {
    storelog::Assert("no database for the operation log");
    return;
  }
  (void)kv->LogFileAppend(path, type, removed);
}

StoreDecodeParams LocalDecodeParams() {
  StoreDecodeParams p;
  if (StoreApp* app = StoreApp::OfCurrentThread()) {
    p.group_id = app->own_mirror_group_id();
    p.node_id = app->local_node_id();
    p.pattern_format = app->support_standby() ? kStripePatternFormatStandby : 0;
  }
  return p;
}
