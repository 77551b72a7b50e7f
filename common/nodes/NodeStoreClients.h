// The registry of the client nodes this server knows, by numeric id, with each client's uuid.
// Clients get their ids from the management node; this registry never assigns one. mutex_
// guards nodes_; uuid_lock_ guards uuids_ so that uuid look-ups never wait for mutex_. Lock
// order: mutex_ before uuid_lock_, a client's own mutexes and the application's statistics lock.
#pragma once

#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/nodes/AbstractNodeMap.h"
#include "common/threading/StripedLock.h"

class INodeStoreClients : public AbstractNodeMap {
 public:
  INodeStoreClients() : AbstractNodeMap(NodeType::kClient) {}

  virtual bool UpdateLastHeartbeatTime(uint32_t id) = 0;
  virtual bool DelNode(uint32_t id) = 0;
  virtual NodeRef RefNode(uint32_t id) const = 0;
  virtual bool IsNodeActive(uint32_t id) const = 0;
  virtual void SyncNodes(const NodeRefs& list, std::list<uint32_t>* added, std::list<uint32_t>* removed,
                         bool update_existing, Node* local) = 0;
  virtual NodeRef RefLastNode() const = 0;
  virtual uint32_t GenerateNewNumID(const std::string& string_id) = 0;
};

class NodeStoreClients : public INodeStoreClients {
 public:
  explicit NodeStoreClients(bool channels_direct) : channels_direct_(channels_direct) {}
  // Hands the remaining nodes to the NIC detector, which may still probe their pools.
  ~NodeStoreClients() override;

  bool AddNode(NodeRef node) override;
  bool AddNodeEx(NodeRef node, uint32_t* out_id) override;
  NodeRef RefFirstNode() const override;
  NodeRef RefNextNode(const NodeRef& current) const override;
  NodeRefs RefAllNodes() const override;
  std::pair<NodeRefs, bool> RefNodesOffset(uint32_t offset, uint32_t count) const override;
  uint64_t GetSize() const override;

  bool UpdateLastHeartbeatTime(uint32_t id) override;
  bool DelNode(uint32_t id) override;
  NodeRef RefNode(uint32_t id) const override;
  bool IsNodeActive(uint32_t id) const override;
  void SyncNodes(const NodeRefs& list, std::list<uint32_t>* added, std::list<uint32_t>* removed,
                 bool update_existing, Node* local) override;
  NodeRef RefLastNode() const override;
  // This registry assigns no ids: 0 for every argument.
  uint32_t GenerateNewNumID(const std::string& string_id) override;

  bool IsNodeActive(const std::string& uuid) const;
  // A copy of the client's uuid; empty for an unknown client.
  std::string NodeId2ClientUuid(uint32_t id) const;

 private:
  const bool channels_direct_;
  mutable std::mutex mutex_;
  std::map<uint32_t, NodeRef> nodes_;
  // Striped: the statistics ask for a client's uuid on its requests.
  mutable StripedLock<std::shared_mutex> uuid_lock_;
  std::unordered_map<uint32_t, std::string> uuids_;
};
