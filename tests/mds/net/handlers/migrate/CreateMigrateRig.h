// A seeded metadata store behind the server's own factory for the migration and pattern-create
// handlers: the tree root/d1 (uid 10, gid 20), a test storage server on the loopback holding
// targets 101..108 (node 10), the storage pools of a ClusterMapFixture, and an application that
// also answers the system epoch, the buddy-resync flag and the blocked bucket-link tables.
// Requests come over the server's in-process connection unless a test says otherwise.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/net/message/MsgSink.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/create/CreateApp.h"
#include "mds/net/handlers/migrate/MigrateApp.h"
#include "tests/mds/net/handlers/stat/SeededStoreRig.h"
#include "tests/support/CreateAppDefaults.h"
#include "tests/support/MigrateAppDefaults.h"

namespace migraterig {

using statrig::kOssIp;
using statrig::kOssNode;
using testpeers::ClientReply;
using testsupport::FileSeeder;

class RigApp : public statrig::HandlerApp, public testsupport::MigrateAppDefaults, public testsupport::CreateAppDefaults {
 public:
  uint32_t sys_epoch() override { return epoch.load(); }
  bool mirror_resync_running() override { return resync.load(); }
  bool IsBlockedLinkInTable(uint32_t linkId, int table) override {
    return blocked[table == 1 ? 1 : 0].count(linkId) != 0;
  }
  PoolStore* pool_store() override { return maps ? &maps->pools : nullptr; }

  std::atomic<uint32_t> epoch{0};
  std::atomic<bool> resync{false};
  std::set<uint32_t> blocked[2];
};

class CreateMigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.maps = &maps_;
    maps_.AddNode({NodeType::kOss, kOssNode, kOssIp, oss_.port(), 0});
    for (uint16_t id = 101; id <= 108; ++id) maps_.AddTarget({id, kOssNode});
    std::string tmpl = ::testing::TempDir() + "createmigrate_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    {
      std::unique_ptr<FileSeeder> seeder = Open();
      ASSERT_NE(seeder, nullptr);
      ASSERT_EQ(seeder->MakeDir({"root", "", ""}), OrvuErr::OK);
      testsupport::DirSeed d1{"D1", "root", "d1"};
      d1.uid = 10;
      d1.gid = 20;
      d1.mode = 040750;
      ASSERT_EQ(seeder->MakeDir(d1), OrvuErr::OK);
      SeedMore(*seeder);
    }
    seeder_ = Open();
    ASSERT_NE(seeder_, nullptr);
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    Thread::SetCurrentApp(&app_);
  }
  void TearDown() override {
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  virtual void SeedMore(FileSeeder&) {}
  std::unique_ptr<FileSeeder> Open() {
    std::string error;
    std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(dir_, 1, 1, &error);
    EXPECT_NE(seeder, nullptr) << error;
    return seeder;
  }

  // The request as the server receives it: framed, made by the factory, processed; the reply.
  ClientReply Run(NetMessage& req, uint16_t features = 0, bool inProcess = true, uint8_t extraMsgFlags = 0) {
    testpeers::SendOpts opts;
    opts.feature_flags = features;
    opts.extra_msg_flags = extraMsgFlags;
    std::vector<char> wire = testpeers::TestClient::Encode(req, opts);
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(wire.data(), wire.size());
    EXPECT_NE(msg, nullptr);
    if (!msg) return {};
    EXPECT_EQ(msg->msg_type(), req.msg_type());
    statrig::Sink sink;
    std::vector<char> buf(1 << 20);
    NetMessage::RespCtx ctx(&sink, nullptr, buf.data(), static_cast<uint32_t>(buf.size()), nullptr, 0, nullptr,
                            inProcess);
    EXPECT_TRUE(msg->Process(ctx));
    return testpeers::TestClient::Decode(sink.sent);
  }
  static EntryInfo DirEi() { return EntryInfo(1, "root", "D1", "d1", DirEntryType::kDirectory, 0); }
  // Requests of the model tests on this rig, through Run; the caller reads the result its way.
  ClientReply SetModeOf(const EntryInfo& e, uint32_t mode) {
    SetAttrMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = e;
    req.valid_attrs = SetAttrMsg::kAttrMode;
    req.mode = mode;
    return Run(req);
  }
  ClientReply SetXattrOf(const EntryInfo& e, const std::string& name, const std::string& value) {
    SetXAttrMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = e;
    req.name = name;
    req.value.assign(value.begin(), value.end());
    return Run(req);
  }
  // The value (up to 256 bytes), or the error of the read.
  std::pair<OrvuErr, std::string> XattrOf(const EntryInfo& e, const std::string& name) {
    GetXAttrMsg req;
    req.ei = e;
    req.name = name;
    req.size = 256;
    ClientReply reply = Run(req);
    // The client's reply table does not know this reply: it is decoded here.
    GetXAttrRespMsg resp;
    const bool whole = reply.DecodeAs(resp);
    EXPECT_TRUE(whole) << reply.ToStr();
    if (!whole) return {OrvuErr::InternalError, ""};
    return {resp.result, std::string(resp.value.begin(), resp.value.end())};
  }
  std::pair<OrvuErr, StatData> StatOf(const EntryInfo& e) {
    StatMsg req(e);
    ClientReply reply = Run(req);
    const auto* resp = reply.As<StatRespMsg>();
    EXPECT_NE(resp, nullptr) << reply.ToStr();
    if (resp == nullptr) return {OrvuErr::InternalError, StatData()};
    return {resp->result, resp->stat};
  }
  // Pool 1's normal layer made of targets 101-104 of the rig's storage server.
  void UseFourNormalTargets() {
    std::map<uint16_t, uint32_t> nodes;
    std::list<uint16_t> normal;
    for (uint16_t id = 101; id <= 104; ++id) {
      normal.push_back(id);
      nodes[id] = kOssNode;
    }
    maps_.pools.GetPool(1)->osd_layers->SyncLayersFromLists({normal, {}, {}, {}}, nodes);
  }

  LogCapture log_{kLogDbg};
  RigApp app_;
  testsupport::ClusterMapFixture maps_{1};
  testpeers::TestOss oss_{kOssIp};
  std::string dir_;
  std::unique_ptr<FileSeeder> seeder_;
};

}  // namespace migraterig
