// What the socket layer asks of the application: the settings it reads, the client networks of
// local addresses, the local NIC lists and the stream listener that takes a new connection. The
// application implements it next to AbstractApp; code that has no application object in hand
// finds it through the calling thread (OfCurrentThread). Every answer has the default of a
// server without configuration, so a partial implementation is enough for tests.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/net/sock/NicAddress.h"
#include "common/toolkit/IpAddr.h"

class AbstractNetMessageFactory;
class AckCache;
class Socket;
class StreamListenerEndpoint;

class NetApp {
 public:
  virtual ~NetApp() = default;

  // The NetApp of the calling thread's application, or null when it has none or the
  // application does not implement NetApp.
  static NetApp* OfCurrentThread();

  // timeout_sock_conn_ms: connect time-out of a new TCP socket.
  virtual int timeout_sock_conn_ms() { return 5000; }
  // tcp_keep_idle_secs, tcp_keep_interval_secs, tcp_keep_count.
  virtual int tcp_keep_idle_secs() { return 3; }
  virtual int tcp_keep_interval_secs() { return 1; }
  virtual int tcp_keep_count() { return 3; }
  // tcp_buf_size: receive buffer of accepting and pooled TCP sockets and of datagram sockets.
  virtual int tcp_buf_size() { return 4194304; }

  // The configured client network (CIDR text) holding ip; empty when none or none configured.
  virtual std::string QueryCidrByIp(IpAddr& ip) {
    (void)ip;
    return "";
  }
  // The id of a client network's name, -1 when unknown.
  virtual int CidrToId(const std::string& cidr) {
    (void)cidr;
    return -1;
  }
  // The stream listener that is to serve the connection on fd; null when none is named.
  virtual StreamListenerEndpoint* GetStatefulMsgSvrByFD(int fd) {
    (void)fd;
    return nullptr;
  }
  // Empty pointers count as empty lists.
  virtual std::shared_ptr<std::list<NicAddress>> local_nic_list_ptr() { return {}; }
  virtual std::shared_ptr<std::list<NicAddress>> sync_nic_list_ptr() { return {}; }

  // enable_multi_channel: one datagram socket per tcp NIC instead of one IPv6 socket.
  virtual bool enable_multi_channel() { return false; }
  // Turns received buffers into messages; null while there is none.
  virtual AbstractNetMessageFactory* net_msg_factory() { return nullptr; }
  // The process's acknowledgement cache; null while there is none.
  virtual AckCache* ack_store() { return nullptr; }
  // Counts one operation of a counter type (1: acknowledgements) for the peer of sock.
  virtual void UpdateNodeOp(Socket* sock, unsigned counterType, unsigned userId) {
    (void)sock;
    (void)counterType;
    (void)userId;
  }
};
