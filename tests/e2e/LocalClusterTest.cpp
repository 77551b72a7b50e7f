// The local cluster launcher (scripts/run-local) as a newcomer uses it: started on binaries built
// already (ORVU_RUN_BIN) with its directory below /tmp, it prints "ready"; the commands it prints
// are run through the mount and their effects checked; then a Ctrl-C (SIGINT to the script) must
// stop everything, leaving no mount and no process that names the directory. One case per
// layout: one server, and a mirror pair, where the secondary's metadata, read offline once
// everything stopped, must hold what the commands made through the mount, under the same ids. The launcher makes its own namespaces (nested in the
// test's); the test skips where there is no FUSE device or no client binary. A third case runs the
// launcher inside a chroot whose checkout and binaries lie at paths the machine's root lacks, and
// the printed commands inside it, as on a fresh-machine check or in a container.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mds/storage/DirInode.h"
#include "tests/e2e/FuseClient.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestFuseMount.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/BuildPaths.h"

namespace {

using e2e::kFuseBinary;

// Sanitizer builds of the peers and two servers take a while to come up.
constexpr auto kReadyBound = std::chrono::seconds(120);
constexpr auto kStopBound = std::chrono::seconds(90);

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The pids of processes whose command line names dir (the launcher's children all do).
std::vector<pid_t> ProcessesNaming(const std::string& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = e2e::Slurp(entry.path().string() + "/cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    // Not ourselves (the test names no such path on its command line) and no zombie.
    if (cmdline.find(dir) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

bool Mounted(const std::string& dir) {
  for (const std::string& line : Lines(e2e::Slurp("/proc/self/mountinfo"))) {
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  }
  return false;
}

// The entry of each name in a mirrored directory of a stopped server's metadata, with the
// entry of each directory on the way ("docs/moved.txt": the root's "docs", then its "moved.txt");
// an entry with an empty id where a name is missing.
std::map<std::string, EntryInfo> MirroredEntries(const std::string& meta, uint32_t node_id,
                                                 const std::vector<std::string>& paths, std::string* error) {
  std::map<std::string, EntryInfo> out;
  std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(meta, node_id, 1, error);
  if (!seeder) return out;
  for (const std::string& path : paths) {
    std::string dir_id = "tesk";
    EntryInfo found;
    size_t from = 0;
    while (true) {
      const size_t slash = path.find('/', from);
      const std::string name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      DirRefOut dir = seeder->RefDir(dir_id, true);
      found = EntryInfo();
      if (!dir.dir) break;
      auto [err, entry] = dir.dir->GetEntryInfo(name);
      if (err != OrvuErr::OK) break;
      found = entry;
      if (slash == std::string::npos) break;
      dir_id = entry.entry_id;
      from = slash + 1;
    }
    out[path] = found;
  }
  return out;
}

struct LauncherCase {
  const char* name;
  bool mirrored;
  // Ctrl-C pressed again and again while the launcher stops its programs.
  bool ctrl_c_twice;
  // The launcher runs in a chroot whose binaries and checkout lie at paths the machine's own root
  // does not have, as on a fresh-machine check or in a container.
  bool chroot = false;
  // The servers run with conn_auth_file: the launcher's peers, mount and printed commands must
  // authenticate with the same file.
  bool auth = false;
};

// A root for chroot in a private mount namespace: the machine's system directories bound in, the
// checkout at /orvu-src and the binaries at /orvu-bin (paths the real root lacks), then the
// command exec'd there; a shell command line.
std::string ChrootLine(const std::string& root, const std::string& src, const std::string& bin, const std::string& cmd) {
  std::string line = "set -e; mount -t tmpfs orvu-chroot " + root + "; cd " + root +
                     "; mkdir orvu-src orvu-bin; mount --bind " + src + " orvu-src; mount --bind " + bin + " orvu-bin; ";
  for (const char* d : {"usr", "etc", "dev", "proc", "sys", "tmp", "run", "var", "bin", "sbin", "lib", "lib64"}) {
    const std::string real = std::string("/") + d;
    std::error_code ec;
    if (std::filesystem::is_symlink(real, ec)) {
      line += "ln -s " + std::filesystem::read_symlink(real, ec).string() + " " + d + "; ";
    } else if (std::filesystem::is_directory(real, ec)) {
      line += std::string("mkdir ") + d + "; mount --rbind " + real + " " + d + "; ";
    }
  }
  return line + "cd /; exec chroot " + root + " " + cmd;
}

class LocalClusterTest : public ::testing::TestWithParam<LauncherCase> {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      if (testpeers::FuseRequired()) FAIL() << "no FUSE device (/dev/fuse)";
      GTEST_SKIP() << "no FUSE device (/dev/fuse)";
    }
    if (kFuseBinary[0] == '\0') GTEST_SKIP() << "orvu-fuse-test was not built (libfuse3-dev missing)";
    char pattern[] = "/tmp/orvu-run-local-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    out_ = dir_ + ".out";
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (pid_t p : ProcessesNaming(dir_)) kill(p, SIGKILL);
    if (!dir_.empty() && Mounted(dir_ + "/mnt")) {
      std::string cmd = "umount -l " + dir_ + "/mnt";
      (void)std::system(cmd.c_str());
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    if (!out_.empty()) std::filesystem::remove(out_, ec);
    // Its mounts went with the launcher's mount namespace.
    if (!root_.empty()) std::filesystem::remove(root_, ec);
    if (!dir_.empty()) std::filesystem::remove(dir_ + ".auth", ec);
  }

  void Launch(bool mirrored, bool chroot, bool auth) {
    const std::string bin = std::filesystem::path(buildpaths::kMdsBinary).parent_path();
    // A session of its own, like a shell's foreground job: a Ctrl-C goes to its whole group.
    std::vector<std::string> args = {"/usr/bin/setsid", "/usr/bin/env", "ORVU_RUN_BIN=" + (chroot ? "/orvu-bin" : bin),
                                     "ORVU_LOCAL_DIR=" + dir_,
                                     std::string("ORVU_LOCAL_MIRRORED=") + (mirrored ? "1" : "0")};
    const std::string launcher = chroot ? "/orvu-src/scripts/run-local" : std::string(buildpaths::kSourceDir) + "/scripts/run-local";
    if (chroot) {
      // Neither unshare (without --fork) nor chroot forks: the pid stays the launcher's.
      root_ = dir_ + ".root";
      ASSERT_TRUE(std::filesystem::create_directory(root_));
      args.insert(args.end(), {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                               ChrootLine(root_, buildpaths::kSourceDir, bin, "/bin/sh " + launcher)});
    } else {
      args.insert(args.end(), {"/bin/sh", launcher});
    }
    if (auth) {
      const std::string secret = dir_ + ".auth";
      std::ofstream(secret) << "a shared secret of the local cluster\n";
      args.push_back("conn_auth_file=" + secret);
    }
    pid_ = e2e::Spawn(args, out_);
    ASSERT_GT(pid_, 0);
  }

  // A command as a user of the launcher's machine runs it: in its mount namespace and root.
  std::string AsLauncherSees(const std::string& cmd) const {
    if (root_.empty()) return cmd;
    return "nsenter -t " + std::to_string(pid_) + " -m -r -w /bin/sh -c '" + cmd + "'";
  }

  // Waits for a line starting with prefix while the launcher runs.
  bool WaitForLine(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + kReadyBound;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& line : Lines(e2e::Slurp(out_))) {
        if (line.rfind(prefix, 0) == 0) return true;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(e2e::kPoll);
    }
    return false;
  }

  std::string Diagnostics() const {
    std::string text = "--- launcher\n" + e2e::Slurp(out_);
    for (const char* f : {"/mds1/orvu-mds.log", "/mds2/orvu-mds.log", "/fuse.out", "/peers.out"}) {
      text += std::string("--- ") + f + "\n" + e2e::Slurp(dir_ + f);
    }
    return text;
  }

  // What the printed commands made, seen through the mount.
  void CheckThroughMount(const std::string& mnt) const {
    EXPECT_EQ(e2e::Slurp(mnt + "/docs/hello.txt"), "hello\n");
    EXPECT_EQ(e2e::Slurp(mnt + "/docs/moved.txt"), "hello\n");
    struct stat st {};
    EXPECT_NE(stat((mnt + "/docs/copy.txt").c_str(), &st), 0) << "the moved file is still under its old name";
    ASSERT_EQ(stat((mnt + "/docs/moved.txt").c_str(), &st), 0) << Diagnostics();
    EXPECT_EQ(st.st_nlink, 2u);
    struct stat linked {};
    ASSERT_EQ(stat((mnt + "/docs/hardlink.txt").c_str(), &linked), 0);
    EXPECT_EQ(linked.st_ino, st.st_ino);
    char value[16] = {};
    EXPECT_EQ(getxattr((mnt + "/docs/moved.txt").c_str(), "user.colour", value, sizeof(value)), 4);
    EXPECT_STREQ(value, "blue");
    char target[64] = {};
    EXPECT_EQ(readlink((mnt + "/docs/symlink.txt").c_str(), target, sizeof(target) - 1), 9);
    EXPECT_STREQ(target, "moved.txt");
  }

  std::string dir_;
  std::string out_;
  std::string root_;  // the chroot's, when the case runs in one
  pid_t pid_ = -1;
};

TEST_P(LocalClusterTest, PrintedCommandsWorkAndCtrlCLeavesNothing) {
  const bool chroot = GetParam().chroot;
  Launch(GetParam().mirrored, chroot, GetParam().auth);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitForLine("ready: ")) << Diagnostics();
  const std::string mnt = dir_ + "/mnt";
  // A chroot's mount lives in the launcher's own mount namespace.
  EXPECT_TRUE(chroot || Mounted(mnt)) << Diagnostics();
  const std::string printed = e2e::Slurp(out_);
  EXPECT_NE(printed.find("test peers"), std::string::npos) << printed;

  // Every command the launcher suggests, as a user would paste it.
  std::vector<std::string> commands;
  for (const std::string& line : Lines(printed)) {
    if (line.rfind("  $ ", 0) == 0) commands.push_back(line.substr(4));
  }
  for (const char* tool : {"ls ", "mkdir ", "cp ", "cat ", "mv ", "setfattr ", "ln "}) {
    bool named = false;
    for (const std::string& c : commands) named = named || c.rfind(tool, 0) == 0;
    EXPECT_TRUE(named) << "no suggested " << tool << "command in\n" << printed;
  }
  bool dumped = false;
  for (const std::string& c : commands) {
    // Grouped, so a redirection of the command itself stays its own.
    const std::string cmd = AsLauncherSees("{ " + c + "; }") + " > " + dir_ + "/cmd.out 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << c << "\n" << e2e::Slurp(dir_ + "/cmd.out") << Diagnostics();
    // The secondary's root, asked while it runs, after the commands above made "docs".
    if (c.find("dumpinode") != std::string::npos) {
      EXPECT_NE(e2e::Slurp(dir_ + "/cmd.out").find("numSubdirs: 1\n"), std::string::npos)
          << c << "\n" << e2e::Slurp(dir_ + "/cmd.out");
      dumped = true;
    }
  }
  EXPECT_EQ(dumped, GetParam().mirrored) << "the secondary's debug command is printed for a mirror pair\n" << printed;

  if (chroot) {
    // What the commands made, read through the mount from inside the chroot.
    EXPECT_EQ(std::system((AsLauncherSees("cat " + mnt + "/docs/hello.txt " + mnt + "/docs/moved.txt") + " > " + dir_ +
                           "/cmd.out 2>&1")
                              .c_str()),
              0);
    EXPECT_EQ(e2e::Slurp(dir_ + "/cmd.out"), "hello\nhello\n");
  } else {
    // What the commands did, seen through the mount.
    CheckThroughMount(mnt);
  }
  // A healthy local cluster, a mirror pair whose master starts before its secondary included,
  // has nothing at ERR or WARN in its servers' logs from their start through the commands.
  const unsigned servers = GetParam().mirrored ? 2 : 1;
  for (unsigned n = 1; n <= servers; ++n) {
    for (const std::string& line : Lines(e2e::Slurp(dir_ + "/mds" + std::to_string(n) + "/orvu-mds.log"))) {
      EXPECT_FALSE(line.rfind("[ERR]", 0) == 0 || line.rfind("[WARN]", 0) == 0) << "server " << n << ": " << line;
    }
  }
  // Ctrl-C, as the terminal sends it to the foreground group (its programs run in sessions of
  // their own); pressed again and again while the launcher stops them, it must not cut the stop
  // short.
  ASSERT_EQ(kill(-pid_, SIGINT), 0);
  bool gone = false;
  int code = -1;
  if (GetParam().ctrl_c_twice) {
    ASSERT_TRUE(WaitForLine("run-local: stopping")) << Diagnostics();
    const auto deadline = std::chrono::steady_clock::now() + kStopBound;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        gone = true;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      kill(-pid_, SIGINT);
      std::this_thread::sleep_for(e2e::kPoll);
    }
  } else {
    code = e2e::WaitExit(pid_, static_cast<int>(kStopBound / e2e::kPoll), &gone);
  }
  ASSERT_TRUE(gone) << Diagnostics();
  pid_ = -1;
  EXPECT_EQ(code, 0) << Diagnostics();
  EXPECT_FALSE(Mounted(mnt)) << Diagnostics();
  EXPECT_EQ(ProcessesNaming(dir_), std::vector<pid_t>{}) << Diagnostics();
  for (unsigned n = 1; n <= servers; ++n) {
    EXPECT_EQ(e2e::Count(e2e::Slurp(dir_ + "/mds" + std::to_string(n) + "/orvu-mds.log"), e2e::kLastLine), 1u)
        << "server " << n << " did not stop cleanly\n"
        << Diagnostics();
  }
  if (!GetParam().mirrored) return;

  // The mirror: each change made through the mount (on the master) is on the secondary too,
  // as the same entry, and in its mirrored tree; a name moved away is gone on both.
  const std::vector<std::string> paths = {"docs",           "docs/hello.txt",   "docs/moved.txt",
                                          "docs/symlink.txt", "docs/hardlink.txt", "docs/copy.txt"};
  std::string error;
  const auto master = MirroredEntries(dir_ + "/mds1/meta", 1, paths, &error);
  ASSERT_TRUE(error.empty()) << error;
  const auto secondary = MirroredEntries(dir_ + "/mds2/meta", 2, paths, &error);
  ASSERT_TRUE(error.empty()) << error;
  for (const std::string& path : paths) {
    const EntryInfo& m = master.at(path);
    const EntryInfo& s = secondary.at(path);
    if (path == "docs/copy.txt") {
      EXPECT_TRUE(m.entry_id.empty()) << "the moved name is still on the master";
      EXPECT_TRUE(s.entry_id.empty()) << "the moved name is still on the secondary";
      continue;
    }
    ASSERT_FALSE(m.entry_id.empty()) << path << " is not in the master's mirrored tree\n" << Diagnostics();
    EXPECT_EQ(s.entry_id, m.entry_id) << path << " on the secondary\n" << Diagnostics();
    EXPECT_EQ(s.entry_type, m.entry_type) << path;
    EXPECT_TRUE(s.IsMirrored()) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LocalClusterTest,
                         ::testing::Values(LauncherCase{"OneServer", false, false}, LauncherCase{"MirrorPair", true, true},
                                           LauncherCase{"OneServerInChroot", false, false, true},
                                           LauncherCase{"OneServerWithAuth", false, false, false, true}),
                         [](const ::testing::TestParamInfo<LauncherCase>& info) { return info.param.name; });

}  // namespace
