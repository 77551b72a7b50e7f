// The NIC modules in the module sequence of a real start: created with the modules, answered by
// the application's accessors, started, stopped and joined with the others.
#include "tests/support/StartTrees.h"
#include "common/nodes/NicDetectorV2.h"
#include "common/nodes/NicReporter.h"
#include "common/nodes/SocketConnDetector.h"
#include "tests/mds/app/AppTestUtil.h"

namespace apptest {
namespace {

class NicModulesTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(testsupport::MakeStartTrees(meta_));
  }
};

// Starts the modules for real and stops them once they run.
class ModulesApp : public RecordingApp {
 public:
  bool created = false;
  bool running = false;

 protected:
  void initModules(OsdConsistencyState state) override {
    created = GetNicDetector() == nullptr && getSocketConndetector() == nullptr && nic_reporter() == nullptr;
    App::initModules(state);
  }
  void startModules() override { App::startModules(); }
  void joinModules() override {
    NicDetectorV2* detector = GetNicDetector();
    running = detector && detector->started() && detector->name() == "NicDetectorV2" && nic_reporter() &&
              nic_reporter()->started() && getSocketConndetector() && getSocketConndetector()->started() &&
              HasNicDetector();
    StopModules();
    App::joinModules();
  }
};

TEST_F(NicModulesTest, TheModulesRunBetweenStartAndJoin) {
  WriteFile(meta_ + "/nodeid", "7\n");
  ModulesApp app;
  Result r = Start(app, Args());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(app.created);
  EXPECT_TRUE(app.running);
  const std::string log = Slurp(log_);
  for (const char* line : {"Nic detector stopped", "Nic report stopped", "Socket conn detector stopped"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(app.GetNicDetector(), nullptr);  // gone with the data objects
}

}  // namespace
}  // namespace apptest
