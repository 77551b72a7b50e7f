// A metadata server on a small file system of its own that runs full: it starts on a 64 MB disk,
// answers creates on the full disk with NoSpaceLeft, stops there without an abort, refuses to
// start on it with one line that says how much room is missing, and once room returns starts
// with every create it acknowledged. A mkdir, link, rename or attribute change on the full disk
// is refused with NoSpaceLeft and leaves nothing behind; with room again each works. A nearly
// full disk with a long database log to replay is refused the same way, the log counted in.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/resync/MirrorResyncJob.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/ClientCreates.h"
#include "tests/e2e/DirMoves.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/SmallMetaDisk.h"
#include "tests/e2e/Steps.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace {

namespace fs = std::filesystem;
using e2e::Count;
using e2e::Slurp;
using e2e::SmallMetaDisk;

// The free space a start needs for itself, without the database's log.
constexpr int64_t kStartNeed = 16ll << 20;

// The bytes of the database's write-ahead log in meta: what a start replays into tables.
int64_t LogBytes(const std::string& meta) {
  int64_t bytes = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(meta + "/meta.db/wal", ec)) {
    if (e.path().extension() == ".log") bytes += static_cast<int64_t>(e.file_size());
  }
  return bytes;
}

int FullDiskMkFile(testpeers::TestClient& client, const std::string& name) {
  MkFileMsg mk = e2e::FileRequest(e2e::RootDir(), name, 1000);
  testpeers::SendOpts opts;
  opts.feature_flags = MkFileMsg::kFlagStripeHints;
  testpeers::ClientReply reply = client.Request(mk, opts);
  const auto* resp = reply.As<MkFileRespMsg>();
  return resp == nullptr ? -1 : static_cast<int>(resp->result);
}

// The part of server n's log written since `from` bytes.
std::string FullDiskLogSince(const e2e::MdsCluster& cluster, size_t from) {
  const std::string log = Slurp(cluster.log_path(1));
  return log.substr(std::min(from, log.size()));
}

bool FullDiskAborted(const std::string& text) {
  return text.find("Assertion") != std::string::npos || text.find("Aborted") != std::string::npos ||
         text.find("SIGABRT") != std::string::npos;
}

// Fill, stop, start, free space, start on a metadata disk of `bytes`.
void FillStopStartFreeStart(uint64_t bytes) {
  SmallMetaDisk disk;
  e2e::MdsCluster::Options options;
  options.clean_stop = true;
  options.seed = [&disk, bytes](unsigned, const std::string& meta) { return disk.MountOver(meta, bytes); };
  e2e::MdsCluster cluster(options);

  // A small disk starts: the database preallocates nothing there.
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const std::string meta = cluster.meta_dir(1);
  EXPECT_TRUE(std::regex_search(Slurp(cluster.log_path(1)),
                                std::regex("Small metadata disk: [0-9]+ bytes free, db preallocates nothing")))
      << cluster.Diagnostics(1);

  std::vector<std::string> acknowledged;
  std::vector<std::string> refused;
  {
    testpeers::TestClient client(cluster.addr(1), cluster.tcp_port(1));
    for (int i = 0; i < 20; ++i) {
      const std::string name = "kept-" + std::to_string(i);
      ASSERT_EQ(FullDiskMkFile(client, name), 0) << name << cluster.Diagnostics(1);
      acknowledged.push_back(name);
    }
    // Full: a create is refused with NoSpaceLeft (one that still fits is acknowledged).
    ASSERT_TRUE(disk.Fill());
    for (int i = 0; i < 10; ++i) {
      const std::string name = "full-" + std::to_string(i);
      const int result = FullDiskMkFile(client, name);
      EXPECT_TRUE(result == 0 || result == static_cast<int>(OrvuErr::NoSpaceLeft)) << name << " " << result;
      (result == 0 ? acknowledged : refused).push_back(name);
    }
    EXPECT_FALSE(refused.empty());
  }

  // A stop on the full disk ends without an abort and says that the sessions were not saved.
  size_t from = Slurp(cluster.log_path(1)).size();
  EXPECT_NE(cluster.StopServer(1), -1) << cluster.Diagnostics(1);
  std::string step = FullDiskLogSince(cluster, from);
  EXPECT_EQ(Count(step, e2e::kLastLine), 1u) << step;
  EXPECT_FALSE(FullDiskAborted(step)) << cluster.Diagnostics(1);
  EXPECT_EQ(Count(step, "Failed to store session file. filepath=" + meta + "/sessions, sys_err=NoSpaceLeft"), 1u)
      << step;
  EXPECT_EQ(Count(step, "Failed to store all sessions. path=" + meta + "/sessions"), 1u) << step;

  // A start on the full disk is refused with one line, before the database is opened.
  const int64_t need = kStartNeed + LogBytes(meta);
  from = Slurp(cluster.log_path(1)).size();
  EXPECT_FALSE(cluster.StartServer(1));
  step = FullDiskLogSince(cluster, from);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(step, m, std::regex("metadata disk full: ([0-9]+) bytes free, need ([0-9]+)")))
      << step;
  EXPECT_EQ(Count(step, "metadata disk full: "), 1u) << step;
  EXPECT_EQ(Count(step, "need " + std::to_string(need) + "\n"), 1u) << step;
  if (m.size() == 3) {
    EXPECT_LT(std::stoll(m[1].str()), std::stoll(m[2].str())) << step;
  }
  EXPECT_EQ(Count(step, "Opened db path="), 0u) << step;
  EXPECT_GT(cluster.exit_code(1), 0) << cluster.Diagnostics(1);
  EXPECT_FALSE(FullDiskAborted(cluster.Diagnostics(1))) << cluster.Diagnostics(1);

  // Room again. Offline first: no refused create left its intent for a start to clean up. An
  // acknowledged create's finished intent may be left, as the stop could not write its delete:
  // a start finishes it again and changes nothing.
  ASSERT_TRUE(disk.FreeFiller());
  {
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, 1, 0, &error);
    ASSERT_NE(s, nullptr) << error;
    LocalKV::KeyValueList intents;
    ASSERT_EQ(kv::ListStoreIntents(s->kv(), 100, intents), OrvuErr::OK);
    for (const auto& [key, value] : intents) {
      kv::StoreIntent in;
      ASSERT_TRUE(kv::StoreIntent::Decode(value, in, nullptr)) << key;
      EXPECT_EQ(std::count(refused.begin(), refused.end(), in.name), 0) << "a refused create left its intent " << key;
      EXPECT_EQ(std::count(acknowledged.begin(), acknowledged.end(), in.name), 1) << key;
    }
  }
  // The start serves, and every acknowledged name is there (a re-create finds it).
  from = Slurp(cluster.log_path(1)).size();
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  step = FullDiskLogSince(cluster, from);
  EXPECT_EQ(Count(step, "metadata disk full: "), 0u) << step;
  {
    testpeers::TestClient client(cluster.addr(1), cluster.tcp_port(1));
    for (const std::string& name : acknowledged) {
      EXPECT_EQ(FullDiskMkFile(client, name), static_cast<int>(OrvuErr::AlreadyExist)) << name;
    }
    // A refused create left nothing behind: the name is free.
    for (const std::string& name : refused) EXPECT_EQ(FullDiskMkFile(client, name), 0) << name;
    EXPECT_EQ(FullDiskMkFile(client, "after"), 0) << cluster.Diagnostics(1);
  }
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_FALSE(FullDiskAborted(cluster.Diagnostics(1))) << cluster.Diagnostics(1);
  disk.Unmount();
}

