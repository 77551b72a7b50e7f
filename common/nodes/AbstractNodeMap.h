// The interface every node registry offers (server registries and the client registry): entering
// nodes, walking them in ascending id order, pages of them and their count. Registries hand out
// shared references; a node a caller holds stays valid after it left the registry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/toolkit/NodeType.h"

class Node;

using NodeRef = std::shared_ptr<Node>;
using NodeRefs = std::vector<NodeRef>;

class AbstractNodeMap {
 public:
  explicit AbstractNodeMap(NodeType type) : node_type_(type) {}
  virtual ~AbstractNodeMap() = default;
  AbstractNodeMap(const AbstractNodeMap&) = delete;
  AbstractNodeMap& operator=(const AbstractNodeMap&) = delete;

  virtual bool AddNode(NodeRef node) = 0;
  // out_id (may be null): the id under which the node stands, 0 when refused.
  virtual bool AddNodeEx(NodeRef node, uint32_t* out_id) = 0;
  virtual NodeRef RefFirstNode() const = 0;
  // Only current's id is used; empty at the end.
  virtual NodeRef RefNextNode(const NodeRef& current) const = 0;
  virtual NodeRefs RefAllNodes() const = 0;
  // At most count nodes with ids above offset; second: no node follows the page.
  virtual std::pair<NodeRefs, bool> RefNodesOffset(uint32_t offset, uint32_t count) const = 0;
  virtual uint64_t GetSize() const = 0;
  virtual std::string SocketConn(uint32_t id, bool with_conns, bool with_times) const {
    (void)id, (void)with_conns, (void)with_times;
    return {};
  }

  NodeType node_type() const { return node_type_; }

 private:
  const NodeType node_type_;
};
