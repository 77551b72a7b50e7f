#include <gtest/gtest.h>

#include "common/net/sock/PollList.h"

namespace {

// A pollable whose descriptor the test can change after insertion.
class FakePollable : public Pollable {
 public:
  explicit FakePollable(int fd) : fd_(fd) {}
  int GetFD() override { return fd_; }
  int fd_;
};

}  // namespace

TEST(PollListTest, KeepsFirstObjectPerDescriptorInAscendingOrder) {
  PollList list;
  FakePollable a(7), b(3), dup(7);
  list.add(&a);
  list.add(&b);
  list.add(&dup);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.Find(7), &a);
  EXPECT_EQ(list.map().begin()->first, 3);

  // Either object with the descriptor removes the entry.
  list.remove(&dup);
  EXPECT_EQ(list.Find(7), nullptr);
  EXPECT_EQ(list.size(), 1u);
}

TEST(PollListTest, RemovalOfUnknownEntriesChangesNothingAndUsesCurrentDescriptor) {
  PollList list;
  FakePollable a(4), b(5), never(9);
  list.add(&a);
  list.add(&b);
  list.remove(&never);
  list.RmByFd(42);
  EXPECT_EQ(list.size(), 2u);

  // remove() looks at the descriptor the object reports now.
  a.fd_ = 5;
  list.remove(&a);
  EXPECT_EQ(list.Find(5), nullptr);
  EXPECT_EQ(list.Find(4), &a);
}
