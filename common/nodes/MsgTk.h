// Traffic that must travel over one particular network, and the report of failed NIC pairs.
// Every operation is static; none keeps a reference to its arguments after it returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/nodes/NicStatusMsgs.h"

#include "common/threading/Work.h"

class MultiWorkQueue;
class NetMessage;
class NodeConnPool;
class NicAddress;
class Node;
class Socket;

namespace mc {

// What one SendReq shares with its per-network works; it outlives the sender while works run.
struct SpecialWorkArgs {
  std::shared_ptr<Node> node;
  const NetMessage* msg = nullptr;  // the caller's; valid until every work has encoded it
  uint32_t resp_type = 0;
  bool use_sync_pool = false;
  uint32_t result = 3;  // RpcSendFailed until a network answers
  std::mutex result_mutex;
  uint32_t finished = 0;
  std::mutex finished_mutex;
  std::condition_variable finished_cond;
  std::atomic<uint8_t> not_encoded{0};
};

// Sends the shared request once over a special stream of one network and folds the reply into
// the shared result.
class SpecialWork : public Work {
 public:
  SpecialWork(std::shared_ptr<SpecialWorkArgs> args, std::string cidr);
  ~SpecialWork() override = default;
  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;
  int GetCidrId() override { return cidr_id_; }

 private:
  // True when a valid reply was handled or no stream could be had; false when the exchange
  // failed (the stream is then closed).
  bool Communicate(char* send_buf, char* recv_buf, unsigned recv_len, NodeConnPool* pool, const std::string& peer,
                   unsigned send_len);
  void HandlerResp(NetMessage* reply);

  std::shared_ptr<SpecialWorkArgs> args_;
  std::string cidr_;
  int cidr_id_;
};

class MsgTk {
 public:
  // Sends msg to node once per listed network (comma-separated CIDR texts) that has an up local
  // NIC, in parallel on queue's workers; 0 when any network answered OK, else the last other
  // answer, 3 (RpcSendFailed) when none answered.
  static uint32_t SendReq(const std::shared_ptr<Node>& node, const NetMessage* msg, uint32_t resp_type,
                          const std::string& cidrs, MultiWorkQueue* queue);
  // One request and one reply on a socket the caller holds. With both buffers the encoded
  // request must fit out_len (else nothing is sent) and the reply is read into in_buf; without
  // them the buffers are allocated and the reply dropped. Socket errors give false, never throw.
  static bool SendReqSpecifySock(const NetMessage* msg, Socket* sock, char* out_buf, uint32_t out_len, char* in_buf,
                                 uint32_t in_len);
  // The networks of the local NICs that are up.
  static std::set<std::string> GetLocalUpCidrs();

  // Rows of the NIC status dump; ages are whole seconds before now (real-time clock).
  static void PushNicStatus(const std::shared_ptr<Node>& node, bool is_sync, NicAddress* peer_nic,
                            const struct timespec& now, std::vector<DumpNicStatusData>& out);
  static void PushNicStatus(const std::shared_ptr<Node>& node, bool is_sync, const struct timespec& now,
                            std::vector<DumpNicStatusData>& out);
  static void PushNicStatus(const std::shared_ptr<Node>& node, const struct timespec& now,
                            std::vector<DumpNicStatusData>& out);
  static std::vector<DumpNicStatusData> GetNicStatusData(const std::vector<std::shared_ptr<Node>>& nodes,
                                                         const struct timespec& now);
  static std::vector<DumpNicStatusData> GetNicStatusData(const std::vector<std::shared_ptr<Node>>& nodes);
};

}  // namespace mc
