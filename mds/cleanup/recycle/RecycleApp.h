// What the recycle-bin administration and its disposal passes need of the application: the
// metadata database, the configuration store and the queue of the one "recycle" worker. The
// application implements it; callers find it through the calling thread's application.
#pragma once

class MetaKV;
class MultiWorkQueue;

namespace recycle {

class MdsRecycleStore;

class RecycleApp {
 public:
  virtual ~RecycleApp() = default;
  // The RecycleApp of the calling thread's application, or null.
  static RecycleApp* OfCurrentThread();
  // Each null while the object does not exist.
  virtual MetaKV* meta_kv() = 0;
  virtual MdsRecycleStore* recycle_store() = 0;
  virtual MultiWorkQueue* recycle_queue() const = 0;
};

}  // namespace recycle
