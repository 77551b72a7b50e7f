#include "common/nodes/NodeDatagramTarget.h"

#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodesTk.h"

uint32_t NodeDatagramTarget::num_id() const { return node_->num_id(); }
std::string NodeDatagramTarget::node_name() const { return node_->name(); }
NodeType NodeDatagramTarget::node_type() const { return node_->node_type(); }
uint16_t NodeDatagramTarget::port_udp() { return node_->port_udp(); }

std::list<NicAddress> NodeDatagramTarget::nic_list() {
  NodeConnPool* pool = node_->conn_pool();
  return pool ? pool->nic_list() : std::list<NicAddress>();
}

std::string NodeDatagramTarget::version() { return node_->version_str(); }
bool NodeDatagramTarget::HasFeature(unsigned bit) { return node_->HasFeature(bit); }

bool NodeDatagramTarget::SupportsMsg(NetMessage* msg) {
  return NodesTk::NodeSupport(msg, node_->version_str(), node_->node_type());
}

void NodeDatagramTarget::PreProcessMsg(NetMessage* msg) { NodesTk::NodeMsgPreProcess(msg, node_->version_str()); }
