/*
 * Drives AckCache through registration, acknowledgement, waiting and unregistration. Each test
 * hands the cache pointers to its own waiting map, received map and notification, feeds ids to
 * ReceivedAck, then checks which map holds them and how many registrations size() still counts.
 * Because the cache works on the caller's maps, an id must be acknowledged or unregistered before
 * those maps go away.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <thread>

#include "common/net/sock/AckCache.h"
#include "common/net/sock/DatagramNode.h"
#include "common/net/sock/NicAddress.h"

namespace {

// One sender's side of an exchange.
struct Sender {
  WaitAckMap waiting;
  WaitAckMap received;
  WaitAckNotification notification;

  // Each id is both the map key and the id inside its WaitAck. The node is null and the third
  // field keeps its default; acks without a sender address count for such entries, unlike those in
  // the last test.
  explicit Sender(std::initializer_list<const char*> ids) {
    for (const char* id : ids) waiting.emplace(id, WaitAck{id, nullptr});
  }
};

}  // namespace

TEST(AckCacheTest, AcksMoveIdsAndTheLastOneWakesTheSender) {
  AckCache cache;
  Sender s({"A-1-dgramLis-1", "A-1-dgramLis-2"});
  cache.RegWaitAcks(&s.waiting, &s.received, &s.notification);
  EXPECT_EQ(cache.size(), 2u);

  cache.ReceivedAck("never-registered");
  EXPECT_EQ(s.waiting.size(), 2u);

  cache.ReceivedAck("A-1-dgramLis-1");
  EXPECT_EQ(s.received.count("A-1-dgramLis-1"), 1u);
  // One of two ids is still waiting, so the 10 ms run out and the result is false.
  EXPECT_FALSE(cache.WaitForAckCompletion(&s.waiting, &s.notification, 10));

  // The last ack, from another thread, ends a wait that would otherwise last 20 s.
  std::thread acker([&] {
    // The 20 ms make it likely that the main thread is already waiting; the expected results are
    // the same if the ack comes first.
    usleep(20000);
    cache.ReceivedAck("A-1-dgramLis-2");
  });
  EXPECT_TRUE(cache.WaitForAckCompletion(&s.waiting, &s.notification, 20000));
  // Join before reading the received map, which the other thread's ack fills.
  acker.join();
  EXPECT_EQ(s.received.size(), 2u);
  EXPECT_EQ(cache.size(), 0u);

  // A repeated ack finds nothing.
  cache.ReceivedAck("A-1-dgramLis-2");
  EXPECT_EQ(s.received.size(), 2u);
  EXPECT_TRUE(cache.WaitForAckCompletion(&s.waiting, &s.notification, 20000));
}

TEST(AckCacheTest, FirstRegistrationWinsAndUnregisterForgetsLateAcks) {
  AckCache cache;
  auto first = std::make_unique<Sender>(std::initializer_list<const char*>{"X"});
  auto second = std::make_unique<Sender>(std::initializer_list<const char*>{"X"});
  cache.RegWaitAcks(&first->waiting, &first->received, &first->notification);
  cache.RegWaitAcks(&second->waiting, &second->received, &second->notification);
  cache.ReceivedAck("X");
  EXPECT_TRUE(first->waiting.empty());
  EXPECT_EQ(second->waiting.size(), 1u);

  auto gone = std::make_unique<Sender>(std::initializer_list<const char*>{"Y", "Z"});
  cache.RegWaitAcks(&gone->waiting, &gone->received, &gone->notification);
  // This has to come before the reset, while the maps the cache points to still exist.
  cache.UnregWaitAcks(&gone->waiting);
  gone.reset();
  cache.ReceivedAck("Y");  // must not touch the freed maps (the sanitizer build would see it)
  // Zero covers X as well: the losing registration left no entry pointing into second.
  EXPECT_EQ(cache.size(), 0u);
}

namespace {

class OneNicNode : public DatagramNode {
 public:
  explicit OneNicNode(const char* addr) {
    in_addr a{};
    inet_pton(AF_INET, addr, &a);
    nic_.ip = IpAddr(a);
  }
  uint32_t num_id() const override { return 9; }
  std::string node_name() const override { return "c9"; }
  NodeType node_type() const override { return NodeType::kClient; }
  uint16_t port_udp() override { return 1; }
  std::list<NicAddress> nic_list() override { return {nic_}; }
  std::string version() override { return {}; }
  bool HasFeature(unsigned) override { return false; }

 private:
  NicAddress nic_;
};

IpAddr V4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return IpAddr(a);
}

}  // namespace

TEST(AckCacheTest, AWaitOfOneNodeCountsOnlyAcksFromItsAddresses) {
  AckCache cache;
  OneNicNode node("10.1.0.9");
  // G is tied to the node, while N sets the same flag but has no node to compare a sender with.
  WaitAckMap waiting{{"G", WaitAck{"G", &node, true}}, {"N", WaitAck{"N", nullptr, true}}};
  WaitAckMap received;
  WaitAckNotification notification;
  cache.RegWaitAcks(&waiting, &received, &notification);

  const IpAddr stranger = V4("10.1.0.8");
  cache.ReceivedAck("G", &stranger);
  cache.ReceivedAck("G");  // sender not known
  EXPECT_EQ(waiting.count("G"), 1u);
  EXPECT_EQ(cache.size(), 2u);  // still registered for the real client
  // An IPv4-mapped form of the node's own address counts.
  in6_addr mapped{};
  inet_pton(AF_INET6, "::ffff:10.1.0.9", &mapped);
  const IpAddr own(mapped);
  cache.ReceivedAck("G", &own);
  EXPECT_EQ(received.count("G"), 1u);
  // A wait without its node yet takes no acknowledgement at all.
  cache.ReceivedAck("N", &own);
  EXPECT_EQ(waiting.count("N"), 1u);
  // N is still registered here and has to leave before the local maps are destroyed. G already
  // left with its accepted ack, so the size drops to 0.
  cache.UnregWaitAcks(&waiting);
  EXPECT_EQ(cache.size(), 0u);
}
