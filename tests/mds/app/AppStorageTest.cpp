// The metadata directory: path checks, the lock, the identity files, the rebuild mark and the
// open-file limit.
#include <sys/utsname.h>

#include "common/toolkit/NamedException.h"
#include "tests/mds/app/AppTestUtil.h"

namespace apptest {
namespace {

class StorageTest : public AppFixture {
 protected:
  // An application with its configuration, ready for the directory steps.
  std::unique_ptr<App> Configured(const std::vector<std::string>& extra = {}) {
    auto app = std::make_unique<App>();
    Prepare(*app, Args(extra));
    app->CreateConfig();
    return app;
  }

  static std::string ErrorOf(const std::function<void()>& step) {
    try {
      step();
    } catch (const InvalidConfigException& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(StorageTest, PathChecksUseTheNormalisedPath) {
  const std::string messy = "/" + meta_ + "//sub/";
  const std::string clean = meta_ + "/sub";
  struct Case {
    std::string configured;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "No mds dir specified"},
      {"rel/dir", "mds dir should be absolute:rel/dir"},
      {messy, "mds dir not initialized: " + clean + " (lay it out with orvu-mds-format)"},
  };
  for (const Case& c : cases) {
    auto app = Configured({"mds_data_dir=" + c.configured});
    EXPECT_EQ(ErrorOf([&] { app->PreinitStorage(); }), c.error) << c.configured;
  }
  EXPECT_FALSE(std::filesystem::exists(clean));

  std::filesystem::create_directory(clean);
  WriteFile(clean + "/format", "version=4\n");
  auto app = Configured({"mds_data_dir=" + messy});
  app->PreinitStorage();
  EXPECT_EQ(app->meta_dir_path(), clean);
  EXPECT_NE(app->dir_lock_fd(), -1);
}

TEST_F(StorageTest, SecondUserOfTheDirectoryIsRefusedAndTheFirstKeepsItsLock) {
  auto first = Configured();
  first->PreinitStorage();
  for (int i = 0; i < 2; ++i) {
    auto second = Configured();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ErrorOf([&] { second->PreinitStorage(); }), "Failed to lock mds dir: " + meta_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to lock working directory. Check if the directory is already in use: "),
              std::string::npos);
  }
  EXPECT_NE(first->dir_lock_fd(), -1);
  first->Destroy();
  auto third = Configured();
  third->PreinitStorage();
}

TEST_F(StorageTest, NodeNameAndStoredId) {
  struct utsname host;
  ASSERT_EQ(uname(&host), 0);
  struct Case {
    const char* name_file;  // null: no file
    const char* id_file;
    std::string name;
    unsigned id;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, host.nodename, 0},
      {"alpha\nbeta\n", "12\n", "alpha", 12},
      {"\nbeta\n", "", host.nodename, 0},
      {"  gamma  \n", "x1\n", "gamma", 0},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(meta_ + "/nodename");
    std::filesystem::remove(meta_ + "/nodeid");
    if (c.name_file) WriteFile(meta_ + "/nodename", c.name_file);
    if (c.id_file) WriteFile(meta_ + "/nodeid", c.id_file);
    auto app = Configured();
    app->PreinitStorage();
    std::string name;
    unsigned id = 99;
    app->initLocalNodeIDs(name, id);
    EXPECT_EQ(name, c.name) << (c.name_file ? c.name_file : "(none)");
    EXPECT_EQ(id, c.id);
  }
}

TEST_F(StorageTest, IdFileIsWrittenOnceAndThenOnlyCompared) {
  auto app = Configured();
  app->PreinitStorage();
  app->initLocalNodeNumIDFile(0x10005);  // the low 16 bits are stored
  EXPECT_EQ(Slurp(meta_ + "/nodeid"), "5\n");
  app->initLocalNodeNumIDFile(5);
  EXPECT_EQ(ErrorOf([&] { app->initLocalNodeNumIDFile(6); }), "storage osd ID  mismatch");
  WriteFile(meta_ + "/nodeid", "\n");
  EXPECT_EQ(ErrorOf([&] { app->initLocalNodeNumIDFile(5); }), "storage osd ID  mismatch");
}

TEST_F(StorageTest, RebuildMarkFollowsTheTrees) {
  // The other trees exist already (their last hash directory is all the creation checks), so
  // only "dentries" is made in full: its absence is what marks a fresh directory.
  for (const char* tree : {"replica/dentries", "inodes", "replica/inodes", "replica/rof"}) {
    std::filesystem::create_directories(meta_ + "/" + tree + "/7F/7F");
  }
  {
    // Fresh directory: marked as new, every tree made.
    auto app = Configured();
    app->PreinitStorage();
    bool is_new = false;
    app->InitStorage(is_new);
    EXPECT_TRUE(is_new);
    EXPECT_TRUE(app->HasRebuildMarkFile());
    EXPECT_TRUE(std::filesystem::is_directory(meta_ + "/dentries/0/0"));
    EXPECT_TRUE(std::filesystem::is_directory(meta_ + "/dentries/7F/7F"));
    EXPECT_TRUE(std::filesystem::is_directory(meta_ + "/.stale"));
    EXPECT_TRUE(std::filesystem::exists(meta_ + "/diskcheck"));
    EXPECT_EQ(std::filesystem::current_path(), meta_);
    // A mark that stays keeps the store new across restarts.
    app->Destroy();
    auto again = Configured();
    again->PreinitStorage();
    is_new = false;
    again->InitStorage(is_new);
    EXPECT_TRUE(is_new);
    again->RemoveRebuildMarkFile();
    again->RemoveRebuildMarkFile();  // a missing mark is no error
    EXPECT_FALSE(again->HasRebuildMarkFile());
  }
  // "dentries" without a mark: not new, and no mark is made.
  auto app = Configured();
  app->PreinitStorage();
  bool is_new = true;
  app->InitStorage(is_new);
  EXPECT_FALSE(is_new);
  EXPECT_FALSE(app->HasRebuildMarkFile());
}

TEST_F(StorageTest, OpenFileLimitAsksForAtLeastTenMillion) {
  // allow: the largest soft limit the host grants (0: none); the asks are recorded in order.
  struct Case {
    std::string configured;
    rlim_t cur, max;
    uint64_t nr_open;
    rlim_t allow;
    std::vector<std::pair<rlim_t, rlim_t>> asks;
  };
  const rlim_t inf = RLIM_INFINITY;
  const std::vector<Case> cases = {
      {"5", 1024, 4096, 0, inf, {{10000000, 10000000}}},
      {"20000000", 1024, inf, 0, inf, {{20000000, inf}}},
      {"5", 10000000, inf, 0, inf, {}},
      // The kernel's ceiling is below the floor: the ceiling is asked for next, and granted.
      {"5", 20000, 20000, 1048576, 1048576, {{10000000, 10000000}, {1048576, 1048576}}},
      // Without the privilege to raise the hard limit: the hard limit.
      {"5", 1024, 524288, 1048576, 524288, {{10000000, 10000000}, {1048576, 1048576}, {524288, 524288}}},
      // Nothing more can be had: the limit stays.
      {"5", 524288, 524288, 1048576, 0, {{10000000, 10000000}, {1048576, 1048576}}},
  };
  for (const Case& c : cases) {
    auto app = Configured({"rlimit_nofile=" + c.configured});
    std::vector<std::pair<rlim_t, rlim_t>> asks;
    AppHostEnv env = HostEnv();
    env.get_nofile = [&](struct rlimit* r) {
      r->rlim_cur = c.cur;
      r->rlim_max = c.max;
      return 0;
    };
    env.set_nofile = [&](const struct rlimit* r) {
      asks.emplace_back(r->rlim_cur, r->rlim_max);
      if (r->rlim_cur <= c.allow) return 0;
      errno = EPERM;
      return -1;
    };
    env.nr_open = [&] { return c.nr_open; };
    app->set_host_env(env);
    app->IncreaseRlimitNrFd(app->common_config());
    EXPECT_EQ(asks, c.asks) << c.configured << " " << c.cur << "/" << c.max;
  }
}

}  // namespace
}  // namespace apptest
