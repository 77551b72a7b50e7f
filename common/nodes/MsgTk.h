// Traffic that must travel over one particular network, and the report of failed NIC pairs.
// Every operation is static; none keeps a reference to its arguments after it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class NetMessage;
class NicAddress;
class Node;
class Socket;

// One row of the NIC status dump: the local NICs that cannot reach one peer NIC of a pool.
struct DumpNicStatusData {
  uint16_t node_id = 0;
  bool is_sync = false;
  uint32_t nic_type = 0;
  std::string address;
  // (local address, whole seconds since the pair was marked unreachable)
  std::vector<std::pair<std::string, uint64_t>> locals;
};

namespace mc {

class MsgTk {
 public:
  // One request and one reply on a socket the caller holds. With both buffers the encoded
  // request must fit out_len (else nothing is sent) and the reply is read into in_buf; without
  // them the buffers are allocated and the reply dropped. Socket errors give false, never throw.
  static bool SendReqSpecifySock(const NetMessage* msg, Socket* sock, char* out_buf, uint32_t out_len, char* in_buf,
                                 uint32_t in_len);
  // The networks of the local NICs that are up.
  static std::set<std::string> GetLocalUpCidrs();

  static void PushNicStatus(const std::shared_ptr<Node>& node, bool is_sync, NicAddress* peer_nic,
                            std::vector<DumpNicStatusData>& out);
  static void PushNicStatus(const std::shared_ptr<Node>& node, bool is_sync, std::vector<DumpNicStatusData>& out);
  static void PushNicStatus(const std::shared_ptr<Node>& node, std::vector<DumpNicStatusData>& out);
  static std::vector<DumpNicStatusData> GetNicStatusData(const std::vector<std::shared_ptr<Node>>& nodes);
};

}  // namespace mc
