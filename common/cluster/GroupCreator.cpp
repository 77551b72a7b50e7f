/*
 * Searches, checks and registers on behalf of the group creators, using two copies of the
 * member-to-server mapping. CopyMapping fills both; after that FindNextOsdIgnoring shrinks
 * free_osds, while osd_mapper stays whole for the size check and the server keys. The search finds
 * nothing until free_osds has been filled. SendSetGroup carries a finished group to the management
 * node and understands the replies of all three group kinds.
 */
#include "common/cluster/GroupCreator.h"

#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <set>

#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/net/message/ClusterSyncMsgs.h"
#include "common/net/message/GroupUpdateMsgs.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/toolkit/Log.h"

GroupCreator::GroupCreator(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

GroupCreator::~GroupCreator() = default;

void GroupCreator::CopyMapping(const OsdMapper& cluster) {
  std::list<uint16_t> osds;
  std::list<uint32_t> nodes;
  // One reading of the cluster's mapping feeds both mappers, so they start out equal even if the
  // cluster changes meanwhile.
  cluster.GetMappingAsLists(osds, nodes);
  osd_mapper.SyncOsdsFromLists(osds, nodes);
  free_osds.SyncOsdsFromLists(osds, nodes);
}

uint16_t GroupCreator::UniqueID(const OsdMapper* osds, const std::list<uint16_t>* ids) const {
  std::set<uint16_t> taken;
  if (ids) taken.insert(ids->begin(), ids->end());
  // The counter is wider than the id, and the loop stops before 0xFFFF, so that value is never
  // handed out. With 1, 2 and 4 taken and no mapper given, the result is 3.
  for (uint32_t candidate = 1; candidate < 0xFFFF; ++candidate) {
    const auto id = static_cast<uint16_t>(candidate);
    if (taken.count(id) != 0) continue;
    // A member mapped to node 0 counts as free.
    if (osds && osds->GetNodeID(id) != 0) continue;
    return id;
  }
  return 0;
}

// Greedy choice that keeps the servers evenly used. If server A has 5, 7 and 9 free and B has 2
// and 3, A wins by three to two and 5 is returned. The next call sees two on each side, and the
// server visited first wins.
uint16_t GroupCreator::FindNextOsdIgnoring(const std::vector<uint32_t>& ignore_node_ids,
                                           uint16_t pool_id, LogTopic topic, bool log_ignore) {
  if (!server_nodes) return 0;
  // INVALID_POOL_ID switches the pool filter off. With a real pool id but no pool_store, pool_osds
  // stays empty, every member is filtered out and the result is 0.
  const bool in_pool_only = pool_id != PoolStore::INVALID_POOL_ID;
  Pool::IdSet pool_osds;
  if (in_pool_only && pool_store) {
    // An unknown pool leaves no member.
    if (std::shared_ptr<Pool> pool = pool_store->GetPool(pool_id)) pool_osds = pool->osds();
  }

  size_t best_len = 0;
  uint16_t best = 0;
  for (NodeRef node = server_nodes->RefFirstNode(); node; node = server_nodes->RefNextNode(node)) {
    bool skip = false;
    for (uint32_t ignore_id : ignore_node_ids) {
      if (log_ignore) ORVU_LOG(topic, kLogDbg, "ignore_id={}", ignore_id);
      NodeRef ignored = server_nodes->RefNode(ignore_id);
      // Comparing names rather than ids leaves out every node that shares the name of an ignored
      // one. An ignore id the store does not know excludes nothing.
      if (ignored && ignored->name() == node->name()) skip = true;
    }
    if (skip) continue;

    std::vector<uint16_t> members;
    // A server made of several nodes is measured by the sum of their free members. It is visited
    // once per node with the same total, which the strict comparison below renders harmless.
    for (const NodeRef& same : server_nodes->RefNodesByName(node->name())) {
      std::list<uint16_t> of_node;
      free_osds.GetOsdsByNode(same->num_id(), of_node);
      members.insert(members.end(), of_node.begin(), of_node.end());
    }
    if (in_pool_only) {
      std::erase_if(members, [&](uint16_t osd) { return pool_osds.count(osd) == 0; });
    }
    // Only a strictly longer list wins: on a tie the lower node id keeps it.
    if (members.size() > best_len) {
      best_len = members.size();
      best = *std::min_element(members.begin(), members.end());
    }
  }
  // Taking the member out here is what stops the next call from returning it again. A caller that
  // drops the result has still used the member up.
  if (best_len != 0) free_osds.UnmapOsd(best);
  return best;
}

uint32_t GroupCreator::ServerKeyByAddress(uint16_t member) const {
  if (!server_nodes) return 0;
  NodeRef node = server_nodes->RefNode(osd_mapper.GetNodeID(member));
  if (!node || !node->conn_pool()) return 0;
  for (const NicAddress& nic : node->conn_pool()->nic_list()) {
    // The number is in network byte order, so it serves as a key to compare for equality, not as a
    // sortable address.
    if (nic.ip.IsIpv4()) return nic.ip.v4().s_addr;
  }
  return 0;
}

bool GroupCreator::CheckSizes(LogTopic topic, const char* size_log) const {
  if (!server_nodes) return true;
  int64_t reference = 0;
  for (NodeRef node = server_nodes->RefFirstNode(); node; node = server_nodes->RefNextNode(node)) {
    std::list<uint16_t> members;
    osd_mapper.GetOsdsByNode(node->num_id(), members);
    for (uint16_t member : members) {
      int64_t free_bytes = 0;
      int64_t total_bytes = 0;
      int64_t free_inodes = 0;
      int64_t total_inodes = 0;
      const OrvuErr err = OsdInfo::StatOsdPath(*node, member, &free_bytes, &total_bytes,
                                               &free_inodes, &total_inodes, false,
                                               RpcTimeoutCfg::Min(0));
      if (err != OrvuErr::OK) {
        err_ << "An error occurred when connecting to server: " << node->ToStr()
             << " Error: " << OrvuErrToStr(err) << std::endl;
        ORVU_LOG(topic, kLogFatal, "An error occurred when connecting to server. node={}, err={}",
                 node->ToStr(), OrvuErrToStr(err));
        return false;
      }
      // Totals of 0, 100, 100 and 90 make 100 the reference and fail at 90. Once the reference is
      // set, a total of 0 counts as a difference too.
      if (reference == 0) {
        reference = total_bytes;
      } else if (total_bytes != reference) {
        out_ << "[WARNING] "
             << "Osd size differs. Automatic mode does not take this into account. It is "
                "recommended that all storage osds have the same size when using automatic mode."
             << std::endl;
        ORVU_LOG(topic, kLogWarn, "{}", size_log);
        return false;
      }
    }
  }
  return true;
}

namespace {

template <class Resp>
bool ReadGroupResp(const NetMessage* msg, uint32_t* result, uint16_t* group_id) {
  // The cast gives null both for a null message and for a reply of another type; the two outputs
  // then stay untouched.
  const auto* resp = dynamic_cast<const Resp*>(msg);
  if (!resp) return false;
  *result = resp->result;
  *group_id = resp->group_id;
  return true;
}

}  // namespace

OrvuErr GroupCreator::SendSetGroup(NetMessage& req, unsigned resp_type, uint16_t group_id,
                                   uint16_t& out_group_id, bool log_no_mgr) const {
  NodeRef mgr = mgr_nodes ? mgr_nodes->RefFirstNode() : nullptr;
  if (!mgr) {
    if (log_no_mgr) ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to reference master mgr");
    return OrvuErr::InternalError;
  }
  MsgLib::RpcCtx ctx = MsgLib::SendReq(*mgr, &req, resp_type, RpcTimeoutCfg::Min(0));
  if (ctx.err != OrvuErr::OK) return OrvuErr::RpcSendFailed;
  uint32_t result = 0;
  uint16_t reply_id = 0;
  // The replies are told apart by their class, and the first match fills result and reply_id. A
  // reply of any other class is reported like a failed exchange.
  if (!ReadGroupResp<SetMirrorGroupRespMsg>(ctx.resp_msg, &result, &reply_id) &&
      !ReadGroupResp<SetStandbyGroupRespMsg>(ctx.resp_msg, &result, &reply_id) &&
      !ReadGroupResp<SetECGroupRespMsg>(ctx.resp_msg, &result, &reply_id)) {
    return OrvuErr::RpcSendFailed;
  }
  // A request for group 7 yields 7 whatever the reply says; a request with 0 and a reply of 12
  // yields 12. The id is written even when result is an error, so callers must look at the
  // returned code first.
  out_group_id = group_id != 0 ? group_id : reply_id;
  return static_cast<OrvuErr>(result);
}
