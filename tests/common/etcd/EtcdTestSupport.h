// What the etcd client tests share: the calling thread's application (configuration, local NIC
// list, an optional control queue with workers), an in-process etcd stand-in built on the same
// generated stubs whose answers a test scripts, and the guard that skips, or under CI fails,
// when etcd is not installed.
#pragma once

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/config/ICommonConfig.h"
#include "common/etcd/ClientStubs.h"
#include "common/net/sock/NetApp.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "tests/peers/EtcdProcess.h"
#include "tests/support/LogCapture.h"

namespace etcdtest {

#define ORVU_REQUIRE_ETCD()                                                  \
  do {                                                                       \
    if (testpeers::EtcdBinary().empty()) {                                   \
      if (testpeers::EtcdRequired()) FAIL() << "etcd is not installed (CI)"; \
      GTEST_SKIP() << "etcd is not installed";                               \
    }                                                                        \
  } while (0)

inline NicAddress MakeNic(const char* name, const char* ip, uint8_t prefix, int32_t state = 0) {
  NicAddress nic;
  in_addr v4{};
  inet_pton(AF_INET, ip, &v4);
  nic.ip = IpAddr(v4);
  nic.prefix_len = prefix;
  nic.set_state(state);
  nic.set_name(name);
  return nic;
}

class TestApp : public AbstractApp, public NetApp {
 public:
  TestApp() { Thread::SetCurrentApp(this); }
  ~TestApp() override {
    StopWorkers();
    Thread::SetCurrentApp(nullptr);
  }

  void Run() override {}
  void StopModules() override {}
  ICommonConfig* common_config() override { return &cfg; }
  std::shared_ptr<std::list<NicAddress>> local_nic_list_ptr() override { return nics; }
  MultiWorkQueue* GetControlQueue() const override { return queue.get(); }
  bool app_start() override { return started; }

  // A control queue served by n direct workers; the application then reports itself started.
  void StartControlQueue(int n) {
    queue = std::make_shared<MultiWorkQueue>(7, 1000);
    for (int i = 0; i < n; i++) {
      auto w = std::make_unique<Worker>("ctrl" + std::to_string(i), queue, QueueWorkType::kDirect);
      w->set_bufin_len(4096);
      w->set_bufout_len(4096);
      w->Start();
      workers.push_back(std::move(w));
    }
    started = true;
  }
  void StopWorkers() {
    for (auto& w : workers) w->TerminateSelf();
    for (auto& w : workers) {
      auto* wake = new DummyWork();
      wake->set_timing(false);
      w->AddPersonalWork(wake);
    }
    for (auto& w : workers) w->Join();
    workers.clear();
  }

  ICommonConfig cfg;
  std::shared_ptr<std::list<NicAddress>> nics = std::make_shared<std::list<NicAddress>>();
  std::shared_ptr<MultiWorkQueue> queue;
  std::vector<std::unique_ptr<Worker>> workers;
  bool started = false;
};

// The scripted answers and the record of calls of one stand-in.
struct FakeState {
  std::mutex mutex;
  std::vector<std::pair<uint64_t, std::vector<std::string>>> members;  // id, client URLs
  uint64_t leader = 0;
  grpc::StatusCode member_list_code = grpc::StatusCode::OK;
  grpc::StatusCode status_code = grpc::StatusCode::OK;
  std::atomic<int> member_list_calls{0};
  std::atomic<int> status_calls{0};
  std::atomic<int> auth_calls{0};
  std::string last_token;  // "token" metadata of the last status call
  // Key reads and transactions: each call takes the next scripted code and the milliseconds it
  // claims to take (added to clock_ms, which a test hands to the client as its clock); an empty
  // script answers OK at once. A successful read finds "present"; a transaction succeeds.
  std::deque<std::pair<grpc::StatusCode, int64_t>> kv_script;
  std::atomic<int64_t> clock_ms{0};
  std::atomic<int> kv_calls{0};
};

class FakeCluster : public etcdserverpb::Cluster::Service {
 public:
  explicit FakeCluster(FakeState* s) : s_(s) {}
  grpc::Status MemberList(grpc::ServerContext*, const etcdserverpb::MemberListRequest*,
                          etcdserverpb::MemberListResponse* response) override {
    s_->member_list_calls++;
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->member_list_code != grpc::StatusCode::OK) return grpc::Status(s_->member_list_code, "scripted list failure");
    for (const auto& [id, urls] : s_->members) {
      auto* m = response->add_members();
      m->set_id(id);
      for (const auto& u : urls) m->add_clienturls(u);
    }
    return grpc::Status::OK;
  }

 private:
  FakeState* s_;
};

