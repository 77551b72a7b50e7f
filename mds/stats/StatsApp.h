// What the operation counters and the statistics handlers ask of the application: the one counter
// table, the number of client networks, the client registry's string id of a client node, and for
// the monitoring requests the local node, the server registries, the session stores, the normal
// work queues, the metadata directory and the statistics collector.
// The application implements it next to AbstractApp (which answers IdToCidr); code finds it
// through the calling thread (OfCurrentThread). Every hook is pure: the App answers each one itself,
// so a hook it lacks does not build (tests take their answers from a test-only base).
#pragma once

#include <memory>
#include <string>
#include <vector>

class ChangeLog;
class HighResStatsSource;
class MetaNodeOpStats;
class MultiWorkQueue;
class Node;
class NodeStoreServers;
class SessionStore;

class StatsApp {
 public:
  virtual ~StatsApp() = default;

  // The StatsApp of the calling thread's application, or null.
  static StatsApp* OfCurrentThread();

  // The server's one counter table; null before start-up made it.
  virtual MetaNodeOpStats* node_op_stats() = 0;
  // Number of configured client networks (ids 0 .. CidrCount-1); fixed once start-up set them.
  virtual unsigned long CidrCount() = 0;
  // True when the text is exactly the name of one of the configured client networks.
  virtual bool CheckCidr(const std::string& cidr) = 0;
  // The client registry's string id of a client's numeric id, copied; empty when unknown.
  virtual std::string NodeId2ClientUuid(unsigned node_id) = 0;

  // The local node (name, numeric id, connection pool NICs); null before start-up made it.
  virtual std::shared_ptr<Node> local_node_ref() = 0;
  // Registries of management nodes, metadata servers and storage servers; null when absent.
  virtual NodeStoreServers* mgr_nodes() = 0;
  virtual NodeStoreServers* mds_nodes() = 0;
  virtual NodeStoreServers* oss_nodes() = 0;
  // Session stores of plain and of mirrored sessions; null when absent.
  virtual SessionStore* session_store() = 0;
  virtual SessionStore* mirrored_session_store() = 0;
  // The normal work queues, ascending by queue number.
  virtual std::vector<MultiWorkQueue*> normal_work_queues() = 0;
  // The metadata directory as start-up normalised it from mds_data_dir.
  virtual std::string meta_path() = 0;
  // The directory holding cpuinfo and meminfo; the host's is kProcDir.
  static constexpr const char* kProcDir = "/proc";
  virtual std::string proc_dir() = 0;
  // The high-resolution statistics collector; null when there is none.
  virtual HighResStatsSource* stats_collector() = 0;
  // The one change log of file events; null when there is none.
  virtual ChangeLog* change_log() = 0;
};
