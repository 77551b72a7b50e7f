/*
 * Runs one share of a parallel search for the etcd leader. Process calls Connect and then counts
 * the work as done, even when Connect throws a std::exception. Connect first goes through its own
 * hosts, offers the record a channel to each one it reaches and asks that member who leads. Once
 * this or another work has published the leader's targets, it turns to its share of those. The
 * works exchange results only through the record, whose leader_urls is guarded by rw_lock.
 */
#include "common/etcd/CreateChannelWork.h"

#include <grpcpp/grpcpp.h>

#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "common/etcd/Client.h"
#include "common/etcd/ClientStubs.h"
#include "common/etcd/SynchronizedCreateChan.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"

namespace etcd {

CreateChannelWork::CreateChannelWork(uint64_t index, Client* c, SynchronizedCreateChan* sync,
                                     SynchronizedCounter* done)
    : work_index(index), client(c), sync_chan(sync), counter(done) {}

CreateChannelWork::~CreateChannelWork() { CountOnce(); }

// Both Process and the destructor come here. The flag keeps a work that ran from being counted
// again on deletion, when the waiter may already have moved on and the counter must not be
// touched.
void CreateChannelWork::CountOnce() {
  if (counted_) return;
  counted_ = true;
  counter->IncCount();
}

void CreateChannelWork::Process(char*, unsigned, char*, unsigned) {
  try {
    Connect();
  } catch (const std::exception& e) {
    // The search of the other works goes on; this one just ends without a channel.
    ORVU_LOG(LogTopic::kEtcd, kLogErr, "etcd leader search work {} failed: {}", work_index, e.what());
  }
  CountOnce();
}

void CreateChannelWork::Connect() {
  const Client::ClusterInfo& info = sync_chan->cluster_info;
  const uint64_t works = sync_chan->work_count;
  std::set<std::string> own;
  for (size_t i = 0; i < info.hosts.size(); i++) {
    // With 3 works and 7 hosts, work 1 takes positions 1 and 4.
    if (i % works == work_index) own.insert(info.hosts[i]);
  }
  const std::set<std::string> endpoints(info.endpoints.begin(), info.endpoints.end());

  bool listed = false;
  std::map<uint64_t, std::set<std::string>> members;
  std::set<std::string> leaders;
  for (const auto& h : own) {
    leaders = sync_chan->LeaderUrls();
    if (!leaders.empty()) break;

    std::shared_ptr<grpc::Channel> c;
    std::set<std::string> devices;
    client->GetDevices(h, devices);
    if (devices.empty()) {
      c = client->DefConnect(h);
    } else {
      for (const auto& d : devices) {
        c = client->Connect(h, d);
        if (c) break;
        leaders = sync_chan->LeaderUrls();
        if (!leaders.empty()) break;
      }
    }
    if (!c) continue;
    // Offered before the member is questioned, so that the record holds some channel even if no
    // leader is found.
    sync_chan->set_chan_ptr(c, false, h, false);

    if (!listed) {
      auto cluster = etcdserverpb::Cluster::NewStub(c);
      etcdserverpb::MemberListResponse response;
      Status s = client->MemberListMultiWork(response, cluster);
      if (!s.ok()) {
        ORVU_LOG(LogTopic::kEtcd, kLogWarn, "etcd member={} list err={}", h, s.ToStr());
        continue;
      }
      for (const auto& member : response.members()) {
        for (const auto& url : member.clienturls()) {
          if (!endpoints.count(url)) continue;
          std::string target = StringTk::UrlToIp(url);
          if (!target.empty()) members[member.id()].insert(target);
        }
      }
    }
    auto maintenance = etcdserverpb::Maintenance::NewStub(c);
    etcdserverpb::StatusResponse status;
    Status s = client->StatusClusterMultiWork(status, maintenance);
    // Reached only after a list was read: a failed list is requested again from the next host,
    // while later hosts are asked for their status alone.
    listed = true;
    if (!s.ok()) {
      ORVU_LOG(LogTopic::kEtcd, kLogWarn, "etcd member={} status err={}", h, s.ToStr());
      continue;
    }
    ORVU_LOG(LogTopic::kEtcd, kLogInfo, "Got etcd leader id={}", status.leader());
    auto it = members.find(status.leader());
    if (it == members.end()) {
      ORVU_LOG(LogTopic::kEtcd, kLogInfo, "Failed to found leader etcd member={} and try next member", h);
      continue;
    }
    {
      std::unique_lock<std::shared_mutex> lock(sync_chan->rw_lock);
      // The first publisher wins, so the works all share out the same set.
      if (sync_chan->leader_urls.empty()) sync_chan->leader_urls = it->second;
    }
    if (it->second.count(h)) {
      ORVU_LOG(LogTopic::kEtcd, kLogInfo, "Found leader {}", h);
      sync_chan->set_chan_ptr(c, true, h, true);
      return;
    }
    sync_chan->set_chan_ptr(c, false, h, true);
  }

  // A work that learned the leader on its last host has not copied the targets yet.
  if (leaders.empty()) leaders = sync_chan->LeaderUrls();
  // Leader phase: the leader's targets are shared out by position like the endpoints.
  uint64_t p = 0;
  // The set is ordered, so a target has the same position p in each work: with 2 works and 3
  // targets, work 0 tries the first and third, work 1 the second.
  for (const auto& u : leaders) {
    if (p++ % works != work_index) continue;
    if (sync_chan->is_leader.load()) return;
    auto c = client->Connect(u);
    if (!c) continue;
    ORVU_LOG(LogTopic::kEtcd, kLogInfo, "Found leader {}", u);
    sync_chan->set_chan_ptr(c, true, u, true);
  }
}

}  // namespace etcd
