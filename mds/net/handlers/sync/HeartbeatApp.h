// What the heartbeat handlers need of the application beyond NetApp (local and sync NIC lists),
// NodesApp (the local node) and MsgServerApp (known management addresses): the node registries,
// the two ports and the version text this server announces, and the root directory inode. The
// metadata server's App implements it; every answer has the default of a server without that
// module.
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
  virtual NodeStoreServers* mgr_nodes() { return nullptr; }
  virtual NodeStoreServers* mds_nodes() { return nullptr; }
  virtual NodeStoreServers* oss_nodes() { return nullptr; }
  virtual NodeStoreClients* client_nodes() { return nullptr; }

  // conn_mds_port_udp and conn_mds_port.
  virtual uint16_t conn_mds_port_udp() { return 7001; }
  virtual uint16_t conn_mds_port() { return 7001; }
  // The build version text heartbeats carry.
  virtual std::string version_str() { return ""; }

  // The root directory inode takes a new owner: with mirrored its in-memory mirrored flag is set
  // first (never cleared here); then the owner is set and the inode record written to disk.
  virtual void SetRootInodeOwner(uint32_t owner_id, bool mirrored) {
    (void)owner_id;
    (void)mirrored;
  }
};
