// What the creating request handlers need of the application beyond StoreApp (the metadata
// store, database and local ids) and StatsApp (the per-peer operation counters): the blocked
// bucket-link tables and the capacity layers of the metadata servers. The application
// implements it; handlers find it through the calling thread's application.
#pragma once

#include <cstdint>

class NodeCapacityPools;

class CreateApp {
 public:
  virtual ~CreateApp() = default;
  // The CreateApp of the calling thread's application, or null.
  static CreateApp* OfCurrentThread();
  // Whether requests on entries of a link are refused: the blocked-link tables were loaded at
  // least once and one of them holds the id (each table read under its own lock).
  virtual bool IsBlockedLink(uint32_t linkId) = 0;
  // The same for one table only (0 or 1).
  virtual bool IsBlockedLinkInTable(uint32_t linkId, int table) = 0;
  // The capacity layers of the metadata servers and of their mirror groups, from which a new
  // directory's owner is chosen; null while they are not built.
  virtual NodeCapacityPools* mds_layers() = 0;
  virtual NodeCapacityPools* mds_group_layers() = 0;
};
