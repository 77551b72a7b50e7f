// The meeting point of acknowledged datagram sends and the handler of incoming acknowledgements.
// A sender registers the ack ids it waits for, pointing at its own two maps and notification;
// the handler of an AckMsg reports the id it received, which moves from the sender's waiting map
// to its received map and wakes the sender when nothing is left. The sender owns the maps and the
// notification and must unregister its ids before they go away.
// Lock order: the cache mutex, then a notification's mutex.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "common/toolkit/IpAddr.h"

class DatagramNode;

struct WaitAck {
  std::string ack_id;
  DatagramNode* node = nullptr;  // the node the datagram goes to
  // The acknowledgement counts only from one of node's addresses (none while node is null).
  bool from_node_only = false;
};

// The sender's wake-up object; its mutex also guards the sender's two maps once registered.
struct WaitAckNotification {
  std::mutex mutex;
  std::condition_variable_any cond;
};

using WaitAckMap = std::map<std::string, WaitAck>;

class AckCache {
 public:
  AckCache() = default;
  AckCache(const AckCache&) = delete;
  AckCache& operator=(const AckCache&) = delete;

  // An id already registered (by another sender) keeps its first registration.
  void RegWaitAcks(WaitAckMap* waitAcks, WaitAckMap* receivedAcks, WaitAckNotification* notification);
  // Removes every id of waitAcks, acknowledged or not.
  void UnregWaitAcks(WaitAckMap* waitAcks);
  // Waits once, at most timeoutMs, unless waitAcks is empty; true when it is empty afterwards.
  bool WaitForAckCompletion(WaitAckMap* waitAcks, WaitAckNotification* notification, int timeoutMs);
  // An id nobody waits for changes nothing; a known one is consumed. from (may be null: not
  // known) is the sender's address; a wait that takes acknowledgements only from its node
  // ignores any other sender and stays registered.
  void ReceivedAck(const std::string& ackId, const IpAddr* from = nullptr);

  size_t size();

 private:
  struct AckEntry {
    std::string ack_id;
    WaitAckMap* wait_acks;
    WaitAckMap* received_acks;
    WaitAckNotification* notification;
  };

  std::mutex mutex_;
  std::map<std::string, AckEntry> entries_;
};
