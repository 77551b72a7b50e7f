// What the heartbeat handlers need of the application beyond NetApp (local and sync NIC lists),
// NodesApp (the local node) and MsgServerApp (known management addresses): the node registries,
// the two ports and the version text this server announces, and the root directory inode. The
// metadata server's App implements every hook; all are pure, so a hook it lacks does not build.
#pragma once

#include <cstdint>
#include <string>

class NodeStoreClients;
class NodeStoreServers;

class HeartbeatApp {
 public:
  virtual ~HeartbeatApp() = default;

  // The HeartbeatApp of the calling thread's application, or null.
  static HeartbeatApp* OfCurrentThread();

  // Null while a registry does not exist.
  virtual NodeStoreServers* mgr_nodes() = 0;
  virtual NodeStoreServers* mds_nodes() = 0;
  virtual NodeStoreServers* oss_nodes() = 0;
  virtual NodeStoreClients* client_nodes() = 0;

  // conn_mds_port_udp and conn_mds_port.
  virtual uint16_t conn_mds_port_udp() = 0;
  virtual uint16_t conn_mds_port() = 0;
  // The build version text heartbeats carry.
  virtual std::string version_str() = 0;

  // The root directory inode takes a new owner: with mirrored its in-memory mirrored flag is set
  // first (never cleared here); then the owner is set and the inode record written to disk.
  virtual void SetRootInodeOwner(uint32_t owner_id, bool mirrored) = 0;
};
