// This server's record of one cluster node: the local node or a peer. Peers are shared through
// std::shared_ptr by the registries; the record owns its two connection pools (the connection
// pool for ordinary requests and the sync pool for resync traffic) and destroys them with
// itself. mutex() guards the feature bits, UDP port, version fields, extra texts and the
// heartbeat time; type, name and id are fixed once the record is admitted.
// Lock order: the node's mutex before a pool's mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/message/BitStore.h"
#include "common/net/sock/NicAddress.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/Time.h"

class Decoder;
class Encoder;
class NodeConnPool;

// The optional parts of a node record on the wire, in the order the record codec takes them.
struct NodeRecordFlags {
  bool extended_nic_form = false;
  bool ipv6 = false;
  bool sync_nics = false;
  bool version_info = false;
  bool extra_strings = false;
  bool no_nics = false;
  bool nic_state = false;
  bool nic_link_layer = false;
  bool client_identity = false;
};

class Node {
 public:
  // A remote node with both pools over the calling thread's application's local NICs. The sync
  // pool reaches the peer over *sync_nic_list when given, over nic_list otherwise.
  Node(std::string name, uint32_t num_id, uint16_t port_udp, uint16_t port_tcp, const std::list<NicAddress>& nic_list,
       const std::list<NicAddress>* sync_nic_list);
  // The local node without pools; the application attaches them right after (SetPools).
  Node(std::string name, uint32_t num_id, uint16_t port_udp);
  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The connection pool's port, read under the pool's lock.
  virtual uint16_t port_tcp();

  // "<type name>.<name>.<id>"
  std::string ToStr() const;

  bool HasFeature(unsigned bit);
  void SetFeatureFlags(const BitStore* flags);
  BitStore feature_flags();

  void UpdateLastHeartbeatTime();
  // The caller holds mutex().
  void UpdateLastHeartbeatTimeUnlocked();
  Time GetLastHeartbeatTime();
  // True as soon as the heartbeat time differs from *old_time; false after timeout_ms without.
  bool WaitForNewHeartbeat(const Time* old_time, int timeout_ms);

  // New ports and peer NIC lists of a known node; port_udp 0 keeps the UDP port.
  void UpdateNics(uint16_t port_udp, uint16_t port_tcp, const std::list<NicAddress>& nic_list,
                  const std::list<NicAddress>& sync_nic_list);

  // Text of both pools' connections for the "socketconn" debug command.
  std::string SocketConn(bool with_conns, bool with_times);

  // Wire form of node records and node lists (layout in NodeRecordCodec.cpp).
  static void EncodeNode(Node& node, const NodeRecordFlags& flags, Encoder& enc);
  static Decoder& DecodeVec(std::vector<std::shared_ptr<Node>>& nodes, const NodeRecordFlags& flags, Decoder& dec);
  static void EncodeVec(const std::vector<std::shared_ptr<Node>>& nodes, const NodeRecordFlags& flags, Encoder& enc);

  // Only for the local node, once, right after construction.
  void SetPools(std::unique_ptr<NodeConnPool> conn_pool, std::unique_ptr<NodeConnPool> sync_pool);

  NodeConnPool* conn_pool() const { return conn_pool_.get(); }
  NodeConnPool* sync_pool() const { return sync_pool_.get(); }

  std::mutex& mutex() { return mutex_; }

  NodeType node_type() const { return node_type_; }
  void set_node_type(NodeType t) { node_type_ = t; }
  const std::string& name() const { return name_; }
  uint32_t num_id() const { return num_id_; }
  // Only by a registry, before the record is admitted.
  void set_num_id(uint32_t id) { num_id_ = id; }

  uint16_t port_udp();
  void set_port_udp(uint16_t port);

  uint32_t version_code();
  std::string version_str();
  // Both fields change together.
  void SetVersion(uint32_t code, std::string text);

  // Stored and returned, never interpreted here.
  struct ExtraTexts {
    std::string extra_text_1;
    std::string extra_text_2;
    std::string extra_text_3;
    uint32_t extra_value = 0;
    std::string uuid;
  };
  ExtraTexts extra_texts();
  void set_extra_texts(ExtraTexts texts);
  std::string uuid();

  bool is_master() const { return is_master_.load(); }
  void set_is_master(bool v) { is_master_.store(v); }

 private:
  std::mutex mutex_;
  std::condition_variable heartbeat_cond_;
  NodeType node_type_ = NodeType::kInvalid;
  std::string name_;
  uint32_t num_id_;
  ExtraTexts extra_;
  uint32_t version_code_ = 0;
  std::string version_str_;
  BitStore feature_flags_;
  std::unique_ptr<NodeConnPool> conn_pool_;
  std::unique_ptr<NodeConnPool> sync_pool_;
  uint16_t port_udp_;
  std::atomic<bool> is_master_{false};
  Time last_heartbeat_;
};

// The local node's record: its TCP port is its own, not a pool's.
class LocalNode : public Node {
 public:
  LocalNode(std::string name, uint32_t num_id, uint16_t port_udp, uint16_t port_tcp)
      : Node(std::move(name), num_id, port_udp), port_tcp_(port_tcp) {}
  uint16_t port_tcp() override { return port_tcp_; }

 private:
  uint16_t port_tcp_;
};
