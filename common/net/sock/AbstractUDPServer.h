// Base of the datagram servers: a module thread that owns one or more UDP sockets, waits on them
// with one epoll set (edge-triggered, one-shot: one datagram per socket at a time), decodes each
// datagram in place and hands it to HandleRequest on its own thread; replies leave on the
// receiving socket. It is also the process's sender of datagrams to nodes, with or without
// acknowledgements (through the AckCache), callable from any thread.
// Lock order: send_mutex_, then sock_mutex_. A socket whose re-arm failed is closed and marked
// dead in place; socket choice skips it, so no send touches it afterwards.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/net/sock/EpollWake.h"
#include "common/net/sock/NicAddress.h"
#include "common/net/sock/PollList.h"
#include "common/threading/Thread.h"
#include "common/toolkit/IpAddr.h"

class AckCache;
class AcknowledgeableMsg;
class AddrFilter;
class DatagramNode;
class NetApp;
class NetMessage;
class StandardSocket;

// One bound datagram socket with its receive and reply buffers (page-aligned, kBufSize each).
// The server thread alone touches the buffers; a received message may point into recv_buf until
// the next datagram on the same socket.
struct UdpSocket {
  static constexpr size_t kBufSize = 65536;

  explicit UdpSocket(std::unique_ptr<StandardSocket> s);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  // Closes the socket and frees the buffers; the slot stays, marked dead.
  void Close();
  bool dead() const { return sock == nullptr; }

  std::unique_ptr<StandardSocket> sock;
  char* send_buf = nullptr;
  char* recv_buf = nullptr;
};

enum IpAddrType : int { kIpAddrTypeV4 = 0, kIpAddrTypeV6 = 1 };

class AbstractUDPServer : public Thread {
 public:
  static constexpr int kRecvTimeoutMs = 4000;
  static constexpr int kMaxEvents = 512;
  static constexpr int kDefaultIntervalMs = 750;
  // A stop ends the listener's wait at once (EpollWake); this only bounds a wait.
  static constexpr int kWaitMs = 3000;
  static constexpr const char* kAckIdTag = "-dgramLis-";

  using Nodes = std::vector<std::shared_ptr<DatagramNode>>;

  // Binds and arms the sockets (one IPv6 wildcard socket, or one per tcp NIC of the
  // application's local list when enable_multi_channel is on); throws ModuleInitException.
  // app, filter (may be null) and ackStore must outlive the server.
  AbstractUDPServer(const std::string& name, NetApp* app, AddrFilter* filter, const std::list<NicAddress>& nics,
                    AckCache* ackStore, uint16_t port, bool exclusiveBind, uint16_t portShift,
                    const std::string& localIp);
  ~AbstractUDPServer() override;

  void Run() override;
  // Sets the stop request and ends the listener's current wait.
  void TerminateSelf() override;
  // Runs on the server thread; msg and its buffer are released after the call.
  virtual void HandleRequest(struct sockaddr* from, NetMessage* msg, UdpSocket* sock) = 0;

  // Sends a finished datagram once over every tcp NIC of the node that the filter lets through.
  // Failures are logged, never thrown.
  void SendBufToNode(DatagramNode& node, const char* buf, size_t len);
  // Sends a finished datagram to ip:port on the socket for ip's network, under the send mutex.
  // A failed send moves the socket choice for that network on and throws SocketException.
  void SendBufToAddr(const IpAddr& ip, uint16_t port, const char* buf, size_t len);
  // Strips what the node can't read (this changes msg for later sends too), serialises, sends.
  void SendMsgToNode(DatagramNode& node, NetMessage* msg);
  // numRetries + 1 passes, intervalMs apart (0: 750 ms), without acknowledgement.
  void SendToNodes(const Nodes& nodes, NetMessage* msg, int numRetries, int intervalMs);
  // True when every node acknowledged within numTries tries of ackWaitMs each. msg's ack id is
  // overwritten per send.
  bool SendToNodesWithAck(const Nodes& nodes, AcknowledgeableMsg* msg, bool logFailures, int ackWaitMs, int numTries);
  bool SendToNodeWithAck(const std::shared_ptr<DatagramNode>& node, AcknowledgeableMsg* msg, bool logFailures,
                         int ackWaitMs, int numTries);

  // The socket to send on for a peer on network cidr (empty: none known); null when every
  // socket is dead.
  UdpSocket* GetUdpSock(const std::string& cidr);
  // Moves the choice on after a failed or unanswered send.
  void UdpSockIdxInc(const std::string& cidr);

  bool IsDGramFromSelf(const struct sockaddr* from);
  int GetScopeIdByIP(const std::string& ip);
  // The interface scope of a link-local address of this host, -1 when no NIC has it (silent:
  // the caller says what it skips).
  int ScopeOfLinkLocal(const std::string& ip);
  IpAddr StrToIPAddr(const std::string& ip, int type);
  uint32_t IncAckCounter() { return ack_counter_.fetch_add(1); }
  // "<seconds hex>-<counter hex>-dgramLis-"
  static std::string AckIdPrefix(uint32_t seconds, uint32_t counter);

  void set_enable_mc(bool on);
  // Host byte order.
  uint16_t udp_port() const;
  const std::vector<std::unique_ptr<UdpSocket>>& udp_socks() const { return udp_socks_; }

 protected:
  // Null on failure (logged).
  UdpSocket* InitSock(uint16_t port, bool exclusiveBind, uint16_t portShift, const std::string& ip, int type);
  void HandleEpollEvents(UdpSocket* sock, int op);
  void HandleNewData(UdpSocket* sock);
  void ListenLoop();
  void DeleteAllConns();

  NetApp* app_;

 private:
  void AddCidrSock(const std::string& cidr);
  // The first live socket from index on (round robin); null when none lives. Under sock_mutex_.
  UdpSocket* LiveFrom(size_t index);

  AddrFilter* net_filter_;
  AckCache* ack_store_;
  std::list<NicAddress> local_nic_list_;
  std::vector<std::unique_ptr<UdpSocket>> udp_socks_;
  int32_t udp_sock_idx_ = 0;
  uint16_t udp_port_ = 0;  // network byte order
  IpAddr loopback_addr_;
  std::mutex sock_mutex_;
  std::mutex send_mutex_;
  std::map<std::string, std::pair<int32_t, int32_t>> cidr_socks_;  // cidr -> (index, count)
  bool enable_mc_ = false;
  int recv_timeout_ms_ = kRecvTimeoutMs;
  std::string local_ip_;
  int32_t local_scope_id_ = -1;
  PollList poll_list_;
  int epoll_fd_ = -1;
  std::unique_ptr<EpollWake> wake_;
  std::atomic<uint32_t> ack_counter_{0};
};
