// The answers of a server without the modules behind QuotaHandlerApp, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// QuotaHandlerApp keeps no default, so a hook it lacks does not build.
#pragma once

#include "mds/net/handlers/quota/QuotaHandlerApp.h"

namespace testsupport {

class QuotaHandlerAppDefaults : public QuotaHandlerApp {
 public:
  ExceededQuotaPerOsd* exceeded_quota_per_osd() override { return nullptr; }
};

}  // namespace testsupport
