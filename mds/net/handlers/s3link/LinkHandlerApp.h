// What the bucket-link request handlers need of the application: the S3 store and the
// bucket-link engine, seen only as the thing a clean request wakes. The application implements
// it; handlers find it through the calling thread's application. Every call may come from any
// thread.
#pragma once

class S3Store;

namespace s3link {

// Ends the engine's current wait, so its next pass runs at once; never blocks on the pass.
class LinkWaker {
 public:
  virtual ~LinkWaker() = default;
  virtual void Wake() = 0;
};

class LinkHandlerApp {
 public:
  virtual ~LinkHandlerApp() = default;
  // The LinkHandlerApp of the calling thread's application, or null.
  static LinkHandlerApp* OfCurrentThread();
  // Null while they do not exist.
  virtual S3Store* link_handler_s3_store() = 0;
  virtual LinkWaker* link_engine_waker() = 0;
};

}  // namespace s3link
