// The offline tree check compares each file's stored link count with the names that reach it,
// on every server: files linked by the real orvu-mds (a second name in the same directory, a
// name in a directory of another server) check clean, and each stored count made one too high
// or too low afterwards is reported, naming that file and no other. Runs inside
// scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/ClientCreates.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/e2e/TreeChecker.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint32_t kLinkCheckClient = 77;

EntryInfo LinkCheckMkFile(TestClient& client, const EntryInfo& dir, const std::string& name) {
  MkFileMsg req = e2e::FileRequest(dir, name, 1000);
  SendOpts opts;
  opts.feature_flags = MkFileMsg::kFlagStripeHints;
  ClientReply reply = client.RequestInSession(req, opts);
  const auto* resp = reply.As<MkFileRespMsg>();
  EXPECT_TRUE(resp != nullptr && resp->result == OrvuErr::OK) << name << ": " << reply.ToStr();
  return resp != nullptr ? resp->entry : EntryInfo();
}

// A directory below the root, retried while the capacity layers are not taken in yet.
EntryInfo LinkCheckMkDir(TestClient& client, const std::string& name) {
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    MkDirMsg req = e2e::DirRequest(e2e::RootDir(), name, 040755);
    SendOpts opts;
    opts.feature_flags = 0x40;
    ClientReply reply = client.RequestInSession(req, opts);
    const auto* resp = reply.As<MkDirRespMsg>();
    if (resp != nullptr && resp->result == OrvuErr::OK) return resp->entry;
    if (reply.status != ClientReply::kSpecial) {
      ADD_FAILURE() << "mkdir " << name << ": " << reply.ToStr();
      break;
    }
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return EntryInfo();
}

int LinkCheckLink(TestClient& client, const EntryInfo& file, const EntryInfo& dir, const EntryInfo& to_dir,
                  const std::string& to_name) {
  HardlinkMsg req;
  req.from = file;
  req.from_dir = dir;
  req.from_name = file.file_name;
  req.to_dir = to_dir;
  req.to_name = to_name;
  ClientReply reply = client.RequestInSession(req);
  const auto* resp = reply.As<HardlinkRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

int LinkCheckUnlink(TestClient& client, const EntryInfo& dir, const std::string& name) {
  UnlinkFileMsg req;
  req.pei = dir;
  req.name = name;
  SendOpts opts;
  opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<UnlinkFileRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

std::vector<std::string> LinkCheckFindings(e2e::MdsCluster& cluster) {
  std::string error;
  auto open = [&](unsigned n, const std::function<void(testsupport::FileSeeder&)>& use) {
    std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(cluster.meta_dir(n), n, 0, &error);
    if (seeder) use(*seeder);
  };
  e2e::SpreadCheck tree = e2e::CheckSpreadTree(cluster.size(), "tesk", open);
  if (!error.empty()) tree.findings.push_back("cannot open a tree: " + error);
  return tree.findings;
}

// Moves the count stored for the file by delta, through the store's own inode save.
void LinkCheckShift(e2e::MdsCluster& cluster, EntryInfo file, bool rof, int delta) {
  std::string error;
  std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
  ASSERT_NE(s, nullptr) << error;
  FileRefOut ref = s->store().RefFile(&file, false, false, true, false, rof);
  ASSERT_NE(ref.file, nullptr) << file.entry_id;
  ASSERT_EQ(ref.file->AddNrHardlinks(&file, delta), OrvuErr::OK) << file.entry_id;
}

// Server 1 holds the root and the files; server 2 alone in the directory owners' pool, so the
// directory made below the root lives there and a link into it is a name on another server.
TEST(MdsLinkCountCheckTest, AStoredCountThatIsNotTheNamesIsReportedForThatFileOnly) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  options.server_args = {"enable_multi_channel=true"};
  options.seed = [](unsigned, const std::string& meta) {
    return e2e::SeedHashDirs(meta, {"dentries", "inodes", PersistFS::kRofArea});
  };
  options.mgr_setup = [](testpeers::MgrCluster& c) {
    c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] =
        CapacityLayerMap{{0, {std::list<uint16_t>{2}, {}, {}, {}}}};
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kLinkCheckClient, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kLinkCheckClient;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  const EntryInfo root = e2e::RootDir();
  const EntryInfo far = LinkCheckMkDir(client, "far");
  ASSERT_EQ(far.owner_node_id, 2u) << far.str();

  struct Case {
    const char* what;
    EntryInfo file;
    bool rof;  // the links moved the inode into the rof area
    int delta;
  };
  std::vector<Case> cases = {
      {"one name, count raised", LinkCheckMkFile(client, root, "one"), false, 1},
      {"two names in one directory, count lowered", LinkCheckMkFile(client, root, "pair"), false, -1},
      {"a name on another server too, count lowered", LinkCheckMkFile(client, root, "spread"), true, -1},
      {"a name on another server too, count raised", LinkCheckMkFile(client, root, "spread2"), true, 1},
      // Its only name left is on the other server: the count is read without a name here.
      {"named on another server only, count raised", LinkCheckMkFile(client, root, "gone"), true, 1},
      {"left alone", LinkCheckMkFile(client, root, "kept"), false, 0},
  };
  EXPECT_EQ(LinkCheckLink(client, cases[1].file, root, root, "pair-b"), 0) << cluster.Diagnostics();
  EXPECT_EQ(LinkCheckLink(client, cases[2].file, root, far, "spread-b"), 0) << cluster.Diagnostics();
  EXPECT_EQ(LinkCheckLink(client, cases[3].file, root, far, "spread2-b"), 0) << cluster.Diagnostics();
  EXPECT_EQ(LinkCheckLink(client, cases[3].file, root, root, "spread2-c"), 0) << cluster.Diagnostics();
  EXPECT_EQ(LinkCheckLink(client, cases[4].file, root, far, "gone-b"), 0) << cluster.Diagnostics();
  EXPECT_EQ(LinkCheckLink(client, cases[4].file, root, far, "gone-c"), 0) << cluster.Diagnostics();
  EXPECT_EQ(LinkCheckUnlink(client, root, "gone"), 0) << cluster.Diagnostics();
  EXPECT_EQ(LinkCheckLink(client, cases[5].file, root, far, "kept-b"), 0) << cluster.Diagnostics();
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  // What the servers made is consistent.
  for (const std::string& f : LinkCheckFindings(cluster)) ADD_FAILURE() << "before the damage: " << f;

  for (const Case& c : cases) {
    if (c.delta != 0) LinkCheckShift(cluster, c.file, c.rof, c.delta);
  }
  const std::vector<std::string> findings = LinkCheckFindings(cluster);
  std::set<std::string> reported;
  for (const std::string& f : findings) {
    bool known = false;
    for (const Case& c : cases) {
      if (f.find("eid=" + c.file.entry_id + " stores link count") == std::string::npos) continue;
      known = true;
      reported.insert(c.file.entry_id);
      EXPECT_EQ(f.rfind("server 1: ", 0), 0u) << f;
    }
    if (!known) ADD_FAILURE() << "unexpected finding: " << f;
  }
  for (const Case& c : cases) {
    EXPECT_EQ(reported.count(c.file.entry_id), c.delta != 0 ? 1u : 0u) << c.what;
  }
}

// One server: the check of a whole tree held by one server compares the same way.
TEST(MdsLinkCountCheckTest, OneServersTreeComparesEachCountWithItsNames) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.seed = [](unsigned, const std::string& meta) {
    return e2e::SeedHashDirs(meta, {"dentries", "inodes", PersistFS::kRofArea});
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.mgr().ListClient(kLinkCheckClient, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kLinkCheckClient;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  const EntryInfo root = e2e::RootDir();
  const EntryInfo other = LinkCheckMkDir(client, "other");
  const EntryInfo pair = LinkCheckMkFile(client, root, "pair");
  const EntryInfo moved = LinkCheckMkFile(client, root, "moved");
  EXPECT_EQ(LinkCheckLink(client, pair, root, root, "pair-b"), 0) << cluster.Diagnostics();
  // Into another directory of the same server: the inode goes to the rof area.
  EXPECT_EQ(LinkCheckLink(client, moved, root, other, "moved-b"), 0) << cluster.Diagnostics();
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  auto check = [&] {
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
    EXPECT_NE(s, nullptr) << error;
    return s ? e2e::CheckTree(*s, "tesk").findings : std::vector<std::string>{"cannot open"};
  };
  for (const std::string& f : check()) ADD_FAILURE() << "before the damage: " << f;
  LinkCheckShift(cluster, moved, true, 1);
  const std::vector<std::string> findings = check();
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0], "file eid=" + moved.entry_id + " stores link count 3 but 2 names reach it");
}

