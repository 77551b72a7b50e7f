// The test management node: a library over our own codecs that plays the master mgr for tests
// and for the orvu-test-mgr executable (TestMgrMain.cpp). It listens on one IPv4 address:
//   UDP: answers a heartbeat request (1019) with its own heartbeat (master, its address and
//        ports) unless its sender is set unheard (SetUnheardBy), acknowledges a heartbeat
//        (1020) carrying an ack id unless told to stay silent, adds a registering metadata
//        server to its mds list and, when the state lists lack it, to them as up and clean;
//        other datagrams are recorded.
//   UDP also: acknowledges a capacity-pools refresh request (1035) carrying an ack id.
//   TCP: answers a node-id reservation (1039) with the next free id of its picture, the
//        cluster-map requests (1017, 1025, 1053, 1066, 1079, 1088, 1214), the
//        capacity-layer query (1021), the exceeded-quota request (2079), the S3 information
//        (1145), the recycle bins (1198), the blocked bucket links (2185 with op 2) and the
//        real-master check (1083) from its cluster
//        picture, a NIC report (1224) with result 0, a new root owner (7117) by taking it into
//        its picture with result 0, the root's stripe pattern (1218) with result 0, and 1057
//        and 2099 with a result code, the project-quota list (2119) from its picture;
//        per type a script may instead answer another result, ask for a retry, wait first,
//        close the connection or stay silent. A capacity
//        report (2099) that does not decode is answered 1 (a node type, then one counted
//        collection of OsdInfo records).
// It also keeps bucket links and answers the link operations (2183, answered 2184 with an errno
// result) from that store; see the link store section of the class.
// With SetPushNewNodes, a metadata server that registers for the first time is pushed as a
// heartbeat to every server that registered before it, as a mgr announces a new node.
// Every message is recorded with its arrival time. Updates are pushed from its own address (the
// address a server registered it under): datagrams from the UDP socket, requests on a new stream.
// PublishOss adds a storage server (a TestOss) with its targets, states, groups and pool to the
// picture. One thread per protocol; the destructor stops and joins both. Thread-safe.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/ClusterSyncMsgs.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/PoolRecord.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/S3Cfg.h"
#include "common/net/message/s3link/BucketLink.h"

class NetMessage;
class Node;

namespace testpeers {

class ScriptedPeer;
struct PeerMsg;

// How one TCP request type is answered.
struct MgrAnswer {
  enum Kind {
    kNormal,   // the mgr's own answer (result 0 for 1057 and 2099)
    kResult,   // 1057, 2099: the given result; any other type: a SimpleIntMsg reply with it
    kClose,    // the connection is closed without an answer
    // A control reply asking for a retry (SpecialRespMsg code 0): the request fails at once, and,
    // unlike a closed connection, the server keeps the mgr as its master mgr and the connection.
    kTryAgain,
    kSilence,  // nothing is sent; the connection stays
  };
  Kind kind = kNormal;
  uint32_t result = 0;
  int delay_ms = 0;  // before answering (bounded by the test)
};

struct MgrRecord {
  bool udp = false;
  uint16_t type = 0;
  int64_t at_ms = 0;  // milliseconds since the mgr started (steady clock)
  std::string from;   // "ip:port" for a datagram, "tcp#<connection>" for a stream
  std::string peer_ip;  // a stream's sender (dotted IPv4; empty for a datagram)
  NetMessageHeader header;
  std::vector<char> bytes;  // header and payload as received
};

// State and group lists of one node kind, as 1053 answers them.
struct MgrStates {
  std::list<uint16_t> group_ids, masters, secondaries;
  std::list<uint16_t> ids;
  std::list<uint8_t> reach, consistency;
};

// What the mgr answers; tests change it with Update.
struct MgrCluster {
  std::vector<std::shared_ptr<Node>> mds;  // answered sorted by id
  std::vector<std::shared_ptr<Node>> oss;
  // Node lists are answered sorted by id unless this is set: then in the order given above.
  bool node_lists_as_given = false;
  // The client list (1017 for clients): a server purges the sessions of clients not on it.
  std::vector<std::shared_ptr<Node>> clients;
  // The dynamic configuration a server downloads (1088), key to value; empty answers none.
  std::map<std::string, std::string> config;
  uint32_t root_id = 0;
  bool root_mirrored = false;
  std::list<uint16_t> osd_ids;
  std::list<uint32_t> osd_nodes;
  MgrStates mds_states;
  MgrStates oss_states;
  std::vector<PoolRecord> pools;
  std::list<uint16_t> standby_ids, standby_masters, standby_members;
  std::list<uint16_t> ec_ids;
  std::list<ECGroup> ec_groups;
  // The capacity reports (2099) received, by reporting id; the last one counts.
  std::map<uint16_t, OsdInfo> capacities;
  // The answer to 1021 per query type (an empty map when none is set).
  std::map<int32_t, CapacityLayerMap> capacity_layers;
  // The answer to 2079 per (pool, data type, limit type): ids over quota and the result; none
  // set answers no ids and OK.
  struct QuotaAnswer {
    std::list<uint32_t> ids;
    OrvuErr result = OrvuErr::OK;
  };
  std::map<std::tuple<uint16_t, uint32_t, uint32_t>, QuotaAnswer> exceeded_quota;
  // The id the next node-id reservation (1039) gets; each reservation takes one.
  uint32_t next_node_id = 100;
  // The answer to the S3 information request (1145): bucket ids with default configurations.
  std::vector<uint32_t> s3_bucket_ids;
  // ... and the tiering rules, each under its tid.
  std::vector<S3TieringCfg> s3_tiering_rules;
  // ... the configurations of the first bucket ids (the rest default), and the bucket links.
  std::vector<S3BucketCfg> s3_bucket_cfgs;
  std::vector<S3LinkCfg> s3_links;
  // The answer to the recycle-bin request (1198).
  std::map<uint32_t, recycle::Recycle> recycle_bins;
  // The answer to the block-link list request (2185 with op 2): the ids of block sets 0 and 1.
  std::vector<uint32_t> block_link_ids0;
  std::vector<uint32_t> block_link_ids1;
  // The answer to the real-master check (1083): the ids named real masters.
  std::list<uint16_t> real_masters;
  // The project-quota directories (2119, answered 2120 in the base format): name and words.
  std::list<ProjectQuotaData> project_quotas;
};

// A storage server as the mgr publishes it (PublishOss): the node, its targets with their
// states, the storage-target mirror groups over them and the pool they belong to.
struct MgrOss {
  struct Group {
    uint16_t id = 0;
    uint16_t master = 0;     // target ids
    uint16_t secondary = 0;
  };
  uint32_t node_id = 1;
  std::string name = "oss1";
  std::string addr;  // dotted IPv4 of its one NIC
  uint16_t tcp_port = 0;
  uint16_t udp_port = 0;
  std::vector<uint16_t> targets;
  // Reach and consistency bytes per target; a target not named is up (0) and clean (0).
  std::map<uint16_t, std::pair<uint8_t, uint8_t>> states;
  std::vector<Group> groups;
  uint16_t pool_id = 1;  // the pool of its targets and groups (created when missing)
  bool in_pool = true;   // false: the targets and groups stay out of every pool
};

// One link request (2183) as the mgr decoded it.
struct MgrLinkRequest {
  uint8_t kind = 0;
  uint8_t sub_kind = 0;
  uint16_t flags = 0;  // header feature flags
  s3link::BucketLink link;  // sub_text2 and sub_text3 filled for a subscribe request
  bool all = false;
  uint16_t page = 0;
  uint16_t page_size = 0;
  std::string marker;
};

class TestMgr {
 public:
  static constexpr const char* kName = "testmgr";

