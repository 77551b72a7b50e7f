// Real etcd members for tests: one or more etcd processes on 127.0.0.1, each with ports the
// kernel called free a moment ago and a private data folder, started as one new cluster and
// stopped (SIGTERM, then SIGKILL after a bounded wait) by the destructor. A child also dies
// with the test process. Optionally serves clients over TLS with a certificate and key made for
// 127.0.0.1 by a throw-away test CA (MakeTestCa). Meant to run inside scripts/netns-run.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testpeers {

// The etcd binary, or an empty text when none is installed.
std::string EtcdBinary();
// Whether tests must fail instead of skipping when etcd is missing (CI=true).
bool EtcdRequired();

// A CA certificate and a server certificate and key for 127.0.0.1 signed by it, in a private
// temporary folder removed by the destructor; made with the openssl command.
class TestCa {
 public:
  TestCa();  // throws std::runtime_error when openssl fails
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string ca_file() const { return dir_ + "/ca.pem"; }
  std::string cert_file() const { return dir_ + "/server.pem"; }
  std::string key_file() const { return dir_ + "/server.key"; }

 private:
  std::string dir_;
};

class EtcdCluster {
 public:
  struct Options {
    int members = 1;
    const TestCa* tls = nullptr;  // serve clients over TLS with this CA's server certificate
  };

  // Starts the members and waits (bounded) until each accepts connections on its client port and
  // reports itself healthy (it has a leader).
  // Throws std::runtime_error when etcd is missing or a member does not come up.
  explicit EtcdCluster(Options options);
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // "http://127.0.0.1:<port>" (https with TLS), one per member, in member order.
  const std::vector<std::string>& client_urls() const { return client_urls_; }
  // The etcd names of the members ("m0", "m1", ...).
  const std::vector<std::string>& names() const { return names_; }
  // The combined output of member i (for failure messages).
  std::string Output(size_t i) const;
  // Stops member i now (idempotent), a frozen one too.
  void Stop(size_t i);
  // Freezes member i (SIGSTOP: its sockets stay open and nothing answers; returns once it has
  // stopped) or lets it run on.
  void Freeze(size_t i, bool frozen);

 private:
  // One try at starting the members on fresh ports; throws as the constructor does.
  void Launch(const std::string& etcd, const Options& options);

  std::string dir_;
  std::vector<std::string> names_;
  std::vector<std::string> client_urls_;
  std::vector<pid_t> pids_;
};

}  // namespace testpeers
