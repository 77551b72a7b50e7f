// The master's push of its client list to its mirror secondary: SyncClientsStartedMsg (3037,
// kFlagKeptIds), then on the same connection the client-list packets (common/nodes/
// ClientListPacket.h) of at most 10000 nodes, each acknowledged by a SyncClientsStartedRespMsg
// (3038), then the end marker, then the secondary's final reply. Built on the caller's stack for
// one push; it holds a reference to every node it sends, so nodes the registry drops meanwhile
// stay valid. One thread only; not copyable.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "common/toolkit/OrvuErr.h"

class Node;
class Socket;

class SyncClientsStarter {
 public:
  SyncClientsStarter(uint32_t peer_node_id, std::vector<std::shared_ptr<Node>> client_nodes,
                     std::list<uint32_t> unremovable_ids)
      : peer_node_id(peer_node_id), client_nodes(std::move(client_nodes)), unremovable_ids(std::move(unremovable_ids)) {}
  SyncClientsStarter(const SyncClientsStarter&) = delete;
  SyncClientsStarter& operator=(const SyncClientsStarter&) = delete;

  // One push: 0, the secondary's final result, or the exchange's own error.
  int ClientsSync();
  // Streams every packet and the end marker (the latter also after a failure); the first error.
  int StreamClientData(Socket& sock);
  static OrvuErr StreamClientData(Socket* sock, void* self);
  // One packet with the whole id list: 0, 1 when it does not encode, 26 when it cannot be
  // allocated.
  int SendSyncClientNodePacket(Socket& sock, const std::vector<std::shared_ptr<Node>>& nodes);
  // One acknowledgement: its result, 1 when nothing came, 3 for a reply of another type.
  int RecvAck(Socket& sock);
  int StreamSyncBatch(Socket& sock, const std::vector<std::shared_ptr<Node>>& nodes);

  const uint32_t peer_node_id;
  const std::vector<std::shared_ptr<Node>> client_nodes;
  const std::list<uint32_t> unremovable_ids;
};
