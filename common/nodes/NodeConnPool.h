// The pool of stream connections from this server to one node. It hands a socket to a caller
// for one exchange (AcquireSocket), takes it back afterwards (ReleaseSocket) or closes it when it
// broke (InvalidateSock), and never holds more than "nr_conn_socks_pernode" sockets. New
// connections run over the peer's NICs in the order the peer announced them, each paired with a
// good local NIC, so that a peer stays reachable while one of its networks is down.
//
// The pool owns every socket in pooled_socks_, handed out or available; a handed-out socket
// belongs to its caller until it comes back. Settings are read from the application of the
// constructing thread at the moment of use.
// Lock order: the owner node's mutex, mutex_, then error_state_.lock, then a NIC's mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/net/sock/NicAddress.h"
#include "common/nodes/NicPairRetry.h"

class AbstractApp;
class ICommonConfig;
class NamedSocket;
class NetApp;
class Node;
class NodesApp;
class PooledSocket;
class RDMASocket;
class Socket;
class SocketException;
class StandardSocket;

// The outcome of the last connection, so that connection log lines are not repeated.
struct NodeConnPoolErrorState {
  std::string last_addr;  // peer address of the last success; empty after a total failure
  NicAddrType last_type = NICADDRTYPE_STANDARD;
  bool all_failed = false;
  mutable std::shared_mutex lock;

  bool ShouldPrintConnectedLogMsg(const std::string& addr, NicAddrType type) const;
};

// A NIC as the failed-NIC close names it: address and kind, nothing else.
struct SimpleNicAddress {
  IpAddr ip;
  NicAddrType type = NICADDRTYPE_STANDARD;
};
struct SimpleNicAddresssComparator {
  bool operator()(const SimpleNicAddress& a, const SimpleNicAddress& b) const {
    if (a.type != b.type) return a.type < b.type;
    return a.ip < b.ip;
  }
};
using SimpleNicAddressSet = std::set<SimpleNicAddress, SimpleNicAddresssComparator>;

class NodeConnPool {
 public:
  // A peer NIC and the local NICs over which connections to it are still wanted.
  using PriorityPairs = std::vector<std::pair<NicAddress*, std::unordered_set<const NicAddress*>>>;

  NodeConnPool(Node& node, uint16_t port, const std::list<NicAddress>& peer_nics,
               std::shared_ptr<std::list<NicAddress>> local_nic_list);
  // Over a named local stream socket: port 0, no NIC lists.
  NodeConnPool(Node& node, std::string socket_name);
  virtual ~NodeConnPool();
  NodeConnPool(const NodeConnPool&) = delete;
  NodeConnPool& operator=(const NodeConnPool&) = delete;

  // A socket ready for one exchange, or null when the pool is full and wait is false. Throws
  // SocketConnectException "Connect failed on all available routes" when no route works.
  virtual Socket* AcquireSocket(const Node* local_node, const std::list<NicAddress>& local_nics, bool wait);
  // Gives a handed-out socket back; closes it instead when it expired or is older than
  // "conn_fallback_secs".
  virtual void ReleaseSocket(Socket* sock);
  // A broken socket takes every available socket of the pool with it.
  virtual void InvalidateSock(Socket* sock);
  // Removes the socket from the pool, closes and destroys it; a socket the pool does not hold is
  // logged and left alone.
  virtual void InvalidateThisSock(Socket* sock);
  virtual std::shared_ptr<std::list<NicAddress>> nic_list_ptr();
  virtual std::list<NicAddress> nic_list();
  // Whether this process's own workers answer the pool's connections: a request sent over one
  // is carried out whether or not its sender still waits.
  virtual bool AnswersInProcess() const { return false; }
  // Installs a fresh copy of nics as the peer NIC list. For server peers each NIC that stays up
  // keeps the unreachable records of its old copy, NIC state changes are logged and NICs that
  // went down are added to went_down. A new non-zero port closes the available sockets.
  void UpdateNics(uint16_t port, const std::list<NicAddress>& nics, std::set<NicAddress*>& went_down);

