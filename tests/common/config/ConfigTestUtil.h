// Shared helpers of the configuration tests: a scratch directory and a loader that builds the
// server's configuration object from an argument list with a fixed CPU count.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/config/Config.h"

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvu-config-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = Path(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// Builds Config from "orvu-mds" plus args. Unless args name one, a network-plane file of the
// scratch directory is passed, since the default path does not exist on a test host.
inline std::unique_ptr<Config> LoadConfig(const ScratchDir& dir, std::vector<std::string> args, long cpus = 8) {
  bool has_planes = false;
  for (const auto& a : args) has_planes |= a.rfind("cidr_priority_file=", 0) == 0;
  if (!has_planes) args.push_back("cidr_priority_file=" + dir.Write("planes.yaml", ""));
  args.insert(args.begin(), "orvu-mds");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return std::make_unique<Config>(static_cast<int>(args.size()), argv.data(), [cpus] { return cpus; });
}
