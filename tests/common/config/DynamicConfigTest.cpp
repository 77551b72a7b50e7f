// Run-time changes on the server's configuration object: applying a change map, checking a key,
// reporting and syncing the worker counts, and rewriting one key in the configuration file.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "common/toolkit/Logger.h"
#include "common/toolkit/NamedException.h"
#include "tests/common/config/ConfigTestUtil.h"
#include "tests/support/LogCapture.h"

namespace {

using KV = std::map<std::string, std::string>;

// Gives the whole file as one string, so comparisons cover newlines and line order too. A file
// that cannot be opened reads as empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DynamicConfigTest : public ::testing::Test {
 protected:
  // Fresh for each test and removed with it. It has to outlive the configuration, whose files lie
  // in it, and as a fixture member it does.
  ScratchDir dir_;
};

TEST_F(DynamicConfigTest, AppliesChangesAndSetsEveryTopicLevel) {
  LogCapture log(kLogInfo);
  auto cfg = LoadConfig(dir_, {"log_level=3"});
  // Puts the logger at info level, apart from the loaded log_level=3, so a level of 5 on the
  // topics below can only come from the change map.
  Logger::logger_->SetLogLevel(kLogInfo);

  KV kv{{"log_level", "5"}, {"nr_workers", "20"}};
  cfg->DynamicSetConfig(kv);
  std::string out = log.Read();
  size_t level_line = out.find("Set config key=log_level value=5 err=OK");
  size_t workers_line = out.find("Set config key=nr_workers value=20 err=OK");
  ASSERT_NE(level_line, std::string::npos) << out;
  ASSERT_NE(workers_line, std::string::npos) << out;
  // The map is walked in key order, so log_level is applied before nr_workers, whatever order the
  // map was written in.
  EXPECT_LT(level_line, workers_line);
  EXPECT_EQ(cfg->nr_workers.Val(), 20U);
  // One log_level key covers all topics; a topic left out would keep the info level set above.
  for (int topic = 0; topic < Logger::kNumTopicLevels; topic++) {
    EXPECT_EQ(Logger::logger_->GetLogLevel(static_cast<LogTopic>(topic)), 5) << topic;
  }

  // The same map again changes nothing; the lines show only at CTX, which log_level 5 now is.
  cfg->DynamicSetConfig(kv);
  EXPECT_EQ(log.Count("Config not changed key=log_level"), 1U);
  EXPECT_EQ(log.Count("Config not changed key=nr_workers"), 1U);
  // Still the two lines of the first call: a value equal to the current one is not set again.
  EXPECT_EQ(log.Count("Set config key="), 2U);
  // The map is passed as a modifiable object, and its entries must still be there afterwards.
  EXPECT_EQ(kv.size(), 2U);
}

