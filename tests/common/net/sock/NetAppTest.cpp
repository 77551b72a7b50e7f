/*
 * Checks that a socket takes its connect timeout and keepalive settings from the application set
 * on the current thread, and uses a default timeout when there is none.
 */
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include "common/net/sock/NetApp.h"
#include "common/net/sock/StandardSocket.h"
#include "common/threading/AbstractApp.h"

namespace {

class SettingsApp : public AbstractApp, public NetApp {
 public:
  void Run() override {}
  void StopModules() override {}
  int timeout_sock_conn_ms() override { return 1234; }
  int tcp_keep_idle_secs() override { return 11; }
  int tcp_keep_interval_secs() override { return 4; }
  int tcp_keep_count() override { return 9; }
};

// The result stays -1 if the option cannot be read, so a failed call shows up as a mismatch.
int GetIntOpt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof(v);
  getsockopt(fd, level, opt, &v, &len);
  return v;
}

}  // namespace

TEST(NetAppTest, SocketsReadTheSettingsOfTheThreadsApplication) {
  SettingsApp app;
  Thread::SetCurrentApp(&app);
  ASSERT_EQ(NetApp::OfCurrentThread(), static_cast<NetApp*>(&app));
  StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
  s.SetSoKeepAlive(true);
  // Cleared before the checks: the timeout must already be held by the socket, and the keepalive
  // values by the kernel.
  Thread::SetCurrentApp(nullptr);

  EXPECT_EQ(s.conn_timeout_ms(), 1234);
  EXPECT_EQ(GetIntOpt(s.GetFD(), IPPROTO_TCP, TCP_KEEPIDLE), 11);
  EXPECT_EQ(GetIntOpt(s.GetFD(), IPPROTO_TCP, TCP_KEEPINTVL), 4);
  EXPECT_EQ(GetIntOpt(s.GetFD(), IPPROTO_TCP, TCP_KEEPCNT), 9);
  EXPECT_EQ(GetIntOpt(s.GetFD(), IPPROTO_TCP, TCP_USER_TIMEOUT), 6000);

  EXPECT_EQ(NetApp::OfCurrentThread(), nullptr);
  StandardSocket plain(AF_INET, SOCK_STREAM, 0, {});
  // With no application on the thread the timeout is 5000 ms, not 1234.
  EXPECT_EQ(plain.conn_timeout_ms(), 5000);
}