  // Closes the available sockets (with only_idle, those not handed out since the last idle
  // pass); answers how many.
  uint32_t InvalidateAllAvailSocks(bool only_idle);
  // False, "busy" and false when no available socket of that type exists.
  bool GetFirstPeerName(NicAddrType type, std::string* name, bool* has_time);
  // "max_conn=… estab_conns=… avail_conns=…" and, with with_conns, one line per route.
  std::string SocketConn(bool with_conns, bool with_times);

  // Marks the NIC pair the socket was connected over as failed, then drops the socket's record
  // of it, so a second call does nothing.
  void AddUnreachable(Socket* sock);
  void AddUnreachable(const std::shared_ptr<std::list<NicAddress>>& nics, NicAddress& peer, NicAddress* local,
                      bool also_tcp, bool find_in_list);
  // The local NICs to try with peer, in order; without multi-channel one null entry (connect
  // unbound) when any usable local NIC exists. With multi-channel, usable local NICs whose pair
  // with peer is marked unreachable are left out, and added to marked when given.
  std::vector<NicAddress*> FindGoodLocalNics(NicAddress& peer, bool multi_channel,
                                             std::vector<NicAddress*>* marked = nullptr);
  void HandleConnException(NicAddress& peer, NicAddress* local, int port, const std::list<NicAddress>& local_nics,
                           const std::shared_ptr<std::list<NicAddress>>& nics, Socket* sock,
                           const SocketException& e, bool also_tcp);

  // Clears the failed-pair record of (peer, local) on peer and on the current list's copy of peer.
  void DeleteUnreachable(const std::shared_ptr<std::list<NicAddress>>& nics, NicAddress& peer,
                         const NicAddress* local);
  // Probes a recorded pair with one ping over a fresh socket; true when the record is cleared.
  // The buffers are the probing worker's; they must hold one encoded ping and its reply.
  bool CheckPair(const std::shared_ptr<std::list<NicAddress>>& nics, NicAddress& peer, NicAddress* local,
                 char* buf, uint32_t buf_len, char* resp_buf, uint32_t resp_buf_len);

  // Streams held apart per network (CIDR text), lent to one caller at a time and outside the
  // pool's limit. Null when no peer NIC of that network could be reached.
  virtual Socket* AcquireSpecialSocket(const std::string& cidr);
  // Keeps the stream for reuse, or closes it once it is older than "conn_fallback_secs".
  void ReleaseSpecialStreamSocket(const std::string& cidr, Socket* sock);
  void InvalidateSpecificSpecialStreamSocket(const std::string& cidr, Socket* sock);
  // A broken stream takes every available special stream of every network with it.
  void InvalidateSpecialStreamSocket(const std::string& cidr, Socket* sock);
  uint32_t InvalidateAllAvailableSpecialStreams(bool idle_only);

  // Marks connections over pairs worse than the best stable one expired, so that their release
  // closes them; answers how many were marked.
  uint32_t ExpireLowPriorityStreams();
  uint32_t ExpireLowPriorityStreams(const PriorityPairs& pairs);
  // Closes the available connections and special streams not used since the previous pass.
  uint32_t DisconnAndResetIdleStreams();
  // Closes the available, recently used connections over a failed local or peer NIC.
  uint32_t InvalidateAllNicsErrStreams(const SimpleNicAddressSet& failed_local, const SimpleNicAddressSet& failed_peer);
  uint32_t DisconnAndResetNicsErrStreams(const SimpleNicAddressSet& failed_local,
                                         const SimpleNicAddressSet& failed_peer);
  // Closes the available, recently used connections over the same address pair; answers 0.
  uint32_t InvalidateSameAddrSocketStreams(const IpAddr& local, const IpAddr& peer, NicAddrType type);
  size_t special_stream_count(const std::string& cidr);

