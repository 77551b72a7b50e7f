/*
 * Decides whether a request comes from an administrator, a listed node or a management node. A
 * check with a source address judges that address; with a null one the connection is judged by its
 * peer credentials, authentication flag or peer address. Addresses pass through Normalised on both
 * sides of the comparisons made here, so that an IPv4 peer seen on an IPv6 socket still matches.
 * Settings and local NICs come from the calling thread's application, so the checks have to run on
 * a thread that belongs to it.
 */
#include "common/net/sock/SenderCheck.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>

#include <cstring>
#include <list>
#include <memory>

#include "common/net/sock/MsgServerApp.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/NicAddress.h"
#include "common/net/sock/Socket.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/PeerLogLimiter.h"
#include "common/toolkit/RequestOrigin.h"
#include "common/toolkit/SocketTk.h"

IpAddr SenderCheck::Normalised(const IpAddr& addr) {
  if (!addr.IsIpv6() || !addr.IsIpv4Mapped()) return addr;
  in_addr v4{};
  std::memcpy(&v4, addr.addr + 12, 4);
  return IpAddr(v4);
}

bool SenderCheck::IsLocalRootUnixPeer(int fd) {
  struct sockaddr_storage local {};
  socklen_t len = sizeof(local);
  // The family is tested first because peer credentials identify a process only on a unix socket.
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &len) != 0 || local.ss_family != AF_UNIX) {
    return false;
  }
  struct ucred cred {};
  socklen_t credLen = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0) return false;
  return cred.uid == 0;
}

bool SenderCheck::IsAdminSender(MsgSink* conn) {
  auto* sock = dynamic_cast<Socket*>(conn);
  // The cast gives null for a null conn as well as for a sink that is not a Socket; both are
  // refused.
  if (sock == nullptr) return false;
  // Comes before the authentication test, so a local root process passes even on a channel that
  // has not authenticated.
  if (IsLocalRootUnixPeer(sock->GetFD())) return true;

  AbstractApp* app = Thread::CurrentApp();
  MsgServerApp* settings = MsgServerApp::Of(app);
  const bool authOn = settings != nullptr && settings->conn_auth_hash() != 0;
  // With authentication on, the request work has already refused unauthenticated channels.
  if (authOn) return sock->authenticated_;

  // Reached only with authentication off or without server settings; in the latter case just the
  // server's own addresses pass.
  const IpAddr peer = Normalised(sock->peer_ip_);
  if (settings != nullptr && settings->IsKnownMgrAddr(peer)) return true;
  return IsOwnAddr(peer);
}

// Expects addr already normalised, since only the NIC side is converted here. Without a network
// application or a NIC list the answer is false.
bool SenderCheck::IsOwnAddr(const IpAddr& addr) {
  if (NetApp* net = NetApp::OfCurrentThread()) {
    // The shared pointer keeps this list alive for the whole loop, even if the application takes a
    // new one meanwhile.
    if (std::shared_ptr<std::list<NicAddress>> nics = net->local_nic_list_ptr()) {
      for (const NicAddress& nic : *nics) {
        if (Normalised(nic.ip) == addr) return true;
      }
    }
  }
  return false;
}

// On false, out is left as it was.
bool SenderCheck::SourceAddr(const struct sockaddr* from, IpAddr* out) {
  if (from->sa_family == AF_INET) {
    *out = IpAddr(reinterpret_cast<const struct sockaddr_in*>(from)->sin_addr);
  } else if (from->sa_family == AF_INET6) {
    *out = Normalised(IpAddr(reinterpret_cast<const struct sockaddr_in6*>(from)->sin6_addr));
  } else {
    return false;
  }
  return true;
}

bool SenderCheck::IsAdminSender(const struct sockaddr* from, MsgSink* conn) {
  if (from == nullptr) return IsAdminSender(conn);
  IpAddr addr;
  if (!SourceAddr(from, &addr)) return false;
  MsgServerApp* settings = MsgServerApp::Of(Thread::CurrentApp());
  if (settings != nullptr && settings->IsKnownMgrAddr(addr)) return true;
  return IsOwnAddr(addr);
}

// Unlike the stream form, the datagram path leaves RequestOrigin untouched.
bool SenderCheck::IsFromAddrs(const struct sockaddr* from, MsgSink* conn, const std::list<NicAddress>& addrs) {
  if (from == nullptr) return IsFromAddrs(conn, addrs);
  IpAddr addr;
  if (!SourceAddr(from, &addr)) return false;
  for (const NicAddress& nic : addrs) {
    if (Normalised(nic.ip) == addr) return true;
  }
  return false;
}

bool SenderCheck::IsFromAddrs(MsgSink* conn, const std::list<NicAddress>& addrs) {
  auto* sock = dynamic_cast<Socket*>(conn);
  if (sock == nullptr) return false;
  MsgServerApp* settings = MsgServerApp::Of(Thread::CurrentApp());
  // Tested before the addresses, so a matching address does not make up for missing
  // authentication.
  if (settings != nullptr && settings->conn_auth_hash() != 0 && !sock->authenticated_) return false;
  const IpAddr peer = Normalised(sock->peer_ip_);
  for (const NicAddress& nic : addrs) {
    if (Normalised(nic.ip) != peer) continue;
    // A registered server's requests count against no peer address.
    RequestOrigin::ClearCurrent();
    return true;
  }
  return false;
}

bool SenderCheck::IsMgrSender(const struct sockaddr* from, MsgSink* conn) {
  MsgServerApp* settings = MsgServerApp::Of(Thread::CurrentApp());
  // The known management addresses are asked of the settings, so without them nobody qualifies.
  if (settings == nullptr) return false;
  if (from != nullptr) {
    IpAddr addr;
    return SourceAddr(from, &addr) && settings->IsKnownMgrAddr(addr);
  }
  auto* sock = dynamic_cast<Socket*>(conn);
  if (sock == nullptr) return false;
  if (settings->conn_auth_hash() != 0 && !sock->authenticated_) return false;
  return settings->IsKnownMgrAddr(Normalised(sock->peer_ip_));
}

void SenderCheck::LogRefused(const std::string& what, MsgSink* conn) {
  auto* sock = dynamic_cast<Socket*>(conn);
  // Uses the normalised address, so a peer gets the same text whether it is seen as IPv4 or mapped
  // IPv6. A sink that is not a Socket is named by its own ToStr.
  const std::string peer = sock != nullptr ? Normalised(sock->peer_ip_).ToStr() : (conn ? conn->ToStr() : "");
  ORVU_LOG_PEER(peer, LogTopic::kGeneral, kLogWarn, "Refused {} from unknown sender={}", what,
                conn ? conn->ToStr() : "");
}

void SenderCheck::LogRefused(const std::string& what, const struct sockaddr* from, MsgSink* conn) {
  if (from == nullptr) {
    LogRefused(what, conn);
    return;
  }
  IpAddr addr;
  // A source of another family has no IpAddr form, so its general socket text stands in.
  const std::string peer = SourceAddr(from, &addr) ? addr.ToStr() : SocketTk::SockaddrToStr(from);
  ORVU_LOG_PEER(peer, LogTopic::kGeneral, kLogWarn, "Refused {} from unknown sender={}", what,
                SocketTk::SockaddrToStr(from));
}
