/*
 * Builds one request per kind of cluster data and sends it through Exchange, which checks the
 * reply's class and passes it to a lambda that swaps the lists out to the caller. The client list
 * repeats this page by page. The retry delay, the transfer into a registry, the RDMA marking of
 * pools and the shutdown report stand beside the fetches; the report goes through MsgLib::SendReq
 * directly and has its own two attempts.
 */
#include <sys/time.h>

#include <cstdlib>

#include "common/net/message/ClusterMapReqMsgs.h"
#include "common/net/message/ClusterMapRespMsgs.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/S3RespMsgs.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/s3link/BlockIOOpMsg.h"
#include "common/net/sock/NetworkCard.h"
#include "common/nodes/AbstractNodeMap.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeListMsgs.h"
#include "common/nodes/NodesApp.h"
#include "common/nodes/NodesTk.h"
#include "common/toolkit/Log.h"

namespace NodesTk {
namespace {

constexpr uint8_t kQuietFlags = ReqRespArgs::kFlagQuietConnect | ReqRespArgs::kFlagQuiet;

// One exchange; take(reply) runs only on success and moves the reply's lists out.
// budget_ms: the whole exchange with its retry within it (0: the usual wait per try).
template <class Resp, class Take>
OrvuErr Exchange(Node& node, NetMessage& req, bool quiet, Take take, uint32_t budget_ms = 0) {
  // The awaited reply type is the request type plus one, so 1047 awaits 1048. A message pair that
  // breaks this numbering cannot use this helper.
  ReqRespArgs args(&node, &req, req.msg_type() + 1u, RpcTimeoutCfg::Min(0));
  args.budget_ms = budget_ms;
  args.flags = quiet ? kQuietFlags : 0;
  OrvuErr r = MsgLib::SendReqRaw(&args);
  if (r != OrvuErr::OK) return r;
  // A null reply or one of another class ends as InternalError, and take does not run, so the
  // caller's containers stay untouched.
  auto* resp = dynamic_cast<Resp*>(args.resp_msg);
  if (!resp) return OrvuErr::InternalError;
  take(*resp);
  return OrvuErr::OK;
}

// A null out means the caller does not want that list. The swap copies no elements, and the
// caller's former contents end up in the reply.
template <class C>
void SwapIn(C* out, C& from) {
  if (out) out->swap(from);
}

// Also false when the thread has no application or the local node is not built yet, so such
// callers ask with the non-client flags.
bool IsLocalClient() {
  NodesApp* app = NodesApp::OfCurrentThread();
  Node* local = app ? app->local_node() : nullptr;
  return local && local->node_type() == NodeType::kClient;
}

}  // namespace

OrvuErr FetchNodes(Node& node, NodeType type, std::vector<std::shared_ptr<Node>>& nodes, bool quiet,
                   unsigned* root_id, bool* root_mirrored) {
  GetNodesMsg req(static_cast<uint32_t>(type));
  // A client sends one bit more than the others: 0x187 is 0x87 plus 0x100.
  req.set_feature_flags(IsLocalClient() ? 0x187 : 0x87);
  return Exchange<GetNodesRespMsg>(node, req, quiet, [&](GetNodesRespMsg& resp) {
    nodes.swap(resp.nodes);
    if (root_id) *root_id = resp.root_node_id;
    if (root_mirrored) *root_mirrored = resp.root_is_mirrored;
  });
}

// Pages gather in a local vector and reach clients only after the last one, so an error on a later
// page also discards the pages before it. With 12000 clients in ascending id order and full pages,
// three requests bring 5000, 5000 and 2000 nodes.
OrvuErr FetchClientNodesOffset(Node& node, bool quiet, std::vector<std::shared_ptr<Node>>& clients, bool with20,
                               bool with40, bool with200) {
  uint16_t flags = 0x17;
  if (with20) flags |= 0x20;
  if (with40) flags |= 0x40;
  if (with200) flags |= 0x200;
  std::vector<std::shared_ptr<Node>> all;
  // The offset is a node id, not a count of nodes: each further page is asked for with the last id
  // received so far.
  uint32_t offset = 0;
  for (;;) {
    GetNodesMsg req(static_cast<uint32_t>(NodeType::kClient));
    req.set_feature_flags(flags);
    req.offset = offset;
    req.count = kClientPageSize;
    bool last = false;
    OrvuErr r = Exchange<GetNodesRespMsg>(node, req, quiet, [&](GetNodesRespMsg& resp) {
      // A page without the paging bit, or an empty one, ends the list: a peer that ignores
      // paging must not keep us asking.
      last = resp.last_page || !resp.IsFeatureFlagSet(GetNodesRespMsg::kFlagLastPage) || resp.nodes.empty();
      for (auto& n : resp.nodes) all.push_back(std::move(n));
    });
    if (r != OrvuErr::OK) return r;
    // Nothing gathered means the first page was empty, and last is already true then.
    if (!all.empty()) {
      // If offset is 5000 and the next page ends in id 5000 or lower, the loop ends with OK and
      // returns what it has. After an empty later page this is still the previous page's last id,
      // but last is set by then.
      uint32_t next = all.back()->num_id();
      // Ids must grow from page to page; anything else would ask for the same page again.
      if (!last && next <= offset) last = true;
      offset = next;
    }
    if (last) {
      // Replaces whatever clients held before; the old entries go away with the local vector.
      clients.swap(all);
      return OrvuErr::OK;
    }
  }
}

bool FetchOsdMappings(Node& node, std::list<uint16_t>* osd_ids, std::list<uint32_t>* node_ids, bool quiet) {
  SimpleMsg req(1025);
  return Exchange<GetOsdMappingsRespMsg>(node, req, quiet, [&](GetOsdMappingsRespMsg& resp) {
           SwapIn(osd_ids, resp.osd_ids.Sel());
           SwapIn(node_ids, resp.node_ids.Sel());
         }) == OrvuErr::OK;
}

namespace {

// Serves the replies that share the three field names used here. Resp must be the class that
// belongs to the request's type plus one, or the cast in Exchange fails and the fetch returns
// false.
template <class Resp>
bool FetchGroupLists(Node& node, NetMessage& req, std::list<uint16_t>* group_ids, std::list<uint16_t>* masters,
                     std::list<uint16_t>* secondaries, bool quiet) {
  return Exchange<Resp>(node, req, quiet, [&](Resp& resp) {
           SwapIn(group_ids, resp.group_ids.Sel());
           SwapIn(masters, resp.master_ids.Sel());
           SwapIn(secondaries, resp.secondary_ids.Sel());
         }) == OrvuErr::OK;
}

}  // namespace

bool FetchGroups(Node& node, NodeType type, std::list<uint16_t>* group_ids, std::list<uint16_t>* masters,
                 std::list<uint16_t>* secondaries, bool quiet) {
  SimpleIntMsg req(1047, static_cast<uint32_t>(type));
  return FetchGroupLists<GetMirrorGroupsRespMsg>(node, req, group_ids, masters, secondaries, quiet);
}

bool FetchGroupsSnapshot(Node& node, NodeType type, std::list<uint16_t>* group_ids, std::list<uint16_t>* masters,
                         std::list<uint16_t>* secondaries, bool quiet) {
  SimpleIntMsg req(1111, static_cast<uint32_t>(type));
  return FetchGroupLists<GetGroupsSnapshotRespMsg>(node, req, group_ids, masters, secondaries, quiet);
}

bool FetchStandby(Node& node, std::list<uint16_t>* group_ids, std::list<uint16_t>* masters,
                  std::list<uint16_t>* standbys, bool quiet) {
  SimpleMsg req(1079);
  // This reply carries the standbys in its secondary list, so they travel through the shared
  // helper's third parameter.
  return FetchGroupLists<GetStandbyGroupsRespMsg>(node, req, group_ids, masters, standbys, quiet);
}

bool FetchECGroups(Node& node, std::list<uint16_t>* group_ids, std::list<ECGroup>* groups, bool quiet,
                   bool with_flag) {
  SimpleIntMsg req(1214, 0);
  req.set_feature_flags(with_flag ? 1 : 0);
  return Exchange<GetECGroupsRespMsg>(node, req, quiet, [&](GetECGroupsRespMsg& resp) {
           SwapIn(group_ids, resp.group_ids.Sel());
           SwapIn(groups, resp.groups.Sel());
         }) == OrvuErr::OK;
}

bool FetchOsdStates(Node& node, NodeType type, std::list<uint16_t>* ids, std::list<uint8_t>* reach,
                    std::list<uint8_t>* consistency, bool quiet) {
  SimpleIntMsg req(1049, static_cast<uint32_t>(type));
  return Exchange<GetOsdStatesRespMsg>(node, req, quiet, [&](GetOsdStatesRespMsg& resp) {
           SwapIn(ids, resp.target_ids.Sel());
           SwapIn(reach, resp.reach_states.Sel());
           SwapIn(consistency, resp.consistency_states.Sel());
         }) == OrvuErr::OK;
}

// Groups and states arrive in one reply, so both come from the same exchange instead of two made
// at different times. Any output list may be null and is then left out.
bool FetchSvrStatesAndGroupInfos(Node& node, NodeType type, std::list<uint16_t>* group_ids,
                                 std::list<uint16_t>* masters, std::list<uint16_t>* secondaries,
                                 std::list<uint16_t>* ids, std::list<uint8_t>* reach,
                                 std::list<uint8_t>* consistency, bool quiet, std::string* mgr_version,
                                 uint32_t budget_ms) {
  SimpleIntMsg req(1053, static_cast<uint32_t>(type));
  // The flag and the copy of info_text below both depend on mgr_version, so the text is read only
  // when it was asked for.
  req.set_feature_flags(mgr_version ? 2 : 0);
  return Exchange<GetStatesAndMirrorGroupsRespMsg>(
             node, req, quiet,
             [&](GetStatesAndMirrorGroupsRespMsg& resp) {
               SwapIn(group_ids, resp.group_ids.Sel());
               SwapIn(masters, resp.master_ids.Sel());
               SwapIn(secondaries, resp.secondary_ids.Sel());
               SwapIn(ids, resp.target_ids.Sel());
               SwapIn(reach, resp.reach_states.Sel());
               SwapIn(consistency, resp.consistency_states.Sel());
               if (mgr_version) *mgr_version = resp.info_text;
             },
             budget_ms) == OrvuErr::OK;
}

// The outputs are references, so a success replaces all five vectors together. quiet reaches only
// the exchange; the warning below is logged on failure either way.
bool FetchS3Info(Node& node, std::vector<uint32_t>& bucket_ids, std::vector<S3BucketCfg>& buckets,
                 std::vector<uint32_t>& tiering_ids, std::vector<S3TieringCfg>& tierings,
                 std::vector<S3LinkCfg>& links, bool quiet) {
  SimpleMsg req(1145);
  req.set_feature_flags(0x32);
  bool ok = Exchange<GetS3InfoRespMsg>(node, req, quiet, [&](GetS3InfoRespMsg& resp) {
              bucket_ids.swap(resp.bucket_ids);
              buckets.swap(resp.bucket_cfgs);
              tiering_ids.swap(resp.tiering_ids);
              tierings.swap(resp.tiering_cfgs);
              links.swap(resp.link_cfgs);
            }) == OrvuErr::OK;
  if (!ok) ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to fetchS3Info node = {}", node.ToStr());
  return ok;
}

bool FetchRecycleInfo(Node& node, std::map<uint32_t, recycle::Recycle>& recycles) {
  recycle::RecycleMsg req(1, 0);
  bool ok = Exchange<recycle::RecycleRespMsg>(node, req, false, [&](recycle::RecycleRespMsg& resp) {
              recycles.swap(resp.recycles);
            }) == OrvuErr::OK;
  if (!ok) ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to fetchRecycleInfo node = {}", node.ToStr());
  return ok;
}

// Two outcomes need checking: the returned error tells whether the exchange worked, while result
// is the code inside the reply and may be nonzero although OK is returned.
OrvuErr FetchBlockLinkIDs(Node& node, uint32_t* result, std::vector<uint32_t>* ids0, std::vector<uint32_t>* ids1) {
  BlockIOOpMsg req(BlockIOOpMsg::kOpList, 0, 0);
  return Exchange<BlockIOOpRespMsg>(node, req, false, [&](BlockIOOpRespMsg& resp) {
    if (result) *result = resp.result;
    SwapIn(ids0, resp.kind0_link_ids);
    SwapIn(ids1, resp.kind1_link_ids);
  });
}

// The delay grows in steps with the time spent, and the first and last steps are random. At 2999
// ms it is 900 to 1100, at 3000 ms exactly 2000, and from 300000 ms on 28000 to 32000.
int GetRetryDelayMS(int elapsed_ms) {
  // The seed is local and rand_r keeps no hidden state, so threads may draw at the same time.
  // Calls within the same microsecond of a second draw the same number.
  auto draw = [] {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    unsigned seed = static_cast<unsigned>(tv.tv_usec);
    return static_cast<unsigned>(rand_r(&seed));
  };
  if (elapsed_ms < 3000) return 900 + static_cast<int>(draw() % 201);
  if (elapsed_ms < 10000) return 2000;
  if (elapsed_ms < 30000) return 5000;
  if (elapsed_ms < 60000) return 7000;
  if (elapsed_ms < 300000) return 10000;
  return 28000 + static_cast<int>(draw() % 4001);
}

// store must not be null unless nodes is empty. Clearing drops only this vector's references to
// the nodes.
void MoveNodesFromListToStore(std::vector<std::shared_ptr<Node>>& nodes, AbstractNodeMap* store) {
  for (auto& n : nodes) store->AddNode(n);
  nodes.clear();
}

void ApplyLocalNicCapsToList(Node& local_node, const std::vector<std::shared_ptr<Node>>& nodes) {
  // Works on a copy of the list; a local node without a pool counts as having no NICs.
  std::list<NicAddress> nics = local_node.conn_pool() ? local_node.conn_pool()->nic_list() : std::list<NicAddress>();
  NicListCapabilities caps;
  NetworkCard::SupportedCapabilities(&nics, &caps);
  for (const auto& n : nodes) {
    // Null entries and nodes without a pool are skipped. The flag is set in both directions, so a
    // pool marked capable earlier loses the mark when the local NICs no longer offer RDMA.
    if (n && n->conn_pool()) n->conn_pool()->set_rdma_capable(caps.supports_rdma);
  }
}

RpcTimeoutCfg DownReportTimeout() { return RpcTimeoutCfg::Exact(kDownReportWaitMs); }

// With both answers missing, the reply waits add up to 2 x 2000 = 4000 ms. No pause lies between
// the attempts.
bool StopServerSendDownOsd(NodeType type, unsigned node_id) {
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "DownOsd msg NodeType={}, node_id={}", NodeTypeToStr(type), node_id);
  for (int attempt = 0; attempt < 2; ++attempt) {
    NodesApp* app = NodesApp::OfCurrentThread();
    // The master is looked up again for each attempt, so the second one can reach a node that took
    // over meanwhile. The shared pointer keeps the node alive while args holds its raw pointer.
    // Without a known master the report ends at once, with no second attempt.
    std::shared_ptr<Node> mgr = app ? app->RefMasterMgr() : nullptr;
    if (!mgr) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to reference master mgr");
      return false;
    }
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "start send DownOsd msg");
    DownOsdMsg req(static_cast<uint32_t>(type), node_id);
    ReqRespArgs args(mgr.get(), &req, DownOsdRespMsg::kMsgType, DownReportTimeout());
    if (MsgLib::SendReq(&args)) {
      auto* resp = dynamic_cast<DownOsdRespMsg*>(args.resp_msg);
      // A reply of another class counts as result 1, a failure, and not as an accepted report.
      uint32_t result = resp ? resp->value() : 1;
      if (result == 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received DownOsdResp msg");
        return true;
      }
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Mgr reported a error. err={}", result);
    }
    // Reached after a failed exchange and after a nonzero result alike; either uses up one
    // attempt.
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "DownOsdResp msg not receive or error, NodeType={}, node_id={}",
             NodeTypeToStr(type), node_id);
  }
  return false;
}

}  // namespace NodesTk