// Where the database's log would be preallocated, a 64 MB disk has no room for it.
TEST(MdsFullDiskTest, FillStopStartFreeStartOn64MbDisk) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  FillStopStartFreeStart(64ull << 20);
}

// Room for a preallocated log at the first start: the start on the full disk is the one that
// must not reach the database.
TEST(MdsFullDiskTest, FillStopStartFreeStartOn256MbDisk) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  FillStopStartFreeStart(256ull << 20);
}

// The name changes other than a create on a full disk: a mkdir, which needs new blocks, is
// refused with NoSpaceLeft; a link, a rename and an attribute change may still fit in the blocks
// they have. Whatever is refused answers NoSpaceLeft and leaves no intent, no half-made name and
// no count changed; whatever is answered OK is whole; with room again each refused one works.
TEST(MdsFullDiskTest, MkDirLinkRenameAndSetAttrOnAFullDiskLeaveNothingBehind) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  SmallMetaDisk disk;
  e2e::MdsCluster::Options options;
  options.clean_stop = true;
  // The hash directories a new directory's records go to are there, as on a formatted disk.
  options.seed = [&disk](unsigned, const std::string& meta) {
    const std::string mounted = disk.MountOver(meta, 256ull << 20);
    return mounted.empty() ? e2e::SeedHashDirs(meta, {"dentries", "inodes"}) : mounted;
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const std::string meta = cluster.meta_dir(1);
  const EntryInfo root = e2e::RootDir();
  EntryInfo file;
  EntryInfo moved;
  {
    testpeers::TestClient client(cluster.addr(1), cluster.tcp_port(1));
    file = e2e::MkFile(client, root, "file");
    moved = e2e::MkFile(client, root, "moved");
    ASSERT_FALSE(file.entry_id.empty()) << cluster.Diagnostics(1);
    ASSERT_FALSE(moved.entry_id.empty()) << cluster.Diagnostics(1);
  }
  struct Road {
    const char* label;
    std::function<int(testpeers::TestClient&)> send;
  };
  const Road roads[] = {
      {"mkdir",
       [&](testpeers::TestClient& client) {
         MkDirMsg req = e2e::DirRequest(root, "dir", 040755);
         testpeers::ClientReply reply = client.Request(req);
         const auto* resp = reply.As<MkDirRespMsg>();
         return resp == nullptr ? -1 : static_cast<int>(resp->result);
       }},
      {"link",
       [&](testpeers::TestClient& client) {
         HardlinkMsg req;
         req.from = file;
         req.from_dir = root;
         req.from_name = "file";
         req.to_dir = root;
         req.to_name = "link";
         testpeers::ClientReply reply = client.RequestInSession(req);
         const auto* resp = reply.As<HardlinkRespMsg>();
         return resp == nullptr ? -1 : static_cast<int>(resp->value());
       }},
      {"rename",
       [&](testpeers::TestClient& client) {
         RenameMsg req;
         req.type = DirEntryType::kRegularFile;
         req.from = root;
         req.to = root;
         req.old_name = "moved";
         req.new_name = "renamed";
         testpeers::ClientReply reply = client.Request(req);
         const auto* resp = reply.As<RenameRespMsg>();
         return resp == nullptr ? -1 : static_cast<int>(resp->value());
       }},
      {"setattr",
       [&](testpeers::TestClient& client) {
         SetAttrMsg req;
         req.valid_attrs = SetAttrMsg::kAttrMode | SetAttrMsg::kAttrMtime;
         req.mode = 0100600;
         req.mtime_sec = 1700001000;
         req.ei = file;
         testpeers::SendOpts opts;
         opts.feature_flags = SetAttrMsg::kFlagNs;
         testpeers::ClientReply reply = client.Request(req, opts);
         const auto* resp = reply.As<SetAttrRespMsg>();
         return resp == nullptr ? -1 : static_cast<int>(resp->value());
       }},
  };
  ASSERT_TRUE(disk.Fill());
  std::vector<bool> done;
  {
    testpeers::TestClient client(cluster.addr(1), cluster.tcp_port(1));
    for (const Road& road : roads) {
      SCOPED_TRACE(road.label);
      const int result = road.send(client);
      if (std::string(road.label) == "mkdir") {
        EXPECT_EQ(result, static_cast<int>(OrvuErr::NoSpaceLeft)) << cluster.Diagnostics(1);
      } else {
        EXPECT_TRUE(result == 0 || result == static_cast<int>(OrvuErr::NoSpaceLeft)) << result;
      }
      std::cout << "full disk: " << road.label << " "
                << (result < 0 ? std::string("-") : std::string(OrvuErrToStr(static_cast<OrvuErr>(result)))) << "\n";
      done.push_back(result == 0);
    }
  }
  EXPECT_NE(cluster.StopServer(1), -1) << cluster.Diagnostics(1);

  // Offline, with room to open the database: no intent, no name, the counts as before.
  ASSERT_TRUE(disk.FreeFiller());
  {
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, 1, 0, &error);
    ASSERT_NE(s, nullptr) << error;
    LocalKV::KeyValueList intents;
    ASSERT_EQ(kv::ListStoreIntents(s->kv(), 100, intents), OrvuErr::OK);
    EXPECT_TRUE(intents.empty()) << intents.size() << " intents left";
    const std::string dentries = meta + "/" + PersistFS::CalcDirDentriesPath(root.entry_id, false);
    EXPECT_FALSE(std::filesystem::exists(dentries + "/dir"));
    EXPECT_EQ(std::filesystem::exists(dentries + "/link"), done[1]);
    EXPECT_EQ(std::filesystem::exists(dentries + "/renamed"), done[2]);
    EXPECT_NE(std::filesystem::exists(dentries + "/moved"), done[2]);
    FileRefOut ref = s->RefFile(file);
    ASSERT_TRUE(ref.file);
    {
      std::shared_lock lock(ref.file->inode_lock());
      EXPECT_EQ(ref.file->disk_inode().stat.nlink, done[1] ? 2u : 1u);
      EXPECT_EQ(ref.file->disk_inode().stat.mode == 0100600, done[3]);
    }
    DirRefOut dir = s->RefDir(root.entry_id, false);
    ASSERT_TRUE(dir.dir);
    std::shared_lock lock(dir.dir->lock());
    EXPECT_EQ(dir.dir->disk_inode().nr_subfiles, done[1] ? 3u : 2u);
    EXPECT_EQ(dir.dir->disk_inode().nr_subdirs, 0u);
  }

  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  {
    testpeers::TestClient client(cluster.addr(1), cluster.tcp_port(1));
    for (size_t i = 0; i < std::size(roads); ++i) {
      SCOPED_TRACE(roads[i].label);
      if (!done[i]) {
        EXPECT_EQ(roads[i].send(client), 0) << cluster.Diagnostics(1);
      }
    }
  }
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_FALSE(FullDiskAborted(cluster.Diagnostics(1))) << cluster.Diagnostics(1);
  disk.Unmount();
}

