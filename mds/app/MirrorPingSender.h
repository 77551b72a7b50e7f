// The database cache thread's liveness ping of the mirror partner, sent through the request
// client: the partner is looked up in the metadata-server registry, pinged over its connection
// pool and its reply checked for the expected type. Stateless beyond the application reference;
// any thread may call it.
#pragma once

#include "mds/kv/MirrorEnv.h"

class App;

class MirrorPingSender : public kv::MirrorPinger {
 public:
  // `app` must outlive the sender.
  explicit MirrorPingSender(App& app) : app_(app) {}

  kv::MirrorPingResult SendMirrorPing(uint32_t peerId, uint16_t expectedRespType, int timeoutMs,
                                      bool minTimeout) override;

 private:
  App& app_;
};
