// The settings the extended-attribute handlers read from the calling thread's application; a
// thread without a metadata-server configuration gets the keys' defaults.
#pragma once

#include "common/config/MetaConfig.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/Thread.h"

namespace xattr_settings {

inline MetaConfig* Config() {
  AbstractApp* app = Thread::CurrentApp();
  return app != nullptr ? dynamic_cast<MetaConfig*>(app->common_config()) : nullptr;
}

// "enable_client_xattr" (default true).
inline bool ClientXattrEnabled() {
  MetaConfig* cfg = Config();
  return cfg == nullptr || cfg->enable_client_xattr.Val();
}

// "enable_mds_record_read" (default false).
inline bool MdsRecordReadEnabled() {
  MetaConfig* cfg = Config();
  return cfg != nullptr && cfg->enable_mds_record_read.Val();
}

}  // namespace xattr_settings