TEST_F(DynamicConfigTest, RefusedAndUnknownKeysLeaveItemsAlone) {
  LogCapture log(kLogCtx);
  // Level 5 lets even the lowest-priority lines through, so a key missing from the output below
  // was really passed over in silence.
  auto cfg = LoadConfig(dir_, {"log_level=5", "etcd_user_password=hunter2pw"});
  const std::string data_dir = cfg->mds_data_dir.Val();
  const unsigned int workers = cfg->nr_workers.Val();

  KV kv{{"mds_data_dir", "/elsewhere"},
        {"etcd_user_password", "s3cretvalue"},
        {"log_audit", "1"},
        {"cidr_priority", "plane_a"},
        {"no_such_key", "1"},
        {"nr_workers", "abc"},      // refused by the format check, not parsed as 0
        {"inode_full_ratio", "2"},  // outside its range
        {"log_level", "5"}};
  // One refused entry does not stop the others: each key in the map is judged on its own, and the
  // call neither throws nor rolls back.
  cfg->DynamicSetConfig(kv);
  std::string out = log.Read();

  EXPECT_NE(out.find("Set config key=mds_data_dir value=/elsewhere err=NotSupported"), std::string::npos) << out;
  EXPECT_EQ(cfg->mds_data_dir.Val(), data_dir);
  EXPECT_NE(out.find("Set config key=etcd_user_password value=" + std::string(cfg::kCredentialMask) +
                     " err=NotSupported"),
            std::string::npos);
  // Neither the new password from the map nor the one loaded at the start may appear in the log,
  // not even in the line that refuses the change.
  EXPECT_EQ(out.find("s3cretvalue"), std::string::npos);
  EXPECT_EQ(out.find("hunter2pw"), std::string::npos);
  EXPECT_NE(out.find("No such config key=no_such_key"), std::string::npos);
  // log_audit and cidr_priority are skipped without a line, unlike no_such_key, which is reported.
  EXPECT_EQ(out.find("log_audit"), std::string::npos);
  EXPECT_EQ(out.find("cidr_priority"), std::string::npos);
  EXPECT_NE(out.find("Set config key=nr_workers value=abc err=InvalidArgument"), std::string::npos);
  EXPECT_EQ(cfg->nr_workers.Val(), workers);
  EXPECT_NE(out.find("Set config key=inode_full_ratio value=2 err=InvalidArgument"), std::string::npos);
  // The ratio keeps its default, since 2 was refused before it was stored.
  EXPECT_DOUBLE_EQ(cfg->inode_full_ratio.Val(), 0.95);
}

TEST_F(DynamicConfigTest, ZeroCountTurnsAutomaticAndIsReportedOnce) {
  LogCapture log(kLogInfo);
  auto cfg = LoadConfig(dir_, {"nr_workers=10", "nr_threads_gc=8"});
  Logger::logger_->SetLogLevel(kLogInfo);
  ASSERT_EQ(cfg->nr_threads_gc.Val(), 8U);

  KV kv{{"nr_threads_gc", "0"}};
  cfg->DynamicSetConfig(kv);
  // Zero is not kept as the value: it asks for a computed count, which comes to 5 in this setup of
  // 8 CPUs and 10 workers.
  EXPECT_EQ(cfg->nr_threads_gc.Val(), 5U);

  cfg->DynamicSync();
  // The first call reports the change and marks it as synced, so the second has nothing to say.
  cfg->DynamicSync();
  // The line carries the whole group, so nr_workers=10 is printed although only nr_threads_gc
  // changed. The group that starts with nr_threads_comm did not change and stays silent.
  EXPECT_EQ(log.Count("nr_workers=10 nr_threads_gc=5 nr_threads_s3_gc="), 1U) << log.Read();
  EXPECT_EQ(log.Count("nr_threads_comm="), 0U);
}

TEST_F(DynamicConfigTest, SyncReportsOnlyTheGroupThatChanged) {
  LogCapture log(kLogInfo);
  auto cfg = LoadConfig(dir_, {"nr_workers=10"});
  Logger::logger_->SetLogLevel(kLogInfo);

  cfg->DynamicSync();  // nothing changed: no line, everything synced
  EXPECT_EQ(log.Count("nr_workers="), 0U);
  EXPECT_EQ(log.Count("nr_threads_comm="), 0U);

  KV kv{{"nr_threads_comm", "7"}};
  cfg->DynamicSetConfig(kv);
  cfg->DynamicSync();
  EXPECT_EQ(log.Count("nr_threads_comm=7 nr_threads_s3_get="), 1U) << log.Read();
  EXPECT_EQ(log.Count("nr_workers="), 0U);
}

