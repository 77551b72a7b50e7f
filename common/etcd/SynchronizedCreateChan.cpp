/*
 * Settles which offered channel the search keeps. An offer is judged and stored under one write
 * lock, so no other offer can slip in between, while readers of the targets share the lock.
 */
#include "common/etcd/SynchronizedCreateChan.h"

#include <mutex>

#include "common/toolkit/Log.h"

namespace etcd {

SynchronizedCreateChan::SynchronizedCreateChan(ChannelMap& channels_in, Client::ClusterInfo info,
                                               uint64_t works)
    : channels(channels_in), cluster_info(std::move(info)), work_count(works) {}

SynchronizedCreateChan::~SynchronizedCreateChan() = default;

void SynchronizedCreateChan::Take(std::shared_ptr<grpc::Channel>& chan, bool leader, std::string uri_in,
                                  bool found) {
  chan_ptr = chan;
  is_leader.store(leader);
  if (found) found_leader.store(true);
  uri = std::move(uri_in);
  ORVU_LOG(LogTopic::kEtcd, kLogDbg, "set chan leader={} uri={} found_leader={}", leader, uri, found);
}

void SynchronizedCreateChan::set_chan_ptr(std::shared_ptr<grpc::Channel>& chan, bool leader, std::string uri_in,
                                          bool found) {
  std::unique_lock<std::shared_mutex> lock(rw_lock);
  if (!chan_ptr || (!is_leader.load() && leader)) {
    Take(chan, leader, std::move(uri_in), found);
    return;
  }
  // If A was offered before the leader was known and B after, B replaces A and sets found_leader.
  // A later C of B's kind is dropped, but the leader's own channel still replaces B above.
  if (is_leader.load() || found_leader.load() || !found) return;
  Take(chan, false, std::move(uri_in), true);
}

std::set<std::string> SynchronizedCreateChan::LeaderUrls() {
  std::shared_lock<std::shared_mutex> lock(rw_lock);
  return leader_urls;
}

}  // namespace etcd
