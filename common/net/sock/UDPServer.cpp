/*
 * Decides which datagram messages may run, and runs them. Both handlers take an already built
 * message, compare its type with their own set, and log and drop a mismatch before its Process is
 * called. An accepted message gets a reply context made of the socket, the sender's address and
 * the socket's send buffer, and is processed on the calling thread.
 */
#include "common/net/sock/UDPServer.h"

#include <algorithm>
#include <iterator>

#include "common/net/message/NetMessage.h"
#include "common/net/message/OpCodes.h"
#include "common/net/sock/StandardSocket.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/SocketTk.h"

namespace {

// Ascending.
constexpr uint16_t kUdpServerTypes[] = {1013, 1019, 1020, 1023, 1027, 1035, 1045, 1051, 1052,
                                        1059, 1070, 1077, 1090, 1147, 1174, 1202, 1212, 4003};
constexpr uint16_t kHeartbeat = 1020;
constexpr uint16_t kAck = 4003;

}  // namespace

UDPServer::UDPServer(NetApp* app, AddrFilter* filter, const std::list<NicAddress>& nics, AckCache* ackStore,
                     uint16_t port)
    : AbstractUDPServer("udpsrv", app, filter, nics, ackStore, port, false, 0, "") {}

bool UDPServer::IsAcceptedType(uint16_t type) {
  // The binary search relies on the table's order: a new type appended out of place could be
  // missed, or hide others. 1020 is found, 1021 falls between 1020 and 1023 and is refused.
  return std::binary_search(std::begin(kUdpServerTypes), std::end(kUdpServerTypes), type);
}

void UDPServer::HandleRequest(struct sockaddr* from, NetMessage* msg, UdpSocket* sock) {
  std::string name = OpCodes::ToStr(msg->msg_type());
  if (!IsAcceptedType(msg->msg_type())) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Received msg={} which is invalid within current context from={}", name,
             SocketTk::SockaddrToStr(from));
    return;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Received msg={} from={}", name, SocketTk::SockaddrToStr(from));
  NetMessage::RespCtx ctx(sock->sock.get(), from, sock->send_buf, UdpSocket::kBufSize);
  // A failed handler ends in this log line; nothing is passed back to the caller.
  if (!msg->Process(ctx)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Problem encountered when handle msg={} from={}", name,
             SocketTk::SockaddrToStr(from));
  }
}

RegistrationUDPServer::RegistrationUDPServer(NetApp* app, AddrFilter* filter, const std::list<NicAddress>& nics,
                                             AckCache* ackStore, uint16_t port, uint16_t exclusive)
    : AbstractUDPServer("regudp", app, filter, nics, ackStore, port, exclusive != 0, 0, "") {}

void RegistrationUDPServer::HandleRequest(struct sockaddr* from, NetMessage* msg, UdpSocket* sock) {
  std::string name = OpCodes::ToStr(msg->msg_type());
  // Two types need no table; a type added to kUdpServerTypes is not accepted here.
  if (msg->msg_type() != kHeartbeat && msg->msg_type() != kAck) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received invalid msg={} from={}", name, SocketTk::SockaddrToStr(from));
    return;
  }
  NetMessage::RespCtx ctx(sock->sock.get(), from, sock->send_buf, UdpSocket::kBufSize);
  if (!msg->Process(ctx)) ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Unexpected msg={}", name);
}
