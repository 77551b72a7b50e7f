// What the configuration handlers need of the application, beyond AbstractApp: the running
// configuration, the two garbage-collection queues and the S3 engines' in-flight counts. The
// metadata server's App implements it.
#pragma once

#include <cstdint>

#include "common/net/message/NetMessage.h"

class AbstractApp;
class Config;
class MultiWorkQueue;

class ConfigApp {
 public:
  virtual ~ConfigApp() = default;

  // The interface of an application object, or null when it does not implement it.
  static ConfigApp* Of(AbstractApp* app);

  // Null while there is none.
  virtual Config* running_config() = 0;
  virtual MultiWorkQueue* gc_queue() = 0;
  virtual MultiWorkQueue* s3_gc_queue() = 0;
  // S3 works in flight of the tiering and of the bucket-link engine.
  virtual int64_t tiering_works_in_flight() = 0;
  virtual int64_t bucketlink_works_in_flight() = 0;
};
