// A scratch metadata directory, command lines for the application and a variant of the
// application that records the start-up steps of later modules, for the application's tests.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/net/sock/NetworkCard.h"
#include "common/threading/Thread.h"
#include "mds/app/App.h"
#include "mds/app/Program.h"

namespace apptest {

// Gives application tests a scratch environment in which an App can start without touching the
// machine. The fixture's SetUp writes a metadata directory and a network-plane file, Args turns
// their paths into a command line, and Prepare hands that line and the fake host environment to
// the application. Start then runs the production entry and returns its exit code with the
// captured stderr. RecordingApp notes each overridden start-up step by name, then either forwards
// to App or returns a preset result. The application borrows its arguments and fakes from the
// fixture, so the fixture has to outlive it.
inline std::string Slurp(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the content can be read back as
// soon as this returns. An existing file is replaced, not appended to.
inline void WriteFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

inline InterfaceAddrEntry V4(const std::string& name, const char* addr) {
  InterfaceAddrEntry e;
  e.name = name;
  e.flags = IFF_UP | IFF_RUNNING;
  e.has_addr = true;
  auto* sa = reinterpret_cast<struct sockaddr_in*>(&e.addr);
  sa->sin_family = AF_INET;
  inet_pton(AF_INET, addr, &sa->sin_addr);
  return e;
}

inline InterfaceAddrEntry V6(const std::string& name, const char* addr) {
  InterfaceAddrEntry e;
  e.name = name;
  e.flags = IFF_UP | IFF_RUNNING;
  e.has_addr = true;
  // The IPv6 address sits at another offset than the IPv4 one, so the storage has to be written
  // through this type and marked AF_INET6.
  auto* sa = reinterpret_cast<struct sockaddr_in6*>(&e.addr);
  sa->sin6_family = AF_INET6;
  inet_pton(AF_INET6, addr, &sa->sin6_addr);
  return e;
}

class FakeInterfaces : public InterfaceProvider {
 public:
  bool List(std::vector<InterfaceAddrEntry>* out) const override {
    *out = entries;
    return true;
  }
  // The index is the one-based position of the first entry with that name, and 0 means no such
  // interface, as with if_nametoindex. With the entries eth0, eth0, eth1 both eth0 addresses share
  // index 1 and eth1 has 3.
  unsigned IndexOf(const std::string& name) const override {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].name == name) return static_cast<unsigned>(i + 1);
    }
    return 0;
  }
  // Public so that a test can replace the list; List copies it on each call, so a change shows
  // from the next call on.
  std::vector<InterfaceAddrEntry> entries;
};

// Every named IPv4 address sits on an InfiniBand device.
class FakeRdma : public RdmaCapabilityProbe {
 public:
  bool DevicesExist() const override { return true; }
  int LinkLayerOfAddr(const std::list<NicAddress>&, uint32_t) const override { return 1; }
};

// Records the steps of later modules in order; the join returns at once.
class RecordingApp : public App {
 public:
  std::vector<std::string> steps;
  std::function<void()> on_root_dir;
  std::function<void()> on_log_infos;  // once the modules are built, before they start
  unsigned reserved_id = 0;
  bool mgr_found = true;
  bool download_ok = true;
  // The production search, reservation and download against a management node instead.
  bool real_registration = false;

 protected:
  void InitRootDir(unsigned id) override {
    steps.push_back("InitRootDir");
    // The hook runs before the real initialisation, so it sees, and can still change, the state
    // that App::InitRootDir will meet.
    if (on_root_dir) on_root_dir();
    App::InitRootDir(id);
  }
  bool UpdateMgrNodes(int port) override {
    steps.push_back("UpdateMgrNodes");
    // The step is recorded before this choice, so the recorded order is the same for real and
    // preset registration.
    if (real_registration) return App::UpdateMgrNodes(port);
    return mgr_found;
  }
  bool preregisterNode(std::string& name, unsigned& id) override {
    steps.push_back("preregisterNode");
    if (real_registration) return App::preregisterNode(name, id);
    // Only the id is written; the name keeps what the caller passed in.
    id = reserved_id;
    return true;
  }
  void initLocalNode(const std::string& name, unsigned id) override {
    steps.push_back("initLocalNode");
    // Forwarded unconditionally, unlike the registration steps around it, so the real local node
    // is set up even when the id is a preset one.
    App::initLocalNode(name, id);
  }
  bool downloadMgmtInfo(OsdConsistencyState& state) override {
    steps.push_back("downloadMgmtInfo");
    if (real_registration) return App::downloadMgmtInfo(state);
    return download_ok;
  }
  void PrepareMirrorNeedsResyncState() override { steps.push_back("PrepareMirrorNeedsResyncState"); }
  void initModules(OsdConsistencyState state) override {
    (void)state;
    steps.push_back("initModules");
  }
  bool restoreSessions() override {
    steps.push_back("restoreSessions");
    return false;
  }
  void logInfos() override {
    steps.push_back("logInfos");
    // The step is already in the list when the hook runs, so a hook that reads steps finds
    // "logInfos" as the last entry.
    if (on_log_infos) on_log_infos();
  }
  void startModules() override { steps.push_back("startModules"); }
  bool deleteSessionFiles() override {
    steps.push_back("deleteSessionFiles");
    return true;
  }
  void joinModules() override { steps.push_back("joinModules"); }
  bool storeSessions() override {
    steps.push_back("storeSessions");
    return true;
  }
  void PurgeClientSessions() override { steps.push_back("PurgeClientSessions"); }
};

