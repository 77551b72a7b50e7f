// Who may send forwarded mirrored requests: the buddy's registered addresses, and with channel
// authentication on only over an authenticated channel.
#include <gtest/gtest.h>

#include <list>
#include <memory>

#include "common/net/sock/SenderCheck.h"
#include "common/toolkit/SocketTk.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"

namespace {

NicAddress Nic(const char* ip) {
  NicAddress nic;
  SocketTk::IpstrToAddr(ip, &nic.ip);
  return nic;
}

TEST(MirrorBuddySenderTest, RegisteredAddressAndAuthenticatedChannel) {
  msgsrv_test::MsgTestApp app;
  StandardSocket* a = nullptr;
  StandardSocket* b = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
  std::unique_ptr<StandardSocket> conn(a), other(b);
  const std::list<NicAddress> buddy{Nic("10.250.0.9"), Nic("10.250.1.9")};
  struct Case {
    const char* peer;
    uint64_t auth_hash;
    bool authenticated;
    bool ok;
  } cases[] = {
      {"10.250.0.9", 0, false, true},   {"10.250.1.9", 0, false, true},   {"::ffff:10.250.0.9", 0, false, true},
      {"10.250.0.8", 0, false, false},  {"10.250.0.9", 42, false, false}, {"10.250.0.9", 42, true, true},
      {"10.250.0.8", 42, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    app.auth_hash = c.auth_hash;
    conn->authenticated_ = c.authenticated;
    ASSERT_TRUE(SocketTk::IpstrToAddr(c.peer, &conn->peer_ip_));
    EXPECT_EQ(SenderCheck::IsFromAddrs(conn.get(), buddy), c.ok);
  }
  EXPECT_FALSE(SenderCheck::IsFromAddrs(nullptr, buddy));
  EXPECT_FALSE(SenderCheck::IsFromAddrs(conn.get(), {}));
}

}  // namespace
