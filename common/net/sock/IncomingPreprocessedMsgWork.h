// The work of one request received on a stream connection. A listener creates it once the 40-byte
// header is in (mostly with the whole payload, SetPayload) and hands it the connection; a worker's
// Process refuses peers that have not authenticated when channel authentication is on, copies the
// payload into the worker's input buffer (or reads it there under one total deadline), has the
// application's message factory build the message, runs the handler with a reply context on
// the worker's output buffer, logs the IOTIMEO timing line and gives the connection back to a
// listener, or closes it when the request failed. Refused requests get no reply.
//
// The work owns its socket from construction until Process ends; Process ends that ownership in
// exactly one way: back to a listener, closed and deleted, or taken over by the handler (which
// clears the message's release_sock mark). While Process runs the socket counts its traffic in
// the work's per-network statistics.
#pragma once

#include <cstdint>
#include <vector>

#include "common/net/message/NetMessageHeader.h"
#include "common/threading/Work.h"

class AbstractApp;
class NetApp;
class NetMessage;
class Socket;

class IncomingPreprocessedMsgWork : public Work {
 public:
  // For the whole payload a work reads itself, unless the application names its own deadline.
  static constexpr int kRecvTimeoutMs = 5000;
  static constexpr uint16_t kAuthChannelType = 4007;

  // app answers the message factory, the listener ring and the authentication setting; it must
  // outlive the work.
  IncomingPreprocessedMsgWork(AbstractApp* app, Socket* sock, const NetMessageHeader& header);
  // A work deleted unprocessed (its queue went away at shutdown) still holds the connection
  // taken out of its listener: nobody else will close it.
  ~IncomingPreprocessedMsgWork() override;

  // The payload as the listener read it, whole; without it Process reads it from the socket.
  void SetPayload(std::vector<char> payload) {
    payload_ = std::move(payload);
    payload_read_ = true;
  }

  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;
  int GetCidrId() override { return cidr_id_; }
  bool CanSkipResyncOplogDelay() override;

  const NetMessageHeader& header() const { return header_; }
  bool payload_read() const { return payload_read_; }
  const std::vector<char>& payload() const { return payload_; }

  // Shuts the connection down (1 ms for the peer's close; socket errors ignored) and deletes it.
  static void InvalidateConnection(Socket* sock);
  // Gives *sock back to the listener the calling thread's application names and sets *sock to
  // null; with msg, clears its release_sock mark. A connection that no listener takes is closed.
  static void ReleaseSocket(Socket** sock, NetMessage* msg);
  // True when the RDMA connection already holds the next request and was handed on for it (or
  // broke and was deleted); false for any other socket.
  static bool CheckImmediateDataForRDMA(Socket* sock);

 private:
  static void ReleaseSocketTo(NetApp* app, Socket** sock, NetMessage* msg);
  static bool CheckImmediateDataForRDMA(NetApp* app, Socket* sock);
  // Reads len bytes within timeoutMs in total; throws SocketTimeoutException past it.
  void RecvPayload(char* buf, uint32_t len, int timeoutMs);
  // Closes the connection of a request refused before or after its handler.
  void DropConnection();

  AbstractApp* app_;
  Socket* socket_;
  NetMessageHeader header_;
  int cidr_id_;
  std::vector<char> payload_;
  bool payload_read_ = false;
};
