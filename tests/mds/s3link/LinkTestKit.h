// The loopback helpers of the bucket-link tests (LinkLoopback.h) with the parts that report to
// GoogleTest: whether the exchanges may run here, and a request decoding that fails the case
// when the bytes do not decode.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/mds/s3link/LinkLoopback.h"

namespace s3linktest {

// True inside the test network namespace (scripts/netns-run); the loopback exchanges run only there.
inline bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

template <class M>
M Decode(const testpeers::PeerMsg& m) {
  M msg;
  EXPECT_TRUE(DecodePayload(m, &msg));
  return msg;
}

}  // namespace s3linktest
