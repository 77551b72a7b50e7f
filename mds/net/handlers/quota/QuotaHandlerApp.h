// What the quota request handlers need of the application beyond SyncApp (pools, the quota
// enforcement switch) and KvHandlerApp (the database): the per-target exceeded-quota stores.
// The application implements it; handlers find it through the calling thread's application.
#pragma once

class ExceededQuotaPerOsd;

class QuotaHandlerApp {
 public:
  virtual ~QuotaHandlerApp() = default;
  // The QuotaHandlerApp of the calling thread's application, or null.
  static QuotaHandlerApp* OfCurrentThread();
  // The application's one set of stores; null in an application without them.
  virtual ExceededQuotaPerOsd* exceeded_quota_per_osd() = 0;
};
