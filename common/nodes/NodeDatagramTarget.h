// A registered node as a datagram server's destination: its UDP port, the NIC list of its
// connection pool, its announced features, and the peer version gates (NodesTk::NodeSupport,
// NodesTk::NodeMsgPreProcess). It holds a shared reference, so the node stays alive while a
// send is under way.
#pragma once

#include <memory>

#include "common/net/sock/DatagramNode.h"

class Node;

class NodeDatagramTarget : public DatagramNode {
 public:
  explicit NodeDatagramTarget(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  uint32_t num_id() const override;
  std::string node_name() const override;
  NodeType node_type() const override;
  uint16_t port_udp() override;
  std::list<NicAddress> nic_list() override;
  std::string version() override;
  bool HasFeature(unsigned bit) override;
  bool SupportsMsg(NetMessage* msg) override;
  void PreProcessMsg(NetMessage* msg) override;

 private:
  std::shared_ptr<Node> node_;
};
