// Starts orvu-mds with command lines that stop or pass the configuration step. The process
// ends before it opens any socket, so no network namespace is needed.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class MdsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvu-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  static std::string Slurp(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  }

  // Runs the binary with args, stdout and stderr captured in files; waits for it to end.
  RunResult Run(std::vector<std::string> args) {
    std::string out_path = dir_ + "/stdout";
    std::string err_path = dir_ + "/stderr";
    args.insert(args.begin(), ORVU_MDS_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    RunResult result;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = Slurp(out_path);
    result.err = Slurp(err_path);
    return result;
  }

  std::string dir_;
};

std::string ErrorBlock(const std::string& message) {
  return "\nError: " + message + "\n\norvu-mds version: " + ORVU_VERSION +
         "\nRefer to the default config file (/etc/orvu/orvu-mds.conf)\n\n";
}

TEST_F(MdsProcessTest, ConfigurationErrorsExitWithOne) {
  std::string cfg = Write("mds.conf", "nr_workers = 8\nno_such_key = 1\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"foo=1"}, "The config argument 'foo' is invalid"},
      {{"--log_level=3"}, "The config argument '--log_level' is invalid"},
      {{"cfg_file=" + cfg}, "The config argument 'no_such_key' is invalid"},
      {{"s3_aws_multi_buffer_size=2G"}, "The value of cfg argument 's3_aws_multi_buffer_size' is invalid"},
      {{"cidr_priority_file=" + dir_ + "/absent.yaml"}, "Failed to open file: " + dir_ + "/absent.yaml"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.err, ErrorBlock(c.message)) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST_F(MdsProcessTest, LoadedConfigurationIsPrintedWithoutSecrets) {
  std::string planes = Write("planes.yaml", "net_configs:\n  - net_name: a\n    cidr: {ipv4: 10.0.0.0/8, ipv6: ''}\n");
  std::string cfg = Write("mds.conf", "nr_workers = 8\netcd_user_password = file-secret\n");
  RunResult r = Run({"cfg_file=" + cfg, "cidr_priority_file=" + planes, "nr_workers=12",
                     "etcd_user_password=argv-secret"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("The config item size is 119\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nnr_workers: 12\n"), std::string::npos);
  EXPECT_NE(r.out.find("\netcd_user_password: ******\n"), std::string::npos);
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
  EXPECT_EQ(r.err.find("secret"), std::string::npos);
  EXPECT_NE(r.err.find("not built yet"), std::string::npos);
}

}  // namespace
