// A seeded metadata store behind the server's own factory, for the stat-side handlers: the
// tree root/d1 with the file "known" (target 101) and "lost" (an unknown target), a test storage
// server on the loopback, the local state the read gate and the disk-error reaction use, and a
// fault hook for the on-disk tree's system calls.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/MsgSink.h"
#include "common/net/message/StatMsg.h"
#include "mds/chunks/MsgHelperClose.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/StoreSys.h"
#include "tests/mds/chunks/ChunkTestApp.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestOss.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MirrorCommEnvDefaults.h"

namespace statrig {

using testpeers::ClientReply;
using testsupport::FileSeeder;

constexpr const char* kOssIp = "127.0.0.1";
constexpr uint32_t kOssNode = 10;

// The chunk application with the local state the read gate and the disk-error reaction use:
// a reported disk failure takes the node to the reported state, as the cluster-state sync does.
class HandlerApp : public chunkstest::ChunkTestApp, public testsupport::MirrorCommEnvDefaults {
 public:
  uint32_t local_node_id() override { return node_id; }
  uint32_t local_consistency_state() override { return consistency; }
  bool ReportLocalDiskFailure(uint32_t state, bool clear_disk_state) override {
    reports.push_back({state, clear_disk_state});
    consistency = state;
    return true;
  }

  std::shared_ptr<DirInode> root_dir() override { return root; }

  uint32_t consistency = 0;
  std::vector<std::pair<uint32_t, bool>> reports;
  std::shared_ptr<DirInode> root;  // the root directory the application keeps; none by default
};

class Sink : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.insert(sent.end(), static_cast<const char*>(buf), static_cast<const char*>(buf) + len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "test-conn"; }
  std::vector<char> sent;
};

// Fails the chosen calls of the on-disk tree while it lives.
class Faults {
 public:
  explicit Faults(storesys::FaultHook hook) { storesys::SetFaultHook(std::move(hook)); }
  ~Faults() { storesys::SetFaultHook(nullptr); }
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;
};

class SeededStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.maps = &maps_;
    maps_.AddNode({NodeType::kOss, kOssNode, kOssIp, oss_.port(), 0});
    for (uint16_t id = 101; id <= 104; ++id) maps_.AddTarget({id, kOssNode});
    std::string tmpl = ::testing::TempDir() + "seededstore_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    {
      std::unique_ptr<FileSeeder> seeder = Open();
      ASSERT_NE(seeder, nullptr);
      ASSERT_EQ(seeder->MakeDir({"root", "", ""}), OrvuErr::OK);
      ASSERT_EQ(seeder->MakeDir({"D1", "root", "d1"}), OrvuErr::OK);
      auto [err, entry] = seeder->MakeFile({"D1", false, "known", StripePatternType::kRaid0, 65536, {101}});
      ASSERT_EQ(err, OrvuErr::OK);
      known_ = entry;
      auto [err2, entry2] = seeder->MakeFile({"D1", false, "lost", StripePatternType::kRaid0, 65536, {999}});
      ASSERT_EQ(err2, OrvuErr::OK);
      lost_ = entry2;
      SeedMore(*seeder);
    }
    // A fresh store: nothing is cached.
    seeder_ = Open();
    ASSERT_NE(seeder_, nullptr);
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    Thread::SetCurrentApp(&app_);
  }
  void TearDown() override {
    storesys::SetFaultHook(nullptr);
    app_.root.reset();
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Entries a test adds to the seeded tree before the store is opened afresh.
  virtual void SeedMore(FileSeeder&) {}
  std::unique_ptr<FileSeeder> Open() {
    std::string error;
    std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(dir_, 1, 1, &error);
    EXPECT_NE(seeder, nullptr) << error;
    return seeder;
  }

  // The request as the server receives it: framed, made by the factory, processed; the reply.
  ClientReply Run(NetMessage& req, uint16_t features) {
    testpeers::SendOpts opts;
    opts.feature_flags = features;
    std::vector<char> wire = testpeers::TestClient::Encode(req, opts);
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(wire.data(), wire.size());
    EXPECT_NE(msg, nullptr);
    if (!msg) return {};
    EXPECT_EQ(msg->msg_type(), req.msg_type());
    Sink sink;
    std::vector<char> buf(1 << 20);
    NetMessage::RespCtx ctx(&sink, nullptr, buf.data(), static_cast<uint32_t>(buf.size()));
    EXPECT_TRUE(msg->Process(ctx));
    return testpeers::TestClient::Decode(sink.sent);
  }
  ClientReply Stat(const EntryInfo& ei, uint16_t features = 0) {
    StatMsg req(ei);
    return Run(req, features);
  }
  ClientReply List(const EntryInfo& ei, uint16_t features = 0x5) {
    ListDirFromOffsetMsg req;
    req.ei = ei;
    req.max = 100;
    req.filter_dots = true;
    return Run(req, features);
  }
  static EntryInfo DirEi() { return EntryInfo(1, "root", "D1", "d1", DirEntryType::kDirectory, 0); }
  // A writer keeps the file in memory, where its attributes count as outdated.
  void OpenForWriting(const EntryInfo& file) {
    EntryInfo entry = file;
    MsgHelperClose::OpenResult open = MsgHelperClose::OpenFile(7, 0x1A, &entry, 2, 1);
    ASSERT_EQ(open.err, OrvuErr::OK);
    held_.push_back(open.file);
  }

  LogCapture log_{kLogDbg};
  HandlerApp app_;
  testsupport::ClusterMapFixture maps_{1};
  testpeers::TestOss oss_{kOssIp};
  std::string dir_;
  std::unique_ptr<FileSeeder> seeder_;
  EntryInfo known_;
  EntryInfo lost_;
  std::vector<std::shared_ptr<FileInode>> held_;
};

}  // namespace statrig
