// What an operator gets from cmake --install and the sequence of packaging/INSTALL.md: the
// programs, a sample configuration whose paths follow the prefix, a hardened systemd unit, its
// user and a logrotate file; orvu-mds-format lays out a metadata directory the real server starts
// on (one server, and a mirror pair, which then needs no resync), and refuses one that holds data.
// The sequence runs into a DESTDIR for both usual prefixes: the installed server is started with
// exactly the unit's command line (DESTDIR put in front of its paths) on the installed, edited
// configuration, registers with the test management node, serves a request and stops cleanly.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/toolkit/Path.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/support/BuildPaths.h"

namespace {

namespace fs = std::filesystem;

// The [Service] settings of a unit file, key to value (a repeated key: its values, one per line).
std::map<std::string, std::string> ServiceSettings(const std::string& unit) {
  std::map<std::string, std::string> out;
  std::istringstream in(unit);
  bool service = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') service = line == "[Service]";
    const size_t eq = line.find('=');
    if (!service || eq == std::string::npos || line[0] == '#') continue;
    std::string& value = out[line.substr(0, eq)];
    value += (value.empty() ? "" : "\n") + line.substr(eq + 1);
  }
  return out;
}

// "key = value" lines of a configuration file, key to value.
std::map<std::string, std::string> ConfSettings(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t") + 1);
      return s;
    };
    out[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return out;
}

