/*
 * Opens the gRPC channel to an etcd cluster and replaces it once it is marked broken. Init looks
 * for the leader, through works on the application's control queue or by walking the endpoints in
 * SequentialConnect, then logs in, makes new stubs on the channel it found and clears chan_broken.
 * Connect binds the socket to a local interface in the endpoint's subnet where one matches. Stubs,
 * token and leader_uri are replaced under chan_lock held for writing, so a thread that already
 * holds that lock must not call Init.
 */
#include "common/etcd/Client.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "common/config/ICommonConfig.h"
#include "common/etcd/ClientStubs.h"
#include "common/etcd/CreateChannelWork.h"
#include "common/etcd/SocketMutator.h"
#include "common/etcd/SynchronizedCreateChan.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/NetworkCard.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/toolkit/Log.h"

namespace etcd {

namespace {
constexpr uint64_t kSearchWorks = 3;
constexpr unsigned kAnyUser = 0xFFFFFFFF;

// Keeps gRPC's numeric code. Those codes run from 0 to 16, so the client's own negative codes,
// such as -2 for a missing stub, cannot be confused with them.
Status FromGrpc(const grpc::Status& s) { return Status(s.error_code(), s.error_message()); }

// A target host:port whose host is a loopback address: the one place where a password may
// travel over a plain channel without leaving the machine.
bool IsLoopbackTarget(const std::string& target) {
  std::string host = target;
  if (!host.empty() && host[0] == '[') {
    // "[::1]:2379" has its bracket at index 4, so three characters from index 1 give "::1".
    // Without a closing bracket the whole rest is taken.
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    return host == "::1";
  }
  host = host.substr(0, host.find(':'));
  if (host == "localhost") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("Unable to read etcd CA file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in.good() && !in.eof()) throw std::runtime_error("Unable to read etcd CA file " + path);
  return ss.str();
}
}  // namespace

Client::ClusterInfo::ClusterInfo(std::vector<std::string> eps) : endpoints(std::move(eps)) {
  hosts.reserve(endpoints.size());
  for (const auto& e : endpoints) hosts.push_back(HostOf(e));
}

std::string Client::ClusterInfo::HostOf(const std::string& endpoint) {
  size_t pos = endpoint.find("://");
  return pos == std::string::npos ? endpoint : endpoint.substr(pos + 3);
}

// Opens no connection: chan_broken starts out true, so the first Init does that. The arguments are
// checked in the body, after the members have taken them over.
Client::Client(AbstractApp* app_in, std::vector<std::string> member_urls, int timeout, int retries,
               std::string key, std::string value, const std::string& ca_file)
    : timeout_s(timeout),
      retry_limit(retries),
      app(app_in),
      raw_uris(std::move(member_urls)),
      stubs(std::make_unique<ClientStubs>()),
      master_key(std::move(key)),
      master_value(std::move(value)),
      watch_out(&std::cout),
      now_ms([] {
        // A monotonic clock keeps measured call times right when the wall clock is set. 3 s and
        // 250000000 ns give 3250.
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
      }) {
  if (raw_uris.empty()) throw std::invalid_argument("etcd client needs at least one member URL");
  // One attempt per pass would leave no attempt at all.
  if (retry_limit < 2) throw std::invalid_argument("etcd retry limit must be at least 2");
  if (timeout_s < 1) throw std::invalid_argument("etcd call time-out must be at least 1 second");
  // raw_uris, uris and member_ids share one index, and leader_idx points into them, so they must
  // keep the same length and order. An id of 0 means that RefreshMembers has not filled the slot
  // yet.
  for (const auto& url : raw_uris) uris.push_back(ClusterInfo::HostOf(url));
  member_ids.assign(raw_uris.size(), 0);
  if (!ca_file.empty()) ca_pem_ = ReadFile(ca_file);
}

// Defined here because destroying the unique_ptr needs the complete ClientStubs, which the header
// only declares.
Client::~Client() = default;

void Client::SetDeadline(grpc::ClientContext& context, bool with_token) const {
  // The deadline is a fixed point in time, so a context serves one attempt; a retry needs a new
  // context to get its full time.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout_s));
  if (with_token && !token.empty()) context.AddMetadata("token", token);
}

std::shared_ptr<grpc::ChannelCredentials> Client::Credentials() const {
  if (ca_pem_.empty()) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  // These roots take the place of gRPC's default ones: a member whose certificate comes from
  // another authority is refused.
  options.pem_root_certs = ca_pem_;
  return grpc::SslCredentials(options);
}

std::shared_ptr<grpc::Channel> Client::Connect(std::string uri) {
  std::set<std::string> devices;
  GetDevices(uri, devices);
  if (devices.empty()) return DefConnect(uri);
  // The set is sorted, so interfaces are tried in name order and the first channel that passes the
  // status check wins. If interfaces matched but none worked, the result is empty; there is no
  // fallback to an unbound connection.
  for (const auto& device : devices) {
    if (auto channel = Connect(uri, device)) return channel;
  }
  return {};
}

std::shared_ptr<grpc::Channel> Client::Connect(std::string uri, std::string device) {
  auto channel = BindNicConnect(uri, device);
  if (!channel) return {};
  // A ready channel shows only that the transport is up. The status call shows that etcd answers
  // behind it; the answer itself is dropped, since a follower is as good as the leader here.
  auto stub = etcdserverpb::Maintenance::NewStub(channel);
  etcdserverpb::StatusResponse response;
  Status s = StatusClusterMultiWork(response, stub);
  if (s.ok()) return channel;
  ORVU_LOG(LogTopic::kGeneral, kLogWarn,
           "Failed to check etcd endpoint health and reset channel status err={} uri={}", s.ToStr(), uri);
  return {};
}

namespace {
// Waits at most timeout_s steps of at most one second for the channel to become ready.
bool WaitReady(grpc::Channel& channel, int timeout_s) {
  // Passing true starts the connection attempt; a new channel is idle and would otherwise stay so.
  grpc_connectivity_state state = channel.GetState(true);
  for (int i = 0; i < timeout_s; i++) {
    if (state == GRPC_CHANNEL_READY) return true;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) return false;
    // Returns early when the state changes, so a step may be far shorter than a second. Going from
    // idle through connecting to ready uses up two steps. A transient failure ends the wait above
    // instead of sitting out gRPC's backoff.
    channel.WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::seconds(1));
    state = channel.GetState(false);
  }
  return state == GRPC_CHANNEL_READY;
}

grpc::ChannelArguments ChannelArgs() {
  grpc::ChannelArguments args;
  // gRPC's default receive limit is 4 MiB; a range answer above it would fail with
  // RESOURCE_EXHAUSTED, which the retry engine would then repeat in vain.
  args.SetMaxReceiveMessageSize(Client::kMaxMessageBytes);
  args.SetMaxSendMessageSize(Client::kMaxMessageBytes);
  return args;
}
}  // namespace

