// What the operation counters and the statistics handlers ask of the application: the one counter
// table, the number of client networks and the client registry's string id of a client node.
// The application implements it next to AbstractApp (which answers IdToCidr); code finds it
// through the calling thread (OfCurrentThread). Every answer has the default of a server without
// those objects, so tests implement only what they need.
#pragma once

#include <string>

class MetaNodeOpStats;

class StatsApp {
 public:
  virtual ~StatsApp() = default;

  // The StatsApp of the calling thread's application, or null.
  static StatsApp* OfCurrentThread();

  // The server's one counter table; null before start-up made it.
  virtual MetaNodeOpStats* node_op_stats() { return nullptr; }
  // Number of configured client networks (ids 0 .. CidrCount-1); fixed once start-up set them.
  virtual unsigned long CidrCount() { return 0; }
  // The client registry's string id of a client's numeric id, copied; empty when unknown.
  virtual std::string NodeId2ClientUuid(unsigned node_id) {
    (void)node_id;
    return {};
  }
};
