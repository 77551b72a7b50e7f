// The client of one etcd cluster, spoken to over the etcd v3 gRPC API. This header is the record
// the client's parts share (initialisation, the leader-search works, the request engine) and
// names no gRPC or protobuf type beyond forward declarations: the stubs live behind ClientStubs
// (ClientStubs.h, included only by the client's own sources), so users of the client do not
// compile the generated code.
//
// Life cycle: a new client has no channel and chan_broken set; Init opens a channel to the
// cluster's leader and makes the stubs. Every call on a stub runs with chan_lock held for
// reading; replacing the channel and its stubs holds it for writing. Marking the channel broken
// takes no lock (the flag is atomic) and cancels the open watches.
// The application object handed in must outlive the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/etcd/Status.h"

class AbstractApp;

namespace grpc {
class Channel;
class ChannelCredentials;
class ClientContext;
class Status;
}  // namespace grpc

namespace etcdserverpb {
class MemberListResponse;
class RangeResponse;
class StatusResponse;
}  // namespace etcdserverpb

namespace etcd {

struct ClientStubs;

class Client {
 public:
  // The configured endpoints of a cluster and the gRPC targets made from them.
  class ClusterInfo {
   public:
    explicit ClusterInfo(std::vector<std::string> endpoints);
    // The text after the first "://", or the whole endpoint when it holds none.
    static std::string HostOf(const std::string& endpoint);

    std::vector<std::string> endpoints;
    std::vector<std::string> hosts;
  };

  // Every channel's limit on a message in either direction (128 MiB).
  static constexpr int kMaxMessageBytes = 134217728;

  // member_urls: the client URL of each member as the cluster's member list gives it
  // ("http://10.0.0.1:2379"; "https://" with ca_file). retry_limit must be at least 2 and
  // timeout_s at least 1. ca_file: a PEM file of the certificate authorities that sign the
  // members' certificates; empty for plain TCP. Throws std::invalid_argument on a bad argument
  // and std::runtime_error when ca_file cannot be read.
  Client(AbstractApp* app, std::vector<std::string> member_urls, int timeout_s, int retry_limit,
         std::string master_key, std::string master_value, const std::string& ca_file = "");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Deadline now + timeout_s (wall clock); with with_token and a token, the "token" metadata.
  void SetDeadline(grpc::ClientContext& context, bool with_token) const;

  // A channel to uri (host:port) bound to a local interface in its subnet and checked with a
  // status call, or, when no interface matches, a plain ready channel. Empty when none.
  std::shared_ptr<grpc::Channel> Connect(std::string uri);
  // A checked channel to uri bound to device; empty otherwise.
  std::shared_ptr<grpc::Channel> Connect(std::string uri, std::string device);
  // A ready channel to uri bound to device, unchecked; empty otherwise.
  std::shared_ptr<grpc::Channel> BindNicConnect(std::string uri, std::string device);
  // A ready channel to uri, unbound and unchecked; empty otherwise.
  std::shared_ptr<grpc::Channel> DefConnect(std::string uri);
  // Adds the names of the calling thread's application's local interfaces (IPv4, up) whose
  // subnet holds the host of uri. A host that is not an IPv4 address adds nothing.
  void GetDevices(const std::string& uri, std::set<std::string>& devices) const;

  // One Cluster.MemberList / Maintenance.Status on the client's own stub; for callers that
  // hold chan_lock for writing.
  Status MemberListNolock(etcdserverpb::MemberListResponse& response);
  Status StatusClusterNolock(etcdserverpb::StatusResponse& response);
  // The same on a stub of the caller's own (etcdserverpb::Cluster::Stub and
  // etcdserverpb::Maintenance::Stub, instantiated in the client's sources); touches no state.
  template <class ClusterStub>
  Status MemberListMultiWork(etcdserverpb::MemberListResponse& response,
                             const std::unique_ptr<ClusterStub>& stub) const;
  template <class MaintenanceStub>
  Status StatusClusterMultiWork(etcdserverpb::StatusResponse& response,
                                const std::unique_ptr<MaintenanceStub>& stub) const;