// A scratch directory with a formatted metadata directory "meta", a network-plane file and the
// host seams of an application that must not touch the machine. Restores the working directory
// (InitStorage changes it) and the blocked signals.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvu-app-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the real path is known only after this call
    // and dir_ must be taken from pattern afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    meta_ = dir_ + "/meta";
    std::filesystem::create_directory(meta_);
    WriteFile(meta_ + "/format", "version=4\n");
    planes_ = dir_ + "/planes.yaml";
    WriteFile(planes_, "net_configs:\n  - net_name: a\n    cidr: {ipv4: 10.0.0.0/8, ipv6: ''}\n");
    log_ = dir_ + "/log";
    cwd_ = std::filesystem::current_path();
    // With a null new set the call changes nothing and only reads the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &saved_mask_);
    interfaces_.entries = {V4("eth0", "10.0.0.1")};
  }
  void TearDown() override {
    // Leaves the scratch directory before it is removed, since the process may still be working
    // inside it.
    std::filesystem::current_path(cwd_);
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    // With an error code remove_all reports a failure through it instead of throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The common arguments and `extra`; later arguments win.
  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"orvu-mds",          "mds_data_dir=" + meta_, "log_file=" + log_,
                                     "cidr_priority_file=" + planes_, "cluster_addr=10.0.0.100",
                                     "sync_ip_whitelist_file=", "conn_subnet_filter_file="};
    // Appending is what lets a test override a default: Args({"log_file=/x"}) gives eight entries
    // with log_file in two of them, and the second counts.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  AppHostEnv HostEnv() {
    AppHostEnv env;
    env.numa_node_root = dir_ + "/no-numa";
    env.core_dir = "";
    env.enable_core_dump = [] { return true; };
    env.may_set_core_pattern = [] { return true; };
    // The environment holds plain pointers to fixture members, so later edits of
    // interfaces_.entries reach an application that was already prepared.
    env.interfaces = &interfaces_;
    env.rdma = &rdma_;
    return env;
  }

  void Prepare(App& app, std::vector<std::string> args) {
    // args_ owns the characters that argv_ points into. Changing args_ or calling Prepare again
    // invalidates the pointers an earlier application was given.
    args_ = std::move(args);
    argv_.clear();
    for (auto& a : args_) argv_.push_back(a.data());
    // The closing null follows the argv convention and is not counted: argc comes from args_,
    // which is one shorter than argv_.
    argv_.push_back(nullptr);
    app.SetArgs(static_cast<int>(args_.size()), argv_.data());
    app.set_host_env(HostEnv());
  }

  struct Result {
    int exit_code = -1;
    std::string err;
  };
  // The production entry with the application given.
  Result Start(App& app, std::vector<std::string> args) {
    // Has to come first, because it fills the args_ and argv_ that are passed to Program::Start
    // below.
    Prepare(app, std::move(args));
    ::testing::internal::CaptureStderr();
    Result r;
    r.exit_code = Program::Start(app, static_cast<int>(args_.size()), argv_.data());
    // Also ends the capture; googletest allows one stderr capture at a time, so a second Start
    // depends on this call.
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
  }

  std::string dir_;
  std::string meta_;
  std::string planes_;
  std::string log_;
  std::filesystem::path cwd_;
  sigset_t saved_mask_;
  FakeInterfaces interfaces_;
  FakeRdma rdma_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

}  // namespace apptest
