// Key and value checks for each node kind against that kind's own key table and the range table.
#include <gtest/gtest.h>

#include <string>

#include "common/config/AgentConfig.h"
#include "common/config/ConfigConvert.h"
#include "common/config/ConfigTk.h"
#include "common/config/StorageConfig.h"
#include "common/toolkit/NamedException.h"

namespace {

// One row of the check table. The strings are plain pointers, so a row is cheap to add, and the
// loop copies the value before it hands it over.
struct CheckCase {
  NodeType type;
  const char* key;
  const char* value;
  // True asks whether the key may be changed by a set, false only whether the node kind knows it.
  // For kOss, worker_bufsize=8m is OK with false and NotSupported with true.
  bool for_set;
  OrvuErr want;
  const char* want_msg;  // exact message; "" means empty
};

// The rows pin down which refusal wins. The node kind comes first, so kClient is NotSupported
// whatever the key. A key absent from the kind's table gives DontExist, a known key that cannot be
// set gives NotSupported, and a settable key is then held against its range.
TEST(ConfigTkTest, CheckKeyValueValidTable) {
  // Bounds belong to the range: nr_workers takes 512 and refuses 600. The message prints the
  // parsed number, not the text: log_level is unsigned, so "-1" shows as 4294967295, which is 2^32
  // - 1, and falls outside [0, 5]. rdma_submit_size_kb takes 0 although its range starts at 16, so
  // 0 is let through apart from the range while 8 is refused.
  const CheckCase cases[] = {
      // metadata server
      {NodeType::kMds, "nr_workers", "600", true, OrvuErr::InvalidArgument, "Value must in [0, 512], but curr is 600"},
      {NodeType::kMds, "nr_workers", "512", true, OrvuErr::OK, ""},
      {NodeType::kMds, "no_such_key", "x", false, OrvuErr::DontExist,
       "Invalid config: key=no_such_key, value=x, err=DontExist"},
      {NodeType::kMds, "cidr_priority", "a,b", true, OrvuErr::NotSupported, "Unsupport set key=cidr_priority type=mds"},
      {NodeType::kMds, "cidr_priority", "a,b", false, OrvuErr::OK, ""},
      {NodeType::kMds, "resync_oplog_check_interval_nr", "0", true, OrvuErr::InvalidArgument,
       "set key=resync_oplog_check_interval_nr value=0 value must greater than 0"},
      {NodeType::kMds, "resync_oplog_check_interval_nr", "5", true, OrvuErr::OK, ""},
      // Half of it is a resync batch, which must not be empty.
      {NodeType::kMds, "sync_batch_size", "1", true, OrvuErr::InvalidArgument,
       "Value must in [2, 9223372036854775807], but curr is 1"},
      {NodeType::kMds, "sync_batch_size", "2", true, OrvuErr::OK, ""},
      {NodeType::kMds, "inode_full_ratio", "1", true, OrvuErr::OK, ""},
      {NodeType::kMds, "inode_full_ratio", "0.0009", true, OrvuErr::InvalidArgument,
       "Value must in [0.001, 1], but curr is 0.0009"},
      {NodeType::kMds, "mds_data_dir", "/x", true, OrvuErr::NotSupported,
       "Invalid config: key=mds_data_dir, value=/x, err=NotSupported"},
      {NodeType::kMds, "log_level", "-1", true, OrvuErr::InvalidArgument,
       "Value must in [0, 5], but curr is 4294967295"},
      {NodeType::kMds, "etcd_user_password", "pw", true, OrvuErr::NotSupported,
       "Invalid config: key=etcd_user_password, value=******, err=NotSupported"},
      // storage server
      {NodeType::kOss, "nr_workers", "600", true, OrvuErr::InvalidArgument, "Value must in [0, 512], but curr is 600"},
      {NodeType::kOss, "worker_bufsize", "8m", true, OrvuErr::NotSupported,
       "Invalid config: key=worker_bufsize, value=8m, err=NotSupported"},
      {NodeType::kOss, "worker_bufsize", "8m", false, OrvuErr::OK, ""},
      {NodeType::kOss, "nr_threads_gc", "1", false, OrvuErr::DontExist,
       "Invalid config: key=nr_threads_gc, value=1, err=DontExist"},
      {NodeType::kOss, "enable_read_cache", "yes", true, OrvuErr::OK, ""},
      {NodeType::kOss, "rdma_submit_size_kb", "0", true, OrvuErr::OK, ""},
      {NodeType::kOss, "rdma_submit_size_kb", "8", true, OrvuErr::InvalidArgument,
       "Value must in [16, 256], but curr is 8"},
      {NodeType::kOss, "resync_qos_bw", "0", true, OrvuErr::InvalidArgument,
       "Value must in [1, 9223372036854775807], but curr is 0"},
      {NodeType::kOss, "resync_timeout_sec", "119", true, OrvuErr::InvalidArgument,
       "Value must in [120, 2147483], but curr is 119"},
      {NodeType::kOss, "cidr_priority", "a", true, OrvuErr::NotSupported, "Unsupport set key=cidr_priority type=oss"},
      {NodeType::kOss, "localchunk_block_size", "3m", true, OrvuErr::NotSupported,
       "Invalid config: key=localchunk_block_size, value=3m, err=NotSupported"},
      // agent
      {NodeType::kAgent, "tiering_task_limit", "4", true, OrvuErr::OK, ""},
      {NodeType::kAgent, "tiering_task_limit", "5", true, OrvuErr::InvalidArgument,
       "Value must in [1, 4], but curr is 5"},
      {NodeType::kAgent, "bucketlink_task_limit", "0", true, OrvuErr::InvalidArgument,
       "Value must in [1, 4], but curr is 0"},
      {NodeType::kAgent, "projectquota_task_limit", "0", true, OrvuErr::OK, ""},
      {NodeType::kAgent, "nr_parallel_strips_per_file", "16a", true, OrvuErr::InvalidArgument,
       "Invalid config: key=nr_parallel_strips_per_file, value=16a, err=InvalidArgument"},
      {NodeType::kAgent, "nr_workers", "1", false, OrvuErr::DontExist,
       "Invalid config: key=nr_workers, value=1, err=DontExist"},
      {NodeType::kAgent, "cidr_priority", "a", false, OrvuErr::DontExist,
       "Invalid config: key=cidr_priority, value=a, err=DontExist"},
      // the management node keeps its own table; only the ranges apply here
      {NodeType::kMgr, "anything", "x", false, OrvuErr::OK, ""},
      {NodeType::kMgr, "log_level", "6", true, OrvuErr::InvalidArgument, "Value must in [0, 5], but curr is 6"},
      // kinds without a table
      {NodeType::kClient, "log_level", "1", false, OrvuErr::NotSupported, "Unsupport node type. type=client"},
      {static_cast<NodeType>(7), "log_level", "1", true, OrvuErr::NotSupported, "Unsupport node type. type=7"},
  };
  for (const auto& c : cases) {
    // The check may rewrite the text it is given, so it needs a modifiable string, fresh for each
    // row.
    std::string value = c.value;
    auto [err, msg] = ConfigTk::CheckKeyValueValid(c.type, c.key, value, c.for_set);
    EXPECT_EQ(err, c.want) << c.key << "=" << c.value;
    // The whole message is compared, so a changed bound or wording has to be changed in the row as
    // well. This also holds the masking in place: the etcd_user_password row wants ****** where
    // the value "pw" would stand.
    EXPECT_EQ(msg, c.want_msg) << c.key << "=" << c.value;
  }
}

// A successful check also cleans up the caller's string, so what is stored or written afterwards
// is the plain number. "0100" is read as decimal and becomes "100"; read as octal it would have
// been 64.
TEST(ConfigTkTest, CheckRewritesValueIntoNormalForm) {
  std::string value = "0100";
  EXPECT_EQ(ConfigTk::CheckKeyValueValid(NodeType::kOss, "dir_cache_limit", value, true).first, OrvuErr::OK);
  EXPECT_EQ(value, "100");
}

TEST(StorageConfigTest, DefaultsAndConverters) {
  // Built without arguments or a file, so each Val() below is the default from the key table.
  StorageConfig cfg;
  EXPECT_EQ(cfg.nr_conn_socks_pernode.Val(), 256U);
  EXPECT_EQ(cfg.log_file.Val(), "/var/log/orvu-oss.log");
  // Sizes given with a suffix are held in bytes: 4U << 20 is 4194304, and the block size below is
  // 32 MiB, 33554432.
  EXPECT_EQ(cfg.worker_bufsize.Val(), 4U << 20);
  EXPECT_EQ(cfg.localchunk_block_size.Val(), 32UL << 20);
  EXPECT_EQ(cfg.numa_zone_bind.Val(), -1);
  // This item keeps its number in the unit of its key, so it is 64 and not 65536.
  EXPECT_EQ(cfg.rdma_submit_size_kb.Val(), 64U);
  EXPECT_EQ(cfg.registry().count("rdma_submit_size_kb"), 1U);
  EXPECT_EQ(cfg.registry().count("enable_rdma_zcopy"), 1U);

  // A range includes both ends: "0-3,8" gives 0, 1, 2, 3 and 8. InitStr must succeed before the
  // set is worth comparing, hence the ASSERT.
  std::string list = "0-3,8";
  ASSERT_EQ(cfg.cpu_whitelist.InitStr(list, true, nullptr), OrvuErr::OK);
  EXPECT_EQ(cfg.cpu_whitelist.Val(), (std::set<int>{0, 1, 2, 3, 8}));

  // The converter caps a count that is too large and still returns true, so 600 becomes 512.
  // CheckKeyValueValid above refuses the same 600, so the two paths must not be taken for one
  // rule.
  unsigned int workers = 0;
  std::string many = "600";
  EXPECT_TRUE(ConfigConvert::NrWorkers(many, workers));
  EXPECT_EQ(workers, 512U);

  // 512k and 0 lie below the range and 2g above it. 3m lies inside [1m, 1g] and is refused all the
  // same, so the range alone does not decide; the sizes accepted further down are all powers of
  // two.
  for (const char* bad : {"3m", "512k", "2g", "0"}) {
    std::string text = bad;
    unsigned long size = 0;
    // A bad size is reported by an exception, not by a false return, so reaching the line after
    // the call is itself the failure.
    try {
      ConfigConvert::LocalchunkBlockSize(text, size);
      ADD_FAILURE() << bad << " accepted";
    } catch (const InvalidConfigException& e) {
      EXPECT_NE(std::string(e.what()).find("localchunk_block_size must be in [1m, 1g]"), std::string::npos);
    }
  }
  // Both ends of the range are accepted.
  for (const char* good : {"1m", "32m", "1g"}) {
    std::string text = good;
    unsigned long size = 0;
    EXPECT_TRUE(ConfigConvert::LocalchunkBlockSize(text, size)) << good;
  }
}

// The agent's object holds the common keys, such as log_level, next to its own limits.
TEST(AgentConfigTest, CommonKeysPlusFourLimits) {
  AgentConfig agent;
  EXPECT_EQ(agent.tiering_task_limit.Val(), 1U);
  EXPECT_EQ(agent.nr_parallel_strips_per_file.Val(), 16U);
  // The same key has another default for each kind: empty here, /var/log/orvu-oss.log for
  // StorageConfig.
  EXPECT_EQ(agent.log_file.Val(), "");
  EXPECT_EQ(agent.registry().count("log_level"), 1U);
  // The agent does not register nr_workers, which is why the check table expects DontExist for it
  // even when for_set is false.
  EXPECT_EQ(agent.registry().count("nr_workers"), 0U);
}

}  // namespace
