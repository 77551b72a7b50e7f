// What the database request handlers need of the application: the metadata database object, its
// repair starter and whether a mirror resync job is under way. The application implements it;
// handlers find it through the calling thread's application.
#pragma once

class DbRepairer;
class MetaKV;

class KvHandlerApp {
 public:
  virtual ~KvHandlerApp() = default;
  // The KvHandlerApp of the calling thread's application, or null.
  static KvHandlerApp* OfCurrentThread();
  // Null while the database object does not exist.
  virtual MetaKV* meta_kv() = 0;
  // Null while the repair starter does not exist.
  virtual DbRepairer* db_repairer() = 0;
  // True while a resync job has been made and has not finished: a repair must not park the
  // workers under it.
  virtual bool IsResyncJobActive() = 0;
};
