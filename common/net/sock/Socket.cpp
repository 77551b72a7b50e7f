/*
 * Turns an address or a host name into a socket address for the transport's own Connect, and
 * builds an exact-length receive from repeated calls of the transport's RecvT. The peer name and
 * address kept in the socket serve its error and log texts.
 */
#include "common/net/sock/Socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "common/net/sock/NetworkCard.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/Time.h"

HighResolutionStats Socket::fake_stats_;

void Socket::Connect(const IpAddr& ip, uint16_t port) {
  if (ip.IsIpv6()) {
    struct sockaddr_in6 sa {};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, ip.addr, sizeof(sa.sin6_addr));
    if (ip.IsLinkLocal()) {
      std::list<uint32_t> scopes = NetworkCard::scope_id_list(nic_list_);
      if (!scopes.empty()) sa.sin6_scope_id = scopes.front();
    }
    Connect(reinterpret_cast<const struct sockaddr*>(&sa), sizeof(sa));
    return;
  }
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, ip.addr, sizeof(sa.sin_addr));
  Connect(reinterpret_cast<const struct sockaddr*>(&sa), sizeof(sa));
}

void Socket::Connect(const char* host, uint16_t port, int family, int socktype) {
  struct addrinfo hints {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) {
    throw SocketConnectException(std::string("Unable to resolve hostname: ") + host);
  }
  // Frees the whole result list on each way out, including a throw from Connect below.
  std::unique_ptr<struct addrinfo, void (*)(struct addrinfo*)> guard(result, freeaddrinfo);

  if (result->ai_family == AF_INET6) {
    // The lookup was made without a service, so the port in the result is still unset and is
    // filled in here.
    reinterpret_cast<struct sockaddr_in6*>(result->ai_addr)->sin6_port = htons(port);
  } else {
    reinterpret_cast<struct sockaddr_in*>(result->ai_addr)->sin_port = htons(port);
  }
  const char* name = (result->ai_canonname && result->ai_canonname[0]) ? result->ai_canonname : host;
  // Set before connecting, so that the transport's errors can name the host; StandardSocket puts
  // in an address text only when the name is empty.
  peer_name_ = std::string(name) + ":" + std::to_string(port);
  Connect(result->ai_addr, result->ai_addrlen);
}

ssize_t Socket::RecvExactT(void* buf, size_t len, int flags, int timeoutMs) {
  struct timespec start {};
  Time::ReadClock(CLOCK_MONOTONIC_COARSE, &start);

  size_t received = 0;
  while (received < len) {
    // Each pass asks only for the rest: with len 100 and a first receive of 60, the next call gets
    // buf + 60 and 40. If a later call throws, the count of bytes already stored is not reported.
    ssize_t n = RecvT(static_cast<char*>(buf) + received, len - received, flags, timeoutMs);
    // A stream receive gives at least one byte; anything else would spin here for ever.
    if (n <= 0) throw SocketDisconnectException("Soft disconnect peer=" + peer_name_);
    received += n;
  }

  struct timespec end {};
  Time::ReadClock(CLOCK_MONOTONIC_COARSE, &end);
  int64_t usedMs = (int64_t(end.tv_sec) - start.tv_sec) * 1000 + (int64_t(end.tv_nsec) - start.tv_nsec) / 1000000;
  if (usedMs > 1000) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Recv used={}ms from={} read={}", usedMs, peer_ip_.ToStr(), len);
  }
  return static_cast<ssize_t>(len);
}

std::string Socket::ToStr() { return label().ToStr(); }

std::string Socket::Label::ToStr() const {
  return NodeTypeToStr(node_type) + "." + std::to_string(node_id) + "." + name + "." + std::to_string(fd);
}
