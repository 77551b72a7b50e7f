// What the metadata store asks of the application: the database that receives the operation log
// of mirrored entries, the metadata directory, the local node's id and own mirror group id, and the
// "support_standby" setting. The server application implements it beside AbstractApp; the store
// finds it through the calling thread (OfCurrentThread). Every answer has the default of a server
// without those modules, so tests implement only what they need.
#pragma once

#include <cstdint>
#include <string>

#include "mds/kv/KvConstants.h"

class MetaKV;

class StoreApp {
 public:
  virtual ~StoreApp() = default;

  // The StoreApp of the calling thread's application, or null.
  static StoreApp* OfCurrentThread();

  // The metadata database; null before it is opened (changes then go unreported).
  virtual MetaKV* meta_kv() { return nullptr; }
  // The metadata directory (also the working directory); empty: the working directory.
  virtual std::string meta_dir() { return {}; }
  // The local node's numeric id.
  virtual uint32_t local_node_id() { return 0; }
  // The local node's group in the metadata servers' mirror map, read under the map's reader lock;
  // 0 when the node is in no group.
  virtual uint16_t own_mirror_group_id() { return 0; }
  // The "support_standby" setting.
  virtual bool support_standby() { return false; }
};

// The decode parameters of this server: the group id and node id that fill a record's missing
// owner, and the stripe pattern format the "support_standby" setting selects.
struct StoreDecodeParams {
  uint32_t group_id = 0;
  uint32_t node_id = 0;
  uint32_t pattern_format = 0;
};
StoreDecodeParams LocalDecodeParams();

// Reports a change of a file of the metadata tree to the calling thread's database; dropped (and
// logged) when there is none. The database handles its own failures, so there is no result.
void ReportFileChange(const std::string& path, kv::FileType type, bool removed);
