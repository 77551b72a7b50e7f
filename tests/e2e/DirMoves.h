// What the end-to-end tests of moves between directories share: seeds of the trees they start
// the servers with, a directory as the client names it, a rename as the client sends it, and the
// options of two servers that know each other from the start. Each test file keeps its own
// checks.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/support/FileSeeder.h"

namespace e2e::moves {

// Whether pid ended within the poll bound (a server killed at an armed point); not reaped here,
// the fixture reaps it.
inline bool DiedByItself(pid_t pid) {
  for (int round = 0; round < kPollRounds; ++round) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The move records a server keeps in its metadata directory.
inline size_t OpenRecords(const std::string& meta) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(meta + "/rename-intents", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// Whether the move records of the server at meta all ended within 75 s: the resolver's longest
// wait between two tries (60 s, after three failed ones) and some slack; a peer stopped long
// enough for three tries to fail is tried again only then.
inline bool RecordsEnd(const std::string& meta) {
  constexpr int kRounds = 75 * 1000 / 20;
  for (int round = 0; round < kRounds && OpenRecords(meta) != 0; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return OpenRecords(meta) == 0;
}

// A directory below parent under name; owner (not 0, not the seeding server) keeps its inode.
inline testsupport::DirSeed Seed(const std::string& id, const std::string& parent = "tesk",
                                 const std::string& name = "", uint32_t owner = 0) {
  testsupport::DirSeed d;
  d.id = id;
  d.parent_id = parent;
  d.name = name;
  d.owner = owner;
  return d;
}

// Makes each of dirs in order: "" or what failed.
inline std::string MakeDirs(testsupport::FileSeeder& seeder, const std::vector<testsupport::DirSeed>& dirs) {
  for (const testsupport::DirSeed& d : dirs) {
    if (seeder.MakeDir(d) != OrvuErr::OK) return "seed " + d.id;
  }
  return "";
}

inline EntryInfo Dir(uint32_t owner, const std::string& id) {
  return EntryInfo(owner, "tesk", id, id, DirEntryType::kDirectory, 0);
}

// The rename's typed result, or -1 (with the control reply in *text when given).
inline int Move(testpeers::TestClient& client, const EntryInfo& from, const std::string& old_name,
                const EntryInfo& to, const std::string& new_name, DirEntryType type = DirEntryType::kDirectory,
                std::string* text = nullptr, uint16_t features = 0x20) {
  RenameMsg req;
  req.type = type;
  req.from = from;
  req.to = to;
  req.old_name = old_name;
  req.new_name = new_name;
  testpeers::SendOpts opts;
  opts.feature_flags = features;
  testpeers::ClientReply reply = client.Request(req, opts);
  if (text != nullptr) *text = reply.ToStr();
  const auto* resp = reply.As<RenameRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

// Two servers the mgr lists before either starts, with more_args on their command lines.
inline MdsCluster::Options TwoServers(const std::vector<std::string>& more_args = {}) {
  MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  // Only a multi-channel pool binds a server's own address, which the receivers' sender check needs.
  options.server_args = {"enable_multi_channel=true"};
  options.server_args.insert(options.server_args.end(), more_args.begin(), more_args.end());
  return options;
}

}  // namespace e2e::moves
