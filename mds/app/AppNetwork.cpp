// The local network: NIC detection with the white lists, the peer filters, the request factory,
// and the network-plane (CIDR) tables with their queries.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/config/Config.h"
#include "common/net/sock/NetworkCard.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/SocketTk.h"
#include "mds/app/App.h"
#include "mds/app/IPWhiteList.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/stats/MetaNodeOpStats.h"

namespace {

// An unset or missing filter file gives an empty filter.
std::unique_ptr<NetFilter> LoadFilter(const std::string& path) {
  auto filter = std::make_unique<NetFilter>();
  struct stat st;
  // Any stat failure counts as a missing file, so loading is attempted only for a path that
  // exists. The caller gets a non-null filter either way.
  if (path.empty() || stat(path.c_str(), &st) != 0) return filter;
  std::list<std::string> lines;
  ICommonConfig::LoadFileToStrings(path.c_str(), lines);
  filter->ParsefilterList(lines);
  return filter;
}

void SortNics(std::list<NicAddress>& nics, bool preferIpv6) {
  nics.sort([preferIpv6](const NicAddress& a, const NicAddress& b) {
    return NetworkCard::NicAddrComp(a, b, preferIpv6);
  });
}

}  // namespace

void App::initBasicNetwork() {
  std::string cluster_addr;
  {
    // The shared lock covers only the copy of the string, so the check below works on a stable
    // value without holding up writers.
    std::shared_lock<std::shared_mutex> lock(config_->cluster_addr_lock);
    cluster_addr = config_->cluster_addr.Val();
  }
  if (cluster_addr.empty()) throw InvalidConfigException("cluster addr undefined");

  net_filter_ = LoadFilter(config_->conn_subnet_filter_file.Val());
  tcp_filter_ = LoadFilter(config_->conn_rdma_excluded_ips.Val());

  std::list<NicAddress> found;
  if (host_env_.interfaces != nullptr) {
    // An injected RDMA probe is consulted only together with injected interfaces. Without one, the
    // system probe is paired with the injected interfaces.
    const RdmaCapabilityProbe& rdma = host_env_.rdma ? *host_env_.rdma : NetworkCard::SystemRdma();
    NetworkCard::FindAllNics(found, config_->yaml_cfg(), false, *host_env_.interfaces, rdma);
  } else {
    NetworkCard::FindAllNics(found, config_->yaml_cfg(), false);
  }
  // Copied before the general white list trims the list, so that a sync white list can still pick
  // NICs the general one rejects.
  std::list<NicAddress> sync_candidates = found;

  const bool prefer_ipv6 = config_->prefer_ipv6.Val();
  IPWhiteList(config_->conn_ip_whitelist_file.Val(), false).FilterAndSort(found, prefer_ipv6);
  if (found.empty()) throw InvalidConfigException("Couldn't find any usable NIC");

  IPWhiteList sync_white_list(config_->sync_ip_whitelist_file.Val(), false);
  if (sync_white_list.empty()) {
    // Without a sync white list the sync connections prefer the addresses the others use last.
    sync_candidates.assign(found.rbegin(), found.rend());
    int32_t position = 0;
    for (NicAddress& nic : sync_candidates) nic.metric = position++;
    SortNics(sync_candidates, prefer_ipv6);
  } else {
    sync_white_list.FilterAndSort(sync_candidates, prefer_ipv6);
  }
  if (sync_candidates.empty()) throw InvalidConfigException("Couldn't find any usable sync nics");

  // Both lists are built before the lock is taken, which then covers just the two pointer swaps. A
  // reader holding an earlier pointer keeps its old list intact.
  auto local = std::make_shared<std::list<NicAddress>>(std::move(found));
  auto sync = std::make_shared<std::list<NicAddress>>(std::move(sync_candidates));
  {
    std::lock_guard<std::mutex> lock(nic_lists_mutex_);
    local_nic_list_ = std::move(local);
    sync_nic_list_ = std::move(sync);
  }

  msg_factory_ = std::make_unique<NetMessageFactory>();
}

void App::InitCidrSubnet() {
  for (const auto& [name, texts] : config_->cidr_info) {
    std::vector<IpSubnet> subnets;
    for (const std::string* text : {&texts.first, &texts.second}) {
      if (text->empty()) continue;
      IpSubnet subnet;
      // A text that fails to parse is left out, but the plane is still registered below under its
      // name and id.
      if (IpSubnet::Parse(*text, "network plane", &subnet)) subnets.push_back(subnet);
    }
    cidr_subnets_[name] = std::move(subnets);
    // The id is the size before the push, hence the name's index in cidr_names_: the first plane
    // gets 0, the second 1. IdToCidr relies on this match.
    cidr_ids_[name] = static_cast<int>(cidr_names_.size());
    cidr_names_.push_back(name);
  }
}

unsigned long App::CidrCount() { return cidr_names_.size(); }

int App::CidrToId(const std::string& cidr) {
  auto it = cidr_ids_.find(cidr);
  return it == cidr_ids_.end() ? -1 : it->second;
}

std::string App::IdToCidr(int id) {
  // The sign test must precede the cast, since a negative id would become a huge index. The -1
  // that CidrToId returns for an unknown name thus maps to an empty string.
  if (id < 0 || static_cast<size_t>(id) >= cidr_names_.size()) return "";
  return cidr_names_[static_cast<size_t>(id)];
}

bool App::CheckCidr(const std::string& cidr) { return cidr_subnets_.count(cidr) != 0; }

std::string App::QueryCidrByIp(IpAddr& ip) {
  const bool loopback = SocketTk::IsLoopbackAddr(&ip);
  for (const auto& [name, subnets] : cidr_subnets_) {
    // A plane without subnets matches every address, and a loopback address takes the first plane
    // iterated, so iteration order decides between several matches.
    if (subnets.empty() || loopback) return name;
    for (const IpSubnet& subnet : subnets) {
      if (subnet.Matches(ip)) return name;
    }
  }
  return "";
}

bool App::UpdateNodeStatsClientUuid(unsigned node_id, const std::string& uuid) {
  // Without a stats object the short circuit returns false and nothing is called.
  return node_op_stats_ && node_op_stats_->UpdateNodeStatsClientUuid(node_id, uuid);
}

bool App::DeleteNodeStatsRecord(unsigned node_id) {
  return node_op_stats_ && node_op_stats_->DeleteNodeStatsRecord(node_id);
}

std::shared_ptr<std::list<NicAddress>> App::local_nic_list_ptr() {
  // The lock guards the pointer copy, not the list itself, which the caller shares with other
  // holders.
  std::lock_guard<std::mutex> lock(nic_lists_mutex_);
  return local_nic_list_;
}

std::shared_ptr<std::list<NicAddress>> App::sync_nic_list_ptr() {
  std::lock_guard<std::mutex> lock(nic_lists_mutex_);
  return sync_nic_list_;
}
