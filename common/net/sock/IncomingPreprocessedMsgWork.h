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
//
// Follow-up: a work its listener queued for a normal work queue (set_followable) and its worker
// marked (Work::set_follow_up) keeps a stream connection past a served request (held_fd) instead,
// unless bytes of the next request were read ahead, until TakeFollowUp. Its worker waits on it
// beside the others it keeps; once the descriptor is ready, the answer is a new work for the
// peer's next request when the whole message has arrived, is of a type the listener would give a
// normal work queue and is one the peer may send; anything else (part of a message, another
// queue's type, a request that opens a resync stream (but a raw tree one on a worker that keeps
// nothing else, Work::sole_hold), a closed or unauthenticated peer, a worker that lets go) goes
// back to a listener as after any request, which handles it as it always does.
// So a worker never waits for a message that is not whole.
#pragma once

#include <cstdint>
#include <vector>

#include "common/net/message/NetMessageHeader.h"
#include "common/net/sock/ListenerBuffer.h"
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
  // A follow-up request up to this size (header included) is taken whole in one receive.
  static constexpr size_t kFollowUpPeekLen = 4096;

  // app answers the message factory, the listener ring and the authentication setting; it must
  // outlive the work.
  IncomingPreprocessedMsgWork(AbstractApp* app, Socket* sock, const NetMessageHeader& header);
  // A work deleted unprocessed (its queue went away at shutdown) still holds the connection
  // taken out of its listener: nobody else will close it.
  ~IncomingPreprocessedMsgWork() override;

  // The payload as the listener read it, whole; without it Process reads it from the socket.
  // The listener's buffer share goes with it and is given back once the payload is copied.
  void SetPayload(std::vector<char> payload, ListenerBuffer::Reservation share = {}) {
    payload_ = std::move(payload);
    payload_share_ = std::move(share);
    payload_read_ = true;
  }

  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;
  int held_fd() override;
  Work* TakeFollowUp(bool ready) override;
  // Set by the listener for a request it gives a normal work queue.
  void set_followable(bool on) { followable_ = on; }
  int GetCidrId() override { return cidr_id_; }
  bool CanSkipResyncOplogDelay() override;

  const NetMessageHeader& header() const { return header_; }
  bool payload_read() const { return payload_read_; }
  const std::vector<char>& payload() const { return payload_; }

  // Shuts the connection down and deletes it. Reads only what has already arrived, at most a
  // few KiB, and never waits: a listener or worker drops hostile and broken peers, and none of
  // them may hold it by sending on (socket errors ignored).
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
  // The header of sock's next request when the whole of one has arrived that a follow-up may
  // serve; consumed from the socket then, and with it the payload (into *payload, *whole true)
  // when the message fits kFollowUpPeekLen. Bytes received and not served go to the socket's
  // read-ahead; false then leaves them all there, in order. Never waits.
  bool NextFollowableRequest(Socket* sock, NetMessageHeader* out, std::vector<char>* payload, bool* whole);

  AbstractApp* app_;
  Socket* socket_;
  NetMessageHeader header_;
  int cidr_id_;
  std::vector<char> payload_;
  ListenerBuffer::Reservation payload_share_;
  bool payload_read_ = false;
  bool followable_ = false;
  bool held_ = false;  // the connection kept after Process for TakeFollowUp
};
