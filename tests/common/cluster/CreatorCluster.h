// A small cluster for the group-creator tests: storage servers that are test oss peers on their
// own loopback addresses (each answers the path-stat request with the same total size unless a
// test says otherwise), a scripted master management node that answers the set-group requests,
// a pool store whose default pool holds every target, and the console streams. The calling
// thread's application (a nodestest::NodesTestApp) must be installed first and outlive it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/cluster/GroupCreator.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/net/message/GroupUpdateMsgs.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/peers/TestOss.h"

namespace creatortest {

using nodestest::MakeNic;
using testpeers::OssAnswer;
using testpeers::OssPathStat;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;
using testpeers::TestOss;

constexpr int64_t kSize = 100;

// The management node's answer to one set-group request: a result and a group id.
struct MgrReply {
  OrvuErr result = OrvuErr::OK;
  uint16_t group_id = 0;
};

class CreatorCluster {
 public:
  CreatorCluster()
      : mgr_peer_([this](const PeerMsg& m) { return AnswerSetGroup(m); }, "127.0.0.1") {
    auto mgr = std::make_shared<Node>("mgr", 1, 0, mgr_peer_.port(),
                                      std::list<NicAddress>{MakeNic("127.0.0.1")}, nullptr);
    mgr->set_node_type(NodeType::kMgr);
    mgr->set_is_master(true);
    mgrs.AddNode(mgr);
  }

  // A storage server on 127.0.0.<10 + id> whose targets all answer kSize; a server of an
  // earlier name shares that name. No address: no IPv4 address (server key 0) and no peer.
  NodeRef AddServer(uint32_t id, const std::string& name, bool ipv4 = true,
                    NodeStoreServers* store = nullptr) {
    uint16_t port = 1;
    std::string ip = "::1";
    if (ipv4) {
      ip = "127.0.0." + std::to_string(10 + id);
      auto oss = std::make_unique<TestOss>(ip);
      oss->SetAnswer(2031, TestOss::kAnyTarget, OssAnswer::PathStat({kSize, kSize / 2, 1000, 500}));
      port = oss->port();
      peers[id] = std::move(oss);
    }
    auto node = std::make_shared<Node>(name, id, 0, port, std::list<NicAddress>{MakeNic(ip.c_str())}, nullptr);
    node->set_node_type(store ? store->node_type() : NodeType::kOss);
    (store ? *store : oss_nodes).AddNode(node);
    return node;
  }

  // Maps the targets to the server in both of the creator's mappers and, with a pool id, puts
  // them in that pool (created when missing).
  void AddTargets(GroupCreator& c, uint32_t node_id, std::vector<uint16_t> targets,
                  uint16_t pool_id = PoolStore::DEFAULT_POOL_ID) {
    if (pool_id != PoolStore::INVALID_POOL_ID && !pools.GetPool(pool_id)) pools.CreatePool(pool_id, "p");
    for (uint16_t t : targets) {
      mapping_ids_.push_back(t);
      mapping_nodes_.push_back(node_id);
      if (pool_id != PoolStore::INVALID_POOL_ID) pools.AddOsd(t, node_id, pool_id, false);
    }
    c.osd_mapper.SyncOsdsFromLists(mapping_ids_, mapping_nodes_);
    c.free_osds.SyncOsdsFromLists(mapping_ids_, mapping_nodes_);
  }

  template <class C>
  void Wire(C& c) {
    c.mgr_nodes = &mgrs;
    c.server_nodes = &oss_nodes;
    c.pool_store = &pools;
  }

  void SetSize(uint32_t server, uint16_t target, int64_t total) {
    peers.at(server)->SetAnswer(2031, target, OssAnswer::PathStat({total, 0, 0, 0}));
  }

  // Answers of the next set-group requests, in order; none queued: OK with group id 7.
  void QueueReply(MgrReply r) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(r);
  }
  void CloseOnRequest() { close_ = true; }

  // The set-group requests of class M received, decoded (their bytes stay with the cluster).
  template <class M>
  std::vector<std::unique_ptr<M>> Requests() {
    std::vector<std::unique_ptr<M>> out;
    for (PeerMsg& m : mgr_peer_.received()) {
      if (m.header.msg_type != M::kMsgType) continue;
      const std::vector<char>& bytes = kept_.emplace_back(std::move(m.bytes));
      auto msg = std::make_unique<M>();
      msg->header() = m.header;
      EXPECT_TRUE(msg->DecodePayload(bytes.data() + kMsgHeaderLen, bytes.size() - kMsgHeaderLen));
      out.push_back(std::move(msg));
    }
    return out;
  }
  // The set-group requests as received (the channel set-up before them left out).
  std::vector<PeerMsg> RawRequests() {
    std::vector<PeerMsg> out;
    for (PeerMsg& m : mgr_peer_.received()) {
      const uint16_t t = m.header.msg_type;
      if (t == 1045 || t == 1077 || t == 1212) out.push_back(std::move(m));
    }
    return out;
  }
  size_t SetGroupCount() {
    size_t n = 0;
    for (uint16_t t : mgr_peer_.received_types()) n += t == 1045 || t == 1077 || t == 1212;
    return n;
  }

  NodeStoreServers oss_nodes{NodeType::kOss, false};
  NodeStoreServers mgrs{NodeType::kMgr, false};
  NodeStoreServers mds_nodes{NodeType::kMds, false};
  PoolStore pools{nullptr, nullptr, nullptr, nullptr, false, nullptr};
  std::map<uint32_t, std::unique_ptr<TestOss>> peers;
  std::ostringstream out;
  std::ostringstream err;

 private:
  PeerAction AnswerSetGroup(const PeerMsg& m) {
    const uint16_t type = m.header.msg_type;
    if (type != 1045 && type != 1077 && type != 1212) return PeerAction::None();
    if (close_) return PeerAction::Close();
    MgrReply r{OrvuErr::OK, 7};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!replies_.empty()) {
        r = replies_.front();
        replies_.pop_front();
      }
    }
    const auto result = static_cast<uint32_t>(r.result);
    if (type == 1045) return PeerAction::Reply(SetMirrorGroupRespMsg(result, r.group_id));
    if (type == 1077) return PeerAction::Reply(SetStandbyGroupRespMsg(result, r.group_id));
    return PeerAction::Reply(SetECGroupRespMsg(result, r.group_id));
  }

  std::deque<std::vector<char>> kept_;
  std::list<uint16_t> mapping_ids_;
  std::list<uint32_t> mapping_nodes_;
  std::mutex mutex_;
  std::deque<MgrReply> replies_;
  std::atomic<bool> close_{false};
  ScriptedPeer mgr_peer_;
};

}  // namespace creatortest
