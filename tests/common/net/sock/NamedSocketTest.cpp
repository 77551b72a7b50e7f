/*
 * Checks sockets addressed by a file path, using real socket files under /tmp. One test follows a
 * connection from bind through accept to a short exchange on a single thread; the other collects
 * the bind and connect failures with their exact error texts, and the longest path that still
 * fits.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "common/net/sock/NamedSocket.h"
#include "tests/common/net/sock/SockTestUtil.h"

namespace {

class NamedSocketTest : public ::testing::Test {
 protected:
  // The process id separates parallel runs and the counter separates tests within one. The unlink
  // clears a leftover from an earlier process with the same id, which would make the bind fail.
  void SetUp() override {
    static int seq = 0;
    path_ = "/tmp/sock_named_" + std::to_string(getpid()) + "_" + std::to_string(seq++);
    unlink(path_.c_str());
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string path_;
};

}  // namespace

TEST_F(NamedSocketTest, ConnectAcceptAndExchange) {
  NamedSocket listener(path_, {});
  EXPECT_EQ(listener.peer_name_, "localhost:" + path_);
  listener.BindToAddr(7001);  // the port is ignored
  listener.Listen();
  EXPECT_EQ(listener.peer_name_, "Listen(named socket: " + path_ + ")");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Only the owner may read or write the socket file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Connecting before Accept() works on one thread because the kernel queues the connection on the
  // listening socket.
  NamedSocket client(path_, {});
  client.Connect("ignored.host", 1);
  EXPECT_EQ(fcntl(client.GetFD(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(client.nic_type_, NICADDRTYPE_NAMED);
  EXPECT_EQ(client.peer_ip_.ToStr(), "255.255.255.255");

  // Accept() returns a raw pointer that the test has to free.
  std::unique_ptr<NamedSocket> served(listener.Accept(nullptr, nullptr));
  EXPECT_EQ(served->peer_name_, "localhost:" + path_);
  EXPECT_EQ(served->nic_type_, NICADDRTYPE_NAMED);
  EXPECT_EQ(served->sock_name(), path_);
  EXPECT_EQ(served->ToStr(), "0.0.localhost:" + path_ + "." + std::to_string(served->GetFD()));

  client.Send("ping", 4, 0);
  char buf[4];
  EXPECT_EQ(served->RecvExactT(buf, 4, 0, 1000), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");

  char c = 0;
  try {
    served->read(&c, &c, 1, 0, 0, 0);
    FAIL();
  } catch (SocketException& e) {
    EXPECT_STREQ(e.what(), "Named socket doesn't support gds");
  }
}

TEST_F(NamedSocketTest, AddressingFailures) {
  // Nobody listens: refused at once, no wait.
  {
    NamedSocket client(path_, {});
    try {
      // The path was never bound, so the file is missing and the error is ENOENT.
      client.ConnectToPath();
      FAIL();
    } catch (SocketConnectException& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to connect to: " + path_ + ". SysErr: " + std::strerror(ENOENT));
    }
  }
  // A stale socket file makes the bind fail and stays in place.
  {
    // Leaving the scope destroys the socket but not its file, which the second bind then runs
    // into.
    NamedSocket first(path_, {});
    first.BindToPath();
  }
  NamedSocket second(path_, {});
  try {
    second.BindToPath();
    FAIL();
  } catch (SocketException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to bind to named socket: " + path_ + ". SysErr: " + std::strerror(EADDRINUSE));
  }
  EXPECT_EQ(access(path_.c_str(), F_OK), 0);

  // A name that does not fit the address is refused before anything is copied.
  std::string longName = "/tmp/" + std::string(120, 'n');
  // 5 + 120 = 125 characters, over the limit of 107.
  NamedSocket tooLong(longName, {});
  try {
    tooLong.BindToPath();
    FAIL();
  } catch (SocketException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to bind to named socket: " + longName + ". SysErr: " + std::strerror(ENAMETOOLONG));
  }
  EXPECT_THROW(tooLong.ConnectToPath(), SocketConnectException);
  // 107 characters still fit.
  std::string longest = "/tmp/" + std::string(102, 'm');
  // 5 + 102 = 107 characters, which leaves one byte for the terminating zero. TearDown() removes
  // only path_, so this file is unlinked here, before and after the bind.
  unlink(longest.c_str());
  NamedSocket fits(longest, {});
  EXPECT_NO_THROW(fits.BindToPath());
  unlink(longest.c_str());
}