  // Binds addr (dotted IPv4) on both protocols; port 0 picks a free one. Throws
  // std::runtime_error when a socket can't be set up. node_id is the mgr's own id.
  explicit TestMgr(const std::string& addr, uint16_t tcp_port = 0, uint16_t udp_port = 0, uint32_t node_id = 1);
  ~TestMgr();
  TestMgr(const TestMgr&) = delete;
  TestMgr& operator=(const TestMgr&) = delete;

  // An empty pool record with its four capacity layers.
  static PoolRecord MakePool(uint16_t id, const std::string& description);

  const std::string& addr() const { return addr_; }
  uint16_t tcp_port() const;
  uint16_t udp_port() const { return udp_port_; }
  uint32_t node_id() const { return node_id_; }

  void SetAnswer(uint16_t type, MgrAnswer answer);
  // The answer to each stream request of type is what choose gives for its record (called on
  // the receiving thread, without the mgr's lock held); it takes the place of SetAnswer's.
  void SetAnswerFn(uint16_t type, std::function<MgrAnswer(const MgrRecord&)> choose);
  // Whether registrations (1020) and pools-refresh requests (1035) with an ack id are
  // acknowledged; true at start.
  void SetAckHeartbeats(bool ack);
  // Whether a first registration of a metadata server is pushed to the servers registered before
  // it (to their UDP ports, from the mgr's socket); false at start.
  void SetPushNewNodes(bool push);
  void Update(const std::function<void(MgrCluster&)>& change);
  // From now on the stream requests of the senders at ips (dotted IPv4) read the picture as it is
  // now, while the mgr's own moves on: those servers keep a stale view (what a request changes
  // still goes to the mgr's own). An empty list ends it.
  void ServeStalePicture(const std::vector<std::string>& ips);
  // Heartbeat requests (1019) from the senders at ips (dotted IPv4) go unanswered, so those
  // servers do not find the mgr over UDP; an empty list ends it.
  void SetUnheardBy(const std::vector<std::string>& ips);
  MgrCluster cluster();
  // Adds the storage server to the node list, its targets to the target map, the state lists and
  // the pool's member lists (Normal capacity layer), and its groups to the group lists; a node
  // published before under the same id is replaced, its targets and groups kept where listed again.
  void PublishOss(const MgrOss& oss);
  // Lists a client (a TestClient's node id and address) so the servers keep its sessions.
  void ListClient(uint32_t node_id, const std::string& addr);

