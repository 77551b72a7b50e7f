// What the file-migration handler needs of the application beyond the metadata store
// (StoreApp) and the mirror environment (MirrorCommEnv, which tells whether a buddy resync
// runs): the system epoch, which a resync start raises. The application implements it; the
// handler finds it through the calling thread's application.
#pragma once

#include <cstdint>

class MigrateApp {
 public:
  virtual ~MigrateApp() = default;
  // The MigrateApp of the calling thread's application, or null.
  static MigrateApp* OfCurrentThread();
  // The configuration's sys_epoch, read without a lock.
  virtual uint32_t sys_epoch() = 0;
};
