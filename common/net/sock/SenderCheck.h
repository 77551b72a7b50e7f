// The one check of who sent a request, against what the server already knows: the name a peer
// gives itself is a claim, its connection and address are not. IPv4 and IPv4-mapped IPv6
// addresses compare alike. Handlers call it on their request's connection before they change
// anything; the answers read the calling thread's application (MsgServerApp, NetApp). Where a
// check takes from, a datagram is judged by its source address (from; the datagram server's
// socket has no peer of its own) and a stream request (from null) by its connection; a datagram
// channel is never authenticated, so the address alone decides for it.
#pragma once

#include <list>
#include <string>

#include "common/toolkit/IpAddr.h"

struct sockaddr;
class AbstractApp;
class MsgSink;
class NicAddress;

class SenderCheck {
 public:
  // Administrative requests (key deletion, flush, repair, ...): an authenticated channel while
  // channel authentication is on; otherwise a known management node's address or one of this
  // server's own addresses; or, in either case, a local unix socket whose peer uid is 0.
  static bool IsAdminSender(MsgSink* conn);
  static bool IsAdminSender(const struct sockaddr* from, MsgSink* conn);
  // Forwarded mirrored requests and resync streams: a peer address among addrs (the node's
  // registered addresses) and, while channel authentication is on, an authenticated channel.
  // A stream request that passes counts against no peer address from then on (RequestOrigin).
  static bool IsFromAddrs(MsgSink* conn, const std::list<NicAddress>& addrs);
  static bool IsFromAddrs(const struct sockaddr* from, MsgSink* conn, const std::list<NicAddress>& addrs);
  // Pushed cluster updates and management requests: the datagram's source address (from), or
  // else the stream peer's, is one of a known management node; a stream must also be
  // authenticated while channel authentication is on.
  static bool IsMgrSender(const struct sockaddr* from, MsgSink* conn);
  // Refused: logs one WARN line naming the request and the sender.
  static void LogRefused(const std::string& what, MsgSink* conn);
  // The same naming a datagram's source (from), or else the connection.
  static void LogRefused(const std::string& what, const struct sockaddr* from, MsgSink* conn);
  // ::ffff:a.b.c.d as a.b.c.d; any other address unchanged.
  static IpAddr Normalised(const IpAddr& addr);

 private:
  static bool IsLocalRootUnixPeer(int fd);
  // The address of an AF_INET or AF_INET6 source, normalised; false for any other family.
  static bool SourceAddr(const struct sockaddr* from, IpAddr* out);
  static bool IsOwnAddr(const IpAddr& addr);
};