  std::vector<MgrRecord> records();
  size_t Count(uint16_t type);
  // True once n messages of type arrived, false after timeout_ms.
  bool WaitFor(uint16_t type, size_t n, int timeout_ms);
  // Optional: each record is also handed to sink (on the receiving thread).
  void SetRecordSink(std::function<void(const MgrRecord&)> sink);
  // Whether records are kept for records(), Count and WaitFor (true at start); a long-running
  // mgr turns it off and keeps only its sink.
  void SetKeepRecords(bool keep);

  // Sends msg as one datagram from the mgr's UDP socket to ip:port.
  bool PushDatagram(const NetMessage& msg, const std::string& ip, uint16_t port);
  // Sends msg on a new connection from the mgr's address and waits up to timeout_ms for one
  // reply; its bytes (header and payload), empty when none came.
  std::vector<char> PushStream(const NetMessage& msg, const std::string& ip, uint16_t port, int timeout_ms);

  void Stop();

  // Link store. The mgr answers 2183 as the master would:
  //   1 create: the next link id, state New (17 when a live link has the same directory; with
  //     next id 0 it answers link id 0 and stores nothing, as a broken mgr would);
  //   2 delete: state Deleted (16 for an importing or exporting link without flag 0x1);
  //   3 stat and 13 history: the one record (13 also its history runs: all, or the last one);
  //   4 list: every record by id, Deleted ones included, at most first_page of them when paged;
  //   7 update: BucketLink::Update of the stored record (a history update also adds a run, or
  //     replaces the last one with the same start time); 9, 10: the subscription by Update;
  //   14 clean: OK; 15 page: page n (from 1) of page_size records and the total when paged,
  //     else 95 (EOPNOTSUPP); kinds 5, 6, 8, 11 and 12: 95.
  // An unknown link (or, for 7, 9, 10 and 14, a Deleted one) answers 2 (ENOENT).
  // Stores link under its id (0 takes the next free id); returns the id.
  uint32_t PutLink(const s3link::BucketLink& link);
  std::optional<s3link::BucketLink> GetLink(uint32_t id);
  std::map<uint32_t, s3link::BucketLink> Links();
  std::deque<s3link::LinkHistory> LinkRuns(uint32_t id);
  // The id the next created link gets (later ones count on from it); 1 at start.
  void SetNextLinkId(uint32_t id);
  // Whether listings page (true at start, 8000 records in the first reply).
  void SetLinkPaging(bool paged, uint32_t first_page = 8000);
  // The next `times` requests of kind (and sub_kind, or any with kAnySubKind) are answered err
  // and change nothing; times -1: every one until cleared. Scripts are tried in the order set.
  static constexpr uint8_t kAnySubKind = 0xff;
  void ScriptLinkAnswer(uint8_t kind, uint8_t sub_kind, int32_t err, int times = -1);
  void ClearLinkScripts();
  std::vector<MgrLinkRequest> LinkRequests();
  size_t LinkRequestCount(uint8_t kind, uint8_t sub_kind = kAnySubKind);

 private:
  struct LinkScript {
    uint8_t kind;
    uint8_t sub_kind;
    int32_t err;
    int times;
  };
  std::vector<char> AnswerLink(const PeerMsg& msg);
  std::vector<char> AnswerStream(const PeerMsg& msg, bool* close, bool* silent, int* delay_ms);
  std::vector<char> NormalAnswer(const PeerMsg& msg, uint32_t result);
  void ServeUdp();
  void HandleDatagram(const char* buf, size_t len, const struct sockaddr_in& from);
  void Record(MgrRecord rec);
  int64_t NowMs() const;

  std::string addr_;
  uint32_t node_id_;
  uint16_t udp_port_ = 0;
  int udp_fd_ = -1;
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ack_heartbeats_{true};
  std::atomic<bool> push_new_nodes_{false};

  std::mutex mutex_;
  std::condition_variable cond_;
  std::map<uint16_t, MgrAnswer> answers_;
  std::map<uint16_t, std::function<MgrAnswer(const MgrRecord&)>> answer_fns_;
  MgrCluster cluster_;
  std::unique_ptr<MgrCluster> stale_picture_;  // ServeStalePicture's, for the senders at stale_ips_
  std::vector<std::string> stale_ips_;
  std::vector<std::string> unheard_ips_;  // SetUnheardBy's
  std::vector<MgrRecord> records_;
  bool keep_records_ = true;
  std::function<void(const MgrRecord&)> sink_;

  std::map<uint32_t, s3link::BucketLink> links_;
  std::map<uint32_t, std::deque<s3link::LinkHistory>> link_runs_;
  uint32_t next_link_id_ = 1;
  bool link_paging_ = true;
  uint32_t link_first_page_ = 8000;
  std::vector<LinkScript> link_scripts_;
  std::vector<MgrLinkRequest> link_requests_;

  std::unique_ptr<ScriptedPeer> tcp_;
  std::thread udp_thread_;
};

}  // namespace testpeers
