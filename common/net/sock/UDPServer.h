// The metadata server's two datagram endpoints. UDPServer ("udpsrv") serves for the life of the
// process and accepts what the management nodes push, heartbeats, the mgr address list and
// acknowledgements; RegistrationUDPServer ("regudp") serves only while the server registers and
// accepts heartbeats and acknowledgements. Each handler receives the sender's address through
// its reply context; any other type is dropped without a reply.
#pragma once

#include "common/net/sock/AbstractUDPServer.h"

class UDPServer : public AbstractUDPServer {
 public:
  UDPServer(NetApp* app, AddrFilter* filter, const std::list<NicAddress>& nics, AckCache* ackStore, uint16_t port);
  ~UDPServer() override = default;

  void HandleRequest(struct sockaddr* from, NetMessage* msg, UdpSocket* sock) override;
  static bool IsAcceptedType(uint16_t type);
};

class RegistrationUDPServer : public AbstractUDPServer {
 public:
  // exclusive != 0: bind without address reuse.
  RegistrationUDPServer(NetApp* app, AddrFilter* filter, const std::list<NicAddress>& nics, AckCache* ackStore,
                        uint16_t port, uint16_t exclusive);
  ~RegistrationUDPServer() override = default;

  void HandleRequest(struct sockaddr* from, NetMessage* msg, UdpSocket* sock) override;
};
