// What the three group creators (mirror, standby and erasure-coding groups) share: the fields an
// operator's tool fills before a creation run, the search for the next free member, the server
// key by which masters are spread, the size check of the members and the console streams.
//
// A creator works on its own two copies of the member-to-server mapping, linked to no other
// store: osd_mapper (every member) and free_osds (the members in no group yet, shrinking with
// every member a generation takes). The node stores and the pool store are not owned and must
// outlive the creator. One thread at a time; no lock is held across a request.
#pragma once

#include <cstdint>
#include <iostream>
#include <list>
#include <map>
#include <vector>

#include "common/cluster/OsdMapper.h"
#include "common/toolkit/LogTopic.h"
#include "common/toolkit/OrvuErr.h"

class NetMessage;
class NodeStoreServers;
class PoolStore;

class GroupCreator {
 public:
  // Server key (first IPv4 address of the server, or its node id) to the masters chosen there.
  using MasterCounts = std::map<uint32_t, uint64_t>;

  // Operator lines go to out, failures to err; each line is flushed.
  explicit GroupCreator(std::ostream& out = std::cout, std::ostream& err = std::cerr);
  virtual ~GroupCreator();
  GroupCreator(const GroupCreator&) = delete;
  GroupCreator& operator=(const GroupCreator&) = delete;

  // Both mappers become copies of the cluster's mapping.
  void CopyMapping(const OsdMapper& cluster);

  bool force = false;    // register after a generation that ended with InvalidArgument
  bool dry_run = false;  // register nothing
  NodeStoreServers* mgr_nodes = nullptr;  // its first node receives the set-group requests
  NodeStoreServers* server_nodes = nullptr;
  PoolStore* pool_store = nullptr;
  OsdMapper osd_mapper{nullptr};
  OsdMapper free_osds{nullptr};

 protected:
  // The lowest id from 1 to 0xFFFE neither in ids nor mapped by osds to a node other than 0;
  // 0 when there is none.
  uint16_t UniqueID(const OsdMapper* osds, const std::list<uint16_t>* ids) const;

  // The smallest free member of the server (nodes of one name count as one server) holding the
  // most free members, leaving out the servers named like the nodes of ignore_node_ids and, with
  // a pool id, members outside that pool; taken out of free_osds. 0 when none qualifies. With
  // log_ignore every ignore id is logged at DBG under topic.
  uint16_t FindNextOsdIgnoring(const std::vector<uint32_t>& ignore_node_ids, uint16_t pool_id,
                               LogTopic topic, bool log_ignore);

  // The first IPv4 address of the member's server as a number; 0 for a member without a known
  // server or a server without one.
  uint32_t ServerKeyByAddress(uint16_t member) const;

  // Every member of osd_mapper, server by server, must answer its size, and every total after
  // the first non-zero one must equal it. size_log is the log text of a difference.
  bool CheckSizes(LogTopic topic, const char* size_log) const;

  // Sends a set-group request (1045, 1077 or 1212) to the first management node and waits for
  // its reply of resp_type: InternalError without a management node ("Failed to reference
  // master mgr" at WARN with log_no_mgr), RpcSendFailed with out_group_id untouched when the
  // exchange fails, otherwise the reply's result, out_group_id being group_id when that is not 0
  // and the reply's id else.
  OrvuErr SendSetGroup(NetMessage& req, unsigned resp_type, uint16_t group_id,
                       uint16_t& out_group_id, bool log_no_mgr) const;

  std::ostream& out_;
  std::ostream& err_;
};
