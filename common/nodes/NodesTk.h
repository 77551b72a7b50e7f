// Node helpers without state. The cluster-map downloads: one exchange each with the node given
// (the master management node), the reply's lists moved into the caller's containers only after
// a successful exchange, so a failure leaves them as they were; nothing is retried here. The
// peer version gates decide whether a message, or one of its features, may go to a peer of a
// given version; versions are dot-separated decimal components followed by two build components
// ("7.3.0.1.B.R"). Any thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/nodes/MsgLib.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/OrvuErr.h"

class AbstractNodeMap;
class AbstractUDPServer;
class NetMessage;
class Node;
class NodeStoreServers;
class Thread;
struct ECGroup;
struct S3BucketCfg;
struct S3LinkCfg;
struct S3TieringCfg;
namespace recycle {
struct Recycle;
}

namespace NodesTk {

// Client-list page size.
constexpr uint32_t kClientPageSize = 5000;

// quiet: a failed connection is not logged.
OrvuErr FetchNodes(Node& node, NodeType type, std::vector<std::shared_ptr<Node>>& nodes, bool quiet,
                   unsigned* root_id, bool* root_mirrored);
// The whole client list in pages of kClientPageSize; on an error clients stays as it was.
OrvuErr FetchClientNodesOffset(Node& node, bool quiet, std::vector<std::shared_ptr<Node>>& clients, bool with20,
                               bool with40, bool with200);
bool FetchOsdMappings(Node& node, std::list<uint16_t>* osd_ids, std::list<uint32_t>* node_ids, bool quiet);
bool FetchGroups(Node& node, NodeType type, std::list<uint16_t>* group_ids, std::list<uint16_t>* masters,
                 std::list<uint16_t>* secondaries, bool quiet);
bool FetchGroupsSnapshot(Node& node, NodeType type, std::list<uint16_t>* group_ids, std::list<uint16_t>* masters,
                         std::list<uint16_t>* secondaries, bool quiet);
bool FetchECGroups(Node& node, std::list<uint16_t>* group_ids, std::list<ECGroup>* groups, bool quiet,
                   bool with_flag);
bool FetchStandby(Node& node, std::list<uint16_t>* group_ids, std::list<uint16_t>* masters,
                  std::list<uint16_t>* standbys, bool quiet);
// Null lists are left out.
bool FetchOsdStates(Node& node, NodeType type, std::list<uint16_t>* ids, std::list<uint8_t>* reach,
                    std::list<uint8_t>* consistency, bool quiet);
// mgr_version non-null asks for the management node's version too.
// budget_ms: the exchange and its retry end within it (0: the usual wait per try).
bool FetchSvrStatesAndGroupInfos(Node& node, NodeType type, std::list<uint16_t>* group_ids,
                                 std::list<uint16_t>* masters, std::list<uint16_t>* secondaries,
                                 std::list<uint16_t>* ids, std::list<uint8_t>* reach,
                                 std::list<uint8_t>* consistency, bool quiet, std::string* mgr_version,
                                 uint32_t budget_ms = 0);
bool FetchS3Info(Node& node, std::vector<uint32_t>& bucket_ids, std::vector<S3BucketCfg>& buckets,
                 std::vector<uint32_t>& tiering_ids, std::vector<S3TieringCfg>& tierings,
                 std::vector<S3LinkCfg>& links, bool quiet);
bool FetchRecycleInfo(Node& node, std::map<uint32_t, recycle::Recycle>& recycles);
// The bucket-link ids whose I/O the management node has blocked, both sets (2185 with op 2):
// OK with the reply's result and lists, or the exchange's error (a reply that does not decode
// among them).
OrvuErr FetchBlockLinkIDs(Node& node, uint32_t* result, std::vector<uint32_t>* ids0, std::vector<uint32_t>* ids1);

// Back-off while a management node does not answer, by the time already spent.
int GetRetryDelayMS(int elapsed_ms);
// Adds every node through the registry's AddNode, in order, then empties nodes.
void MoveNodesFromListToStore(std::vector<std::shared_ptr<Node>>& nodes, AbstractNodeMap* store);
// Tells each node's connection pool whether the local node's NICs offer RDMA.
void ApplyLocalNicCapsToList(Node& local_node, const std::vector<std::shared_ptr<Node>>& nodes);
// Reports the local server as down to the master management node; true when it answered 0.
// Each of the two attempts waits kDownReportWaitMs for the answer, so a silent management node
// cannot hold up the shutdown.
bool StopServerSendDownOsd(NodeType type, unsigned node_id);
constexpr int kDownReportWaitMs = 2000;
// The reply wait of one down report.
RpcTimeoutCfg DownReportTimeout();

// Management-node discovery over datagrams. addresses is a comma-separated list of IP
// addresses; empty pieces and pieces that are not addresses are skipped silently. A failed send
// is logged and the next address follows.

// Time of the discovery; tests install their own.
class DiscoveryClock {
 public:
  virtual ~DiscoveryClock() = default;
  virtual uint64_t NowMs() = 0;
  // Waits up to ms on the registry for a master management node (NodeStoreServers::WaitForMgr).
  virtual bool WaitForMgr(const NodeStoreServers& mgr_nodes, int ms) = 0;
};
// Installs clock for every later discovery (null: the coarse monotonic clock and the registry's
// own wait); returns the former one.
DiscoveryClock* SetDiscoveryClock(DiscoveryClock* clock);

constexpr int kMgrWaitMs = 750;
// Sends heartbeat requests to every address in rounds (GetRetryDelayMS apart) until mgr_nodes
// knows a master management node (true), thread (may be null) is asked to stop, or timeout_ms
// (0: none) has passed (false). Runs on the calling thread.
bool WaitForMgrHeartbeats(Thread* thread, AbstractUDPServer* udp, const NodeStoreServers* mgr_nodes,
                          std::string addresses, uint16_t port, unsigned timeout_ms);
// One request for the list of all management addresses to every address; awaits nothing.
void SendGetAllMgrIpMsg(std::string& addresses, uint16_t port, AbstractUDPServer* udp, bool with_flag);
// Asks the master management node for its heartbeat with NIC states, through the application's
// datagram server (which sends only to a master that understands it); false when no master is
// known.
bool UpdateMgrMasterNicsStates();

// Whether peer_version is at least required. A component that is not a decimal number counts as
// older, so an unreadable version never passes a gate.
bool VerionSupport(const std::string& peer_version, const std::string& required);
// Whether msg may go to a peer of that version and kind; messages without a gate always may.
bool NodeSupport(const NetMessage* msg, const std::string& peer_version, NodeType peer_type);
// Adds the heartbeat feature bits a peer of at least "7.2.0" understands; never clears bits.
void NodeMsgPreProcess(NetMessage* msg, const std::string& peer_version);

}  // namespace NodesTk
