// A local S3 service for tests: s3rver (the npm package locked in this folder) run by node on
// 127.0.0.1 at a port the kernel called free a moment ago, with a private data folder, the
// access and secret key "S3RVER", service endpoint "localhost" (so "bkt.s3.localhost:<port>"
// addresses bucket "bkt" virtual-hosted) and its buckets made at start. Optionally over TLS with
// a certificate for localhost, s3.localhost, *.s3.localhost and 127.0.0.1 from a throw-away CA.
// The destructor stops the process (SIGTERM, then SIGKILL after a bounded wait) and removes
// its files; the child also dies with the test process. Meant to run inside scripts/netns-run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/net/message/S3Cfg.h"

namespace testpeers {

class S3rverProcess {
 public:
  struct Options {
    bool https = false;
    std::vector<std::string> buckets = {"bkt"};
  };

  // Whether node and the locked packages are installed; *why says what is missing.
  static bool Available(std::string* why);
  // This folder in the source tree (node scripts and node_modules).
  static std::string PeersDir();
  static std::string NodeBinary();
  // A plain-HTTP, path-style record of bucket name at host (one or more "host:port", comma
  // separated: s3rver, or a proxy in front of it) under id, with s3rver's credentials and the
  // node's own client settings (not is_valid).
  static S3BucketCfg BucketCfgAt(const std::string& host, uint32_t id, const std::string& name = "bkt");

  // Throws std::runtime_error when s3rver is missing or does not come up.
  explicit S3rverProcess(Options options);
  ~S3rverProcess();
  S3rverProcess(const S3rverProcess&) = delete;
  S3rverProcess& operator=(const S3rverProcess&) = delete;

  uint16_t port() const { return port_; }
  // "localhost:<port>" (path-style) and "s3.localhost:<port>" (virtual-hosted with the bucket in front).
  std::string path_endpoint() const { return "localhost:" + std::to_string(port_); }
  std::string vhost_endpoint() const { return "s3.localhost:" + std::to_string(port_); }
  // BucketCfgAt this server, valid (its client settings replace the node's).
  S3BucketCfg PathBucketCfg(uint32_t id, const std::string& name = "bkt") const;
  // The CA file that verifies the TLS certificate (empty without TLS).
  std::string ca_file() const { return https_ ? dir_ + "/ca.pem" : ""; }
  std::string Output() const;

  // Uploads one object with user metadata (names without "x-amz-meta-"); throws on failure.
  void PutObject(const std::string& bucket, const std::string& key, const std::string& body,
                 const std::map<std::string, std::string>& meta = {});
  void Stop();

 private:
  void MakeCerts();

  bool https_ = false;
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace testpeers