// A mirror pair: each member's copy of the group's tree is walked as the mirrored tree it is, and
// a count damaged on one member is reported for that member only.
TEST(MdsLinkCountCheckTest, EachMembersMirroredTreeComparesEachCountWithItsNames) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  const std::string kDirId = "C2000177";
  options.entry_ids = {kDirId};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  std::string error;
  const EntryInfo dir = e2e::MakeMirroredDir(cluster, 1, 2, kDirId, "m", &error);
  ASSERT_FALSE(dir.entry_id.empty()) << error;
  cluster.mgr().ListClient(kLinkCheckClient, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kLinkCheckClient;
  EntryInfo pair;
  {
    TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
    pair = LinkCheckMkFile(client, dir, "pair");
    LinkCheckMkFile(client, dir, "single");
    EXPECT_EQ(LinkCheckLink(client, pair, dir, dir, "pair-b"), 0) << cluster.Diagnostics();
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  auto check = [&](unsigned member) {
    e2e::SpreadLayout layout;
    layout.parts = {1};
    layout.mirrored = {1};
    layout.starts[1][kDirId] = "";
    std::string why;
    auto open = [&](unsigned, const std::function<void(testsupport::FileSeeder&)>& use) {
      std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(cluster.meta_dir(member), member, 1, &why);
      if (s) use(*s);
    };
    e2e::SpreadCheck tree = e2e::CheckSpreadTree(layout, open);
    if (!why.empty()) tree.findings.push_back("cannot open: " + why);
    EXPECT_EQ(tree.entries.size(), 3u) << "member " << member;
    // The fixture makes the directory's inode alone, as the master's own mkdir does before its
    // name: the secondary keeps that mkdir's intent for a name that never comes here.
    std::erase(tree.findings, "group 1: intent left: store_intent/" + kDirId + "/m");
    return tree.findings;
  };
  for (unsigned member : {1u, 2u}) {
    for (const std::string& f : check(member)) ADD_FAILURE() << "member " << member << " before the damage: " << f;
  }
  {
    std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(cluster.meta_dir(2), 2, 1, &error);
    ASSERT_NE(s, nullptr) << error;
    FileRefOut ref = s->store().RefFile(&pair, false, false, true, false, false);
    ASSERT_NE(ref.file, nullptr) << pair.entry_id;
    ASSERT_EQ(ref.file->AddNrHardlinks(&pair, -1), OrvuErr::OK) << pair.entry_id;
  }
  EXPECT_TRUE(check(1).empty());
  const std::vector<std::string> findings = check(2);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0], "group 1: file eid=" + pair.entry_id + " stores link count 1 but 2 names reach it");
}

}  // namespace