// A nearly full disk: more room than a start needs for itself, less than the tables the
// database makes of the write-ahead log it replays at the open. The start is refused before the
// open with one line that counts the log in; with room again it serves, and the log's records
// are all there.
TEST(MdsFullDiskTest, AStartCountsTheLogItReplaysInTheRoomItNeeds) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  // Less than a memtable holds on this disk (a sixteenth of its free space): all in the log.
  constexpr int kRecords = 12;
  constexpr size_t kRecordBytes = 1 << 20;
  // Noise does not compress: the tables take what the log takes.
  const auto record = [](int i) {
    std::string v(kRecordBytes, '\0');
    uint32_t x = 2463534242u + static_cast<uint32_t>(i);
    for (char& c : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return v;
  };
  SmallMetaDisk disk;
  int64_t log_bytes = 0;
  e2e::MdsCluster::Options options;
  options.clean_stop = true;
  options.seed = [&](unsigned, const std::string& meta) -> std::string {
    std::string error = disk.MountOver(meta, 256ull << 20);
    if (error.empty()) error = e2e::SeedHashDirs(meta, {"dentries", "inodes"});
    if (!error.empty()) return error;
    {
      std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, 1, 0, &error);
      if (!s) return error;
      for (int i = 0; i < kRecords; ++i) {
        if (s->kv().Put(kv::kCfDefault, "fill/" + std::to_string(i), record(i)) != OrvuErr::OK) return "cannot put";
      }
    }
    log_bytes = LogBytes(meta);
    if (log_bytes < static_cast<int64_t>(kRecords * kRecordBytes)) return "the records are not in the log";
    // Room for the start's own needs and half the log.
    return disk.FillTo(kStartNeed + log_bytes / 2) ? std::string() : "cannot fill the disk";
  };
  e2e::MdsCluster cluster(options);
  EXPECT_FALSE(cluster.Start());
  std::string step = Slurp(cluster.log_path(1));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(step, m, std::regex("metadata disk full: ([0-9]+) bytes free, need ([0-9]+)")))
      << cluster.Diagnostics(1);
  EXPECT_EQ(Count(step, "metadata disk full: "), 1u) << step;
  EXPECT_EQ(std::stoll(m[2].str()), kStartNeed + log_bytes) << step;
  EXPECT_LT(std::stoll(m[1].str()), std::stoll(m[2].str())) << step;
  EXPECT_EQ(Count(step, "Opened db path="), 0u) << step;
  EXPECT_GT(cluster.exit_code(1), 0) << cluster.Diagnostics(1);
  EXPECT_FALSE(FullDiskAborted(cluster.Diagnostics(1))) << cluster.Diagnostics(1);

  ASSERT_TRUE(disk.FreeFiller());
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.Diagnostics(1);
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_FALSE(FullDiskAborted(cluster.Diagnostics(1))) << cluster.Diagnostics(1);
  {
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
    ASSERT_NE(s, nullptr) << error;
    for (int i = 0; i < kRecords; ++i) {
      std::string value;
      ASSERT_EQ(s->kv().Get(kv::kCfDefault, "fill/" + std::to_string(i), &value), OrvuErr::OK) << i;
      EXPECT_TRUE(value == record(i)) << i;
    }
  }
  disk.Unmount();
}

