// Runs on hosts with an RDMA device only.
#include <gtest/gtest.h>

#include "common/net/sock/rdma/RDMASocketImpl.h"

namespace {

TEST(RealDeviceTest, ListenerOnTheSystemVerbs) {
  if (!RDMASocket::RDMADevicesExist()) GTEST_SKIP() << "no RDMA device";
  RDMASocketImpl listener({});
  listener.BindToAddr(static_cast<uint16_t>(0));
  listener.Listen();
  // Needs the listener set up first: the descriptor and the absence of pending events are checked
  // while no client connects.
  EXPECT_GE(listener.GetFD(), 0);
  EXPECT_FALSE(listener.CheckDelayedEvents());
}

TEST(RealDeviceTest, DeviceOfALoopbackBind) {
  if (!RDMASocket::RDMADevicesExist()) GTEST_SKIP() << "no RDMA device";
  RDMASocketImpl sock({});
  // A device on the host does not mean that loopback is bound to one, so a refused bind and a null
  // device both skip the test.
  try {
    sock.BindToAddr(htonl(INADDR_LOOPBACK), 0);
  } catch (SocketException&) {
    GTEST_SKIP() << "loopback has no RDMA device";
  }
  void* dev = sock.GetIbvDevice();
  if (dev == nullptr) GTEST_SKIP() << "loopback has no RDMA device";
  int state = RDMASocket::QueryHcaState(dev);
  // Only the range is checked, since the actual state and link layer depend on the host.
  EXPECT_TRUE(state == 0 || state == 1);
  int layer = RDMASocket::QueryHcaLinkLayer(dev);
  EXPECT_TRUE(layer == 1 || layer == 2);
}

}  // namespace
