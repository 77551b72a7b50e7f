/*
 * Checks how a metadata server configuration is put together: from built-in default texts, then a
 * config file, then command line arguments, with thread counts worked out from the result. Most
 * tests build a MetaConfig through LoadConfig inside their own ScratchDir and compare typed
 * values. Refusals go through LoadError, which turns the exception into text so that whole
 * messages can be compared. A central table of keys pins the registry, while other tests pin the
 * values that differ from their default text. The rest covers printing with the password masked,
 * the list file readers and the epoch counter.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "common/config/Config.h"
#include "common/config/SettingDefaults.h"
#include "common/toolkit/Logger.h"
#include "common/toolkit/NamedException.h"
#include "tests/common/config/ConfigTestUtil.h"
#include "tests/support/BuildPaths.h"

namespace {

// One expected registry entry. The fields are filled by position, so their order must match the
// rows of the table below.
struct KeyRow {
  const char* key;
  // True when the item reports IsDynamic().
  bool dynamic;
  // Must be spelled exactly as TypeOf returns it, since the two are compared as strings.
  const char* type;
  // The default as written, before parsing: "1m" stays "1m" here and is not turned into 1048576.
  // The value in use can differ from it, as the DefaultValues test shows.
  const char* default_text;
};

// Every key of the metadata server with its item kind, value type and default text.
const std::vector<KeyRow> kMdsKeys = {
    {"calc_threshold_ms", true, "unsigned long", "1500"},
    {"cfg_file", false, "std::string", ""},
    {"cidr_priority_file", false, "std::string", "/etc/orvu/net_plane.yaml"},
    {"clientstats_payload_limit", true, "unsigned int", "1m"},
    {"cluster_addr", false, "std::string", ""},
    {"conn_agent_port_udp", false, "int", "7003"},
    {"conn_auth_file", false, "std::string", ""},
    {"conn_client_port_udp_base", false, "int", "7004"},
    {"conn_comm_bufsize", false, "unsigned int", "1m"},
    {"conn_fallback_secs", true, "unsigned int", "900"},
    {"conn_ip_whitelist", false, "std::string", ""},
    {"conn_ip_whitelist_file", false, "std::string", "/etc/orvu/ipwhitelist"},
    {"conn_mds_port", false, "int", "7001"},
    {"conn_mds_port_udp", false, "int", "7001"},
    {"conn_mgr_port", false, "int", "7000"},
    {"conn_mgr_port_udp", false, "int", "7000"},
    {"conn_oss_port", false, "int", "7002"},
    {"conn_oss_port_udp", false, "int", "7002"},
    {"conn_rdma_excluded_ips", false, "std::string", ""},
    {"conn_subnet_filter_file", false, "std::string", "/etc/orvu/net"},
    {"conn_user_port_udp_base", false, "int", "7100"},
    {"conn_user_port_udp_shift", false, "int", "60"},
    {"debug_resync_oplog_rpc_sleep_ms", true, "unsigned int", "0"},
    {"dir_threshold", true, "unsigned int", "10000000"},
    {"enable_client_acl", false, "bool", "true"},
    {"enable_client_xattr", false, "bool", "true"},
    {"enable_debug_delete_sessions", false, "bool", "false"},
    {"enable_down_when_stop", true, "bool", "false"},
    {"enable_export_link_cf", true, "bool", "true"},
    {"enable_mds_record_read", false, "bool", "false"},
    {"enable_listener_numa_affinity", false, "bool", "false"},
    {"enable_multi_channel", false, "bool", "false"},
    {"enable_polling_mode", true, "bool", "false"},
    {"enable_rdma_send_notify_mode", true, "bool", "false"},
    {"enable_redo_log", true, "bool", "true"},
    {"enable_rof", true, "bool", "false"},
    {"enable_throttle_logsync", true, "bool", "true"},
    {"enable_user_msg_queue", false, "bool", "false"},
    {"enable_worker_numa_affinity", false, "bool", "false"},
    {"etcd_user_name", false, "std::string", ""},
    {"etcd_user_password", false, "std::string", ""},
    {"gc_err_scan_interval_sec", true, "long", "3600"},
    {"gc_pefer_projquota_id", true, "unsigned long", "0"},
    {"gc_work_pause", true, "bool", "false"},
    {"inode_full_ratio", true, "double", "0.95"},
    {"interval_update_osd_states", true, "unsigned int", "0"},
    {"local_ip", false, "std::string", ""},
    {"local_node_id", false, "unsigned short", "0"},
    {"lock_grant_nr_retries", true, "unsigned int", "15"},
    {"lock_grant_wait_ms", true, "unsigned int", "333"},
    {"lock_timeout_ms", true, "unsigned long", "3000"},
    {"log_file", false, "std::string", "/var/log/orvu-mds.log"},
    {"log_level", true, "int", "3"},
    {"master_switch_delay_ms", false, "unsigned int", "120000"},
    {"mds_data_dir", false, "std::string", "/data/mds"},
    {"meta_dir_cache_limit", true, "unsigned int", "1024000"},
    {"mirror_rpc_timeout_ms", true, "unsigned long", "120000"},
    {"nr_bucketlink", true, "unsigned int", "4"},
    {"nr_conn_listeners", true, "unsigned int", "2"},
    {"nr_conn_socks_pernode", true, "unsigned int", "128"},
    {"nr_max_gc_per_second", true, "unsigned int", "4000"},
    {"nr_parallel_strips_per_file", true, "unsigned int", "16"},
    {"nr_threads_close", true, "unsigned int", "0"},
    {"nr_threads_comm", true, "unsigned int", "0"},
    {"nr_threads_control", true, "unsigned int", "6"},
    {"nr_threads_gc", true, "unsigned int", "8"},
    {"nr_threads_logsync", true, "unsigned int", "0"},
    {"nr_threads_migrate", true, "unsigned int", "8"},
    {"msg_recv_timeout_ms", true, "unsigned int", "5000"},
    {"lock_id_max_len", true, "unsigned int", "1024"},
    {"lock_waiters_per_client", true, "unsigned int", "64"},
    {"listing_max_entries", true, "unsigned int", "4096"},
    {"listener_buffer_bytes", true, "unsigned int", "64m"},
    {"conn_unauth_max_msgs", true, "unsigned int", "3"},
    {"conn_unauth_msg_max_len", true, "unsigned int", "256"},
    {"conn_idle_timeout_sec", true, "unsigned int", "1800"},
    {"open_files_per_client", true, "unsigned int", "65536"},
    {"sessions_per_client_addr", true, "unsigned int", "64"},
    {"nr_threads_redo", true, "unsigned int", "4"},
    {"nr_threads_s3_gc", true, "unsigned int", "16"},
    {"nr_threads_s3_get", true, "unsigned int", "0"},
    {"nr_threads_s3_put", true, "unsigned int", "0"},
    {"nr_threads_s3_scan", false, "unsigned int", "10"},
    {"nr_threads_s3_unlink", true, "unsigned int", "0"},
    {"nr_threads_stale_clean", true, "unsigned int", "4"},
    {"nr_threads_treesync", true, "unsigned int", "6"},
    {"nr_threads_unlink", true, "unsigned int", "0"},
    {"nr_work_queues", false, "unsigned int", "2"},
    {"nr_workers", true, "unsigned int", "0"},
    {"numa_zone_bind", false, "int", ""},
    {"osd_down_timeout_sec", true, "unsigned int", "30"},
    {"prefer_ipv6", false, "bool", "false"},
    {"queue_threshold_ms", true, "unsigned long", "500"},
    {"rdma_buf_num", false, "unsigned int", "40"},
    {"rdma_buf_size", false, "unsigned int", "32768"},
    {"rdma_conn_timeout_ms", true, "unsigned int", "1000"},
    {"rdma_timeout_ms", true, "unsigned int", "1000"},
    {"rdma_tos", false, "unsigned int", "0"},
    {"resync_oplog_check_interval_nr", true, "unsigned long", "50000"},
    {"resync_oplog_delay_ignore_readonly_io", true, "bool", "true"},
    {"resync_oplog_delay_io_ms", true, "unsigned int", "100"},
    {"resync_oplog_distance_diff", true, "unsigned long", "10000"},
    {"resync_oplog_worker_queue_size", false, "int", "10000"},
    {"rlimit_nofile", false, "unsigned long", "50000000"},
    {"s3_aws_client_max_connections", false, "unsigned int", "256"},
    {"s3_aws_client_request_timeout_ms", false, "unsigned int", "300000"},
    {"s3_aws_file_executor_nr", false, "unsigned int", "32"},
    {"s3_aws_multi_buffer_size", false, "unsigned long", "8M"},
    {"s3_aws_multi_executor_nr", false, "unsigned int", "32"},
    {"s3_aws_sfile_size", false, "unsigned long", "50M"},
    {"s3_flush_limit", true, "unsigned int", "4"},
    {"s3_scan_wait_sec", true, "unsigned int", "5"},
    {"scan_batch_size", true, "unsigned int", "100000"},
    {"space_full_ratio", true, "double", "0.95"},
    {"stripe_count", false, "unsigned int", "4"},
    {"stripe_size", false, "unsigned int", "512k"},
    {"support_standby", false, "bool", "false"},
    {"sync_batch_size", true, "long", "200000"},
    {"sync_ip_whitelist_file", false, "std::string", "/etc/orvu/ipwhitelist-sync"},
    {"tcp_buf_size", false, "unsigned int", "4194304"},
    {"tcp_keep_count", true, "unsigned int", "3"},
    {"tcp_keep_idle_secs", true, "unsigned int", "3"},
    {"tcp_keep_interval_secs", true, "unsigned int", "1"},
    {"timeout_loop_sleep", true, "unsigned int", "3"},
    {"timeout_osd_pending", false, "unsigned int", "15"},
    {"timeout_recv_polling_ms", true, "int", "5000"},
    {"timeout_sock_conn_ms", true, "unsigned int", "5000"},
    {"timeout_sock_recv", true, "unsigned int", "0"},
    {"timeout_sock_send", true, "unsigned int", "0"},
    {"worker_bufsize", false, "unsigned int", "4m"},
    {"yaml_cfg_file", false, "std::string", ""},
    {"zone_id", false, "unsigned int", "0"},
};

// Finds the value type behind a ConfigItem pointer by trying a dynamic_cast to each BaseConfig
// instantiation. The instantiations are unrelated types, so at most one plain BaseConfig matches
// and int is never mistaken for unsigned int. A key with a new value type needs a line here as
// well as its row in the table.
std::string TypeOf(ConfigItem* item) {
  if (dynamic_cast<BaseConfig<bool>*>(item)) return "bool";
  if (dynamic_cast<BaseConfig<double>*>(item)) return "double";
  if (dynamic_cast<BaseConfig<int>*>(item)) return "int";
  if (dynamic_cast<BaseConfig<long>*>(item)) return "long";
  if (dynamic_cast<BaseConfig<std::string>*>(item)) return "std::string";
  if (dynamic_cast<BaseConfig<unsigned int>*>(item)) return "unsigned int";
  if (dynamic_cast<BaseConfig<unsigned long>*>(item)) return "unsigned long";
  if (dynamic_cast<BaseConfig<unsigned short>*>(item)) return "unsigned short";
  // Matches no type in the table, so an item of an unlisted type, or a null item, fails the
  // comparison instead of passing unnoticed.
  return "?";
}

// Loads a configuration only for its outcome and drops the result. Only InvalidConfigException
// becomes text; an exception of another type leaves the function and fails the calling test.
std::string LoadError(const ScratchDir& dir, std::vector<std::string> args) {
  try {
    LoadConfig(dir, std::move(args));
  } catch (const InvalidConfigException& e) {
    return e.what();
  }
  // A marker rather than an empty string, so that a load that succeeds can't be confused with an
  // exception whose message is empty.
  return "<no error>";
}

// The size check and the lookups work together: the table has 132 distinct keys, so a registry of
// 132 entries that contains each of them can hold nothing else. Adding or removing a key means
// changing both the number and the table.
TEST(ConfigRegistryTest, HoldsExactlyTheServerKeys) {
  MetaConfig config;
  const auto& registry = config.registry();
  EXPECT_EQ(registry.size(), 132u);
  for (const KeyRow& row : kMdsKeys) {
    auto it = registry.find(row.key);
    // ASSERT rather than EXPECT, because the next line dereferences the iterator and a missing key
    // would make that undefined behaviour.
    ASSERT_NE(it, registry.end()) << row.key;
    ConfigItem* item = it->second;
    EXPECT_EQ(item->Key(), row.key);
    EXPECT_EQ(item->Default(), row.default_text) << row.key;
    EXPECT_EQ(item->IsDynamic(), row.dynamic) << row.key;
    EXPECT_EQ(TypeOf(item), row.type) << row.key;
  }
  // These keys must stay out of the metadata server's registry; a file that sets
  // rdma_submit_size_kb is refused as having an unknown key.
  for (const char* storage_only : {"rdma_submit_size_kb", "resync_timeout_sec"}) {
    EXPECT_EQ(registry.count(storage_only), 0u) << storage_only;
  }
}

TEST(ConfigRegistryTest, DefaultValues) {
  // Built this way the object gets its defaults from the explicit LoadDefaults call, which
  // therefore has to come before the values are read.
  AbstractConfig common(0, nullptr);
  common.LoadDefaults(false);
  EXPECT_EQ(common.registry().size(), 56u);
  EXPECT_EQ(common.log_file.Val(), "");
  // The common default is 6 while the server's is 128, so the server class replaces some shared
  // defaults. log_file differs in the same way.
  EXPECT_EQ(common.nr_conn_socks_pernode.Val(), 6u);
  EXPECT_EQ(common.s3_aws_multi_buffer_size.Val(), 8388608u);
  EXPECT_EQ(common.s3_aws_file_executor_nr.Val(), 32u);

  MetaConfig mds;
  EXPECT_EQ(mds.log_file.Val(), "/var/log/orvu-mds.log");
  EXPECT_EQ(mds.nr_conn_socks_pernode.Val(), 128u);
  EXPECT_EQ(mds.s3_aws_sfile_size.Val(), 52428800u);
  // Default() keeps the registered text while Val() and StrVal() give the value in use, and the
  // two may differ: the text says 8M, yet the server runs with 5M, which is 5 x 1048576 = 5242880.
  // The next three limits also end up below their default texts, 32 becoming 1 twice and 256
  // becoming 16.
  EXPECT_EQ(mds.s3_aws_multi_buffer_size.Default(), "8M");
  EXPECT_EQ(mds.s3_aws_multi_buffer_size.Val(), 5242880u);
  EXPECT_EQ(mds.s3_aws_multi_buffer_size.StrVal(), "5M");
  EXPECT_EQ(mds.s3_aws_file_executor_nr.Val(), 1u);
  EXPECT_EQ(mds.s3_aws_multi_executor_nr.Val(), 1u);
  EXPECT_EQ(mds.s3_aws_client_max_connections.Val(), 16u);
  EXPECT_EQ(mds.tcp_buf_size.Val(), 4194304u);
  EXPECT_EQ(mds.worker_bufsize.Val(), 4194304u);
  EXPECT_EQ(mds.stripe_size.Val(), 524288u);
  // The default text of this key is empty, and the resulting value is -1 rather than 0.
  EXPECT_EQ(mds.numa_zone_bind.Val(), -1);
  EXPECT_EQ(mds.inode_full_ratio.Val(), 0.95);
  EXPECT_TRUE(mds.resync_oplog_delay_ignore_readonly_io.Val());
  EXPECT_EQ(mds.QueueThresholdMs(), 500u);
  EXPECT_EQ(mds.CalcThresholdMs(), 1500u);
  EXPECT_TRUE(mds.ResyncOplogDelayIgnoreReadonlyIo());
  // The member exists in MetaConfig but is not registered for this server, so it has no key name
  // and keeps the zero value.
  EXPECT_TRUE(mds.rdma_submit_size_kb.Key().empty());
  EXPECT_EQ(mds.rdma_submit_size_kb.Val(), 0u);
}

// What the server answers before it read a configuration, and what the test applications answer,
// is what an empty configuration file gives.
TEST(ConfigRegistryTest, SettingDefaultsAreTheKeysDefaults) {
  // Each pair holds the same default in two places, the key's own text and a compiled-in constant.
  // Changing one without the other fails here, and without this check code that runs before a
  // configuration is read would answer differently from code that runs after.
  MetaConfig mds;
  EXPECT_EQ(mds.space_full_ratio.Val(), setting_defaults::kSpaceFullRatio);
  EXPECT_EQ(mds.inode_full_ratio.Val(), setting_defaults::kInodeFullRatio);
  EXPECT_EQ(mds.dir_threshold.Val(), setting_defaults::kDirThreshold);
  EXPECT_EQ(mds.meta_dir_cache_limit.Val(), setting_defaults::kMetaDirCacheLimit);
  EXPECT_EQ(mds.enable_client_acl.Val(), setting_defaults::kEnableClientAcl);
  EXPECT_EQ(mds.enable_client_xattr.Val(), setting_defaults::kEnableClientXattr);
  EXPECT_EQ(mds.scan_batch_size.Val(), setting_defaults::kScanBatchSize);
  EXPECT_EQ(mds.conn_mds_port.Val(), setting_defaults::kConnMdsPort);
  EXPECT_EQ(mds.conn_mds_port_udp.Val(), setting_defaults::kConnMdsPortUdp);
  EXPECT_EQ(mds.sync_batch_size.Val(), setting_defaults::kSyncBatchSize);
  EXPECT_EQ(mds.resync_oplog_worker_queue_size.Val(), setting_defaults::kResyncOplogWorkerQueueSize);
  EXPECT_EQ(mds.enable_throttle_logsync.Val(), setting_defaults::kEnableThrottleLogsync);
  EXPECT_EQ(mds.resync_oplog_check_interval_nr.Val(), setting_defaults::kResyncOplogCheckIntervalNr);
  EXPECT_EQ(mds.resync_oplog_distance_diff.Val(), setting_defaults::kResyncOplogDistanceDiff);
  EXPECT_EQ(mds.resync_oplog_delay_io_ms.Val(), setting_defaults::kResyncOplogDelayIoMs);
  EXPECT_EQ(mds.master_switch_delay_ms.Val(), setting_defaults::kMasterSwitchDelayMs);
  EXPECT_EQ(mds.nr_max_gc_per_second.Val(), setting_defaults::kNrMaxGcPerSecond);
  EXPECT_EQ(mds.timeout_osd_pending.Val(), setting_defaults::kTimeoutOsdPendingSecs);
  EXPECT_EQ(mds.timeout_loop_sleep.Val(), setting_defaults::kTimeoutLoopSleepSecs);
  EXPECT_EQ(mds.osd_down_timeout_sec.Val(), setting_defaults::kOsdDownTimeoutSecs);
  EXPECT_EQ(mds.lock_timeout_ms.Val(), setting_defaults::kLockTimeoutMs);
  EXPECT_EQ(mds.mds_data_dir.Val(), setting_defaults::kMdsDataDir);
}

TEST(ConfigLoadTest, CommandLineWinsOverFileAndLaterLinesWin) {
  ScratchDir dir;
  // Each line covers one parsing rule: comments with and without indentation, a blank line, spaces
  // around '=' or none, a repeated key, a '#' inside a value, a tab in front with blanks and a
  // carriage return behind, and a last line with neither '=' nor newline.
  std::string cfg = dir.Write("mds.conf",
                              "# a comment line\n"
                              "  \t# indented comment\n"
                              "\n"
                              "nr_workers = 8\n"
                              "log_level=2\n"
                              "log_level = 4\n"
                              "cluster_addr = a # b\n"
                              "\tmds_data_dir=/srv/mds  \r\n"
                              "enable_polling_mode");
  auto config = LoadConfig(dir, {"cfg_file=" + cfg, "nr_workers=16"});
  EXPECT_EQ(config->nr_workers.Val(), 16u);
  EXPECT_EQ(config->log_level.Val(), 4);
  // A '#' starts a comment only at the beginning of a line; after a value has begun it is part of
  // the value.
  EXPECT_EQ(config->cluster_addr.Val(), "a # b");
  EXPECT_EQ(config->mds_data_dir.Val(), "/srv/mds");
  EXPECT_FALSE(config->enable_polling_mode.Val()) << "a line without '=' gives the empty text";
  // Applying a key takes it out of kv_map, so after a strict load nothing may be left over.
  EXPECT_TRUE(config->kv_map.empty());
}

TEST(ConfigLoadTest, DefaultsOnly) {
  ScratchDir dir;
  auto plain = LoadConfig(dir, {});
  EXPECT_EQ(plain->cfg_file.Val(), "");
  EXPECT_EQ(plain->mds_data_dir.Val(), "/data/mds");
}

// The config file is read once, from the path given on the command line. A cfg_file line inside it
// is stored like another value but not followed, so stripe_count stays 5 and the 9 of the second
// file is never seen.
TEST(ConfigLoadTest, CfgFileNamedInsideTheFileReadsNothingMore) {
  ScratchDir dir;
  std::string second = dir.Write("second.conf", "stripe_count = 9\n");
  std::string first = dir.Write("first.conf", "cfg_file = " + second + "\nstripe_count = 5\n");
  auto config = LoadConfig(dir, {"cfg_file=" + first});
  EXPECT_EQ(config->stripe_count.Val(), 5u);
  EXPECT_EQ(config->cfg_file.Val(), first) << "the command line is applied after the file";
}

TEST(ConfigLoadTest, Refusals) {
  ScratchDir dir;
  // enable_rof is a registered key, yet setting it is refused as an unknown key, both from a file
  // and from the command line.
  std::string cluster_default = dir.Write("rof.conf", "enable_rof = true\n");
  std::string storage_key = dir.Write("storage.conf", "rdma_submit_size_kb = 4\n");
  std::string misspelt = dir.Write("misspelt.conf", "conn_mds_prot = 7001\n");
  std::string with_tmp = dir.Write("tmp.conf", "stripe_count = 5\n");
  // A leftover "<config file>.tmpfile" next to the config file blocks the load, even when it is
  // empty and the config file itself is valid.
  dir.Write("tmp.conf.tmpfile", "");
  std::string with_tmp_dir = dir.Write("tmpdir.conf", "");
  // The same name as a directory blocks the load too, so what counts is that the path exists and
  // not what kind of file it is.
  mkdir((with_tmp_dir + ".tmpfile").c_str(), 0700);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Command line keys are taken literally: no leading dashes are removed and no blanks are
  // trimmed, so "stripe_count =1" names the unknown key 'stripe_count ' with its trailing space.
  // In a file, blanks around '=' are allowed. Messages are compared whole, which makes their
  // wording part of what is tested.
  const std::vector<Case> cases = {
      {{"foo=1"}, "The config argument 'foo' is invalid in the command line (unknown key)"},
      {{"foo"}, "The config argument 'foo' is invalid in the command line (unknown key)"},
      {{"--log_level=3"}, "The config argument '--log_level' is invalid in the command line (unknown key)"},
      {{"stripe_count =1"},
       "The config argument 'stripe_count ' is invalid in the command line (unknown key)"},
      {{"enable_rof=true"}, "The config argument 'enable_rof' is invalid in the command line (unknown key)"},
      // A key of the file is reported as the file's, a misspelt one in particular.
      {{"cfg_file=" + cluster_default},
       "The config argument 'enable_rof' is invalid in " + cluster_default + " (unknown key)"},
      {{"cfg_file=" + storage_key},
       "The config argument 'rdma_submit_size_kb' is invalid in " + storage_key + " (unknown key)"},
      {{"cfg_file=" + misspelt, "conn_mds_port=7001"},
       "The config argument 'conn_mds_prot' is invalid in " + misspelt + " (unknown key)"},
      {{"cfg_file=" + with_tmp}, "Temp config file '" + with_tmp + ".tmpfile' exists!"},
      {{"cfg_file=" + with_tmp_dir}, "Temp config file '" + with_tmp_dir + ".tmpfile' exists!"},
      {{"s3_aws_multi_buffer_size=1023K"},
       "The value of cfg argument 's3_aws_multi_buffer_size' is invalid: '1023K' in the command line"},
      {{"s3_aws_sfile_size=010k"},
       "The value of cfg argument 's3_aws_sfile_size' is invalid: '010k' in the command line"},
      // Keys are applied in byte order, so the first unknown key in that order is reported.
      {{"zzz=1", "aaa=1"}, "The config argument 'aaa' is invalid in the command line (unknown key)"},
  };
  // The failure text uses the first argument, so each case needs at least one.
  for (const Case& c : cases) EXPECT_EQ(LoadError(dir, c.args), c.message) << c.args[0];
}

// Texts that the plain parse used to turn silently into some other value (0, a wrapped or
// clamped number, false, a default) are refused at start, naming the key, the text and where it
// was given; the texts that always meant what they say still load.
TEST(ConfigLoadTest, StartRefusesTextsItsTypeCannotHold) {
  ScratchDir dir;
  // One key and text, tried from both sources. The reason is the part that the error message puts
  // in parentheses.
  struct Case {
    std::string key;
    std::string text;
    std::string why;  // empty: the text loads
  };
  // Many rows sit on a limit. Port 70001 would wrap to 70001 - 65536 = 4465 in 16 bits, so 70001
  // must be refused while a written 4465 loads. "4g" is 4294967296, one more than an unsigned int
  // can hold. conn_user_port_udp_shift is an offset and not a port, so 70000 is accepted there. An
  // empty text is refused for the int keys listed but accepted for the unsigned stripe_count.
  const std::vector<Case> cases = {
      {"conn_mds_port", "70001", "out of range 0..65535"},
      {"conn_mds_port", "-1", "out of range 0..65535"},
      {"conn_mgr_port_udp", "65536", "out of range 0..65535"},
      {"conn_mds_port", "4465", ""},
      {"conn_mds_port", "0", ""},
      {"conn_user_port_udp_shift", "70000", ""},
      {"conn_mds_port", "7001x", "not a whole number"},
      {"conn_mds_port", "0x10", "not a whole number"},
      {"enable_client_acl", "maybe", "not a boolean (true, false, yes, no, on, off, 1, 0)"},
      {"enable_client_acl", "2", "not a boolean (true, false, yes, no, on, off, 1, 0)"},
      {"enable_client_acl", "False", ""},
      {"enable_client_acl", "no", ""},
      {"enable_client_acl", "ON", ""},
      {"enable_client_acl", "0", ""},
      {"log_level", "abc", "not a whole number"},
      {"log_level", "9", "out of range 0..5"},
      {"log_level", "-1", "out of range 0..5"},
      {"log_level", "5", ""},
      {"log_level", "", "not a whole number"},
      {"conn_mds_port", "", "not a whole number"},
      {"worker_bufsize", "4q", "not a size (digits and one of the units K, M, G, T, P, E)"},
      {"worker_bufsize", "m", "not a size (digits and one of the units K, M, G, T, P, E)"},
      {"worker_bufsize", "-4m", "not a size (digits and one of the units K, M, G, T, P, E)"},
      {"worker_bufsize", "4g", "out of range 0..4294967295"},
      {"worker_bufsize", "4m", ""},
      {"worker_bufsize", "32K", ""},
      {"worker_bufsize", "65536", ""},
      {"stripe_count", "4294967296", "out of range 0..4294967295"},
      {"stripe_count", "-1", "out of range 0..4294967295"},
      {"stripe_count", "99999999999999999999999999999999", "out of range 0..4294967295"},
      {"stripe_count", "007", ""},
      // The ranges a run-time change must keep hold at start as well.
      {"sync_batch_size", "1", "Value must in [2, 9223372036854775807], but curr is 1"},
      {"sync_batch_size", "2", ""},
      {"nr_conn_listeners", "65", "Value must in [1, 64], but curr is 65"},
      {"nr_conn_socks_pernode", "0", "Value must in [1, 1024], but curr is 0"},
      {"stripe_count", "", ""},
  };
  for (const Case& c : cases) {
    // The part of the message that both sources share. Only the name of the source and the reason
    // differ, so each text is checked once as an argument and once as a line of a file.
    const std::string head = "The value of cfg argument '" + c.key + "' is invalid: '" + c.text + "' in ";
    const std::string from_args = LoadError(dir, {c.key + "=" + c.text});
    const std::string file = dir.Write("one.conf", c.key + " = " + c.text + "\n");
    const std::string from_file = LoadError(dir, {"cfg_file=" + file});
    // An empty reason marks a text that must load, and it must do so from both sources.
    if (c.why.empty()) {
      EXPECT_EQ(from_args, "<no error>") << c.key << "=" << c.text;
      EXPECT_EQ(from_file, "<no error>") << c.key << "=" << c.text;
    } else {
      EXPECT_EQ(from_args, head + "the command line (" + c.why + ")") << c.key << "=" << c.text;
      EXPECT_EQ(from_file, head + file + " (" + c.why + ")") << c.key << "=" << c.text;
    }
  }
  // A text given on the command line over the file's is reported as the command line's.
  const std::string file = dir.Write("both.conf", "log_level = 3\n");
  EXPECT_EQ(LoadError(dir, {"cfg_file=" + file, "log_level=7"}),
            "The value of cfg argument 'log_level' is invalid: '7' in the command line (out of range 0..5)");
  // The values really are the ones written.
  auto loaded = LoadConfig(dir, {"conn_mds_port=4465", "enable_client_acl=no", "worker_bufsize=32K"});
  EXPECT_EQ(loaded->conn_mds_port.Val(), 4465);
  EXPECT_FALSE(loaded->enable_client_acl.Val());
  EXPECT_EQ(loaded->worker_bufsize.Val(), 32u * 1024);
}

// The types no server key of this table uses at start: decimals and number lists.
TEST(ConfigLoadTest, CheckTextOfDecimalsAndLists) {
  EXPECT_EQ(cfg::CheckText<double>("0.95", kCfgInNormal), "");
  EXPECT_EQ(cfg::CheckText<double>(".5", kCfgInNormal), "");
  EXPECT_EQ(cfg::CheckText<double>("0.9x", kCfgInNormal), "not a decimal number");
  EXPECT_EQ(cfg::CheckText<double>("1e999", kCfgInNormal), "not a decimal number");
  EXPECT_EQ(cfg::CheckText<std::set<int>>("1,3-5, 8", kCfgInNormal), "");
  EXPECT_EQ(cfg::CheckText<std::set<int>>("1,x", kCfgInNormal), "not a list of numbers and ranges");
  EXPECT_EQ(cfg::CheckText<std::set<int>>("5-3", kCfgInNormal), "not a range of up to 65536 numbers");
  EXPECT_EQ(cfg::CheckText<std::set<int>>("0-2147483647", kCfgInNormal), "not a range of up to 65536 numbers");
  EXPECT_EQ(cfg::CheckText<std::set<int>>("3000000000", kCfgInNormal), "out of range -2147483648..2147483647");
}

TEST(ConfigLoadTest, StartRefusesACfgFileItCannotRead) {
  ScratchDir dir;
  EXPECT_EQ(LoadError(dir, {"cfg_file=" + dir.Path("absent.conf"), "stripe_count=7"}),
            "The value of cfg argument 'cfg_file' is invalid: '" + dir.Path("absent.conf") +
                "' in the command line (cannot be read: No such file or directory)");
  // Path("") names the scratch directory itself. On Linux a directory can be opened for reading
  // and fails only at the first read, so the loader has to notice read errors as well as open
  // errors.
  EXPECT_EQ(LoadError(dir, {"cfg_file=" + dir.Path("")}),
            "The value of cfg argument 'cfg_file' is invalid: '" + dir.Path("") +
                "' in the command line (cannot be read: Is a directory)");
  // Root may read a file whatever its mode bits say, so this part can only work for an ordinary
  // user.
  if (geteuid() != 0) {
    const std::string locked = dir.Write("locked.conf", "stripe_count = 5\n");
    chmod(locked.c_str(), 0);
    EXPECT_NE(LoadError(dir, {"cfg_file=" + locked}).find("(cannot be read: Permission denied)"), std::string::npos);
  }
}

// The sample configuration shipped with the server loads as the install fills it in (its
// @DIR@ placeholders become the install's directories).
TEST(ConfigLoadTest, ShippedSampleLoads) {
  ScratchDir dir;
  std::ifstream in(std::string(buildpaths::kSourceDir) + "/packaging/orvu-mds.conf.in");
  // Stops here if the sample is not found in the source tree. Otherwise the text would be empty,
  // and an empty configuration loads without error.
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  const std::string filled = std::regex_replace(text.str(), std::regex("@[A-Z_]+@"), "/var/lib/orvu-sample");
  // The pattern replaces only names of capitals and underscores. A placeholder spelled differently
  // would survive, and this check reports it before the load can accept it as a plain value.
  ASSERT_EQ(filled.find('@'), std::string::npos);
  EXPECT_EQ(LoadError(dir, {"cfg_file=" + dir.Write("orvu-mds.conf", filled)}), "<no error>");
}

// Drives the steps by hand instead of through LoadConfig. Defaults must be loaded first, since a
// refused text falls back on the value already present. With strictness off, "foo" stays in
// kv_map, stripe_count is applied, and the refused 1K is dropped from the map without an error,
// leaving 5242880.
TEST(ConfigLoadTest, NonStrictLoadKeepsUnknownKeys) {
  ScratchDir dir;
  MetaConfig config(0, nullptr);
  config.LoadDefaults(false);
  config.kv_map = {{"foo", "1"}, {"stripe_count", "7"}, {"s3_aws_multi_buffer_size", "1K"}};
  config.ApplyKVMap(false);
  EXPECT_EQ(config.kv_map.size(), 1u);
  EXPECT_EQ(config.kv_map.count("foo"), 1u);
  EXPECT_EQ(config.stripe_count.Val(), 7u);
  EXPECT_EQ(config.s3_aws_multi_buffer_size.Val(), 5242880u) << "a refused text keeps the old value";
}

// One row of the table of derived counts: the arguments, the number of CPUs to assume and the
// counts expected after the load.
struct CountCase {
  std::vector<std::string> args;
  long cpus;
  // Rows are filled by position, so this order is the column order of the table. s3_get also
  // stands for the s3_put, unlink and s3_unlink counts, which are expected to be equal to it.
  unsigned workers, gc, close, s3_gc, comm, s3_get, treesync, migrate, logsync, socks;
};

TEST(ConfigLoadTest, DerivedWorkerCounts) {
  ScratchDir dir;
  // Reading the first row: 8 CPUs with 2 work queues give 16 workers, and from those 16 close
  // threads and 4 x 16 = 64 comm threads. An explicit 100 log syncers on 8 CPUs is cut to 4 x 8 =
  // 32. Sockets per node are raised when too few: 40 log syncers lead to 4 x 40 = 160, and a
  // setting of 10 with 6 treesync threads to 4 x 6 = 24.
  const std::vector<CountCase> cases = {
      {{}, 8, 16, 8, 16, 16, 64, 16, 6, 8, 8, 128},
      {{}, 1, 4, 8, 4, 16, 16, 4, 4, 8, 1, 128},  // the resync cap: 4 x 1 CPU
      {{}, 16, 32, 8, 32, 16, 128, 32, 6, 8, 8, 128},
      {{"nr_threads_gc=0", "nr_threads_s3_gc=0", "nr_workers=30"}, 8, 30, 12, 30, 12, 120, 30, 6, 8, 8, 128},
      {{"nr_threads_gc=0", "nr_workers=4"}, 8, 4, 2, 4, 16, 16, 4, 6, 8, 4, 128},  // log syncers <= workers
      {{"nr_threads_gc=0", "nr_workers=1", "nr_work_queues=1"}, 8, 1, 1, 1, 16, 4, 1, 6, 8, 1, 128},
      {{"nr_threads_treesync=0", "nr_workers=10"}, 8, 10, 8, 10, 16, 40, 10, 5, 8, 8, 128},
      {{"nr_threads_treesync=0", "nr_threads_logsync=40"}, 16, 32, 8, 32, 16, 128, 32, 6, 8, 40, 160},
      {{"nr_threads_logsync=100"}, 8, 16, 8, 16, 16, 64, 16, 6, 8, 32, 128},
      {{"nr_threads_migrate=0", "nr_conn_socks_pernode=10"}, 2, 4, 8, 4, 16, 16, 4, 6, 2, 2, 24},
      {{"nr_workers=2", "nr_work_queues=6"}, 8, 6, 8, 6, 16, 24, 6, 6, 8, 6, 128},
  };
  for (const CountCase& c : cases) {
    // The CPU count is passed in, so the expected numbers don't depend on the machine that runs
    // the test.
    auto config = LoadConfig(dir, c.args, c.cpus);
    std::string what = ::testing::PrintToString(c.args) + " cpus=" + std::to_string(c.cpus);
    EXPECT_EQ(config->nr_workers.Val(), c.workers) << what;
    EXPECT_EQ(config->nr_threads_gc.Val(), c.gc) << what;
    EXPECT_EQ(config->nr_threads_close.Val(), c.close) << what;
    EXPECT_EQ(config->nr_threads_s3_gc.Val(), c.s3_gc) << what;
    EXPECT_EQ(config->nr_threads_comm.Val(), c.comm) << what;
    EXPECT_EQ(config->nr_threads_s3_get.Val(), c.s3_get) << what;
    EXPECT_EQ(config->nr_threads_s3_put.Val(), c.s3_get) << what;
    EXPECT_EQ(config->nr_threads_unlink.Val(), c.s3_get) << what;
    EXPECT_EQ(config->nr_threads_s3_unlink.Val(), c.s3_get) << what;
    EXPECT_EQ(config->nr_threads_treesync.Val(), c.treesync) << what;
    EXPECT_EQ(config->nr_threads_migrate.Val(), c.migrate) << what;
    EXPECT_EQ(config->nr_threads_logsync.Val(), c.logsync) << what;
    EXPECT_EQ(config->nr_conn_socks_pernode.Val(), c.socks) << what;
  }
}

TEST(ConfigLoadTest, AutomaticCountsFollowLaterChanges) {
  ScratchDir dir;
  auto config = LoadConfig(dir, {}, 8);
  ASSERT_EQ(config->nr_threads_comm.Val(), 64u);
  // Val() gives the worked-out 64 while set_value keeps the configured 0. Storing 64 there would
  // turn the automatic count into a fixed one, and the recalculation below could no longer change
  // it.
  EXPECT_EQ(config->nr_threads_comm.set_value.load(), 0u) << "stays automatic";
  EXPECT_FALSE(config->nr_workers.IsChanging()) << "synced copies start from the worked-out counts";

  ASSERT_EQ(config->nr_workers.SetStr("10", nullptr), OrvuErr::OK);
  // SetStr changes only the one setting; the counts that depend on it follow when
  // InitDynamicValues runs again. With 10 workers, comm becomes 4 x 10 = 40 and close becomes 10.
  config->InitDynamicValues();
  EXPECT_EQ(config->nr_threads_comm.Val(), 40u);
  EXPECT_EQ(config->nr_threads_close.Val(), 10u);
  EXPECT_TRUE(config->nr_workers.IsChanging());
  EXPECT_TRUE(config->nr_threads_comm.IsChanging());
  EXPECT_FALSE(config->nr_threads_close.IsChanging()) << "close is not among the reported counts";
}

// Values outside 1..16 are moved to the nearest bound instead of being refused: 0 becomes 1 and 40
// becomes 16. Code that reads the count can therefore rely on at least one queue.
TEST(ConfigLoadTest, WorkQueueBounds) {
  ScratchDir dir;
  EXPECT_EQ(LoadConfig(dir, {"nr_work_queues=0"})->nr_work_queues.Val(), 1u);
  EXPECT_EQ(LoadConfig(dir, {"nr_work_queues=40"})->nr_work_queues.Val(), 16u);
  EXPECT_EQ(LoadConfig(dir, {"nr_work_queues=5"})->nr_work_queues.Val(), 5u);
}

TEST(ConfigLoadTest, ValueConvertersApplyAtLoad) {
  ScratchDir dir;
  auto config = LoadConfig(dir, {"dir_threshold=5", "numa_zone_bind=1", "s3_aws_multi_buffer_size=1G",
                                 "worker_bufsize=8m", "etcd_user_name=ops"});
  // A value that is too small is raised to the minimum of 1000000 without an error, unlike the
  // keys whose range check refuses the load.
  EXPECT_EQ(config->dir_threshold.Val(), 1000000u);
  EXPECT_EQ(config->numa_zone_bind.Val(), 1);
  EXPECT_EQ(config->s3_aws_multi_buffer_size.Val(), 1073741824u);
  EXPECT_EQ(config->worker_bufsize.Val(), 8388608u);
  EXPECT_EQ(config->etcd_user_name.Val(), "ops");
}

TEST(ConfigPrintTest, CredentialShownByNameOnly) {
  ScratchDir dir;
  // The password must be usable by the program and absent from the output, so its real value is
  // asserted first. Without that, a password lost during loading would pass the search below.
  auto config = LoadConfig(dir, {"etcd_user_password=hunter2-secret", "etcd_user_name=ops"});
  ASSERT_EQ(config->etcd_user_password.Val(), "hunter2-secret");

  std::vector<std::string> lines = config->ConfigPrintLines();
  // One heading plus one line for each of the 132 keys. It grows with the registry.
  ASSERT_EQ(lines.size(), 133u);
  EXPECT_EQ(lines[0], "The config item size is 132");
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // Searches for only the beginning of the password, so output that shows just a part of it is
  // caught too.
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
  // The newlines on both sides tie the match to a whole line. This works for each key because the
  // heading comes first and the loop ends every line with a newline.
  EXPECT_NE(all.find("\netcd_user_password: ******\n"), std::string::npos);
  EXPECT_NE(all.find("\netcd_user_name: ops\n"), std::string::npos);
  // Printed values are those in use and not the default texts: 5M where the default text says 8M,
  // and a worked-out 16 workers where it says 0.
  EXPECT_NE(all.find("\ns3_aws_multi_buffer_size: 5M\n"), std::string::npos);
  EXPECT_NE(all.find("\nnr_workers: 16\n"), std::string::npos);

  std::string log_path = dir.Path("print.log");
  // The logger is global, so it is pointed at a scratch file for this one call. Destroying it
  // before the file is read ends its writing and keeps later tests from logging into a directory
  // that belongs to this one.
  Logger::logger_ = std::make_unique<Logger>(kLogInfo, log_path);
  config->PrintConfig();
  Logger::logger_.reset();
  std::stringstream logged;
  logged << std::ifstream(log_path).rdbuf();
  EXPECT_NE(logged.str().find("The config item size is 132"), std::string::npos);
  EXPECT_NE(logged.str().find("etcd_user_password: ******"), std::string::npos);
  EXPECT_EQ(logged.str().find("hunter2"), std::string::npos);
}

TEST(ConfigFilesTest, LoadFileToStrings) {
  ScratchDir dir;
  // Lines are trimmed on both sides, including a carriage return, and blank and comment lines are
  // skipped, indented or not. The last line counts even without a newline.
  std::string path = dir.Write("list", "  a \n\n# comment\n\tb\t\r\n  # indented\nc");
  // Starts with an entry already in place to show that lines are appended and the list is not
  // cleared.
  std::list<std::string> lines = {"first"};
  ICommonConfig::LoadFileToStrings(path.c_str(), lines);
  EXPECT_EQ(lines, (std::list<std::string>{"first", "a", "b", "c"}));

  std::string absent = dir.Path("absent");
  try {
    ICommonConfig::LoadFileToStrings(absent.c_str(), lines);
    // Reached only when nothing was thrown; without it a missing file that goes unnoticed would
    // let the test pass.
    FAIL();
  } catch (const InvalidConfigException& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file: " + absent);
  }
}

// The lines of the file are trimmed, blank ones are skipped, and the rest is joined with commas
// into the caller's string.
TEST(ConfigFilesTest, InitNics) {
  ScratchDir dir;
  std::string file = dir.Write("nics", "eth0\n\n ib0 \n");
  std::string list;
  AbstractConfig::InitNics(file, list);
  EXPECT_EQ(list, "eth0,ib0");
  // The list still holds "eth0,ib0" from the first call. Giving both a file and a list that is
  // already filled is an error, so the caller must pass an empty string.
  EXPECT_THROW(AbstractConfig::InitNics(file, list), InvalidConfigException);
  std::string untouched;
  // In contrast to LoadFileToStrings, a missing file is no error here: nothing is thrown and the
  // list stays empty.
  AbstractConfig::InitNics(dir.Path("absent"), untouched);
  EXPECT_EQ(untouched, "");
}

// The epoch starts at 0 after a load, and each call adds exactly one.
TEST(ConfigMiscTest, SysEpochOnlyGrows) {
  ScratchDir dir;
  auto config = LoadConfig(dir, {});
  EXPECT_EQ(config->sys_epoch.load(), 0u);
  config->IncreaseSysEpoch();
  config->IncreaseSysEpoch();
  EXPECT_EQ(config->sys_epoch.load(), 2u);
}

}  // namespace