// The database's own log write refused by the full disk: the database refuses every later write
// until it is resumed. Once room returns the service is back by itself, without a restart, and
// after one every acknowledged create is there.
TEST(MdsFullDiskTest, ADatabaseWriteTheFullDiskRefusedServesAgainOnceRoomReturns) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  constexpr const char* kLogWriteRefused = "No space left on device: While appending to file: ";
  SmallMetaDisk disk;
  e2e::MdsCluster::Options options;
  options.clean_stop = true;
  options.seed = [&disk](unsigned, const std::string& meta) { return disk.MountOver(meta, 64ull << 20); };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  std::vector<std::string> acknowledged;
  std::vector<std::string> refused;
  {
    testpeers::TestClient client(cluster.addr(1), cluster.tcp_port(1));
    ASSERT_EQ(FullDiskMkFile(client, "kept"), 0) << cluster.Diagnostics(1);
    acknowledged.push_back("kept");
    // Each refused create still writes its intent and drops it: back to back, they use up the
    // log's last block before the server's own full-disk mark refuses creates ahead of the disk.
    ASSERT_TRUE(disk.Fill());
    bool log_refused = false;
    for (int i = 0; i < 400 && !log_refused; ++i) {
      const std::string name = "full-" + std::to_string(i);
      const int result = FullDiskMkFile(client, name);
      EXPECT_TRUE(result == 0 || result == static_cast<int>(OrvuErr::NoSpaceLeft)) << name << " " << result;
      (result == 0 ? acknowledged : refused).push_back(name);
      log_refused = Count(Slurp(cluster.log_path(1)), kLogWriteRefused) > 0;
    }
    ASSERT_TRUE(log_refused) << "the database's log never ran out of room" << cluster.Diagnostics(1);

    // Room again: a create is acknowledged within the database's recovery poll (5 s).
    ASSERT_TRUE(disk.FreeFiller());
    bool back = false;
    for (int i = 0; i < 100 && !back; ++i) {
      const std::string name = "back-" + std::to_string(i);
      const int result = FullDiskMkFile(client, name);
      back = result == 0;
      (back ? acknowledged : refused).push_back(name);
      if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(back) << "still refused 10 s after room returned" << cluster.Diagnostics(1);
  }
  EXPECT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  {
    testpeers::TestClient client(cluster.addr(1), cluster.tcp_port(1));
    for (const std::string& name : acknowledged) {
      EXPECT_EQ(FullDiskMkFile(client, name), static_cast<int>(OrvuErr::AlreadyExist)) << name;
    }
    for (const std::string& name : refused) EXPECT_EQ(FullDiskMkFile(client, name), 0) << name;
  }
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_FALSE(FullDiskAborted(cluster.Diagnostics(1))) << cluster.Diagnostics(1);
  disk.Unmount();
}

