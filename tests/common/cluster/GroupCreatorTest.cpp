/*
 * Tests the mirror and standby group creators, which share GroupCreator, from id choice to
 * registration. Generation repeatedly takes two free targets from different servers if it can,
 * picks which one leads, gives the pair an id and appends both to parallel lists. The create step
 * sends these lists to a scripted management node, depending on how generation ended and on the
 * force and dry_run flags. Targets leave free_osds as they are drawn, so expected values follow
 * from the calls before them. Printed text and log wording are compared literally.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "common/cluster/MirrorGroupCreator.h"
#include "common/cluster/StandbyGroupCreator.h"
#include "common/net/message/ClusterSyncMsgs.h"
#include "common/net/message/GroupUpdateMsgs.h"
#include "common/net/message/MonitoringMsgs.h"
#include "common/nodes/MsgLib.h"
#include "tests/common/cluster/CreatorCluster.h"

using namespace creatortest;

namespace {

using Groups = std::list<OsdGroup>;
using Ids = std::list<uint16_t>;

class GroupCreatorTest : public ::testing::Test {
 protected:
  GroupCreatorTest() {
    c.Wire(mirror);
    c.Wire(standby);
  }
  // The same targets in both creators.
  void Targets(uint32_t node, std::vector<uint16_t> targets, uint16_t pool = 1) {
    c.AddTargets(mirror, node, targets, pool);
    c.AddTargets(standby, node, targets, PoolStore::INVALID_POOL_ID);
  }
  // Reads what is still free in either creator, so tests can follow which targets a search has
  // used up.
  std::list<uint16_t> FreeOf(const GroupCreator& g) {
    std::list<uint16_t> osds;
    std::list<uint32_t> nodes;
    g.free_osds.GetMappingAsLists(osds, nodes);
    return osds;
  }

  nodestest::NodesTestApp app;
  LogCapture log;
  CreatorCluster c;
  MirrorGroupCreator mirror{c.out, c.err};
  StandbyGroupCreator standby{c.out, c.err};
};

TEST_F(GroupCreatorTest, GenerateUniqueIDSkipsGroupIdsAndMappedMembers) {
  const Ids taken{1, 2};
  struct Case {
    uint32_t node_of_3;
    uint16_t want;
  } cases[] = {{5, 4}, {0, 3}};  // a member on node 0 counts as free
  // Ids 1 and 2 are taken by groups. Target 3 on node 5 blocks id 3 as well, giving 4; on node 0
  // it does not.
  for (const Case& k : cases) {
    OsdMapper osds(nullptr);
    osds.SyncOsdsFromLists({3}, {k.node_of_3});
    EXPECT_EQ(standby.GenerateUniqueID(&osds, &taken), k.want);
  }
  Ids all;
  // Ids up to 0xFFFE are in use. The result 0 means that none is left.
  for (uint32_t id = 1; id <= 0xFFFE; ++id) all.push_back(static_cast<uint16_t>(id));
  EXPECT_EQ(mirror.GenerateUniqueID(nullptr, &all), 0);  // 0xFFFF is never given
  // GenerateID looks at group ids alone, so 3 is free here whatever targets exist; without a list
  // it starts at 1.
  EXPECT_EQ(StandbyGroupCreator::GenerateID(&taken), 3);
  EXPECT_EQ(MirrorGroupCreator::GenerateID(nullptr), 1);
}

TEST_F(GroupCreatorTest, FindNextOsdTakesTheFullestServer) {
  // Servers 1 "a" {1, 2}, 2 "b" {3, 4, 5}, 3 "a" {6, 7}: the two "a" nodes are one server.
  c.AddServer(1, "a");
  c.AddServer(2, "b");
  c.AddServer(3, "a");
  c.AddTargets(standby, 1, {1, 2});
  c.AddTargets(standby, 2, {3, 4, 5});
  c.AddTargets(standby, 3, {6, 7}, 2);
  // The first argument is a node whose server is to be passed over, 0 for none. The target
  // returned also leaves the free map, so each call changes the next one's counts.
  EXPECT_EQ(standby.FindNextOsd(0, PoolStore::INVALID_POOL_ID), 1);  // "a" with four
  // Server "b" remains as the sole candidate and gives its smallest target, 3.
  EXPECT_EQ(standby.FindNextOsd(3, PoolStore::INVALID_POOL_ID), 3);  // ignoring node 3 skips node 1
  EXPECT_EQ(FreeOf(standby), (std::list<uint16_t>{2, 4, 5, 6, 7}));
  // Pool 1 holds 2, 4, 5: the "a" targets of pool 2 do not count.
  EXPECT_EQ(standby.FindNextOsd(0, 1), 4);
  EXPECT_EQ(standby.FindNextOsd(2, 1), 2);
  EXPECT_EQ(standby.FindNextOsd(2, 1), 0);  // only "b" has pool-1 targets left
  EXPECT_EQ(standby.FindNextOsd(0, 9), 0);  // unknown pool: none
  EXPECT_EQ(FreeOf(standby), (std::list<uint16_t>{5, 6, 7}));
  // Without a pool the pool-2 targets count again.
  EXPECT_EQ(standby.FindNextOsd(0, PoolStore::INVALID_POOL_ID), 6);
}

TEST_F(GroupCreatorTest, ChooseMasterOsdSpreadsMastersOverServers) {
  c.AddServer(1, "a");
  c.AddServer(2, "b");
  c.AddServer(3, "c", false);
  c.AddServer(4, "d", false);
  c.AddTargets(standby, 1, {1, 2, 3});
  c.AddTargets(standby, 2, {4, 5, 6});
  c.AddTargets(standby, 3, {7, 8});
  c.AddTargets(standby, 4, {9, 10});
  c.AddTargets(standby, 5, {11});  // a server the store does not know: key 0
  GroupCreator::MasterCounts counts;
  std::vector<std::pair<uint16_t, uint16_t>> masters;
  // The counts carry over between pairs. Pair 1, 4 ties at zero and keeps 1. Then "a" has one
  // master and "b" none, so 2, 5 is swapped. Now both have one, and 3, 6 stays.
  for (auto [a, b] : {std::pair{1, 4}, std::pair{2, 5}, std::pair{3, 6}}) {
    uint16_t first = a, second = b;
    standby.ChooseMasterOsd(counts, &first, &second);
    masters.emplace_back(first, second);
  }
  EXPECT_EQ(masters, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 4}, {5, 2}, {3, 6}}));
  // Without IPv4 addresses both servers are key 0, one server: a tie keeps the first.
  for (auto [a, b] : {std::pair{7, 9}, std::pair{8, 10}, std::pair{11, 7}}) {
    uint16_t first = a, second = b;
    standby.ChooseMasterOsd(counts, &first, &second);
    EXPECT_EQ(first, a);
  }
  // Three choices under the shared key 0 add up to three masters.
  EXPECT_EQ(counts[0], 3u);
  // The mirror creator keys by node id unless asked by address.
  counts.clear();
  c.AddTargets(mirror, 1, {1});
  c.AddTargets(mirror, 3, {7});
  c.AddTargets(mirror, 4, {9});
  uint16_t first = 7, second = 9;
  counts[3] = 1;
  // By node id, node 3 already has one master and node 4 none, so 9 takes the lead.
  mirror.ChooseMasterOsd(&counts, &first, &second, false);
  EXPECT_EQ(first, 9);
  first = 7, second = 9;
  mirror.ChooseMasterOsd(&counts, &first, &second, true);
  EXPECT_EQ(first, 7);  // by address both are key 0, count 0
}

TEST_F(GroupCreatorTest, StandbyGenerationCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, std::vector<uint16_t>>> servers;
    OrvuErr want;
    Groups groups;
    std::vector<std::string> lines;  // on standard output, in order
  } cases[] = {
      {"none", {}, OrvuErr::InternalError, {},
       {"No osds without a standby group found. standby groups have not been changed."}},
      {"one", {{1, {4}}}, OrvuErr::InvalidArgument, {},
       {"[WARNING] Odd number of osds detected. One osd left without a standby group.",
        "[WARNING] Storage osd with osdNumID 4 unused, because no second osd available."}},
      {"one server", {{1, {4, 5}}}, OrvuErr::InvalidArgument, {{4, 5}},
       {"[WARNING] Created new standby group using osds 4 and 5, but both osds are located on "
        "the same server."}},
      {"five on two", {{1, {1, 2, 3}}, {2, {4, 5}}}, OrvuErr::InvalidArgument, {{1, 4}, {5, 2}},
       {"[WARNING] Odd number of osds detected. One osd left without a standby group.",
        "[WARNING] Storage osd with osdNumID 3 unused, because no second osd available."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Built anew per case, since the printed text is compared as a whole.
    CreatorCluster cl;
    StandbyGroupCreator s(cl.out, cl.err);
    cl.Wire(s);
    cl.AddServer(1, "a");
    cl.AddServer(2, "b");
    for (const auto& [node, targets] : k.servers) cl.AddTargets(s, node, targets);
    Ids ids;
    Groups groups;
    EXPECT_EQ(s.GenerateStandbys(&ids, &groups, nullptr), k.want);
    EXPECT_EQ(groups, k.groups);
    EXPECT_EQ(ids.size(), groups.size());
    std::string want;
    for (const std::string& line : k.lines) want += line + "\n";
    EXPECT_EQ(cl.out.str(), want);
    // Even an unpaired target has been drawn from the free map by the end.
    EXPECT_EQ(s.free_osds.GetSize(), 0u);
  }
  // The log is shared by the cases, so these lines come from different rounds: "none", "five on
  // two" and "one server".
  EXPECT_TRUE(log.Contains("No osds without a standby group found. standby groups have not been changed"));
  EXPECT_TRUE(log.Contains("Oss osd unused, because no second osd available. osd_id=3"));
  EXPECT_TRUE(log.Contains("Created new standby group using osds, but both osds are located on the "
                           "same server. master_osd=4, slave_osd=5"));
}

TEST_F(GroupCreatorTest, StandbyGenerationIdsAndPools) {
  c.AddServer(1, "a");
  c.AddServer(2, "b");
  c.AddTargets(standby, 1, {1, 2});
  c.AddTargets(standby, 2, {3, 4});
  // Unique ids skip the member ids 1 to 4 and the existing group 5.
  standby.unique_ids = true;
  Ids ids;
  Groups groups;
  const Ids existing{5};
  EXPECT_EQ(standby.GenerateStandbys(&ids, &groups, &existing), OrvuErr::OK);
  // With unique_ids set, a group id may not equal a target id either: 1 to 4 are targets, 5 is a
  // group, so 6 and 7 follow.
  EXPECT_EQ(ids, (Ids{6, 7}));

  // A first member in no pool ends the run.
  CreatorCluster cl;
  StandbyGroupCreator s(cl.out, cl.err);
  cl.Wire(s);
  cl.AddServer(1, "a");
  // The targets exist but belong to no pool, so the run fails before the first group is stored,
  // unlike a shortage of partners.
  cl.AddTargets(s, 1, {1, 2}, PoolStore::INVALID_POOL_ID);
  ids.clear();
  groups.clear();
  EXPECT_EQ(s.GenerateStandbys(&ids, &groups, nullptr), OrvuErr::InternalError);
  EXPECT_EQ(cl.err.str(), "Could not add standby group: Requested master osd is not a member of a pool.\n");
  EXPECT_TRUE(groups.empty());
}

// No group id left: the groups formed before stay, the run ends with QuantityExceeded.
TEST_F(GroupCreatorTest, GenerationEndsWhenNoGroupIdIsLeft) {
  c.AddServer(1, "a");
  c.AddServer(2, "b");
  Targets(1, {1, 2});
  Targets(2, {3, 4});
  Ids existing;
  // Leaves 5 as the one free id. The 32-bit counter is needed to get past 0xFFFF and end the loop.
  for (uint32_t id = 1; id <= 0xFFFF; ++id) {
    if (id != 5) existing.push_back(static_cast<uint16_t>(id));
  }
  Ids ids;
  Groups groups;
  EXPECT_EQ(mirror.GenerateGroups(&ids, &groups, &existing), OrvuErr::QuantityExceeded);
  EXPECT_EQ(ids, (Ids{5}));
  // Targets 2 and 4 would make a second group, but the first one used up id 5.
  EXPECT_EQ(groups, (Groups{{1, 3}}));
  // Creation treats this generation result as a reason to register nothing. That counts as
  // success, even for the group already formed.
  EXPECT_TRUE(mirror.CreateGroups(OrvuErr::QuantityExceeded, &ids, &groups));
  EXPECT_EQ(c.SetGroupCount(), 0u);
}

TEST_F(GroupCreatorTest, MirrorMastersAlternateAndTheRootLeads) {
  c.AddServer(1, "a");
  c.AddServer(2, "b");
  Targets(1, {1, 2, 3});
  Targets(2, {4, 5, 6});
  Ids ids;
  Groups groups;
  EXPECT_EQ(mirror.GenerateGroups(&ids, &groups, nullptr), OrvuErr::OK);
  // Pairs come out as 1, 4, then 2, 5, then 3, 6. The middle one is swapped because server 1
  // already has a master and server 2 has none.
  EXPECT_EQ(groups, (Groups{{1, 4}, {5, 2}, {3, 6}}));
  EXPECT_EQ(ids, (Ids{1, 2, 3}));
  EXPECT_EQ(c.out.str(), "");
  // The size check asks for each of the six targets once, over both servers.
  EXPECT_EQ(c.peers.at(1)->Count(2031) + c.peers.at(2)->Count(2031), 6u);

  // Metadata servers 1 to 4, the root (2) comes out as a second member: every group swaps.
  CreatorCluster cl;
  MirrorGroupCreator m(cl.out, cl.err);
  cl.Wire(m);
  // Node type 1 selects metadata servers, so the creator must look up both its servers and the
  // root in mds_nodes.
  m.node_type = 1;
  m.server_nodes = &cl.mds_nodes;
  m.mds_nodes = &cl.mds_nodes;
  for (uint32_t id = 1; id <= 4; ++id) {
    cl.AddServer(id, "m" + std::to_string(id), true, &cl.mds_nodes);
    // Target and server share the id. These targets are in no pool, which does not stop a run for
    // metadata servers.
    cl.AddTargets(m, id, {static_cast<uint16_t>(id)}, PoolStore::INVALID_POOL_ID);
  }
  cl.mds_nodes.SetRootNodeID(2, true, false);
  ids.clear();
  groups.clear();
  EXPECT_EQ(m.GenerateGroups(&ids, &groups, nullptr), OrvuErr::OK);
  // Unswapped the pairs would be 1, 2 and 3, 4. Root 2 has to lead its group, and the swap applies
  // to the other pair as well.
  EXPECT_EQ(groups, (Groups{{2, 1}, {4, 3}}));
}

TEST_F(GroupCreatorTest, CreateGroupsRegistersOnlyWhatTheGenerationAllows) {
  const Ids ids{0, 0};
  const Groups groups{{1, 2}, {3, 4}};
  struct Case {
    OrvuErr gen;
    bool force, dry_run;
    bool want;
    size_t sent;
  } cases[] = {
      {OrvuErr::InvalidArgument, false, false, true, 0},
      {OrvuErr::InvalidArgument, true, true, true, 0},
      {OrvuErr::InternalError, true, false, true, 0},
      {OrvuErr::OK, false, true, true, 0},
      {OrvuErr::InvalidArgument, true, false, true, 2},
  };
  size_t sent = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(k.gen) << k.force << k.dry_run);
    mirror.force = k.force;
    mirror.dry_run = k.dry_run;
    EXPECT_EQ(mirror.CreateGroups(k.gen, &ids, &groups), k.want);
    // The peer's count keeps growing over the cases, so the expected number is summed up too.
    sent += k.sent;
    EXPECT_EQ(c.SetGroupCount(), sent);
  }
  // Lists of unequal length: false, nothing sent.
  const Ids one{0};
  EXPECT_FALSE(standby.CreateStandbys(OrvuErr::OK, &one, &groups));
  EXPECT_EQ(c.SetGroupCount(), sent);
  // The first refusal ends the walk; the group before it stays registered.
  const Groups three{{1, 2}, {3, 4}, {5, 6}};
  const Ids three_ids{0, 0, 0};
  c.QueueReply({OrvuErr::OK, 1});
  c.QueueReply({OrvuErr::InUse, 0});
  EXPECT_FALSE(standby.CreateStandbys(OrvuErr::OK, &three_ids, &three));
  // Two requests for three groups: the one accepted and the one refused. The third is not tried.
  EXPECT_EQ(c.SetGroupCount(), sent + 2);
}

TEST_F(GroupCreatorTest, AddGroupReportsTheManagementNodesAnswer) {
  struct Case {
    MgrReply reply;
    uint16_t group_id;
    OrvuErr want;
    std::string out, err;
  } cases[] = {
      {{OrvuErr::OK, 12}, 0, OrvuErr::OK, "Mirror mirror group successfully set: groupID 12 -> osd IDs 1, 2\n", ""},
      {{OrvuErr::OK, 12}, 4, OrvuErr::OK, "Mirror mirror group successfully set: groupID 4 -> osd IDs 1, 2\n", ""},
      {{OrvuErr::InUse, 0}, 0, OrvuErr::InternalError, "",
       "Failed to add mirror group: masterOsdID 1; slaveOsdID 2; Error: One of the osds is already mapped to a "
       "mirror group.\n"},
      {{OrvuErr::AlreadyExist, 0}, 4, OrvuErr::InternalError, "",
       "Failed to add mirror group: masterOsdID 1; slaveOsdID 2; Error: Mirror mirror group with ID 4 already "
       "exists.\n"},
      {{OrvuErr::UnknownOsd, 0}, 0, OrvuErr::InternalError, "",
       "Failed to add mirror group: masterOsdID 1; slaveOsdID 2; Error: UnknownOsd\n"},
      {{OrvuErr::NoSpaceLeft, 0}, 0, OrvuErr::InternalError, "",
       "Failed to add mirror group: masterOsdID 1; slaveOsdID 2; Error: Internal error (Please check metadata "
       "server log).\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.out + k.err);
    // Emptied per case, because the streams would otherwise still hold the earlier lines.
    c.out.str("");
    c.err.str("");
    c.QueueReply(k.reply);
    EXPECT_EQ(mirror.AddGroup(1, 2, k.group_id), k.want);
    EXPECT_EQ(c.out.str(), k.out);
    EXPECT_EQ(c.err.str(), k.err);
  }
  auto sent = c.Requests<SetMirrorGroupMsg>();
  ASSERT_EQ(sent.size(), std::size(cases));
  // Index 1 is the second case, the one with requested group id 4; the requests are kept in the
  // order sent.
  EXPECT_EQ(sent[1]->node_type, 2u);
  EXPECT_EQ(sent[1]->master, 1);
  EXPECT_EQ(sent[1]->secondary, 2);
  EXPECT_EQ(sent[1]->group_id, 4);
  EXPECT_TRUE(sent[1]->allow_update);
  EXPECT_TRUE(sent[1]->ack_id().empty());
  EXPECT_TRUE(log.Contains("Set mirror group successfully. new_group_id=12, new_osd_id=1, slave_osd_id=2"));
  EXPECT_TRUE(log.Contains("Failed to add mirror group. master_osd_id=1, slave_osd_id=2, err=UnknownOsd"));

  // The standby lines, typos and all.
  c.out.str("");
  c.err.str("");
  c.QueueReply({OrvuErr::OK, 9});
  c.QueueReply({OrvuErr::InUse, 0});
  EXPECT_EQ(standby.AddGroup(3, 4, 0), OrvuErr::OK);
  EXPECT_EQ(standby.AddGroup(3, 4, 0), OrvuErr::InternalError);
  EXPECT_EQ(c.out.str(), "Set standby group succeefully. group_id: 9 -> osd ids 3, 4\n");
  EXPECT_EQ(c.err.str(),
            "Failed to add standby group: master_osd_id 3; slave_osd_id 4; err: One of the osds is already mapped to "
            "a standby group.\n");
  EXPECT_TRUE(log.Contains("Set standby group succeefully. group_id=9, osd_ids=3, slave_osd_id=4"));
  auto standbys = c.Requests<SetStandbyGroupMsg>();
  ASSERT_EQ(standbys.size(), 2u);
  EXPECT_EQ(standbys[0]->master, 3);
  EXPECT_EQ(standbys[0]->standby, 4);
  EXPECT_TRUE(standbys[0]->allow_update);

  // A root metadata server given as second member is sent as master.
  mirror.node_type = 1;
  mirror.mds_nodes = &c.mds_nodes;
  c.mds_nodes.SetRootNodeID(2, true, false);
  c.QueueReply({OrvuErr::OK, 3});
  // Given as 1, 2, but node 2 is the root. The swap therefore also applies to a group named by
  // hand, not just to generated ones.
  EXPECT_EQ(mirror.AddGroup(1, 2, 0), OrvuErr::OK);
  sent = c.Requests<SetMirrorGroupMsg>();
  // One more than before: the two standby requests in between are of another message type and are
  // not counted here.
  ASSERT_EQ(sent.size(), std::size(cases) + 1);
  EXPECT_EQ(sent.back()->node_type, 1u);
  EXPECT_EQ(sent.back()->master, 2);
  EXPECT_EQ(sent.back()->secondary, 1);
}

TEST_F(GroupCreatorTest, AddGroupCommWithoutAnAnswer) {
  uint16_t out_id = 77;
  c.CloseOnRequest();
  // AddGroupComm passes the transport error through and leaves out_id alone. AddGroup, below,
  // reduces it to InternalError with the general text.
  EXPECT_EQ(mirror.AddGroupComm(1, 2, 0, out_id), OrvuErr::RpcSendFailed);
  EXPECT_EQ(out_id, 77);
  EXPECT_EQ(standby.AddGroup(1, 2, 0), OrvuErr::InternalError);
  EXPECT_EQ(c.err.str(),
            "Failed to add standby group: master_osd_id 1; slave_osd_id 2; err: Internal error (Please check "
            "metadata server log).\n");

  NodeStoreServers no_mgrs(NodeType::kMgr, false);
  // Points at a local object, so mirror must not be used after this test body.
  mirror.mgr_nodes = &no_mgrs;
  EXPECT_EQ(mirror.AddGroupComm(1, 2, 0, out_id), OrvuErr::InternalError);
  EXPECT_TRUE(log.Contains("Failed to reference master mgr"));
}

TEST_F(GroupCreatorTest, RmOsdsFromExistingGroupsStopsAtTheFirstMissingMember) {
  c.AddTargets(mirror, 1, {1, 2, 3, 4, 5, 6});
  const Ids masters{1, 9, 5};
  const Ids slaves{2, 3, 6};
  // The lists are walked as pairs, master before slave. Pair 1, 2 is removed; then master 9 is not
  // free and the walk ends, so its slave 3 and the pair 5, 6 remain. What was removed before stays
  // removed.
  EXPECT_FALSE(mirror.RmOsdsFromExistingGroups(&masters, &slaves));
  EXPECT_EQ(FreeOf(mirror), (std::list<uint16_t>{3, 4, 5, 6}));
  const Ids m2{3};
  const Ids s2{4};
  EXPECT_TRUE(mirror.RmOsdsFromExistingGroups(&m2, &s2));
  EXPECT_EQ(FreeOf(mirror), (std::list<uint16_t>{5, 6}));
}

TEST_F(GroupCreatorTest, CheckSizeOfOsdsComparesTotals) {
  c.AddServer(1, "a");
  c.AddServer(2, "b");
  struct Case {
    std::vector<std::pair<uint16_t, int64_t>> totals;  // targets 1.. on server 1, the rest on 2
    bool want;
  } cases[] = {
      {{{1, 0}, {2, kSize}, {3, kSize}}, true},
      {{{1, kSize}, {3, 0}}, false},
      {{{1, kSize}, {2, kSize}, {3, kSize + 1}}, false},
  };
  const std::string warning =
      "[WARNING] Osd size differs. Automatic mode does not take this into account. It is recommended that all "
      "storage osds have the same size when using automatic mode.\n";
  for (const Case& k : cases) {
    CreatorCluster cl;
    MirrorGroupCreator m(cl.out, cl.err);
    cl.Wire(m);
    cl.AddServer(1, "a");
    cl.AddServer(2, "b");
    for (auto [target, total] : k.totals) {
      // The expected size must differ across servers as well as within one, hence the split after
      // target 2.
      const uint32_t server = target <= 2 ? 1 : 2;
      cl.AddTargets(m, server, {target});
      cl.SetSize(server, target, total);
    }
    EXPECT_EQ(m.CheckSizeOfOsds(), k.want);
    EXPECT_EQ(cl.out.str(), k.want ? "" : warning);
  }
  EXPECT_TRUE(log.Contains("It is recommended that all osds have the same size when the same size when useing "
                           "automatic mode"));

  // A failed request ends the check; the generation goes on with InvalidArgument.
  Targets(1, {1});
  Targets(2, {2});
  // Server 1 drops the size query, so the check fails although both targets would pair up. The
  // pair is still formed, and the result tells the caller that something was not in order.
  c.peers.at(1)->SetAnswer(2031, 1, OssAnswer::Drop());
  Ids ids;
  Groups groups;
  EXPECT_EQ(mirror.GenerateGroups(&ids, &groups, nullptr), OrvuErr::InvalidArgument);
  EXPECT_EQ(groups, (Groups{{1, 2}}));
  EXPECT_EQ(c.err.str(), "An error occurred when connecting to server: oss.a.1 Error: RpcSendFailed\n");
  EXPECT_TRUE(log.Contains("An error occurred when connecting to server. node=oss.a.1, err=RpcSendFailed"));
}

TEST_F(GroupCreatorTest, StatOsdPathReadsTheReplyInItsOwnOrder) {
  NodeRef server = c.AddServer(1, "a");
  // The reply lists total before free, for space and then inodes: 100, 40, 10, 4. The outputs come
  // in the opposite order, so a mix-up would show.
  c.peers.at(1)->SetAnswer(2031, 8, OssAnswer::PathStat({100, 40, 10, 4}, OrvuErr::UnknownOsd));
  int64_t free_bytes = -1, total_bytes = -1, free_inodes = -1, total_inodes = -1;
  // The error comes from inside a reply that did arrive, so it is returned and the outputs are
  // filled nevertheless.
  EXPECT_EQ(OsdInfo::StatOsdPath(*server, 8, &free_bytes, &total_bytes, &free_inodes, &total_inodes, true,
                                 RpcTimeoutCfg::Min(0)),
            OrvuErr::UnknownOsd);
  EXPECT_EQ(std::vector<int64_t>({free_bytes, total_bytes, free_inodes, total_inodes}),
            std::vector<int64_t>({40, 100, 4, 10}));
  auto sent = c.peers.at(1)->records(2031);
  ASSERT_EQ(sent.size(), 1u);
  // The flag in the header follows the boolean argument: 1 for true here, 0 for the call with
  // false below.
  EXPECT_EQ(sent[0].header.feature_flags, 1);
  ASSERT_NE(sent[0].As<StatOsdPathMsg>(), nullptr);
  EXPECT_EQ(sent[0].As<StatOsdPathMsg>()->value(), 8);

  // Failed: the outputs stay.
  c.peers.at(1)->SetAnswer(2031, 8, OssAnswer::Drop());
  EXPECT_EQ(OsdInfo::StatOsdPath(*server, 8, &free_bytes, &total_bytes, &free_inodes, &total_inodes, false,
                                 RpcTimeoutCfg::Min(0)),
            OrvuErr::RpcSendFailed);
  // Still the value of the first call: without a reply the outputs are not written, and the caller
  // must go by the result.
  EXPECT_EQ(total_bytes, 100);
  EXPECT_EQ(c.peers.at(1)->records(2031).back().header.feature_flags, 0);
}

}  // namespace