  bool IsSyncPool() const;
  std::string OwnerNodeToStr() const;
  bool IsEnableMultiChannelNode() const;
  static void BindToLocalNic(Socket* sock, NicAddress* local_nic);

  // The channel set-up messages; socket errors propagate as the socket's exceptions.
  void AuthChannel(Socket* sock);
  void MakeChannelIndirect(Socket* sock);
  void SetPeerInfo(Socket* sock, const Node* local_node);

  uint16_t port();
  bool channels_direct() const { return channels_direct_.load(); }
  void set_channels_direct(bool v) { channels_direct_.store(v); }
  bool rdma_capable() const { return rdma_capable_.load(); }
  void set_rdma_capable(bool v) { rdma_capable_.store(v); }
  uint32_t avail_conns();
  uint32_t estab_conns();
  Node& node() const { return node_; }

  // Marks whether a NIC pair failed: the map key is the local NIC (null for unbound sockets).
  static void MarkUnreachable(NicAddress& peer, const NicAddress* local);
  static bool IsUnreachable(NicAddress& peer, const NicAddress* local);
  // The back-off after which an acquisition tries a marked pair again.
  NicPairRetry& pair_retry() { return pair_retry_; }

 protected:
  AbstractApp* app() const { return app_; }
  ICommonConfig* config() const;
  NetApp* net_app() const;
  NodesApp* nodes_app() const;

 private:
  // One attempt over one NIC pair; null on failure (already handled and logged).
  PooledSocket* DoConnect(NicAddress& peer_nic, NicAddress* local_nic, int port, bool is_first, const Node* local_node,
                          const std::list<NicAddress>& local_nics, const std::shared_ptr<std::list<NicAddress>>& peer_nics);
  PooledSocket* ConnectNamed(const std::list<NicAddress>& local_nics);
  // The first connection over the usable peer NICs of peer_nics in their order (only those of
  // cidr when given), each tried from its good local NICs; null when none connected. Pairs
  // marked unreachable are skipped, and tried last, each once its back-off is due.
  PooledSocket* ConnectOverPeerNics(const std::shared_ptr<std::list<NicAddress>>& peer_nics, const std::string* cidr,
                                    int port, bool multi, const Node* local_node,
                                    const std::list<NicAddress>& local_nics);
  // A new connection clears the all-NICs-failed state and names the last peer reached.
  void NoteConnected(const PooledSocket& sock);
  // An RDMA endpoint over local_nics and the application's verbs; throws SocketException when
  // the verbs layer cannot make one.
  PooledSocket* CreateRdmaSocket(const std::list<NicAddress>& local_nics);
  // The configured buffers and type of service.
  void ApplySocketOptionsPreConnect(RDMASocket* sock);
  void ApplySocketOptionsPreConnect(StandardSocket* sock);
  void ApplySocketOptionsConnected(StandardSocket* sock);
  void SendSetupMsg(Socket* sock, const class NetMessage& msg);
  Socket* TakeAvailableLocked();
  std::string CidrOf(const IpAddr& ip) const;
  void CloseSpecialStream(std::unique_ptr<PooledSocket> sock);

  std::shared_ptr<std::list<NicAddress>> peer_nics_;
  std::atomic<const std::list<NicAddress>*> published_peer_nics_{nullptr};
  std::list<std::unique_ptr<PooledSocket>> pooled_socks_;
  std::map<std::string, std::list<std::unique_ptr<PooledSocket>>> special_streams_;
  AbstractApp* app_;
  Node& node_;
  uint16_t port_;
  std::atomic<bool> rdma_capable_{false};
  std::string socket_name_;
  uint32_t avail_conns_ = 0;
  uint32_t estab_conns_ = 0;
  std::atomic<bool> channels_direct_{true};
  NodeConnPoolErrorState error_state_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::shared_ptr<std::list<NicAddress>> local_nic_list_;
  NicPairRetry pair_retry_;
};
