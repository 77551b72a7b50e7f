#include "common/threading/AppCast.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <thread>

#include "tests/common/threading/TestApp.h"

namespace {

struct Store {
  virtual ~Store() = default;
  virtual int store_id() const = 0;
};

// Implements the interface behind a second base, so the cast moves the pointer.
class StoreTestApp : public TestApp, public Store {
 public:
  int store_id() const override { return 7; }
};

class OtherTestApp : public TestApp {};

// Keeps the thread's application as the test found it.
class AppCastTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Thread::CurrentApp(); }
  void TearDown() override { Thread::SetCurrentApp(saved_); }
  AbstractApp* saved_ = nullptr;
};

TEST_F(AppCastTest, AnswersAsDynamicCastAcrossAppsAndThreads) {
  StoreTestApp store;
  OtherTestApp other;
  for (int round = 0; round < 2; ++round) {  // the second round answers from what was remembered
    Thread::SetCurrentApp(&store);
    ASSERT_EQ(CurrentAppAs<Store>(), static_cast<Store*>(&store));
    EXPECT_EQ(CurrentAppAs<Store>()->store_id(), 7);
    EXPECT_EQ(CurrentAppAs<TestApp>(), static_cast<TestApp*>(&store));
    Thread::SetCurrentApp(&other);
    EXPECT_EQ(CurrentAppAs<Store>(), nullptr);
    EXPECT_EQ(CurrentAppAs<TestApp>(), static_cast<TestApp*>(&other));
    Thread::SetCurrentApp(nullptr);
    EXPECT_EQ(CurrentAppAs<Store>(), nullptr);
  }
  // Another thread has its own memory of the casts.
  Store* seen = &store;
  std::thread([&] {
    Thread::SetCurrentApp(&other);
    seen = CurrentAppAs<Store>();
  }).join();
  EXPECT_EQ(seen, nullptr);
  Thread::SetCurrentApp(&store);
  EXPECT_EQ(CurrentAppAs<Store>(), static_cast<Store*>(&store));
}

// A new application built where the last one was must not get the last one's answer.
TEST_F(AppCastTest, NewAppAtTheSameAddressIsCastAgain) {
  alignas(StoreTestApp) alignas(OtherTestApp) unsigned char room[sizeof(StoreTestApp) > sizeof(OtherTestApp)
                                                                     ? sizeof(StoreTestApp)
                                                                     : sizeof(OtherTestApp)];
  auto* store = new (room) StoreTestApp;
  Thread::SetCurrentApp(store);
  ASSERT_EQ(CurrentAppAs<Store>(), static_cast<Store*>(store));
  Thread::SetCurrentApp(nullptr);
  store->~StoreTestApp();

  auto* other = new (room) OtherTestApp;
  ASSERT_EQ(static_cast<void*>(static_cast<AbstractApp*>(other)), static_cast<void*>(room));
  Thread::SetCurrentApp(other);
  EXPECT_EQ(CurrentAppAs<Store>(), nullptr);
  Thread::SetCurrentApp(nullptr);
  other->~OtherTestApp();
}

}  // namespace