// The session files a clean stop saved stay as they are while a start on the full disk is
// refused: the refused start reads and removes none of them, and the start after room returned
// restores them.
TEST(MdsFullDiskTest, ARefusedStartLeavesTheSavedSessionsForTheNextStart) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  SmallMetaDisk disk;
  e2e::MdsCluster::Options options;
  options.clean_stop = true;
  options.seed = [&disk](unsigned, const std::string& meta) { return disk.MountOver(meta, 64ull << 20); };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  {
    testpeers::TestClient client(cluster.addr(1), cluster.tcp_port(1));
    ASSERT_EQ(FullDiskMkFile(client, "kept"), 0) << cluster.Diagnostics(1);
  }
  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  const std::string sessions = cluster.meta_dir(1) + "/sessions";
  const std::string saved = Slurp(sessions);
  ASSERT_FALSE(saved.empty()) << cluster.Diagnostics(1);

  ASSERT_TRUE(disk.Fill());
  size_t from = Slurp(cluster.log_path(1)).size();
  EXPECT_FALSE(cluster.StartServer(1));
  std::string step = FullDiskLogSince(cluster, from);
  EXPECT_EQ(Count(step, "metadata disk full: "), 1u) << step;
  EXPECT_EQ(Count(step, "Restore. sessions="), 0u) << step;
  EXPECT_EQ(Slurp(sessions), saved) << "the refused start changed the saved sessions";

  ASSERT_TRUE(disk.FreeFiller());
  from = Slurp(cluster.log_path(1)).size();
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  step = FullDiskLogSince(cluster, from);
  EXPECT_EQ(Count(step, "Restore. sessions="), 1u) << step;
  EXPECT_EQ(Count(step, "Failed to restore"), 0u) << step;
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  disk.Unmount();
}

// A mirror pair in SM (seeded alone) with server `small`'s metadata on a 64 MB disk of its own,
// and a client of the master with a session.
struct SmallDiskPair {
  static constexpr uint32_t kClient = 71;
  SmallMetaDisk disk;
  std::unique_ptr<e2e::MdsCluster> cluster;
  std::unique_ptr<testpeers::TestClient> client;
  std::vector<std::string> acknowledged;
  std::vector<std::string> refused;

  void Start(unsigned small) {
    cluster = std::make_unique<e2e::MdsCluster>(
        e2e::mirror3::ClusterOptions(2, [this, small](unsigned n, const std::string& meta) {
          const std::string error = e2e::mirror3::SeedPairSM(n, meta);
          return error.empty() && n == small ? disk.MountOver(meta, 64ull << 20, true) : error;
        }));
    ASSERT_TRUE(cluster->Start()) << cluster->error();
    e2e::mirror3::FollowConsistencyReports(*cluster);
    client = e2e::mirror3::ListedClient(*cluster, 1, kClient);
    for (int i = 0; i < 10; ++i) Create("kept-" + std::to_string(i));
    ASSERT_EQ(refused.size(), 0u) << cluster->Diagnostics();
    ASSERT_EQ(e2e::mirror3::MdsConsistency(cluster->mgr(), 2), 0);
  }

  // SM/name made at the master: true when acknowledged. A refusal is NoSpaceLeft or, from a
  // master whose database could not write its log, the refusal of a node in a bad state.
  bool Create(const std::string& name) {
    const testpeers::ClientReply reply = e2e::mirror3::MkFileInSM(*client, name);
    const int result = e2e::mirror3::Result(reply, nullptr);
    EXPECT_TRUE(result == 0 || result == static_cast<int>(OrvuErr::NoSpaceLeft) ||
                reply.status == testpeers::ClientReply::kSpecial)
        << name << " " << reply.ToStr();
    (result == 0 ? acknowledged : refused).push_back(name);
    return result == 0;
  }

  // Server n lists every acknowledged name of SM and none that was refused.
  void ServesAll(unsigned n) {
    bool ok = false;
    std::string text;
    const auto names = e2e::mirror3::Listing(*cluster, n, e2e::mirror3::MirroredSM(), &ok, &text);
    EXPECT_TRUE(ok) << text << cluster->Diagnostics(n);
    for (const std::string& name : acknowledged) EXPECT_EQ(names.count(name), 1u) << name << " at server " << n;
    for (const std::string& name : refused) EXPECT_EQ(names.count(name), 0u) << name << " at server " << n;
  }

  // Both stopped, their trees equal; neither aborted (a secondary's stop on its full disk is its
  // own, in order, though its log says "SIGABRT" for it).
  void StopAndCompare() {
    ASSERT_EQ(cluster->StopAll(), 0) << cluster->Diagnostics();
    EXPECT_EQ(e2e::mirror3::ReplicaDiff(*cluster, 1, 2), "");
    EXPECT_FALSE(FullDiskAborted(cluster->Diagnostics(1))) << cluster->Diagnostics(1);
    disk.Unmount();
  }
};