// With require_dynamic a known but fixed key is refused; without it the same key passes with any
// text, while an unknown key fails either way.
TEST_F(DynamicConfigTest, DynamicCheckJudgesKeyAndText) {
  auto cfg = LoadConfig(dir_, {});
  struct Case {
    const char* key;
    const char* text;
    bool require_dynamic;
    OrvuErr want;
    const char* text_after;
  } cases[] = {
      {"nr_workers", "007", true, OrvuErr::OK, "7"},
      {"nr_workers", "7x", true, OrvuErr::InvalidArgument, "7x"},
      {"mds_data_dir", "/x", true, OrvuErr::NotSupported, "/x"},
      {"no_such_key", "1", true, OrvuErr::DontExist, "1"},
      {"no_such_key", "1", false, OrvuErr::DontExist, "1"},
      {"mds_data_dir", "anything at all", false, OrvuErr::OK, "anything at all"},
  };
  for (const auto& c : cases) {
    // The check rewrites accepted text in place, "007" to "7", and leaves refused text such as
    // "7x" alone, so each row works on its own copy.
    std::string text = c.text;
    EXPECT_EQ(cfg->DynamicCheck(c.key, text, c.require_dynamic), c.want) << c.key << " " << c.text;
    EXPECT_EQ(text, c.text_after) << c.key;
  }
  // Checking stores nothing: the "007" row passed, yet no value was recorded for nr_workers.
  EXPECT_EQ(cfg->nr_workers.set_value.load(), 0U);
}

// The line is kept up to and including its =, then a blank and the new value follow, which is why
// "log_level=3" turns into "log_level= 5". A trailing comment survives. The key must match in full
// and have an =, so log_level_x, a commented line and a bare log_level come back as they were.
TEST(ReplaceValueTest, RewritesOnlyTheLineThatSetsTheKey) {
  struct Case {
    const char* line;
    const char* want;
    bool replaced;
  } cases[] = {
      {"log_level = 3  # note", "log_level = 5  # note", true},
      {"log_level=3", "log_level= 5", true},
      {"log_level =", "log_level = 5", true},
      {"log_level", "log_level", false},
      {"#log_level = 3", "#log_level = 3", false},
      {"log_level_x = 1", "log_level_x = 1", false},
      {"other = 3", "other = 3", false},
  };
  for (const auto& c : cases) {
    bool replaced = false;
    EXPECT_EQ(AbstractConfig::ReplaceValue(c.line, "log_level", "5", replaced), c.want) << c.line;
    EXPECT_EQ(replaced, c.replaced) << c.line;
  }
}

TEST_F(DynamicConfigTest, SaveChangeToFileKeepsLongLinesAndAppendsMissingKey) {
  // A line this long would be cut by a short fixed buffer; it has to come through the rewrite
  // whole.
  const std::string long_value(2000, 'v');
  const std::string original = "# settings\nlog_level = 3\nconn_auth_file = " + long_value + "\n#nr_workers = 4\n";
  const std::string path = dir_.Write("orvu.conf", original);
  auto cfg = LoadConfig(dir_, {});
  // The path is set after loading, so the file is only the target of the save and plays no part in
  // the loaded values.
  ASSERT_EQ(cfg->cfg_file.InitStr(path, true, nullptr), OrvuErr::OK);

  cfg->SaveChangeToFile("log_level", "4");
  EXPECT_EQ(ReadFile(path), "# settings\nlog_level = 4\nconn_auth_file = " + long_value + "\n#nr_workers = 4\n");
  // The file has nr_workers only in a comment, which does not count as setting it. The comment
  // stays and a new line goes to the end.
  cfg->SaveChangeToFile("nr_workers", "8");
  EXPECT_EQ(ReadFile(path),
            "# settings\nlog_level = 4\nconn_auth_file = " + long_value + "\n#nr_workers = 4\nnr_workers = 8\n");
  // The helper file of the rewrite must not be left beside the configuration.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmpfile"));

  // A missing file is an error; the save does not create one.
  ASSERT_EQ(cfg->cfg_file.InitStr(dir_.Path("missing.conf"), true, nullptr), OrvuErr::OK);
  EXPECT_THROW(cfg->SaveChangeToFile("log_level", "4"), InvalidConfigException);
}

}  // namespace
