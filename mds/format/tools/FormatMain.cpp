// orvu-mds-format: lays out a metadata directory for the server's first start.
//
//   orvu-mds-format <dir> [--node-id <n>] [--mirrored [--mirror-group <g>]]
//
// Exit 0 with "formatted <dir>" on standard output; 1 with one line naming the fault on standard
// error (a directory that holds data is refused and left as it is); 2 for a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "mds/format/MetaDirFormat.h"

namespace {

constexpr const char* kFormatUsage =
    "usage: orvu-mds-format <dir> [--node-id <n>] [--mirrored [--mirror-group <g>]]\n"
    "  Lays out <dir> (empty or missing) as a metadata directory (mds_data_dir) that the server\n"
    "  starts on. --node-id writes the server's numeric id (1-65535; without it the server asks\n"
    "  the management node for one). --mirrored lays out a member of mirror group <g> (default\n"
    "  1) with the group's mirrored root, on the master and on the secondary alike.\n";

int FormatUsage(const std::string& why) {
  if (!why.empty()) std::cerr << "orvu-mds-format: " << why << "\n";
  std::cerr << kFormatUsage;
  return 2;
}

bool ParseId(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v == 0 || v > MetaDirFormat::kMaxNodeId) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  MetaDirFormat::Options options;
  bool group_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kFormatUsage;
      return 0;
    }
    if (arg == "--mirrored") {
      options.mirrored = true;
    } else if (arg == "--node-id" || arg == "--mirror-group") {
      if (i + 1 >= argc) return FormatUsage(arg + " needs a value");
      uint32_t* target = arg == "--node-id" ? &options.node_id : &options.mirror_group;
      if (!ParseId(argv[++i], target)) return FormatUsage(arg + " takes a number from 1 to 65535, not '" + argv[i] + "'");
      group_given = group_given || arg == "--mirror-group";
    } else if (!arg.empty() && arg[0] == '-') {
      return FormatUsage("unknown option " + arg);
    } else if (dir.empty()) {
      dir = arg;
    } else {
      return FormatUsage("one directory only");
    }
  }
  if (dir.empty()) return FormatUsage("no directory given");
  if (group_given && !options.mirrored) return FormatUsage("--mirror-group goes with --mirrored");
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(dir, ec).lexically_normal().string();
  if (ec) return FormatUsage("cannot resolve " + dir + ": " + ec.message());
  // A trailing slash would name the same directory twice in every message.
  dir = absolute.size() > 1 && absolute.back() == '/' ? absolute.substr(0, absolute.size() - 1) : absolute;
  const std::string failed = MetaDirFormat::Format(dir, options);
  if (!failed.empty()) {
    std::cerr << "orvu-mds-format: " << failed << "\n";
    return 1;
  }
  std::cout << "formatted " << dir << std::endl;
  return 0;
}
