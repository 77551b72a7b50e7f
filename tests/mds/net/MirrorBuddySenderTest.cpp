// Who may send forwarded mirrored requests: the buddy's registered addresses, and with channel
// authentication on only over an authenticated channel.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <list>
#include <memory>

#include "common/net/sock/SenderCheck.h"
#include "common/toolkit/RequestOrigin.h"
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
    // A request that passes counts against no peer address from then on; one refused keeps its
    // origin.
    RequestOrigin::Scope origin(conn->peer_ip_);
    EXPECT_EQ(SenderCheck::IsFromAddrs(conn.get(), buddy), c.ok);
    EXPECT_EQ(RequestOrigin::Current() == nullptr, c.ok);
  }
  EXPECT_EQ(RequestOrigin::Current(), nullptr) << "each scope gives back the thread's origin";
  EXPECT_FALSE(SenderCheck::IsFromAddrs(nullptr, buddy));
  EXPECT_FALSE(SenderCheck::IsFromAddrs(conn.get(), {}));
}

// A datagram is judged by its source address, never by the datagram socket's own peer field; a
// stream (no source) by its connection as before.
TEST(DatagramSenderTest, SourceAddressDecidesForEveryCheck) {
  struct MgrApp : msgsrv_test::MsgTestApp {
    bool IsKnownMgrAddr(const IpAddr& addr) override {
      IpAddr mgr;
      SocketTk::IpstrToAddr("10.250.0.1", &mgr);
      return addr == mgr;
    }
  } app;
  StandardSocket* a = nullptr;
  StandardSocket* b = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
  std::unique_ptr<StandardSocket> udp(a), other(b);
  // What the socket itself would claim: the mgr and the buddy.
  ASSERT_TRUE(SocketTk::IpstrToAddr("10.250.0.1", &udp->peer_ip_));
  const std::list<NicAddress> buddy{Nic("10.250.0.9")};
  auto v4 = [](const char* ip) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
  };
  auto v6 = [](const char* ip) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &sa.sin6_addr);
    return sa;
  };
  struct Case {
    const char* name;
    sockaddr_storage from;
    bool mgr, admin, buddy;
  };
  auto as_storage = [](const auto& sa) {
    sockaddr_storage out{};
    std::memcpy(&out, &sa, sizeof(sa));
    return out;
  };
  const Case cases[] = {
      {"mgr", as_storage(v4("10.250.0.1")), true, true, false},
      {"mapped mgr", as_storage(v6("::ffff:10.250.0.1")), true, true, false},
      {"buddy", as_storage(v4("10.250.0.9")), false, false, true},
      {"stranger", as_storage(v4("10.250.0.7")), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* from = reinterpret_cast<const sockaddr*>(&c.from);
    EXPECT_EQ(SenderCheck::IsMgrSender(from, udp.get()), c.mgr);
    EXPECT_EQ(SenderCheck::IsAdminSender(from, udp.get()), c.admin);
    EXPECT_EQ(SenderCheck::IsFromAddrs(from, udp.get(), buddy), c.buddy);
  }
  // A stream is judged by its connection.
  EXPECT_TRUE(SenderCheck::IsMgrSender(nullptr, udp.get()));
  EXPECT_TRUE(SenderCheck::IsAdminSender(nullptr, udp.get()));
  EXPECT_FALSE(SenderCheck::IsFromAddrs(nullptr, udp.get(), buddy));
}

}  // namespace