std::shared_ptr<grpc::Channel> Client::BindNicConnect(std::string uri, std::string device) {
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Try to connect {} by device {}", uri, device);
  grpc::ChannelArguments args = ChannelArgs();
  // Must be in the arguments before the channel is made, since gRPC applies the mutator to the
  // sockets it opens for that channel.
  args.SetSocketMutator(NewSocketMutator(device));
  auto channel = grpc::CreateCustomChannel(uri, Credentials(), args);
  if (channel && WaitReady(*channel, timeout_s)) return channel;
  return {};
}

std::shared_ptr<grpc::Channel> Client::DefConnect(std::string uri) {
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Try to connect {}", uri);
  auto channel = grpc::CreateCustomChannel(uri, Credentials(), ChannelArgs());
  if (channel && WaitReady(*channel, timeout_s)) return channel;
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to connect {}", uri);
  return {};
}

void Client::GetDevices(const std::string& uri, std::set<std::string>& devices) const {
  std::string host = uri.substr(0, uri.find(':'));
  in_addr v4{};
  // Interfaces are matched by address prefix only; a host name has no address to compare.
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return;
  // A thread without a NetApp, or one without an interface list, leaves the set empty, and Connect
  // then uses an unbound channel.
  NetApp* net = NetApp::OfCurrentThread();
  auto nics = net ? net->local_nic_list_ptr() : nullptr;
  if (!nics) return;
  for (const auto& nic : *nics) {
    if (!nic.ip.IsIpv4() || nic.state() != 0) continue;
    if (NetworkCard::CountMatchingBits(host, nic.ip.ToStr()) >= nic.prefix_len) devices.insert(nic.name());
  }
}

