// The start-up sequence driven in-process through Program::Start: the order of the steps and
// where each failure stops the start, with its exit code and text.
#include <sys/file.h>
#include <fcntl.h>

#include "tests/support/StartTrees.h"
#include "common/cluster/MirrorMapper.h"
#include "common/net/message/EntryInfo.h"
#include "mds/kv/DisposalEnv.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/app/AppTestUtil.h"

namespace apptest {
namespace {

// The sequence tests start on a directory whose trees exist (making 5 x 128 x 128 directories
// is the storage tests' business), so the store is not new.
class StartupTest : public AppFixture {
 protected:
  // The base step comes first because meta_ is used right after it. An ASSERT that fails in SetUp
  // also keeps the test body from running on half-made trees.
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(testsupport::MakeStartTrees(meta_));
  }
};

// Builds the whole standard error text of a start that ends with exit code 1. The tests compare it
// in full, so a changed word or blank line fails them. Exit codes 2 and 3 print other forms, which
// their tests spell out.
std::string ErrorBlock(const std::string& message) {
  return "\nError: " + message + "\n\norvu-mds version: " + ORVU_VERSION +
         "\nRefer to the default config file (/etc/orvu/orvu-mds.conf)\n\n";
}

// The search moves on by one character after each hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A flock belongs to the open file description, not to the process, so this fresh open collides
// with a lock that the application holds in the same process. Without O_CREAT the probe never
// makes the file, and a missing file counts as not held. If the probe gets the lock itself, close
// gives it back.
bool LockHeld(const std::string& dir) {
  int fd = open((dir + "/lock").c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return held;
}

TEST_F(StartupTest, StepsRunInOrderAndTheRunEndsClean) {
  WriteFile(meta_ + "/nodeid", "7\n");
  RecordingApp app;
  // The pending sweep reaches files through the server's own store.
  bool swept = false;
  // A failed ASSERT leaves only this lambda and the start would go on, so swept becomes true on
  // the last line alone. The check after the run then also catches a hook that was never called.
  app.on_log_infos = [&] {
    kv::DisposalEnv& env = app;
    ASSERT_NE(env.meta_store(), nullptr);
    EntryInfo missing(7, "tesk", "7F00DEAD", "ghost", DirEntryType::kRegularFile, 0);
    EXPECT_EQ(env.meta_store()->RefFile(&missing, false, false, false, false, false), nullptr);
    ASSERT_NE(app.meta_kv(), nullptr);
    // With nothing pending the move still has to answer OK.
    EXPECT_EQ(app.meta_kv()->MvUnrefPendingToDisposal(), OrvuErr::OK);
    swept = true;
  };
  Result r = Start(app, Args());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(swept);
  // The list is compared whole, so an added, lost or swapped step fails. The stored id 7 is why
  // preregisterNode is absent. The session files go once the modules have started and are written
  // again after the join, so a run that dies in between leaves no "sessions" file and the next
  // start counts as dirty.
  const std::vector<std::string> expected = {
      "InitRootDir",  "UpdateMgrNodes",  "initLocalNode", "downloadMgmtInfo",   "PrepareMirrorNeedsResyncState",
      "initModules",  "restoreSessions", "logInfos",      "startModules",       "deleteSessionFiles",
      "joinModules",  "storeSessions",   "PurgeClientSessions"};
  EXPECT_EQ(app.steps, expected);
  const std::string log = Slurp(log_);
  // No "sessions" file: an unclean stop, so the state is dirty.
  EXPECT_NE(log.find("my_initial_consistency_state=dirty"), std::string::npos) << log;
  EXPECT_NE(log.find("All modules stopped. Exiting now!"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(meta_ + "/.rebuild.mark"));
  EXPECT_EQ(Slurp(meta_ + "/nodeid"), "7\n");
  // The directory lock went with Destroy.
  EXPECT_FALSE(LockHeld(meta_));
}

TEST_F(StartupTest, NewStoreOutsideAMirrorGroupLosesItsMark) {
  WriteFile(meta_ + "/nodeid", "7\n");
  // The trees exist already, so this mark alone makes the store count as new.
  WriteFile(meta_ + "/.rebuild.mark", "");
  // An empty file is enough here: its presence decides the state, not its content.
  WriteFile(meta_ + "/sessions", "");
  RecordingApp app;
  Result r = Start(app, Args());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(meta_ + "/.rebuild.mark"));
  // With the "sessions" file the state reported by the management node stays.
  EXPECT_NE(Slurp(log_).find("my_initial_consistency_state=clean"), std::string::npos);
}

TEST_F(StartupTest, NewStoreInAMirrorGroupAsksForAFullResync) {
  WriteFile(meta_ + "/nodeid", "7\n");
  WriteFile(meta_ + "/.rebuild.mark", "");
  // With this file the state would stay clean, so the dirty state checked below can only come from
  // the new store in its group.
  WriteFile(meta_ + "/sessions", "");
  struct Grouped : RecordingApp {
    bool downloadMgmtInfo(OsdConsistencyState& state) override {
      // The group has to be mapped in this step, since PrepareMirrorNeedsResyncState follows the
      // download directly and must find node 7 in a group.
      mapped = mds_map_general()->MapGroup(1, 7, 8, 7, true, nullptr);
      return RecordingApp::downloadMgmtInfo(state);
    }
    // Starts as an error, so a download step that never ran fails the check below.
    OrvuErr mapped = OrvuErr::InternalError;
  } app;
  Result r = Start(app, Args());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(app.mapped, OrvuErr::OK);
  // The mark stays, unlike outside a group, so a later start still sees a new store.
  EXPECT_TRUE(std::filesystem::exists(meta_ + "/.rebuild.mark"));
  const std::string log = Slurp(log_);
  EXPECT_NE(log.find("Mark full resync as this is a new osd"), std::string::npos);
  EXPECT_NE(log.find("my_initial_consistency_state=dirty"), std::string::npos);
}

// The root made at the first start is noted; a later start that finds it gone stops at the root
// step instead of making an empty one over the namespace, and serves again once it is back. A
// directory that never served has no note and gets its root.
TEST_F(StartupTest, ARootThatWentStopsTheStartInsteadOfANewOne) {
  WriteFile(meta_ + "/nodeid", "7\n");
  {
    RecordingApp first;
    Result r = Start(first, Args());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const std::string inode = meta_ + "/" + PersistFS::CalcInodePath("tesk", false);
  const std::string aside = meta_ + "/root-aside";
  ASSERT_TRUE(std::filesystem::exists(inode));
  // Renamed instead of deleted, so that the very same root can be put back for the third start.
  std::filesystem::rename(inode, aside);
  {
    RecordingApp gone;
    Result r = Start(gone, Args());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, ErrorBlock("Root dir missing in an mds dir that served before: not making a new one (restore the "
                                "root inode, or start from a fresh dir)"));
    EXPECT_EQ(gone.steps, std::vector<std::string>{"InitRootDir"});
    EXPECT_FALSE(std::filesystem::exists(inode));
  }
  std::filesystem::rename(aside, inode);
  RecordingApp back;
  Result r = Start(back, Args());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string log = Slurp(log_);
  // The log holds all three starts: the one hit is from the first, so neither the refused start
  // nor the last one set out to make a root.
  EXPECT_EQ(CountOf(log, "Will create new root"), 1u) << log;
}

TEST_F(StartupTest, AclWithoutXattrIsRefusedAfterTheLockAndTheRootStep) {
  RecordingApp app;
  bool locked_at_root = false;
  // The lock has to be probed from inside the step, because it is released again by the time Start
  // returns.
  app.on_root_dir = [&] { locked_at_root = LockHeld(meta_); };
  Result r = Start(app, Args({"enable_client_acl=true", "enable_client_xattr=false"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, ErrorBlock("Client ACLs are enabled in config file, but extended attributes are not. ACLs "
                              "cannot be stored without extended attributes."));
  EXPECT_TRUE(locked_at_root);
  EXPECT_EQ(app.steps, std::vector<std::string>{"InitRootDir"});
  EXPECT_NE(Slurp(log_).find("[FATAL]"), std::string::npos);
}

TEST_F(StartupTest, NumaNodeWithoutCpusStopsBeforeTheDirectory) {
  RecordingApp app;
  Result r = Start(app, Args({"numa_zone_bind=3"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, ErrorBlock("Failed to bind to NUMA 3"));
  EXPECT_NE(Slurp(log_).find("Detected 0 cores on numa=3"), std::string::npos);
  // Taking the directory lock would have made this file, so its absence shows that the directory
  // was not touched.
  EXPECT_FALSE(std::filesystem::exists(meta_ + "/lock"));
  EXPECT_TRUE(app.steps.empty());
}

TEST_F(StartupTest, FailuresAndTheirExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> prepare;
    int exit_code;
    std::string err;  // empty: nothing on standard error
  };
  // No case writes a nodeid file, so the last one gets as far as asking for an id and fails there,
  // with reserved_id left at its default.
  const std::vector<Case> cases = {
      {"relative log path", {"log_file=rel.log"}, {}, 1, ErrorBlock("Invalid log file path")},
      {"core dumps", {}, {}, 1, ErrorBlock("Unable to enable core dump.")},
      {"empty cluster_addr", {"cluster_addr="}, {}, 1, ErrorBlock("cluster addr undefined")},
      {"unopenable database",
       {},
       [this] { WriteFile(meta_ + "/meta.db", "not a database"); },
       3,
       "\nUnrecoverable error: Failed to init meta kv\n\n"},
      {"no id reserved", {}, {}, 1, ErrorBlock("Failed to retrieve local node id from mgr.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad database of one case would otherwise stop the next one with code 3. Nothing to
    // remove is no error.
    std::filesystem::remove_all(meta_ + "/meta.db");
    if (c.prepare) c.prepare();
    RecordingApp app;
    // Prepare and Program::Start are called separately here so that the host environment can be
    // changed between them.
    Prepare(app, Args(c.args));
    AppHostEnv env = HostEnv();
    // Selected by the case's name: renaming the case in the table would leave core dumps working
    // and the expected error missing.
    if (std::string(c.name) == "core dumps") env.enable_core_dump = [] { return false; };
    app.set_host_env(env);
    ::testing::internal::CaptureStderr();
    const int code = Program::Start(app, static_cast<int>(args_.size()), argv_.data());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.exit_code);
    EXPECT_EQ(err, c.err);
    // A start may have moved the process into meta_, so each case begins again from the original
    // directory.
    std::filesystem::current_path(cwd_);
  }
}

// As its own user with no capability (the installed unit) the server may not set the host's
// core pattern: it keeps the host's, makes no core directory, and starts.
TEST_F(StartupTest, AServerThatMayNotSetTheCorePatternKeepsTheHostsAndStarts) {
  WriteFile(meta_ + "/nodeid", "7\n");
  RecordingApp app;
  Prepare(app, Args());
  AppHostEnv env = HostEnv();
  env.core_dir = dir_ + "/cores";
  env.may_set_core_pattern = [] { return false; };
  bool set_anyway = false;
  // Returning false would end the start with code 1, as the "core dumps" case shows, so a call
  // made by mistake shows up in the exit code as well as in the flag.
  env.enable_core_dump = [&set_anyway] {
    set_anyway = true;
    return false;
  };
  app.set_host_env(env);
  ::testing::internal::CaptureStderr();
  const int code = Program::Start(app, static_cast<int>(args_.size()), argv_.data());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(set_anyway);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/cores"));
  const std::string log = Slurp(log_);
  EXPECT_EQ(CountOf(log, "Kept the host's core pattern="), 1u) << log;
  EXPECT_EQ(CountOf(log, "[ERR]") + CountOf(log, "[FATAL]"), 0u) << log;
  EXPECT_NE(log.find("All modules stopped. Exiting now!"), std::string::npos);
}

TEST_F(StartupTest, CancelledMgrWaitAndFailedDownloadSetTheirCodes) {
  WriteFile(meta_ + "/nodeid", "7\n");
  {
    RecordingApp app;
    app.mgr_found = false;
    Result r = Start(app, Args());
    EXPECT_EQ(r.exit_code, 3);
    // A plain line without the version and config file hint, although the code is 3 as for the
    // unopenable database.
    EXPECT_EQ(r.err, "Error: Waiting for orvu-mgr canceled\n");
    EXPECT_NE(Slurp(log_).find("Waiting for orvu-mgr canceled"), std::string::npos);
  }
  std::filesystem::current_path(cwd_);
  {
    struct NoDownload : RecordingApp {
      bool downloadMgmtInfo(OsdConsistencyState&) override { return false; }
    } app;
    Result r = Start(app, Args());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "Error: Failed to fetch osd states from mgr. Shutting down...\n");
    EXPECT_NE(Slurp(log_).find("Failed to fetch osd states from mgr. Shutting down..."), std::string::npos);
    EXPECT_EQ(std::count(app.steps.begin(), app.steps.end(), "initModules"), 0);
  }
}

TEST_F(StartupTest, StoredIdThatDoesNotParseStopsBeforeAnyReservation) {
  WriteFile(meta_ + "/nodeid", "");
  {
    RecordingApp app;
    // An id is on offer, so only the unreadable file can be what stops this start.
    app.reserved_id = 9;
    Result r = Start(app, Args());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, ErrorBlock("storage osd ID  mismatch"));
    EXPECT_EQ(std::count(app.steps.begin(), app.steps.end(), "preregisterNode"), 0);
  }
  std::filesystem::current_path(cwd_);
  // With the file gone instead of empty, the same offer is taken: one reservation, and 9 is
  // written as the stored id.
  std::filesystem::remove(meta_ + "/nodeid");
  {
    RecordingApp app;
    app.reserved_id = 9;
    Result r = Start(app, Args());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::count(app.steps.begin(), app.steps.end(), "preregisterNode"), 1);
    EXPECT_EQ(Slurp(meta_ + "/nodeid"), "9\n");
  }
}

TEST_F(StartupTest, TwoLocalAddressesInOnePlaneSwitchMultiChannelOn) {
  // Two interfaces with neighbouring addresses; the log line checked below reports the setting
  // being switched on during the start, with no argument asking for it.
  interfaces_.entries = {V4("eth0", "10.0.0.1"), V4("eth1", "10.0.0.2")};
  WriteFile(meta_ + "/nodeid", "7\n");
  RecordingApp app;
  Result r = Start(app, Args());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(Slurp(log_).find("update enable_multi_channel value=true"), std::string::npos);
}

}  // namespace
}  // namespace apptest