// A mirror pair whose secondary's disk runs full while the master takes creates: the secondary
// stops at the first forwarded change it cannot store, the master goes on alone and serves what
// it acknowledged in the window, and the pair is marked out of step. Once room returns, the
// secondary's restart (as its service manager makes it) and a resync bring it level with the
// master: every acknowledged name on both, none the master refused.
TEST(MdsFullDiskTest, ASecondaryWhoseDiskRanFullIsBroughtLevelOnceRoomReturns) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  SmallDiskPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Start(2));
  e2e::MdsCluster& cluster = *pair.cluster;

  ASSERT_TRUE(pair.disk.Fill());
  for (int i = 0; i < 40; ++i) pair.Create("full-" + std::to_string(i));
  // The master has room: it keeps what it made, and its secondary is marked as lacking it.
  EXPECT_EQ(pair.refused.size(), 0u) << cluster.Diagnostics();
  ASSERT_TRUE(e2e::mirror3::DiedByItself(cluster.pid(2))) << "the full secondary kept running" << cluster.Diagnostics(2);
  EXPECT_GT(cluster.StopServer(2), 0) << cluster.Diagnostics(2);  // reaped: its own stop, an error
  EXPECT_NE(e2e::mirror3::MdsConsistency(cluster.mgr(), 2), 0) << "the secondary was never marked" << cluster.Diagnostics();
  {
    SCOPED_TRACE("the secondary's disk full");
    pair.ServesAll(1);
  }

  const int64_t since = static_cast<int64_t>(::time(nullptr));
  ASSERT_TRUE(pair.disk.FreeFiller());
  ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
  MdsResyncJobStats job{};
  ASSERT_EQ(e2e::mirror3::WaitForResyncDone(cluster, 1, since, 5, &job), "");
  for (int i = 0; i < 300 && e2e::mirror3::MdsConsistency(cluster.mgr(), 2) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(e2e::mirror3::MdsConsistency(cluster.mgr(), 2), 0) << cluster.Diagnostics();
  pair.Create("after");
  {
    SCOPED_TRACE("room again, the pair resynced");
    pair.ServesAll(1);
  }
  pair.StopAndCompare();
}

// The master's own disk runs full: what it refuses reaches neither member, and once its
// database could not write its log it takes itself for out of step (as for any failed write of
// the database) and refuses every request. The group then goes to the secondary, which serves
// every acknowledged name; once room returns the old master is resynced from it.
TEST(MdsFullDiskTest, AMasterWhoseDiskRanFullLeavesItsSecondaryEverythingItAcknowledged) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  SmallDiskPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Start(1));
  e2e::MdsCluster& cluster = *pair.cluster;

  ASSERT_TRUE(pair.disk.Fill());
  for (int i = 0; i < 40; ++i) pair.Create("full-" + std::to_string(i));
  EXPECT_FALSE(pair.refused.empty()) << cluster.Diagnostics(1);
  // The secondary lacks nothing: it is never marked.
  EXPECT_EQ(e2e::mirror3::MdsConsistency(cluster.mgr(), 2), 0) << cluster.Diagnostics();
  for (int i = 0; i < 300 && e2e::mirror3::MdsConsistency(cluster.mgr(), 1) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(e2e::mirror3::MdsConsistency(cluster.mgr(), 1), 0) << "the master never said it is out of step"
                                                               << cluster.Diagnostics(1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
  ASSERT_TRUE(e2e::mirror3::WaitSettled(cluster, 2)) << cluster.Diagnostics(2);
  {
    SCOPED_TRACE("the old master's disk full, the secondary master");
    pair.ServesAll(2);
  }

  const int64_t since = static_cast<int64_t>(::time(nullptr));
  ASSERT_TRUE(pair.disk.FreeFiller());
  MdsResyncJobStats job{};
  ASSERT_EQ(e2e::mirror3::WaitForResyncDone(cluster, 2, since, 5, &job), "");
  {
    SCOPED_TRACE("room again, the old master resynced");
    pair.ServesAll(2);
  }
  pair.StopAndCompare();
}

// Changes of server 1 that put a name or an inode at server 2, whose disk is full: a move of a
// file and of a directory into T2, a hard link into T2 and a mkdir in K1 whose inode the mgr
// places at server 2. Whatever each answered, once the source settled (and again after room
// returned and a start), every entry has one name, a file's link count is its names, and a
// directory name reaches an inode.
TEST(MdsFullDiskTest, ChangesThatReachAFullServerLeaveEveryEntryItsNames) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  using namespace e2e::moves;
  const e2e::Steps step;
  SmallMetaDisk disk;
  std::vector<std::string> files;
  e2e::MdsCluster::Options options = TwoServers();
  options.clean_stop = true;
  options.mgr_setup = e2e::mirror3::NewDirsAt(0, 2);
  // The hash directories the records go to are there, as on a formatted disk.
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    // Server 2's on an ext4 disk (a tmpfs takes names and attributes past its blocks), of 256 MB
    // for the hash directories' inodes.
    if (n == 2) {
      std::string error = disk.MountOver(meta, 256ull << 20);
      if (error.empty()) error = e2e::SeedHashDirs(meta, {"dentries", "inodes"});
      if (!error.empty()) return error;
      std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, n, 0, &error);
      return s ? MakeDirs(*s, {Seed("T2")}) : error;
    }
    std::string error = e2e::SeedHashDirs(meta, {"dentries", "inodes", "replica/rof"});
    if (!error.empty()) return error;
    std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, n, 0, &error);
    if (!s) return error;
    error = MakeDirs(*s, {Seed("K1"), Seed("D1", "K1", "d")});
    if (!error.empty()) return error;
    for (const char* name : {"f0", "f1"}) {
      testsupport::FileSeed fs;
      fs.dir_id = "K1";
      fs.name = name;
      fs.targets = {101};
      auto file = s->MakeFile(fs);
      if (file.first != OrvuErr::OK) return std::string("seed ") + name;
      files.push_back(file.second.entry_id);
    }
    return "";
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const EntryInfo k1 = Dir(1, "K1");
  const EntryInfo t2 = Dir(2, "T2");
  const EntryInfo f0(1, "K1", files[0], "f0", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
  const EntryInfo f1(1, "K1", files[1], "f1", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
  testpeers::TestClient client(cluster.addr(1), cluster.tcp_port(1));

  ASSERT_TRUE(disk.Fill());
  std::string text;
  const int file_moved = Move(client, k1, "f0", t2, "n0", DirEntryType::kRegularFile, &text, e2e::mirror3::kRenameLinkAware);
  step("file move " + std::to_string(file_moved) + ": " + text);
  const int dir_moved = Move(client, k1, "d", t2, "nd", DirEntryType::kDirectory, &text);
  step("directory move " + std::to_string(dir_moved) + ": " + text);
  e2e::mirror3::LinkOpts plain;
  plain.in_session = false;
  const int linked = e2e::mirror3::Result(e2e::mirror3::Link(client, f1, k1, "f1", t2, "l1", plain), nullptr);
  step("hard link " + std::to_string(linked));
  MkDirMsg mk = e2e::mirror3::MkDirIn("far", k1);
  const int made = e2e::mirror3::Result(client.Request(mk), nullptr);
  step("mkdir " + std::to_string(made));

  auto check = [&] {
    ASSERT_TRUE(RecordsEnd(cluster.meta_dir(1))) << cluster.Diagnostics(1);
    bool ok = false;
    const auto at1 = e2e::mirror3::Listing(cluster, 1, k1, &ok, &text);
    ASSERT_TRUE(ok) << text;
    const auto at2 = e2e::mirror3::Listing(cluster, 2, t2, &ok, &text);
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(e2e::mirror3::NamesOf(at1, files[0]) + e2e::mirror3::NamesOf(at2, files[0]), 1u)
        << "K1/f0 " << at1.count("f0") << ", T2/n0 " << at2.count("n0") << cluster.Diagnostics();
    if (e2e::mirror3::MoveAnswered(file_moved)) {
      EXPECT_EQ(at2.count("n0"), 1u);
    }
    EXPECT_EQ(at1.count("d") + at2.count("nd"), 1u) << cluster.Diagnostics();
    if (dir_moved == 0) {
      EXPECT_EQ(at2.count("nd"), 1u);
    }
    const size_t f1_names = e2e::mirror3::NamesOf(at1, files[1]) + e2e::mirror3::NamesOf(at2, files[1]);
    EXPECT_EQ(f1_names, linked == 0 ? 2u : 1u) << cluster.Diagnostics();
    EXPECT_EQ(e2e::mirror3::Links(cluster, 1, f1), f1_names) << "f1's link count against its names";
    EXPECT_EQ(at1.count("far"), made == 0 ? 1u : 0u);
    for (const auto& [name, eid] : at1) {
      if (name != "far" && name != "d") continue;
      int result = -1;
      const EntryInfo dir(2, "K1", eid, name, DirEntryType::kDirectory, 0);
      (void)e2e::mirror3::StatAt(cluster, 2, dir, &result);
      EXPECT_EQ(result, 0) << "K1/" << name << " reaches no inode at server 2" << cluster.Diagnostics(2);
    }
  };
  {
    SCOPED_TRACE("server 2's disk full");
    check();
  }
  ASSERT_TRUE(disk.FreeFiller());
  ASSERT_TRUE(cluster.RestartServers([] {})) << cluster.error();
  {
    SCOPED_TRACE("room again, after a start");
    check();
  }
  bool ok = false;
  const auto names = e2e::mirror3::Listing(cluster, 2, t2, &ok, &text);
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  // Offline: no refused insert left a record in T2 that no name of it reaches.
  std::set<std::string> eids;
  for (const auto& [name, eid] : names) eids.insert(eid);
  size_t records = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(cluster.meta_dir(2) + "/dentries", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().parent_path().filename() != "#fSiDs#" || it->path().parent_path().parent_path().filename() != "T2") {
      continue;
    }
    ++records;
    std::string id = it->path().filename().string();
    if (const size_t dot = id.rfind('.'); dot != std::string::npos) id = id.substr(dot + 1);
    EXPECT_EQ(eids.count(id), 1u) << "a record in T2 no name reaches: " << it->path();
  }
  EXPECT_LE(records, names.size());
  step(std::to_string(records) + " records in T2 for " + std::to_string(names.size()) + " names");
  disk.Unmount();
}

