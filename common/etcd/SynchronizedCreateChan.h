// The shared record of one parallel leader search: the channel chosen so far, the leader's
// targets once a work learns them, and two flags. It lives for one run of Client::Init, which
// creates it, queues the works, waits for all of them and reads the outcome. Channels are never
// taken out of it, and once it holds the leader's channel no offer changes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "common/etcd/Client.h"

namespace grpc {
class Channel;
}

namespace etcd {

class SynchronizedCreateChan {
 public:
  using ChannelMap = std::map<uint64_t, std::shared_ptr<grpc::Channel>>;

  SynchronizedCreateChan(ChannelMap& channels, Client::ClusterInfo cluster_info, uint64_t work_count);
  ~SynchronizedCreateChan();
  SynchronizedCreateChan(const SynchronizedCreateChan&) = delete;
  SynchronizedCreateChan& operator=(const SynchronizedCreateChan&) = delete;

  // Offers a channel: an empty record takes any; a leader's channel replaces one that is not;
  // a channel from a work that knows the leader replaces one set before the leader was known.
  void set_chan_ptr(std::shared_ptr<grpc::Channel>& chan, bool leader, std::string uri, bool found_leader);
  // A copy of leader_urls under the read lock.
  std::set<std::string> LeaderUrls();

  std::shared_mutex rw_lock;
  ChannelMap& channels;  // the initialisation's; the works neither read nor write it
  std::shared_ptr<grpc::Channel> chan_ptr;
  Client::ClusterInfo cluster_info;
  std::set<std::string> leader_urls;
  std::atomic<bool> is_leader{false};
  std::atomic<bool> found_leader{false};
  std::string uri;
  uint64_t work_count;

 private:
  // Callers hold rw_lock for writing.
  void Take(std::shared_ptr<grpc::Channel>& chan, bool leader, std::string uri_in, bool found);
};

}  // namespace etcd
