// A rename over a name of a hard-linked file in a mirror pair (servers 1 master and 2 secondary
// of group 1, mirrored directories SM and SN): the file A has the names SM/a and SN/b, B the
// names SN/o and SM/x, both inodes in the group's rof area. A rename over one of these names
// takes exactly one link off its file on every member that serves or holds it:
//  - the secondary dead and the mgr dropping the master's needs-resync report, the client
//    retrying under its number once the mgr takes it again; the master's next start, after a
//    later link, and the secondary's resync change no count;
//  - a move over SN/b, the master killed right after the move's fall reached the secondary (or
//    right after the answer), the secondary made master;
//  - the open-file road's move of SN/b over SM/x, both members up.
// Stored counts are read offline and compared with the names the serving master lists. Runs
// inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/resync/MirrorResyncJob.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/Steps.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace mirror_link_count {

using e2e::mirror3::FollowConsistencyReports;
using e2e::mirror3::Link;
using e2e::mirror3::Listing;
using e2e::mirror3::MakeFile;
using e2e::mirror3::MirroredSM;
using e2e::mirror3::MirroredSN;
using e2e::mirror3::MoveFile;
using e2e::mirror3::Result;
using e2e::mirror3::SeedPair;
using e2e::mirror3::SetMdsState;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint32_t kClientId = 64;

// The count member n stores for the rof inode of eid, read offline (the member stopped).
uint32_t StoredLinks(const e2e::MdsCluster& cluster, unsigned n, const std::string& eid, std::string* error) {
  std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(cluster.meta_dir(n), n, 1, error);
  if (!s) return 0;
  EntryInfo ei(1, "SM", eid, "", DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);
  FileRefOut ref = s->store().RefFile(&ei, false, false, true, false, true);
  if (!ref.file) {
    *error = "no rof inode " + eid + " on server " + std::to_string(n);
    return 0;
  }
  return ref.file->disk_inode().stat.nlink;
}

// The store intents member n keeps (stopped), as "op=<op> name=<name> eid=<eid>" lines.
std::string Intents(const e2e::MdsCluster& cluster, unsigned n) {
  std::unique_ptr<MetaKV> db = cluster.OpenMetaKV(n);
  if (!db) return "(no database)";
  LocalKV::KeyValueList intents;
  if (kv::ListStoreIntents(*db, 1000, intents) != OrvuErr::OK) return "(unreadable)";
  std::string out;
  for (const auto& [key, value] : intents) {
    kv::StoreIntent in;
    if (!kv::StoreIntent::Decode(value, in, nullptr)) continue;
    out += "op=" + std::to_string(static_cast<uint32_t>(in.op)) + " name=" + in.name + " eid=" + in.eid + "\n";
  }
  return out;
}

size_t NamesOf(const std::map<std::string, std::string>& sm, const std::map<std::string, std::string>& sn,
               const std::string& eid) {
  return e2e::mirror3::NamesOf(sm, eid) + e2e::mirror3::NamesOf(sn, eid);
}

enum class Road {
  kSecondaryDown,  // SM/s over SM/a, the secondary dead and its needs-resync report dropped
  kMasterKilled,   // SM/s moved over SN/b, the master killed once the fall reached the secondary
  kOpenFileRoad,   // SN/b (A) over SM/x (B) by the open-file road, both members up
};

struct LinkCase {
  const char* name;
  Road road;
};

class MdsMirrorLinkCountTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(MdsMirrorLinkCountTest, ARenameOverALinkedNameTakesOneLinkOnBothMembers) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const LinkCase c = GetParam();
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(2, SeedPair);
  options.mgr_setup = e2e::mirror3::NewDirsAt(1, 0);
  // Passed only where a fall travels as a request of its own, after its forward.
  if (c.road == Road::kMasterKilled) options.server_env[1] = {"ORVU_KILL_POINT=far-fall-forwarded:1"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  FollowConsistencyReports(cluster);
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  auto client = std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), copts);

  // A: SM/a and SN/b; B: SN/o and SM/x; S: SM/s. A and B live in the rof area.
  std::string failed;
  const EntryInfo a = MakeFile(*client, MirroredSM(), "a", &failed);
  const EntryInfo b = MakeFile(*client, MirroredSN(), "o", &failed);
  MakeFile(*client, MirroredSM(), "s", &failed);
  EXPECT_TRUE(failed.empty()) << failed;
  ASSERT_EQ(Result(Link(*client, a, MirroredSM(), "a", MirroredSN(), "b"), nullptr), 0);
  ASSERT_EQ(Result(Link(*client, b, MirroredSN(), "o", MirroredSM(), "x"), nullptr), 0);
  step("two files with two names each");

  unsigned master = 1;
  std::vector<unsigned> members = {1, 2};
  if (c.road == Road::kSecondaryDown) {
    cluster.mgr().SetAnswer(SetOsdConsistencyStatesMsg::kMsgType, testpeers::MgrAnswer{testpeers::MgrAnswer::kClose});
    cluster.KillServer(2);
    const uint64_t seqno = client->next_seqno();
    const uint64_t seqdone = client->seqdone();
    const ClientReply refused = MoveFile(*client, MirroredSM(), "s", MirroredSM(), "a", 0);
    EXPECT_NE(refused.status, ClientReply::kTimeout)
        << "the rename was never answered" << cluster.Diagnostics(1);
    step("the rename over SM/a with the secondary dead: " + refused.ToStr());
    // The mgr takes the report again: the client's retry under its number is answered, and a
    // new name raises A's count back to where the rename found it.
    cluster.mgr().SetAnswer(SetOsdConsistencyStatesMsg::kMsgType, testpeers::MgrAnswer{testpeers::MgrAnswer::kResult});
    SetMdsState(cluster.mgr(), 2, 2, -1);
    int renamed = Result(refused, nullptr);
    std::string text = refused.ToStr();
    for (int i = 0; i < 40 && renamed == -1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      RenameMsg mv = e2e::mirror3::FileRename(MirroredSM(), "s", MirroredSM(), "a");
      SendOpts opts;
      opts.seqno = seqno;
      opts.seqdone = seqdone;
      const ClientReply again = client->Request(mv, opts);
      renamed = Result(again, nullptr);
      text = again.ToStr();
    }
    ASSERT_EQ(renamed, 0) << text << cluster.Diagnostics(1);
    client = std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), copts);
    const ClientReply linked = Link(*client, a, MirroredSN(), "b", MirroredSN(), "c", {.rof = true});
    ASSERT_EQ(Result(linked, nullptr), 0) << linked.ToStr() << cluster.Diagnostics(1);
    // The next start must find nothing of the rename left to do.
    client.reset();
    ASSERT_EQ(cluster.StopServer(1), 0);
    EXPECT_EQ(Intents(cluster, 1), "") << "store intents the master kept after its requests ended";
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
    MdsResyncJobStats job{};
    const std::string back = e2e::mirror3::ReturnAndResync(cluster, 2, 1, &job);
    ASSERT_TRUE(back.empty()) << back;
    EXPECT_EQ(job.state, static_cast<uint32_t>(MirrorResyncJob::kDone));
    step("the master started again, the secondary returned and was resynced");
  } else if (c.road == Road::kMasterKilled) {
    const ClientReply moved = MoveFile(*client, MirroredSM(), "s", MirroredSN(), "b", 0);
    client.reset();
    // Unanswered where the fall went on its own; else the master dies right after the answer.
    step("the move over SN/b: " + moved.ToStr());
    cluster.KillServer(1);
    SetMdsState(cluster.mgr(), 1, 2, -1);
    e2e::mirror3::SwitchTo(cluster, 2, 1);
    ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 2, "Switch to master")) << cluster.Diagnostics(2);
    ASSERT_TRUE(e2e::mirror3::WaitSettled(cluster, 2)) << cluster.Diagnostics(2);
    master = 2;
    members = {2};
    step("the secondary took over");
  } else {
    const ClientReply over =
        MoveFile(*client, MirroredSN(), "b", MirroredSM(), "x", e2e::mirror3::kRenameOpenFileRoad);
    EXPECT_TRUE(e2e::mirror3::MoveAnswered(Result(over, nullptr))) << over.ToStr();
    client.reset();
    step("the rename over SM/x by the open-file road");
  }

  bool ok = false;
  const std::map<std::string, std::string> sm = Listing(cluster, master, MirroredSM(), &ok);
  ASSERT_TRUE(ok);
  const std::map<std::string, std::string> sn = Listing(cluster, master, MirroredSN(), &ok);
  ASSERT_TRUE(ok);
  const size_t namesA = NamesOf(sm, sn, a.entry_id);
  const size_t namesB = NamesOf(sm, sn, b.entry_id);
  EXPECT_EQ(namesB, c.road == Road::kOpenFileRoad ? 1u : 2u);
  for (unsigned n : {1u, 2u}) {
    if (cluster.pid(n) > 0) {
      ASSERT_EQ(cluster.StopServer(n), 0) << "server " << n;
    }
  }
  for (unsigned n : members) {
    std::string error;
    const uint32_t countA = StoredLinks(cluster, n, a.entry_id, &error);
    ASSERT_TRUE(error.empty()) << error;
    const uint32_t countB = StoredLinks(cluster, n, b.entry_id, &error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(countA, namesA) << "server " << n << ": A's count against its names";
    EXPECT_EQ(countB, namesB) << "server " << n << ": B's count against its names";
  }
  if (c.road == Road::kSecondaryDown) {
    const std::string diff = e2e::mirror3::ReplicaDiff(cluster, 1, 2);
    EXPECT_TRUE(diff.empty()) << "the members differ after the resync:\n" << diff;
  }
}

INSTANTIATE_TEST_SUITE_P(Renames, MdsMirrorLinkCountTest,
                         ::testing::Values(LinkCase{"OverANameInItsDirSecondaryDown", Road::kSecondaryDown},
                                           LinkCase{"MoveOverANameMasterKilled", Road::kMasterKilled},
                                           LinkCase{"OpenFileRoadInStep", Road::kOpenFileRoad}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

}  // namespace mirror_link_count