// Runs a shell command line; its exit code, its output in *out.
int Shell(const std::string& cmd, const std::string& scratch, std::string* out) {
  const int status = std::system((cmd + " > " + scratch + " 2>&1").c_str());
  *out = e2e::Slurp(scratch);
  fs::remove(scratch);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The root as server n names it, through a client request it serves; an error text, or empty.
std::string LocateRoot(e2e::MdsCluster& cluster, unsigned n, uint32_t owner, bool mirrored) {
  try {
    testpeers::TestClient client(cluster.addr(n), cluster.tcp_port(n));
    LocateOwnerMDSMsg locate(0, 0, EntryInfo(), Path("/"));
    testpeers::ClientReply reply = client.Request(locate);
    const auto* root = reply.As<LocateOwnerMDSRespMsg>();
    if (root == nullptr || root->result != OrvuErr::OK) return "root not served: " + reply.ToStr();
    const EntryInfo& ei = root->entry;
    if (ei.owner_node_id != owner || ((ei.flags & EntryInfo::kFlagMirrored) != 0) != mirrored) {
      return "root named otherwise: " + reply.ToStr();
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// The user the sequence runs the server as (nobody's ids: no file of the test host is its).
constexpr unsigned kServiceId = 65534;

// Hands a directory and everything in it to the service user, as systemd does with a unit's
// StateDirectory= and LogsDirectory=.
bool GiveToServiceUser(const fs::path& dir) {
  std::error_code ec;
  if (lchown(dir.c_str(), kServiceId, kServiceId) != 0) return false;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (lchown(it->path().c_str(), kServiceId, kServiceId) != 0) return false;
  }
  return !ec;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    char pattern[] = "/tmp/orvu-install-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
  }
  // Replaces the fixture's own layout of a server's directory with the tool's.
  static std::string FormatWithTool(const std::string& tool, const std::string& meta, const std::string& args) {
    std::error_code ec;
    fs::remove_all(meta, ec);
    std::string out;
    const int rc = Shell(tool + " " + meta + " " + args, meta + ".format.out", &out);
    if (rc != 0 || out != "formatted " + meta + "\n") return "orvu-mds-format rc=" + std::to_string(rc) + ": " + out;
    return {};
  }
  std::string scratch_;
};

// The tool's layout is what the start takes as made: the server starts on it and serves at once;
// a pair laid out with --mirrored comes up clean, its mirrored root owned by the group.
TEST_F(InstallTest, ServerStartsOnTheToolsLayout) {
  for (const bool pair : {false, true}) {
    SCOPED_TRACE(pair ? "mirror pair" : "one server");
    e2e::MdsCluster::Options options = pair ? e2e::MdsCluster::MirrorPair() : e2e::MdsCluster::Options();
    options.clean_stop = false;
    if (pair) {
      options.root_id = 1;
      options.root_mirrored = true;
    }
    options.seed = [pair](unsigned n, const std::string& meta) {
      return FormatWithTool(buildpaths::kFormatBinary, meta, "--node-id " + std::to_string(n) + (pair ? " --mirrored" : ""));
    };
    e2e::MdsCluster cluster(options);
    ASSERT_TRUE(cluster.Start()) << cluster.error() << cluster.Diagnostics();
    EXPECT_EQ(LocateRoot(cluster, 1, 1, pair), "") << cluster.Diagnostics();
    EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
    for (unsigned n = 1; n <= cluster.size(); ++n) {
      const std::string log = e2e::Slurp(cluster.log_path(n));
      EXPECT_EQ(log.find("mds dir not initialized"), std::string::npos) << log;
      // A pair's mirrored root is the tool's; a single server makes its own at its first start.
      EXPECT_EQ(log.find("Will create new root") != std::string::npos, !pair) << log;
      // Laid out as a clean stop leaves it: nothing to rebuild.
      EXPECT_FALSE(fs::exists(cluster.meta_dir(n) + "/.rebuild.mark")) << n;
      EXPECT_EQ(e2e::Count(log, e2e::kLastLine), 1u) << log;
    }
  }
}

// A directory that holds anything is refused with one line and exit 1, and left as it was.
TEST_F(InstallTest, FormatToolRefusesADirectoryWithData) {
  const std::string meta = scratch_ + "/meta";
  fs::create_directories(meta + "/inodes");
  std::ofstream(meta + "/old-data") << "kept\n";
  std::string out;
  EXPECT_EQ(Shell(std::string(buildpaths::kFormatBinary) + " " + meta + " --node-id 1", scratch_ + "/out", &out), 1) << out;
  EXPECT_EQ(out, "orvu-mds-format: " + meta + " is not empty (it holds " +
                     (out.find("holds inodes") != std::string::npos ? "inodes" : "old-data") +
                     "): refusing to lay out over data\n");
  EXPECT_EQ(e2e::Slurp(meta + "/old-data"), "kept\n");
  EXPECT_FALSE(fs::exists(meta + "/format"));
  EXPECT_TRUE(fs::is_empty(meta + "/inodes"));
  // A wrong command line is told apart from a refusal.
  EXPECT_EQ(Shell(std::string(buildpaths::kFormatBinary) + " " + scratch_ + "/fresh --node-id 0", scratch_ + "/out", &out), 2)
      << out;
  EXPECT_FALSE(fs::exists(scratch_ + "/fresh"));
}

// The installed admin tool tells a refusal from an answer by its exit code, so a script notices.
TEST_F(InstallTest, DebugCmdExitsNonZeroOnARefusal) {
  e2e::MdsCluster cluster(e2e::MdsCluster::Options{});
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const std::string tool = std::string(buildpaths::kBinaryDir) + "/bin/orvu-debug-cmd --mds=" + cluster.addr(1) + ":" +
                           std::to_string(cluster.tcp_port(1));
  struct DebugCmdCase {
    const char* from;
    const char* command;
    int rc;
    const char* out_has;
  };
  const DebugCmdCase cases[] = {
      {e2e::MdsCluster::kMgrAddr, "version", 0, ORVU_VERSION},
      {e2e::MdsCluster::kMgrAddr, "nosuchcommand", 3, "refused: Unknown op nosuchcommand"},
      {e2e::MdsCluster::kMgrAddr, "deletemetasessions 1", 3, "refused: deletemetasessions is disabled"},
      // The storage server's address is no management node's.
      {e2e::MdsCluster::kOssAddr, "version", 3, "refused: Permission denied"},
  };
  for (const DebugCmdCase& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.command);
    std::string out;
    EXPECT_EQ(Shell(tool + " --from=" + c.from + " " + c.command, scratch_ + "/out", &out), c.rc) << out;
    EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
  }
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}

class InstallSequenceTest : public InstallTest, public ::testing::WithParamInterface<const char*> {};

// The installation sequence of packaging/INSTALL.md, into a DESTDIR.
TEST_P(InstallSequenceTest, InstallLayOutEditStartServeStop) {
  const std::string prefix = GetParam();
  const std::string dest = scratch_ + "/root";
  const std::string sysconf = prefix == "/usr" ? "/etc" : prefix + "/etc";
  std::string out;
  ASSERT_EQ(Shell("DESTDIR=" + dest + " " + buildpaths::kCmakeCommand + " --install " + buildpaths::kBinaryDir + " --prefix " + prefix +
                      " --strip",
                  scratch_ + "/install.out", &out),
            0)
      << out;

  for (const char* program : {"orvu-mds", "orvu-mds-format", "orvu-debug-cmd"}) {
    EXPECT_EQ(access((dest + prefix + "/bin/" + program).c_str(), X_OK), 0) << program;
  }
  const std::string conf = sysconf + "/orvu/orvu-mds.conf";
  const std::string planes = sysconf + "/orvu/net_plane.yaml";
  ASSERT_TRUE(fs::is_regular_file(dest + conf)) << conf;
  ASSERT_TRUE(fs::is_regular_file(dest + planes)) << planes;
  EXPECT_TRUE(fs::is_regular_file(dest + prefix + "/lib/sysusers.d/orvu-mds.conf"));
  const std::string rotate = e2e::Slurp(dest + sysconf + "/logrotate.d/orvu-mds");
  EXPECT_NE(rotate.find("/var/log/orvu-mds/*.log {"), std::string::npos) << rotate;
  EXPECT_NE(rotate.find("copytruncate"), std::string::npos) << rotate;

  // The sample's paths are those of this prefix and of the unit's directories.
  const std::map<std::string, std::string> sample = ConfSettings(e2e::Slurp(dest + conf));
  EXPECT_EQ(sample.at("cidr_priority_file"), planes);
  EXPECT_EQ(sample.at("mds_data_dir"), "/var/lib/orvu-mds");
  EXPECT_EQ(sample.at("log_file"), "/var/log/orvu-mds/orvu-mds.log");
  for (const auto& [key, value] : sample) EXPECT_EQ(value.find('@'), std::string::npos) << key << "=" << value;

  const std::string unit_path = dest + prefix + "/lib/systemd/system/orvu-mds.service";
  ASSERT_TRUE(fs::is_regular_file(unit_path)) << unit_path;
  const std::map<std::string, std::string> service = ServiceSettings(e2e::Slurp(unit_path));
  const std::string exec_start = prefix + "/bin/orvu-mds cfg_file=" + conf;
  const std::map<std::string, std::string> expected = {
      {"Type", "simple"},  // the server never forks away from its unit
      {"ExecStart", exec_start},
      {"Restart", "on-failure"},
      {"RestartPreventExitStatus", "1"},  // a refused configuration
      {"KillSignal", "SIGTERM"},
      {"User", "orvu-mds"},
      {"StateDirectory", "orvu-mds"},
      {"LogsDirectory", "orvu-mds"},
      {"ProtectSystem", "strict"},
      {"ProtectHome", "yes"},
      {"PrivateTmp", "yes"},
      {"NoNewPrivileges", "yes"},
      {"CapabilityBoundingSet", ""},
      {"LimitMEMLOCK", "infinity"},  // pinned RDMA buffers, with no capability to lift the limit
  };
  for (const auto& [key, value] : expected) {
    auto it = service.find(key);
    ASSERT_NE(it, service.end()) << key;
    EXPECT_EQ(it->second, value) << key;
  }

  // The protections taken together, as systemd rates them (9.6 UNSAFE without them); a host
  // whose systemd-analyze cannot read a unit file offline leaves this to the settings above.
  if (Shell("systemd-analyze security --help | grep -q -- --offline", scratch_ + "/analyze.out", &out) == 0) {
    Shell("systemd-analyze security --offline=yes --no-pager " + unit_path, scratch_ + "/analyze.out", &out);
    const std::string head = "Overall exposure level for orvu-mds.service: ";
    const size_t at = out.find(head);
    ASSERT_NE(at, std::string::npos) << out;
    const double exposure = std::strtod(out.c_str() + at + head.size(), nullptr);
    EXPECT_GT(exposure, 0.0) << out;
    EXPECT_LE(exposure, 2.0) << out;
  }

  // Lay out with the installed tool, edit the installed configuration as the README says, and
  // run the unit's command line (the paths below DESTDIR) with nothing else on it, as the unit
  // runs it: a user of its own, no capability and no way to gain one, owning only its metadata
  // and log directories (StateDirectory=, LogsDirectory=).
  const std::string tool = dest + prefix + "/bin/orvu-mds-format";
  e2e::MdsCluster* running = nullptr;
  e2e::MdsCluster::Options options;
  const std::string wrapper = scratch_ + "/exec-start";
  std::ofstream(wrapper) << "#!/bin/sh\nexec setpriv --reuid=" << kServiceId << " --regid=" << kServiceId
                         << " --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs " << dest
                         << prefix << "/bin/orvu-mds cfg_file=" << dest << conf << "\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  fs::permissions(scratch_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  options.binary = wrapper;
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    const std::string failed = FormatWithTool(tool, meta, "--node-id 1");
    if (!failed.empty()) return failed;
    const fs::path server_dir = fs::path(meta).parent_path();
    fs::permissions(server_dir.parent_path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    if (!GiveToServiceUser(server_dir)) return "cannot hand " + server_dir.string() + " to the service user";
    std::ofstream(dest + planes) << "net_configs:\n  - net_name: a\n    cidr:\n      ipv4: 10.250.0.0/24\n      ipv6: ''\n";
    const std::string nics = scratch_ + "/nics";
    std::ofstream(nics) << running->addr(n) << "\n";
    // The lines an operator edits, with DESTDIR put in front of the installed paths.
    const std::map<std::string, std::string> edits = {
        {"mds_data_dir", meta},
        {"log_file", running->log_path(n)},
        {"cluster_addr", e2e::MdsCluster::kMgrAddr},
        {"conn_mgr_port_udp", std::to_string(running->mgr().udp_port())},
        {"conn_mds_port", std::to_string(running->tcp_port(n))},
        {"conn_mds_port_udp", std::to_string(running->udp_port(n))},
        {"cidr_priority_file", dest + planes},
        {"conn_ip_whitelist_file", nics},
        {"conn_subnet_filter_file", ""},
    };
    std::istringstream in(e2e::Slurp(dest + conf));
    std::ostringstream edited;
    size_t changed = 0;
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find(" = ");
      auto it = eq == std::string::npos || line[0] == '#' ? edits.end() : edits.find(line.substr(0, eq));
      if (it != edits.end()) {
        line = it->first + " = " + it->second;
        ++changed;
      }
      edited << line << "\n";
    }
    if (changed != edits.size()) return "the sample lacks a line the README edits";
    std::ofstream(dest + conf) << edited.str();
    return {};
  };
  e2e::MdsCluster cluster(options);
  running = &cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.error() << cluster.Diagnostics();
  const std::string started = e2e::Slurp(cluster.log_path(1));
  EXPECT_NE(started.find(dest + conf), std::string::npos) << "the server did not read " << conf << "\n" << started;
  // Unprivileged, it may not set the host's core pattern.
  EXPECT_EQ(e2e::Count(started, "Kept the host's core pattern="), 1u) << started;
  EXPECT_EQ(LocateRoot(cluster, 1, 1, false), "") << cluster.Diagnostics();
  // The README's check of the running server's log finds nothing to read at ERR or WARN.
  std::istringstream lines(e2e::Slurp(cluster.log_path(1)));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.rfind("[ERR]", 0) == 0 || line.rfind("[WARN]", 0) == 0) << line;
  }
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)), e2e::kLastLine), 1u) << cluster.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Prefixes, InstallSequenceTest, ::testing::Values("/usr", "/usr/local"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "/usr" ? std::string("Usr") : std::string("UsrLocal");
                         });

}  // namespace
