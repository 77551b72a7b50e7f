#include <gtest/gtest.h>

#include <thread>

#include "common/net/sock/AckCache.h"

namespace {

// One sender's side of an exchange.
struct Sender {
  WaitAckMap waiting;
  WaitAckMap received;
  WaitAckNotification notification;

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
  EXPECT_FALSE(cache.WaitForAckCompletion(&s.waiting, &s.notification, 10));

  // The last ack, from another thread, ends a wait that would otherwise last 20 s.
  std::thread acker([&] {
    usleep(20000);
    cache.ReceivedAck("A-1-dgramLis-2");
  });
  EXPECT_TRUE(cache.WaitForAckCompletion(&s.waiting, &s.notification, 20000));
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
  cache.UnregWaitAcks(&gone->waiting);
  gone.reset();
  cache.ReceivedAck("Y");  // must not touch the freed maps (the sanitizer build would see it)
  EXPECT_EQ(cache.size(), 0u);
}
