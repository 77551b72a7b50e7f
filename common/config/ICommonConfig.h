// The settings every node kind shares: one configuration item per common key, filled by the
// common key table (AbstractConfig::LoadDefaults), plus the values derived at the end of loading
// (the channel-authentication hash, the network planes and the YAML document).
//
// Members are built empty here; keys and defaults come only from registration. Modules read the
// members directly (Val() or the value field). Workers and work queues read three of them
// through the QueueConfig interface of the threading layer.
//
// The YAML document is held behind a pointer so that this widely included header does not pull
// in yaml-cpp; code that reads it includes <yaml-cpp/yaml.h> and links yaml-cpp itself.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/config/ConfigItem.h"
#include "common/threading/QueueConfig.h"

namespace YAML {
class Node;
}

class ICommonConfig : public QueueConfig {
 public:
  // Net-plane name to (IPv4 CIDR text, IPv6 CIDR text), ordered by name.
  using CidrInfo = std::map<std::string, std::pair<std::string, std::string>>;

  ICommonConfig();
  virtual ~ICommonConfig();
  ICommonConfig(const ICommonConfig&) = delete;
  ICommonConfig& operator=(const ICommonConfig&) = delete;

  // Appends the file's lines, trimmed, without empty lines and "#" comments. Throws
  // InvalidConfigException "Failed to open file: <path>" when the file cannot be opened.
  static void LoadFileToStrings(const char* path, std::list<std::string>& lines);

  uint64_t QueueThresholdMs() const override { return queue_threshold_ms.Val(); }
  uint64_t CalcThresholdMs() const override { return calc_threshold_ms.Val(); }
  bool ResyncOplogDelayIgnoreReadonlyIo() const override {
    return resync_oplog_delay_ignore_readonly_io.Val();
  }

  // The YAML configuration document; a null node while yaml_cfg_file is empty.
  const YAML::Node& yaml_cfg() const { return *yaml_cfg_; }

  DynamicConfig<int> log_level;
  StaticConfig<std::string> log_file;

  StaticConfig<int> conn_client_port_udp_base;
  StaticConfig<int> conn_oss_port_udp;
  StaticConfig<int> conn_mds_port_udp;
  StaticConfig<int> conn_agent_port_udp;
  StaticConfig<int> conn_mgr_port_udp;
  StaticConfig<int> conn_user_port_udp_base;
  StaticConfig<int> conn_user_port_udp_shift;
  StaticConfig<int> conn_oss_port;
  StaticConfig<int> conn_mds_port;
  StaticConfig<int> conn_mgr_port;

  StaticConfig<bool> enable_multi_channel;
  DynamicConfig<unsigned int> nr_conn_socks_pernode;
  DynamicConfig<unsigned int> conn_fallback_secs;
  StaticConfig<unsigned int> rdma_buf_size;
  StaticConfig<unsigned int> rdma_buf_num;
  DynamicConfig<bool> enable_rdma_send_notify_mode;
  DynamicConfig<unsigned int> rdma_timeout_ms;
  DynamicConfig<unsigned int> rdma_conn_timeout_ms;
  DynamicConfig<unsigned int> rdma_submit_size_kb;  // storage servers only: empty key, 0 here
  StaticConfig<unsigned int> tcp_buf_size;
  StaticConfig<unsigned int> rdma_tos;

  StaticConfig<std::string> conn_rdma_excluded_ips;
  StaticConfig<std::string> conn_subnet_filter_file;
  StaticConfig<std::string> conn_ip_whitelist_file;
  StaticConfig<std::string> conn_ip_whitelist;
  StaticConfig<std::string> conn_auth_file;
  uint64_t conn_auth_hash = 0;  // 0: channel authentication off
  StaticConfig<std::string> cluster_addr;
  StaticConfig<unsigned int> zone_id;
  DynamicConfig<unsigned int> interval_update_osd_states;
  StaticConfig<unsigned int> timeout_osd_pending;
  StaticConfig<std::string> local_ip;
  StaticConfig<unsigned short> local_node_id;

  DynamicConfig<unsigned int> timeout_loop_sleep;
  DynamicConfig<unsigned int> timeout_sock_send;
  DynamicConfig<unsigned int> timeout_sock_recv;
  DynamicConfig<unsigned int> timeout_sock_conn_ms;
  DynamicConfig<int> timeout_recv_polling_ms;
  DynamicConfig<unsigned int> tcp_keep_idle_secs;
  DynamicConfig<unsigned int> tcp_keep_interval_secs;
  DynamicConfig<unsigned int> tcp_keep_count;

  StaticConfig<unsigned int> s3_aws_file_executor_nr;
  StaticConfig<unsigned long> s3_aws_sfile_size;
  StaticConfig<unsigned long> s3_aws_multi_buffer_size;
  StaticConfig<unsigned int> s3_aws_multi_executor_nr;
  StaticConfig<unsigned int> s3_aws_client_max_connections;
  StaticConfig<unsigned int> s3_aws_client_request_timeout_ms;
  StaticConfig<bool> prefer_ipv6;

  DynamicConfig<unsigned long> queue_threshold_ms;
  DynamicConfig<unsigned long> calc_threshold_ms;
  StaticConfig<std::string> etcd_user_name;
  StaticConfig<std::string> etcd_user_password;  // a credential: never shown
  DynamicConfig<bool> resync_oplog_delay_ignore_readonly_io;
  DynamicConfig<unsigned int> resync_timeout_sec;  // storage servers only: empty key, 0 here
  StaticConfig<unsigned long> rlimit_nofile;
  StaticConfig<std::string> cidr_priority_file;

  CidrInfo cidr_info;
  StaticConfig<std::string> yaml_cfg_file;

  // Guards the value of cluster_addr, which the management-address query rewrites at run time.
  mutable std::shared_mutex cluster_addr_lock;

 protected:
  std::unique_ptr<YAML::Node> yaml_cfg_;
};