class FakeMaintenance : public etcdserverpb::Maintenance::Service {
 public:
  explicit FakeMaintenance(FakeState* s) : s_(s) {}
  grpc::Status Status(grpc::ServerContext* context, const etcdserverpb::StatusRequest*,
                      etcdserverpb::StatusResponse* response) override {
    s_->status_calls++;
    std::lock_guard<std::mutex> lock(s_->mutex);
    auto it = context->client_metadata().find("token");
    s_->last_token = it == context->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
    if (s_->status_code != grpc::StatusCode::OK) return grpc::Status(s_->status_code, "scripted status failure");
    response->set_leader(s_->leader);
    return grpc::Status::OK;
  }

 private:
  FakeState* s_;
};

class FakeAuth : public etcdserverpb::Auth::Service {
 public:
  explicit FakeAuth(FakeState* s) : s_(s) {}
  grpc::Status Authenticate(grpc::ServerContext*, const etcdserverpb::AuthenticateRequest*,
                            etcdserverpb::AuthenticateResponse* response) override {
    s_->auth_calls++;
    response->set_token("fake-token");
    return grpc::Status::OK;
  }

 private:
  FakeState* s_;
};

class FakeKV : public etcdserverpb::KV::Service {
 public:
  explicit FakeKV(FakeState* s) : s_(s) {}
  grpc::Status Range(grpc::ServerContext*, const etcdserverpb::RangeRequest* request,
                     etcdserverpb::RangeResponse* response) override {
    grpc::Status status = Next();
    if (status.ok() && request->key() == "present") {
      auto* kv = response->add_kvs();
      kv->set_key("present");
      kv->set_value("v");
    }
    return status;
  }
  grpc::Status Txn(grpc::ServerContext*, const etcdserverpb::TxnRequest*, etcdserverpb::TxnResponse* response) override {
    grpc::Status status = Next();
    response->set_succeeded(true);
    return status;
  }

 private:
  grpc::Status Next() {
    s_->kv_calls++;
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->kv_script.empty()) return grpc::Status::OK;
    auto [code, ms] = s_->kv_script.front();
    s_->kv_script.pop_front();
    s_->clock_ms += ms;
    return code == grpc::StatusCode::OK ? grpc::Status::OK : grpc::Status(code, "scripted kv failure");
  }

  FakeState* s_;
};

// An in-process etcd stand-in on host (a local address) at a port the kernel picks.
class FakeEtcd {
 public:
  explicit FakeEtcd(const std::string& host = "127.0.0.1")
      : cluster_(&state), maintenance_(&state), auth_(&state), kv_(&state) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(host + ":0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&cluster_);
    builder.RegisterService(&maintenance_);
    builder.RegisterService(&auth_);
    builder.RegisterService(&kv_);
    server_ = builder.BuildAndStart();
    target_ = host + ":" + std::to_string(port_);
  }
  ~FakeEtcd() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }
  bool ok() const { return server_ && port_ > 0; }
  const std::string& target() const { return target_; }
  std::string url() const { return "http://" + target_; }

  FakeState state;

 private:
  FakeCluster cluster_;
  FakeMaintenance maintenance_;
  FakeAuth auth_;
  FakeKV kv_;
  int port_ = 0;
  std::string target_;
  std::unique_ptr<grpc::Server> server_;
};

// The member id and leader id that the member at url reports; false on failure.
inline bool MemberStatus(const std::string& url, uint64_t* member_id, uint64_t* leader_id) {
  auto channel = grpc::CreateChannel(url.substr(url.find("://") + 3), grpc::InsecureChannelCredentials());
  auto stub = etcdserverpb::Maintenance::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  etcdserverpb::StatusRequest request;
  etcdserverpb::StatusResponse response;
  if (!stub->Status(&context, request, &response).ok()) return false;
  if (member_id) *member_id = response.header().member_id();
  if (leader_id) *leader_id = response.leader();
  return true;
}

// Waits (bounded) until every member reports the same, non-zero leader; its index, or -1.
inline int WaitForLeader(const std::vector<std::string>& urls, int timeout_ms = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<uint64_t> ids(urls.size());
    uint64_t leader = 0;
    bool agreed = true;
    for (size_t i = 0; i < urls.size() && agreed; i++) {
      uint64_t l = 0;
      if (!MemberStatus(urls[i], &ids[i], &l) || l == 0 || (leader && l != leader)) agreed = false;
      leader = l;
    }
    if (agreed) {
      for (size_t i = 0; i < ids.size(); i++) {
        if (ids[i] == leader) return static_cast<int>(i);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

inline std::string HostOf(const std::string& url) { return url.substr(url.find("://") + 3); }

}  // namespace etcdtest
