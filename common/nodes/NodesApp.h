// What node records and connection pools ask of the application beyond AbstractApp (settings)
// and NetApp (NIC lists, message factory): the local node, the peer-network filters, the NIC
// detector and the socket connection detector. The application implements it next to the other two; code finds it
// through the calling thread (OfCurrentThread). Every answer has the default of a server without
// those modules, so tests implement only what they need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "common/toolkit/IpAddr.h"
#include "common/toolkit/NodeType.h"

class AbstractNodeMap;
class AbstractUDPServer;
class BitStore;
class NicAddress;
class NicDetectorV2;
class NicReporter;
class Node;
class NodeConnPool;
class SocketConnDetector;

// A set of networks that peer addresses are checked against.
class PeerNetFilter {
 public:
  virtual ~PeerNetFilter() = default;
  virtual size_t NumNetworks() const = 0;
  // Loopback addresses are always contained.
  virtual bool IsContained(const IpAddr& addr) const = 0;
};

class NodesApp {
 public:
  virtual ~NodesApp() = default;

  // The NodesApp of the calling thread's application, or null.
  static NodesApp* OfCurrentThread();

  // The local node record; null before start-up built it.
  virtual Node* local_node() { return nullptr; }
  // Peer networks pooled connections may use; null or empty: no restriction.
  virtual const PeerNetFilter* net_filter() { return nullptr; }
  // Peer addresses that must be reached over TCP only; null: none.
  virtual const PeerNetFilter* tcp_filter() { return nullptr; }
  // The module threads that watch NICs and connections; null when the application has none.
  virtual NicDetectorV2* GetNicDetector() { return nullptr; }
  virtual SocketConnDetector* getSocketConndetector() { return nullptr; }
  virtual NicReporter* nic_reporter() { return nullptr; }
  // Whether a NIC detector exists; without one failed NIC pairs are not recorded.
  virtual bool HasNicDetector();
  // Hands a pool with newly recorded failed pairs to the NIC detector (under its own lock).
  virtual void AddDetectPool(NodeConnPool* pool);
  // Hands a node that left a registry to the NIC detector (only called when one exists).
  virtual void BackupDelNode(std::shared_ptr<Node> node);
  // Peer NICs that went down during a NIC-list update, for the socket connection detector;
  // called with the node's mutex held.
  virtual void AddFailedPeerNics(const std::set<NicAddress*>& nics);
  // A connection pool reached a peer over a NIC pair it had marked unreachable: work that waits
  // for that peer may go on. Called without pool or node locks held, on the connecting thread;
  // the application hands the work to its own threads.
  virtual void PeerReachableAgain(NodeType type, uint32_t node_id) {
    (void)type;
    (void)node_id;
  }
  // The master management node: the mgr registry's first node; null while none is known.
  virtual std::shared_ptr<Node> RefMasterMgr() { return nullptr; }
  // The datagram server that talks to the management nodes; null while there is none.
  virtual AbstractUDPServer* GetUDPServer() { return nullptr; }
  // The node registry of a kind; null for a kind the application keeps no registry of.
  virtual AbstractNodeMap* getAbstractNodeMapFromType(NodeType type) const {
    (void)type;
    return nullptr;
  }

  // The client registry keeps the operation counters' client records in step: a client added or
  // updated renames its record to its string id, a client removed drops its record. Both answer
  // whether a record of that node id existed.
  virtual bool UpdateNodeStatsClientUuid(unsigned node_id, const std::string& uuid) {
    (void)node_id;
    (void)uuid;
    return false;
  }
  virtual bool DeleteNodeStatsRecord(unsigned node_id) {
    (void)node_id;
    return false;
  }

  // Feature sets given as arrays of bit numbers: the largest number (0 for none), and the bit
  // set sized for it plus one (32 bits for none) with exactly those bits set.
  static unsigned GetHighestBitInFeatures(const unsigned* bits, unsigned count);
  static void ConvertFeaturesToBitStore(const unsigned* bits, unsigned count, BitStore* out);
};