// The same from a mirror group's master (SM on servers 1 and 2) into server 3, whose disk is
// full: a file's move and a hard link into T3, and an unmirrored mkdir in SM whose inode the mgr
// places at server 3. Once the source settled, every entry has one name, the link count is the
// names and a directory name reaches an inode. The refused link's inode stays in the master's
// rof area, its change time as it was: the secondary is marked and resynced. With room again each
// goes through (the link now of a rof file, whose times the forward carries too), and the two
// members' trees are equal.
TEST(MdsFullDiskTest, AMirrorMastersChangesThatReachAFullServerLeaveBothMembersAlike) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  using e2e::mirror3::MirroredSM;
  constexpr uint32_t kClient = 73;
  const e2e::Steps step;
  SmallMetaDisk disk;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(3, [&](unsigned n, const std::string& meta) {
    if (n != 3) return e2e::mirror3::SeedPairSM(n, meta);
    // On ext4 (a tmpfs takes names past its blocks), of 256 MB for the hash directories' inodes.
    std::string error = disk.MountOver(meta, 256ull << 20);
    if (error.empty()) error = e2e::SeedHashDirs(meta, {"dentries", "inodes"});
    if (!error.empty()) return error;
    std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(meta, n, 0, &error);
    return s ? e2e::moves::MakeDirs(*s, {e2e::moves::Seed("T3")}) : error;
  });
  options.mgr_setup = e2e::mirror3::NewDirsAt(0, 3);
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  e2e::mirror3::FollowConsistencyReports(cluster);
  std::unique_ptr<testpeers::TestClient> listed = e2e::mirror3::ListedClient(cluster, 1, kClient);
  testpeers::TestClient& client = *listed;
  const EntryInfo t3 = e2e::mirror3::FarT3();
  std::string failed;
  const EntryInfo f0 = e2e::mirror3::MakeFile(client, MirroredSM(), "f0", &failed);
  const EntryInfo f1 = e2e::mirror3::MakeFile(client, MirroredSM(), "f1", &failed);
  ASSERT_TRUE(failed.empty()) << failed << cluster.Diagnostics(1);

  ASSERT_TRUE(disk.Fill());
  std::string text;
  const int64_t since = static_cast<int64_t>(::time(nullptr));
  const testpeers::ClientReply mv =
      e2e::mirror3::MoveFile(client, MirroredSM(), "f0", t3, "n0", e2e::mirror3::kRenameLinkAware);
  const int file_moved = e2e::mirror3::Result(mv, nullptr);
  step("file move " + mv.ToStr());
  const int linked = e2e::mirror3::Result(e2e::mirror3::Link(client, f1, MirroredSM(), "f1", t3, "l1"), nullptr);
  step("hard link " + std::to_string(linked));
  MkDirMsg mk = e2e::mirror3::MkDirIn("far");
  testpeers::SendOpts unmirrored;
  unmirrored.feature_flags = 0x40 | 0x1;
  const int made = e2e::mirror3::Result(client.RequestInSession(mk, unmirrored), nullptr);
  step("mkdir " + std::to_string(made));

  ASSERT_TRUE(e2e::moves::RecordsEnd(cluster.meta_dir(1))) << cluster.Diagnostics(1);
  bool ok = false;
  const auto sm = e2e::mirror3::Listing(cluster, 1, MirroredSM(), &ok, &text);
  ASSERT_TRUE(ok) << text;
  const auto at3 = e2e::mirror3::Listing(cluster, 3, t3, &ok, &text);
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(e2e::mirror3::NamesOf(sm, f0.entry_id) + e2e::mirror3::NamesOf(at3, f0.entry_id), 1u)
      << "SM/f0 " << sm.count("f0") << ", T3/n0 " << at3.count("n0") << cluster.Diagnostics();
  if (e2e::mirror3::MoveAnswered(file_moved)) {
    EXPECT_EQ(at3.count("n0"), 1u);
  }
  const size_t f1_names = e2e::mirror3::NamesOf(sm, f1.entry_id) + e2e::mirror3::NamesOf(at3, f1.entry_id);
  EXPECT_EQ(f1_names, linked == 0 ? 2u : 1u) << cluster.Diagnostics();
  EXPECT_EQ(e2e::mirror3::Links(cluster, 1, f1), f1_names) << "f1's link count against its names";
  EXPECT_EQ(sm.count("far"), made == 0 ? 1u : 0u);
  if (sm.count("far") != 0) {
    int result = -1;
    const EntryInfo dir(3, "SM", sm.at("far"), "far", DirEntryType::kDirectory, 0);
    (void)e2e::mirror3::StatAt(cluster, 3, dir, &result);
    EXPECT_EQ(result, 0) << "SM/far reaches no inode at server 3" << cluster.Diagnostics(3);
  }
  // A refused link leaves the master's inode in the rof area: the pair is out of step until a
  // resync takes it to the secondary.
  if (linked != 0) {
    EXPECT_NE(e2e::mirror3::MdsConsistency(cluster.mgr(), 2), 0) << cluster.Diagnostics(1);
    MdsResyncJobStats job{};
    ASSERT_EQ(e2e::mirror3::WaitForResyncDone(cluster, 1, since, 3, &job), "");
  }
  ASSERT_TRUE(disk.FreeFiller());
  // With room again each goes through (once server 3 has seen the room), on both members alike.
  auto again = [&](const std::function<int()>& request) {
    int result = -1;
    for (int i = 0; i < 100; ++i) {
      result = request();
      if (result != static_cast<int>(OrvuErr::NoSpaceLeft)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return result;
  };
  const int moved2 = again([&] {
    return e2e::mirror3::Result(
        e2e::mirror3::MoveFile(client, MirroredSM(), "f0", t3, "n0", e2e::mirror3::kRenameLinkAware), nullptr);
  });
  EXPECT_TRUE(e2e::mirror3::MoveAnswered(moved2)) << moved2;
  EXPECT_EQ(again([&] {
              return e2e::mirror3::Result(e2e::mirror3::Link(client, f1, MirroredSM(), "f1", t3, "l1"), nullptr);
            }),
            0);
  EXPECT_EQ(again([&] { return e2e::mirror3::Result(client.RequestInSession(mk, unmirrored), nullptr); }), 0);
  EXPECT_EQ(e2e::mirror3::MdsConsistency(cluster.mgr(), 2), 0) << cluster.Diagnostics();
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_EQ(e2e::mirror3::ReplicaDiff(cluster, 1, 2), "");
  disk.Unmount();
}

}  // namespace
