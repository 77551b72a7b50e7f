/*
 * Sends every connect and bind call to the socket's path, whatever host, port or address the
 * caller passes. The path becomes a socket address only at that point, so an overlong name passes
 * the constructor and fails at bind or connect. A server binds, listens and then accepts, and each
 * accepted descriptor becomes a new object with the listener's name; a client only connects. The
 * gds transfer calls throw instead of returning an error.
 */
#include "common/net/sock/NamedSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string ErrText(int err) { return std::strerror(err); }

// False (errno ENAMETOOLONG) when the name does not fit the path field with its NUL.
bool BuildUnixAddr(unsigned short family, const std::string& name, struct sockaddr_un* out) {
  std::memset(out, 0, sizeof(*out));
  // Equality is refused too, because the copy below also writes the NUL: with a 108-byte field,
  // 107 characters fit and 108 would overrun it.
  if (name.size() >= sizeof(out->sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  out->sun_family = family;
  std::memcpy(out->sun_path, name.c_str(), name.size() + 1);
  return true;
}

}  // namespace

NamedSocket::NamedSocket(const std::string& name, const std::list<NicAddress>& nics)
    : StandardSocket(AF_UNIX, SOCK_STREAM, 0, nics), sock_name_(name) {
  // The name \"/run/a.sock\" gives the peer name \"localhost:/run/a.sock\".
  peer_name_ = "localhost:" + name;
  nic_type_ = NICADDRTYPE_NAMED;
  peer_ip_ = NoIpPeer();
}

NamedSocket::NamedSocket(int fd, unsigned short family, const std::string& name, const std::list<NicAddress>& nics)
    : StandardSocket(fd, family, NoIpPeer(), "localhost:" + name, nics), sock_name_(name) {
  nic_type_ = NICADDRTYPE_NAMED;
}

void NamedSocket::Connect(const char*, uint16_t) { ConnectToPath(); }

void NamedSocket::Connect(const struct sockaddr*, socklen_t) { ConnectToPath(); }

void NamedSocket::BindToAddr(uint16_t) { BindToPath(); }

void NamedSocket::BindToPath() {
  struct sockaddr_un sa;
  // Both failures leave their reason in errno, so one throw serves an overlong name and a refused
  // bind.
  if (!BuildUnixAddr(family(), sock_name_, &sa) ||
      bind(GetFD(), reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
    throw SocketException("Unable to bind to named socket: " + sock_name_ + ". SysErr: " + ErrText(errno));
  }
  // Owner only, whatever the umask. Nobody can connect before Listen, so the short window
  // between bind and chmod lets no one in.
  if (chmod(sock_name_.c_str(), S_IRUSR | S_IWUSR) != 0) {
    // errno is saved first because unlink may overwrite it. The file was created by the bind
    // above; left behind, it would make the next bind to this path fail.
    int err = errno;
    unlink(sock_name_.c_str());
    throw SocketException("Unable to bind to named socket: " + sock_name_ + ". SysErr: " + ErrText(err));
  }
  peer_name_ = "Listen(named socket: " + sock_name_ + ")";
}

void NamedSocket::ConnectToPath() {
  struct sockaddr_un sa;
  if (!BuildUnixAddr(family(), sock_name_, &sa)) {
    throw SocketConnectException("Unable to connect to: " + sock_name_ + ". SysErr: " + ErrText(errno));
  }
  int fd = GetFD();
  // The original flags are kept so that a successful connect can put them back; non-blocking mode
  // is what lets poll bound the wait.
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) == 0) {
    fcntl(fd, F_SETFL, flags);
    return;
  }
  if (errno != EINPROGRESS) {
    throw SocketConnectException("Unable to connect to: " + sock_name_ + ". SysErr: " + ErrText(errno));
  }
  struct pollfd pfd {};
  pfd.fd = fd;
  pfd.events = POLLOUT;
  int ret = poll(&pfd, 1, kConnectWaitMs);
  if (ret < 0) throw SocketConnectException("Error connecting to: " + sock_name_ + ". SysErr: " + ErrText(errno));
  if (ret == 0) throw SocketConnectException("Timeout connecting to: " + sock_name_);
  // poll reports these three conditions without being asked, and possibly together with POLLOUT,
  // so a positive return alone doesn't prove the connection is up.
  if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
    throw SocketConnectException("Unable to establish connection: " + sock_name_);
  }
  // From here a socket that was blocking before the call blocks again in its reads and writes.
  fcntl(fd, F_SETFL, flags);
}

NamedSocket* NamedSocket::Accept(struct sockaddr* addr, socklen_t* addrLen) {
  int fd = accept(GetFD(), addr, addrLen);
  if (fd == -1) throw SocketException("Error during socket accept(): " + ErrText(errno));
  try {
    // The new object gets the listener's path and NIC list, so its peer name shows the path
    // connected to, not who connected.
    return new NamedSocket(fd, family(), sock_name_, nic_list_);
  } catch (SocketException&) {
    close(fd);
    throw;
  }
}

ssize_t NamedSocket::read(char*, char*, size_t, uint32_t, uint64_t, uint32_t) {
  throw SocketException("Named socket doesn't support gds");
}

ssize_t NamedSocket::write(char*, char*, size_t, uint32_t, uint64_t, uint32_t) {
  throw SocketException("Named socket doesn't support gds");
}

ssize_t NamedSocket::readv(char*, uint32_t, const uint64_t*, const uint64_t*, uint32_t, const uint64_t*, uint64_t) {
  throw SocketException("Named socket doesn't support gds");
}

ssize_t NamedSocket::writev(char*, uint32_t, const uint64_t*, const uint64_t*, uint32_t, const uint64_t*, uint64_t) {
  throw SocketException("Named socket doesn't support gds");
}
