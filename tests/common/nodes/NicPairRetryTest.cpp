#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>

#include "common/nodes/NicPairRetry.h"

namespace {

std::atomic<int64_t> g_pair_retry_ms{1000};
int64_t PairRetryTestClock() { return g_pair_retry_ms.load(); }

NicPairRetry::Key PairRetryKey(const char* ip, const NicAddress* local = nullptr) {
  in_addr v4{};
  inet_pton(AF_INET, ip, &v4);
  NicPairRetry::Key k;
  k.ip = IpAddr(v4);
  k.local = local;
  return k;
}

}  // namespace

// The back-off of one pair: due a back-off after each failure, doubling with each failed retry
// up to the cap, one claim at a time, and back to the start once forgotten.
TEST(NicPairRetryTest, BackOffDoublesPerFailedRetryUpToItsCap) {
  NicPairRetry retry(&PairRetryTestClock);
  const NicPairRetry::Key k = PairRetryKey("10.0.0.1");
  retry.Failed(k);
  const int64_t expected[] = {50, 100, 200, 250, 250};
  for (int64_t backoff : expected) {
    SCOPED_TRACE(backoff);
    EXPECT_EQ(retry.MsUntilDue(k), backoff);
    g_pair_retry_ms += backoff - 1;
    EXPECT_FALSE(retry.Claim(k));
    g_pair_retry_ms += 1;
    EXPECT_TRUE(retry.Claim(k));
    EXPECT_FALSE(retry.Claim(k)) << "a second claim while the first retry runs";
    EXPECT_EQ(retry.MsUntilDue(k), -1);
    retry.Failed(k);
  }
  retry.Forget(k);
  EXPECT_EQ(retry.size(), 0u);
  retry.Failed(k);
  EXPECT_EQ(retry.MsUntilDue(k), NicPairRetry::kFirstMs);
}

// Pairs are apart by peer address, peer type and local NIC; a failure reported outside a claim
// (another request's attempt) pushes the retry out without growing the back-off; a marked pair
// that never reported here is due at once.
TEST(NicPairRetryTest, PairsAreKeptApartAndUnknownPairsAreDue) {
  NicPairRetry retry(&PairRetryTestClock);
  NicAddress local;
  const NicPairRetry::Key a = PairRetryKey("10.0.0.1");
  const NicPairRetry::Key bound = PairRetryKey("10.0.0.1", &local);
  NicPairRetry::Key rdma = PairRetryKey("10.0.0.1");
  rdma.type = NICADDRTYPE_RDMA;
  const NicPairRetry::Key other = PairRetryKey("10.0.0.2");

  retry.Failed(a);
  EXPECT_FALSE(retry.Claim(a));
  EXPECT_TRUE(retry.Claim(bound));
  EXPECT_TRUE(retry.Claim(rdma));
  EXPECT_TRUE(retry.Claim(other));
  EXPECT_EQ(retry.size(), 4u);

  g_pair_retry_ms += 30;
  retry.Failed(a);
  EXPECT_EQ(retry.MsUntilDue(a), NicPairRetry::kFirstMs);
  g_pair_retry_ms += NicPairRetry::kFirstMs;
  EXPECT_TRUE(retry.Claim(a));
}