template <class ClusterStub>
Status Client::MemberListMultiWork(etcdserverpb::MemberListResponse& response,
                                   const std::unique_ptr<ClusterStub>& stub) const {
  if (!stub) return Status(-2, Status::kMsgNetErr);
  grpc::ClientContext context;
  SetDeadline(context, true);
  etcdserverpb::MemberListRequest request;
  return FromGrpc(stub->MemberList(&context, request, &response));
}

template <class MaintenanceStub>
Status Client::StatusClusterMultiWork(etcdserverpb::StatusResponse& response,
                                      const std::unique_ptr<MaintenanceStub>& stub) const {
  if (!stub) return Status(-2, Status::kMsgNetErr);
  grpc::ClientContext context;
  SetDeadline(context, true);
  etcdserverpb::StatusRequest request;
  return FromGrpc(stub->Status(&context, request, &response));
}

// The template bodies are visible in this source alone, so the two stub types used elsewhere must
// be instantiated here for other sources to link.
template Status Client::MemberListMultiWork<etcdserverpb::Cluster::Stub>(
    etcdserverpb::MemberListResponse&, const std::unique_ptr<etcdserverpb::Cluster::Stub>&) const;
template Status Client::StatusClusterMultiWork<etcdserverpb::Maintenance::Stub>(
    etcdserverpb::StatusResponse&, const std::unique_ptr<etcdserverpb::Maintenance::Stub>&) const;

Status Client::MemberListNolock(etcdserverpb::MemberListResponse& response) {
  return MemberListMultiWork(response, stubs->cluster_stub);
}

Status Client::StatusClusterNolock(etcdserverpb::StatusResponse& response) {
  return StatusClusterMultiWork(response, stubs->maintenance_stub);
}

bool Client::Init() {
  // An open watch holds chan_lock for reading for as long as its stream lives.
  if (chan_broken.load()) CancelWatches();
  std::unique_lock<std::shared_mutex> lock(chan_lock);
  // Another thread may have finished the repair while this one waited for the lock; a second
  // reconnect would throw away its good channel.
  if (!chan_broken.load()) return true;

  std::shared_ptr<grpc::Channel> channel;
  std::string target;
  AbstractApp* current = Thread::CurrentApp();
  MultiWorkQueue* queue = current ? current->GetControlQueue() : nullptr;
  // Without a started application and its control queue the search runs in the calling thread
  // instead.
  if (queue && current->app_start()) {
    std::map<uint64_t, std::shared_ptr<grpc::Channel>> channels;
    for (uint64_t i = 0; i < kSearchWorks; i++) channels[i] = nullptr;
    SynchronizedCreateChan search(channels, ClusterInfo(raw_uris), kSearchWorks);
    SynchronizedCounter counter;
    for (uint64_t i = 0; i < kSearchWorks; i++) {
      queue->AddDirectWork(new CreateChannelWork(i, this, &search, &counter), kAnyUser);
    }
    // The works hold pointers to search and counter, which live on this stack frame, so all of
    // them must have counted before the function can leave, even if the leader turns up early.
    counter.WaitForCount(kSearchWorks);
    if (!search.found_leader.load()) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to found leader in member={} and set chan has problem",
               search.uri);
      chan_broken.store(true);
      return false;
    }
    channel = search.chan_ptr;
    target = search.uri;
  } else {
    SequentialConnect(channel, target);
  }
  if (!channel) {
    chan_broken.store(true);
    return false;
  }

  stubs->Reset();
  // Runs before the new stubs are made, so their first calls can already carry the new token. A
  // failed login does not fail Init.
  Authenticate(channel, target);
  stubs->kv_stub = etcdserverpb::KV::NewStub(channel);
  stubs->watch_stub = etcdserverpb::Watch::NewStub(channel);
  stubs->lease_stub = etcdserverpb::Lease::NewStub(channel);
  stubs->maintenance_stub = etcdserverpb::Maintenance::NewStub(channel);
  stubs->cluster_stub = etcdserverpb::Cluster::NewStub(channel);
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Created channel to {}", target);
  leader_uri = target;
  // Cleared only after stubs, token and leader_uri are in place: callers test the flag without the
  // lock, and a cleared flag sends them straight on to their call.
  chan_broken.store(false);
  reconnects.fetch_add(1);
  return true;
}

