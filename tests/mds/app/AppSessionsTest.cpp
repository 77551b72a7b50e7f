// The session store files of the application (store, restore, removal, a save cut half way) and
// the answers of a built server without request workers or mirror groups.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/toolkit/Logger.h"
#include "common/toolkit/StorageTk.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"
#include "mds/session/SessionStore.h"
#include "tests/mds/app/AppTestUtil.h"

namespace apptest {
namespace {

// The application with its session steps reachable.
class SessionApp : public App {
 public:
  using App::deleteSessionFiles;
  using App::restoreSessions;
  using App::storeSessions;
};

class SessionsTest : public AppFixture {
 protected:
  std::unique_ptr<SessionApp> Built() {
    auto app = std::make_unique<SessionApp>();
    Prepare(*app, Args());
    app->CreateConfig();
    app->InitLogging();
    app->PreinitStorage();
    app->initDataObjects();
    return app;
  }
  std::string Path(const char* name) { return meta_ + "/" + name; }
  bool Exists(const char* name) { return std::filesystem::exists(Path(name)); }
  size_t Count(const std::string& text) {
    std::fflush(Logger::logger_->stream());
    const std::string log = Slurp(log_);
    size_t n = 0;
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(meta_)) {
      const std::string name = e.path().filename().string();
      if (name.find("ession") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SessionsTest, StoreRestoreAndRemoveTheThreeFiles) {
  auto app = Built();
  EXPECT_FALSE(app->restoreSessions()) << "no file: nothing to restore";
  EXPECT_EQ(Count("Restore."), 0u);

  ASSERT_TRUE(app->storeSessions());
  EXPECT_EQ(Count("Stored. sessions=0, mirror_client_sessions=0, mirror_mds_sessions=0"), 1u);
  for (const char* name : {App::kSessionsFile, App::kMirroredClientSessionsFile, App::kMirroredMetaSessionsFile}) {
    struct stat st;
    ASSERT_EQ(stat(Path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_size, 16) << name;
  }
  ASSERT_TRUE(app->storeSessions());
  EXPECT_EQ(Count("Overwriting existing session file"), 1u);
  EXPECT_EQ(Count("Overwriting existing mirror client session file"), 1u);
  EXPECT_EQ(Count("Overwriting existing mirror mds sessions file"), 1u);

  EXPECT_TRUE(app->restoreSessions());
  EXPECT_EQ(Count("Restore. sessions=0, mirror_client_sessions=0, mirror_mds_sessions=0"), 1u);
  EXPECT_TRUE(app->deleteSessionFiles());
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(app->deleteSessionFiles()) << "nothing left to remove is no failure";
}

TEST_F(SessionsTest, OnlyTheMirroredMetaSessionsFileRestores) {
  {
    SessionStore source(nullptr);
    Session* s = source.RefMdsSession((2ull << 48) | 31, true);
    auto [slot, inserted] = s->AcquireManagedMirroredMsgOutcome(0, 6, false);
    slot->SetOutcome(std::make_unique<FlockOutcome<FLockEntryRespMsg, 3025>>(OrvuErr::OK));
    source.UnrefSession(s);
    ASSERT_TRUE(source.SaveToFile(Path(App::kMirroredMetaSessionsFile), NodeType::kMds));
  }
  auto app = Built();
  EXPECT_TRUE(app->restoreSessions());
  EXPECT_EQ(Count("Restore. sessions=0, mirror_client_sessions=0, mirror_mds_sessions=1"), 1u);
  EXPECT_EQ(app->mirrored_sessions()->GetSize(NodeType::kMds), 1u);
  Session* back = app->mirrored_sessions()->RefMdsSession((2ull << 48) | 31, false);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetSeqNoBase(), 7u) << "the saved outcome came back";
  app->mirrored_sessions()->UnrefSession(back);

  // A damaged file fails its restore, which says so and stops nothing.
  std::ofstream(Path(App::kSessionsFile)) << "garbage!";
  EXPECT_FALSE(app->restoreSessions());
  EXPECT_EQ(Count("Failed to restore all sessions"), 1u);
}

TEST_F(SessionsTest, SaveCutHalfWayLeavesNoHalfFileAndNoSessionsFile) {
  auto app = Built();
  // A client session with an open file makes the mirrored client image larger than the limit
  // below, while the other two images (16 bytes each) fit.
  Session* s = app->mirrored_sessions()->RefSession(12, true);
  s->file_store()->AddFile(new SessionFile(EntryInfo(7, "P", "E-with-a-long-entry-id-0123456789", "name-of-the-file",
                                                     DirEntryType::kRegularFile, 0),
                                           nullptr, nullptr, 2, 1, true));
  app->mirrored_sessions()->UnrefSession(s);
  ASSERT_TRUE(app->storeSessions()) << "an earlier clean stop";
  const std::string earlier = Slurp(Path(App::kMirroredClientSessionsFile));
  ASSERT_GT(earlier.size(), 64u);

  // Writes beyond 64 bytes of any file fail: the first write of the large image is cut at 64
  // bytes, the next one fails.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool stored = app->storeSessions();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(stored);
  // The earlier whole image stays where the new one could not replace it; no temporary file
  // and no "sessions": the next start counts as unclean.
  EXPECT_EQ(Leftovers(), (std::vector<std::string>{App::kMirroredClientSessionsFile, App::kMirroredMetaSessionsFile}));
  EXPECT_FALSE(StorageTk::IsSessionFileExists(meta_));
  EXPECT_EQ(Slurp(Path(App::kMirroredClientSessionsFile)), earlier);
}

TEST_F(SessionsTest, WithoutWorkersOrGroupsTheAnswersNeedNobody) {
  auto app = Built();
  app->BlockNotify();
  EXPECT_EQ(Count("Block notify complete workers=0"), 1u);
  // In no group with an unmirrored root: master of its data.
  EXPECT_TRUE(app->IsMasterServer());
  // Types other than 0 and 1 select no set.
  app->OperateBlockID(0, 2, 7);
  app->LoadBlockLinkIDs(5, {7});
  EXPECT_FALSE(app->blocked_flag());
  app->LoadBlockLinkIDs(1, {4, 5});
  EXPECT_EQ(app->BlockedLinkCount(1), 2u);
  EXPECT_FALSE(app->IsBlockedLink(4)) << "loading leaves the flag to the download";
  app->SetBlockedFlag(true);
  EXPECT_TRUE(app->IsBlockedLink(4));
  EXPECT_FALSE(app->IsBlockedLink(0));
}

}  // namespace
}  // namespace apptest