  // Repairs the channel when it is marked broken: finds the leader, authenticates when a user
  // is configured, replaces the five stubs. True when a usable channel exists afterwards.
  bool Init();
  // Tries the endpoints in order; on success sets channel, uri and leader_idx, on failure
  // leaves them and sets chan_broken. The caller holds chan_lock for writing.
  void SequentialConnect(std::shared_ptr<grpc::Channel>& channel, std::string& uri);
  // Learns the member id of each configured endpoint from a member-list answer.
  void RefreshMembers(const etcdserverpb::MemberListResponse& response);

  // Requests. in_main: the caller may repair a broken channel itself; without it a caller on the
  // master repairs at most once per call and anyone else gets -3 while the channel is broken.
  // Runs call once per attempt (each attempt under chan_lock for reading) and retries the
  // transport-level codes without pause; line and key only name the caller in log lines.
  Status DoWithRetry(std::function<grpc::Status()> call, int line, const std::string& key,
                     bool in_main);
  Status Get(etcdserverpb::RangeResponse& response, const std::string& key, bool prefix,
             bool in_main);
  std::pair<Status, std::vector<char>> Get(const std::string& key, bool in_main);
  std::pair<Status, std::map<std::string, std::vector<char>>> List(const std::string& prefix,
                                                                   bool in_main);
  // Written only while etcd holds master_value under master_key; otherwise -3.
  Status Set(const std::string& key, const std::string& value, int64_t lease);
  Status SimpleSet(const std::string& key, const std::string& value, int64_t lease, bool in_main);
  // Written only when the key does not exist; otherwise 105.
  Status Add(const std::string& key, const std::string& value, int64_t lease, bool in_main);
  // Deleted only while etcd holds master_value under master_key; otherwise -3.
  Status Remove(const std::string& key, bool prefix, bool in_main);
  Status SimpleRemove(const std::string& key, bool prefix, bool in_main);
  Status LeaseGrant(int ttl, int64_t id);
  Status LeaseKeepAlive(int64_t id);
  // Reports every event on key (or its prefix range) to watch_out until the stream ends. A repair
  // of the channel cancels open watches, so a watch never holds one off.
  void Watch(const std::string& key, int start_revision, bool prefix);
  // The exclusive end of the range of keys starting with key; "\0" (every key from key on) when
  // key is empty or all 0xFF bytes.
  static std::string PrefixEnd(const std::string& key);

  // The credentials every channel is made with: TLS with the configured authorities, or plain.
  std::shared_ptr<grpc::ChannelCredentials> Credentials() const;
  bool secure() const { return !ca_pem_.empty(); }

  int32_t timeout_s;
  int32_t retry_limit;
  AbstractApp* app;
  std::vector<std::string> raw_uris;
  std::vector<std::string> uris;
  std::vector<uint64_t> member_ids;
  uint32_t leader_idx = 0;
  std::string leader_uri;
  std::shared_mutex chan_lock;
  std::atomic<bool> chan_broken{true};
  std::unique_ptr<ClientStubs> stubs;
  std::string master_key;
  std::string master_value;
  std::string token;
  std::atomic<int32_t> reconnects{0};
  // Where Watch writes its event lines (standard output unless a test redirects it).
  std::ostream* watch_out;
  // Milliseconds of the coarse monotonic clock; replaceable so tests need not wait.
  std::function<int64_t()> now_ms;

 private:
  void Authenticate(const std::shared_ptr<grpc::Channel>& channel, const std::string& target);
  bool LocalIsMaster() const;
  void CancelWatches();

  std::mutex watch_mutex_;
  std::set<grpc::ClientContext*> watches_;

  std::string ca_pem_;
};

}  // namespace etcd