void Client::Authenticate(const std::shared_ptr<grpc::Channel>& channel, const std::string& target) {
  AbstractApp* current = Thread::CurrentApp();
  ICommonConfig* cfg = current ? current->common_config() : nullptr;
  if (!cfg) return;
  const std::string user = cfg->etcd_user_name.Val();
  if (user.empty()) return;
  // The password travels in the request: never over plain TCP to another machine.
  if (!secure() && !IsLoopbackTarget(target)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn,
             "Not authenticating etcd user={} to {}: the channel is not encrypted (set a CA file)", user,
             target);
    // Otherwise later calls would send a token obtained over an earlier channel.
    token.clear();
    return;
  }
  grpc::ClientContext context;
  SetDeadline(context, false);
  auto auth = etcdserverpb::Auth::NewStub(channel);
  etcdserverpb::AuthenticateRequest request;
  request.set_name(user);
  request.set_password(cfg->etcd_user_password.Val());
  etcdserverpb::AuthenticateResponse response;
  grpc::Status s = auth->Authenticate(&context, request, &response);
  if (s.ok()) {
    token = response.token();
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Authenticated to etcd as user={}", user);
  } else {
    // The old token stays: later calls send it and the channel is used all the same.
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to authenticate to etcd as user={} err={}", user,
             FromGrpc(s).ToStr());
  }
}

void Client::SequentialConnect(std::shared_ptr<grpc::Channel>& channel, std::string& uri) {
  // Set once a member list has been learnt, even if the status call after it fails, so later
  // endpoints skip the list.
  bool refreshed = false;
  std::shared_ptr<grpc::Channel> fallback;
  for (size_t i = 0; i < uris.size(); i++) {
    auto c = Connect(uris[i]);
    if (!c) continue;
    fallback = c;
    if (!refreshed) {
      // MemberListNolock works on the client's own stub, so one is lent to it on the candidate
      // channel and dropped again; this channel may not be the one chosen.
      stubs->cluster_stub = etcdserverpb::Cluster::NewStub(c);
      etcdserverpb::MemberListResponse members;
      Status s = MemberListNolock(members);
      stubs->cluster_stub.reset();
      if (!s.ok()) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "etcd member={} list err={}", uris[i], s.ToStr());
        continue;
      }
      RefreshMembers(members);
    }
    stubs->maintenance_stub = etcdserverpb::Maintenance::NewStub(c);
    etcdserverpb::StatusResponse status;
    Status s = StatusClusterNolock(status);
    stubs->maintenance_stub.reset();
    refreshed = true;
    if (!s.ok()) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "etcd member={} status err={}", uris[i], s.ToStr());
      continue;
    }
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Got etcd leader id={}", status.leader());
    // With ids {11, 12, 13} and leader 13, endpoint 0 leads to uris[2]. If no configured endpoint
    // has the leader's id, the walk goes on with the next endpoint.
    for (size_t k = 0; k < member_ids.size() && k < uris.size(); k++) {
      if (member_ids[k] != status.leader()) continue;
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Found leader {}", uris[k]);
      if (k == i) {
        channel = c;
        uri = uris[i];
        leader_idx = static_cast<uint32_t>(i);
        return;
      }
      auto probe = Connect(uris[k]);
      if (!probe) {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to connect etcd by uri={} skip it", uris[k]);
        continue;
      }
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Success to connect etcd by uri={}", uris[k]);
      probe.reset();
      if (auto leader = Connect(uris[k])) {
        channel = leader;
        uri = uris[k];
        leader_idx = static_cast<uint32_t>(k);
      } else {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Will use slave channel to {}", uris[i]);
        // The leader answered the probe but not the second connection. Member i is used instead,
        // since an etcd follower forwards requests to the leader; leader_idx then names the
        // connected member.
        channel = fallback;
        uri = uris[i];
        leader_idx = static_cast<uint32_t>(i);
      }
      return;
    }
  }
  ORVU_LOG(LogTopic::kEtcd, kLogWarn, "Failed to found leader and set chan has problem");
  chan_broken.store(true);
}

void Client::RefreshMembers(const etcdserverpb::MemberListResponse& response) {
  for (const auto& member : response.members()) {
    for (const auto& url : member.clienturls()) {
      for (size_t j = 0; j < raw_uris.size(); j++) {
        ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Refresh members etcd_uri={} id={} raw_uri={} idx={}", url,
                 member.id(), raw_uris[j], j);
        if (url != raw_uris[j]) continue;
        member_ids[j] = member.id();
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Set etcd url={} id={}", url, member.id());
        break;
      }
    }
  }
}

}  // namespace etcd
