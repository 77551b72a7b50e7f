// What the database request handlers need of the application: the metadata database object.
// The application implements it; handlers find it through the calling thread's application.
#pragma once

class MetaKV;

class KvHandlerApp {
 public:
  virtual ~KvHandlerApp() = default;
  // The KvHandlerApp of the calling thread's application, or null.
  static KvHandlerApp* OfCurrentThread();
  // Null while the database object does not exist.
  virtual MetaKV* meta_kv() { return nullptr; }
};
