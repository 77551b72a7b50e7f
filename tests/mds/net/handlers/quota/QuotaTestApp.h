// The application of the quota handler tests: a storage-target map with its pool store and the
// server's own exceeded-quota stores attached as the server attaches them, the quota switch, a
// database and the known-mgr addresses.
#pragma once

#include <string>
#include <vector>

#include "common/cluster/ECMapper.h"
#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/PoolStore.h"
#include "common/cluster/StandbyMapper.h"
#include "mds/net/handlers/kv/KvHandlerApp.h"
#include "mds/net/handlers/quota/QuotaHandlerApp.h"
#include "mds/quota/ExceededQuotaPerOsd.h"
#include "mds/sync/SyncApp.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/support/KvHandlerAppDefaults.h"
#include "tests/support/QuotaHandlerAppDefaults.h"
#include "tests/support/SyncAppDefaults.h"

namespace quotatest {

// Wires mappers, pool store and exceeded-quota stores into one object graph and hands it to the
// handlers through the overridden accessors. The pool store takes the mappers' addresses when it
// is built, and the constructor body then gives the mappers their pointers back to it. Tests steer
// the answers by writing the public fields directly.
class QuotaTestApp : public msgsrv_test::MsgTestApp, public testsupport::SyncAppDefaults, public testsupport::QuotaHandlerAppDefaults, public testsupport::KvHandlerAppDefaults {
 public:
  QuotaTestApp() {
    osd_mapper.AttachPoolStore(&pool_store);
    osd_mapper.AttachExceededQuotaStores(&stores);
    osd_groups.AttachPoolStore(&pool_store);
    ec.AttachPoolStore(&pool_store);
    standby.AttachPoolStore(&pool_store);
  }
  // Members die in reverse order of declaration, so stores and pool_store go before the mappers;
  // clearing the pointers here keeps a mapper from holding the address of a destroyed object.
  ~QuotaTestApp() override {
    osd_mapper.AttachPoolStore(nullptr);
    osd_mapper.AttachExceededQuotaStores(nullptr);
    osd_groups.AttachPoolStore(nullptr);
    ec.AttachPoolStore(nullptr);
    standby.AttachPoolStore(nullptr);
  }

  bool IsKnownMgrAddr(const IpAddr& addr) override {
    for (const std::string& ip : mgr_addrs) {
      if (addr.ToStr() == ip) return true;
    }
    return false;
  }
  OsdMapper* osd_map() override { return &osd_mapper; }
  PoolStore* pools() override { return &pool_store; }
  ExceededQuotaIface* exceeded_quota_stores() override { return &stores; }
  bool quota_enforcement() override { return quota_on; }
  void set_quota_enforcement(bool on) override { quota_on = on; }
  // Same object as exceeded_quota_stores(), so both accessors see the same lists.
  ExceededQuotaPerOsd* exceeded_quota_per_osd() override { return &stores; }
  MetaKV* meta_kv() override { return db; }

  OsdMapper osd_mapper{nullptr};
  MirrorMapper osd_groups{&osd_mapper, nullptr};
  ECMapper ec{&osd_mapper, nullptr};
  StandbyMapper standby{&osd_mapper, nullptr};
  PoolStore pool_store{&osd_groups, &ec, &standby, &osd_mapper, false, nullptr};
  ExceededQuotaPerOsd stores;
  bool quota_on = true;
  std::vector<std::string> mgr_addrs;
  // Not owned; meta_kv() returns null until a test sets it.
  MetaKV* db = nullptr;
};

}  // namespace quotatest
