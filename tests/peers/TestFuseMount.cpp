/*
 * Runs a FUSE program as a child process and tracks its mount. Both constructors go through
 * Launch, which checks the prerequisites, makes the directory, forks, and then polls until statfs
 * reports a FUSE file system there, the child exits or ten seconds pass. A failure is left as text
 * in why_ instead of being thrown, and mounted_ stays false.
 */
#include "tests/peers/TestFuseMount.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/BuildPaths.h"

namespace testpeers {

namespace {
constexpr long kFuseSuperMagic = 0x65735546;
constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kStopWait = std::chrono::seconds(5);

}  // namespace

bool FuseRequired() {
  // Only the exact text true counts; CI=1 or an unset variable gives false.
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

TestFuseMount::TestFuseMount() { Launch(buildpaths::kTestFuseMountBinary, {}, {}); }

TestFuseMount::TestFuseMount(std::string binary, std::vector<std::string> args, std::string stderr_path) {
  Launch(binary, args, stderr_path);
}

void TestFuseMount::Launch(const std::string& binary, const std::vector<std::string>& args,
                           const std::string& stderr_path) {
  if (binary.empty() || access(binary.c_str(), X_OK) != 0) {
    why_ = "the FUSE test mount was not built (libfuse3-dev missing)";
    return;
  }
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = "no usable /dev/fuse (needs root)";
    return;
  }
  char tmpl[] = "/tmp/orvu-fuse-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    why_ = "no temporary directory";
    return;
  }
  dir_ = tmpl;
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  argv_text.push_back(dir_);
  // These pointers lead into argv_text, which must not change before execv; the closing null ends
  // the list.
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    pid_ = 0;
    why_ = "fork failed";
    return;
  }
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal would come; a changed parent pid
    // reveals that.
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    if (!stderr_path.empty()) {
      int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (err >= 0) dup2(err, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (!Mounted()) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped and its pid may be reused, so 0 keeps Stop from signalling
      // another process.
      pid_ = 0;
      why_ = "the FUSE test mount exited before mounting";
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      why_ = "the FUSE test mount did not come up";
      Stop();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  mounted_ = true;
}

TestFuseMount::~TestFuseMount() {
  Stop();
  // rmdir fails on a mount point, so the unmount in Stop has to come first.
  if (!dir_.empty()) rmdir(dir_.c_str());
}

bool TestFuseMount::Mounted() const {
  struct statfs fs {};
  // The directory exists before the mount does, so statfs succeeding is not enough; the type must
  // be FUSE as well.
  return statfs(dir_.c_str(), &fs) == 0 && fs.f_type == kFuseSuperMagic;
}

void TestFuseMount::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    int status = 0;
    // Zero means the child is still running; its pid or an error ends the loop.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = 0;
  }
  // A child that was killed leaves its mount behind, answering every call with an error (so it
  // cannot be asked whether it is mounted); a directory that holds no mount refuses with EINVAL.
  if (!dir_.empty()) umount2(dir_.c_str(), MNT_DETACH);
  mounted_ = false;
}

}  // namespace testpeers
