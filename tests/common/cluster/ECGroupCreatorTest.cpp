/*
 * Runs the EC group creator against a scripted cluster and compares the groups formed, the text
 * printed, the log and the targets still free. Generation draws members out of ec.free_osds, which
 * AddTargets fills, and hands back two parallel lists of ids and groups. Registration takes such
 * lists and sends them to a management node whose answers a test queues beforehand with
 * QueueReply. Printed text and log lines pile up within a test, so checks depend on the calls made
 * before them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "common/cluster/ECGroupCreator.h"
#include "common/net/message/GroupUpdateMsgs.h"
#include "tests/common/cluster/CreatorCluster.h"

using namespace creatortest;

namespace {

using Groups = std::list<ECGroup>;
using Ids = std::list<uint16_t>;

// Servers 1 "A", 2 "B", 3 "C"; every target in the default pool unless a test says otherwise.
class ECGroupCreatorTest : public ::testing::Test {
 protected:
  ECGroupCreatorTest() {
    c.Wire(ec);
    c.AddServer(1, "A");
    c.AddServer(2, "B");
    c.AddServer(3, "C");
  }
  // Shows which targets generation or removal has left over; the node list is filled alongside and
  // dropped.
  std::list<uint16_t> Free() {
    std::list<uint16_t> osds;
    std::list<uint32_t> nodes;
    ec.free_osds.GetMappingAsLists(osds, nodes);
    return osds;
  }

  nodestest::NodesTestApp app;
  LogCapture log;
  CreatorCluster c;
  // Writes to the streams of c, so c must stay declared above it: members are built in declaration
  // order and destroyed in reverse.
  ECGroupCreator ec{c.out, c.err};
};

TEST_F(ECGroupCreatorTest, TwoServersForThreeMembersRetryAndEndOK) {
  // Server 3 gets no targets, so a 2+1 group finds two servers and must return to one of them for
  // its third member.
  c.AddTargets(ec, 1, {1, 2, 3});
  c.AddTargets(ec, 2, {4, 5, 6});
  Ids ids;
  Groups groups;
  EXPECT_EQ(ec.GenerateECGroups(&ids, &groups, nullptr, 2, 1), OrvuErr::OK);
  // A's smallest, B's smallest, then A again after clearing; the second group starts on B,
  // which now has more free targets, and B's member becomes master (B has no master yet).
  EXPECT_EQ(groups, (Groups{{2, 1, 1, {1, 4, 2}}, {2, 1, 5, {5, 3, 6}}}));
  EXPECT_EQ(ids, (Ids{1, 2}));
  // The ids are the servers in the order they were drawn: 1,2 for the first group and 2,1 for the
  // second. One line each means a single retry was enough.
  EXPECT_EQ(log.Count("Clear ignore ids=1,2, and try again."), 1u);
  EXPECT_EQ(log.Count("Clear ignore ids=2,1, and try again."), 1u);
  EXPECT_TRUE(log.Contains("EC group creation succeeded ecgroup_count:2"));
  EXPECT_FALSE(log.Contains("No more retry"));
  EXPECT_EQ(c.out.str(), "");
  EXPECT_TRUE(Free().empty());
}

// Two targets cannot fill a 2+1 group, so nothing is formed. Seven give two groups and a remainder
// of one (7 = 2 * 3 + 1): servers 2 and 3 are drained and target 3 of server 1 is left.
// InvalidArgument then reports the remainder, while both groups are still handed out.
TEST_F(ECGroupCreatorTest, TooFewOrLeftOverTargets) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, std::vector<uint16_t>>> servers;
    OrvuErr want;
    size_t groups;
    std::string out;
  } cases[] = {
      {"two free", {{1, {1}}, {2, {2}}}, OrvuErr::InternalError, 0,
       "No osds without an ec group found. ec groups have not been changed.\n"},
      {"seven free", {{1, {1, 2, 3}}, {2, {4, 5}}, {3, {6, 7}}}, OrvuErr::InvalidArgument, 2,
       "[WARNING] Odd number of osds detected. 1 osds left without an ec group.\n"
       "[WARNING] Storage osd has 1 unused, because no slave osd available.\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new cluster per case starts with empty streams and no free targets. The log belongs to the
    // fixture and spans both cases, which lets it be checked after the loop.
    CreatorCluster cl;
    ECGroupCreator e(cl.out, cl.err);
    cl.Wire(e);
    cl.AddServer(1, "A");
    cl.AddServer(2, "B");
    cl.AddServer(3, "C");
    for (const auto& [node, targets] : k.servers) cl.AddTargets(e, node, targets);
    Ids ids;
    Groups groups;
    EXPECT_EQ(e.GenerateECGroups(&ids, &groups, nullptr, 2, 1), k.want);
    ASSERT_EQ(groups.size(), k.groups);
    EXPECT_EQ(cl.out.str(), k.out);
    for (const ECGroup& g : groups) {
      std::set<uint32_t> servers;
      // The set drops repeated nodes, so a size of three proves that no two members share a
      // server.
      for (uint16_t osd : g.group_osds) servers.insert(e.osd_mapper.GetNodeID(osd));
      EXPECT_EQ(servers.size(), 3u);
    }
  }
  // The target left over is A's.
  EXPECT_TRUE(log.Contains("Oss osd unused, because no second osd available. left=1"));
}

TEST_F(ECGroupCreatorTest, TwoFailedSearchesGiveUpKeepingEarlierGroups) {
  // Pool 1 holds 1 to 5, pool 2 target 6: the second group finds no third target of pool 1.
  c.AddTargets(ec, 1, {1, 4});
  c.AddTargets(ec, 2, {2, 5});
  c.AddTargets(ec, 3, {3});
  c.AddTargets(ec, 3, {6}, 2);
  Ids ids;
  Groups groups;
  // The first group takes 1, 2 and 3. The second draws 4 and 5, but server 3 has just target 6 of
  // pool 2 left. Clearing the ignored servers does not help, as pool 1 is used up, so the run
  // stops with two of three members.
  EXPECT_EQ(ec.GenerateECGroups(&ids, &groups, nullptr, 2, 1), OrvuErr::InvalidArgument);
  EXPECT_EQ(groups, (Groups{{2, 1, 1, {1, 2, 3}}}));
  EXPECT_EQ(c.err.str(), "No enough osd for ec group found, need=3 find=2\n");
  const std::string text = log.Read();
  const size_t retry = text.find("No more retry, cur_retry=2");
  // Has to stop the test here: npos as the start of the next search would make that one fail too
  // and hide the cause.
  ASSERT_NE(retry, std::string::npos);
  EXPECT_NE(text.find("No enough osd for ec group found, need=3 find=2", retry), std::string::npos);
  EXPECT_EQ(Free(), (std::list<uint16_t>{6}));  // the targets of the unfinished group stay out
}

TEST_F(ECGroupCreatorTest, ModesWithoutMembersAreRefused) {
  c.AddTargets(ec, 1, {1, 2});
  // The sums k + m are 0, 0 and -1, so the check must cover the sum and negative parts, not just a
  // zero k.
  for (auto [k, m] : {std::pair{0, 0}, std::pair{-1, 1}, std::pair{2, -3}}) {
    Ids ids;
    Groups groups;
    EXPECT_EQ(ec.GenerateECGroups(&ids, &groups, nullptr, k, m), OrvuErr::InvalidArgument);
    EXPECT_TRUE(groups.empty());
  }
  // A refused mode must leave the free targets untouched and send no size query; StatOsdPathMsg
  // requests are recorded under type 2031.
  EXPECT_EQ(Free(), (std::list<uint16_t>{1, 2}));
  EXPECT_EQ(c.peers.at(1)->Count(2031), 0u);
}

TEST_F(ECGroupCreatorTest, ChooseMasterOsdTakesTheServerWithFewestMasters) {
  c.AddTargets(ec, 1, {1});
  c.AddTargets(ec, 2, {2});
  c.AddTargets(ec, 3, {3});
  // Rebuilds the key under which masters are counted: the server's IPv4 address in network byte
  // order, its last octet being 10 plus the server id.
  auto key = [&](uint32_t server) {
    in_addr a{};
    inet_pton(AF_INET, ("127.0.0." + std::to_string(10 + server)).c_str(), &a);
    return a.s_addr;
  };
  GroupCreator::MasterCounts counts{{key(1), 1}};
  std::vector<uint16_t> members{1, 2, 3};
  uint16_t master = 0;
  // Server 1 already has one master; 2 and 3 have none, and the tie goes to the earlier member.
  // The call also raises the count of the chosen server, so the same members give 3 the next time.
  ec.ChooseMasterOsd(&counts, members, &master);
  EXPECT_EQ(master, 2);
  EXPECT_EQ(counts[key(2)], 1u);
  ec.ChooseMasterOsd(&counts, members, &master);
  EXPECT_EQ(master, 3);
}

TEST_F(ECGroupCreatorTest, RmOsdsFromExistingECGroupsStopsAtAMissingMember) {
  c.AddTargets(ec, 1, {1, 3, 4, 5});
  const Groups groups{{2, 1, 1, {1, 2, 3}}, {2, 1, 4, {4, 5}}};
  // Members are removed one by one in list order: 1 goes, 2 is not free and ends the walk. Target
  // 3 and the second group stay as they were, and the removal of 1 is not undone.
  EXPECT_FALSE(ec.RmOsdsFromExistingECGroups(&groups));
  EXPECT_EQ(Free(), (std::list<uint16_t>{3, 4, 5}));
  const Groups present{{1, 1, 4, {4, 5}}};
  EXPECT_TRUE(ec.RmOsdsFromExistingECGroups(&present));
  EXPECT_EQ(Free(), (std::list<uint16_t>{3}));
}

TEST_F(ECGroupCreatorTest, RegistrationSendsTheModeInTheReceiversOrder) {
  uint16_t out_id = 0;
  // Group id 0 leaves the choice to the management node, so out_id comes from the reply. With id 8
  // given below, the 21 in the reply is ignored.
  c.QueueReply({OrvuErr::OK, 21});
  EXPECT_EQ(ec.AddGroupComm(5, {4, 5, 6}, 4, 2, 0, out_id), OrvuErr::OK);
  EXPECT_EQ(out_id, 21);
  c.QueueReply({OrvuErr::OK, 21});
  EXPECT_EQ(ec.AddGroupComm(5, {4, 5, 6}, 4, 2, 8, out_id), OrvuErr::OK);
  EXPECT_EQ(out_id, 8);

  auto raw = c.RawRequests();
  ASSERT_EQ(raw.size(), 2u);
  const char* payload = raw[0].bytes.data() + kMsgHeaderLen;
  // Copies two bytes out of the raw payload, since a 16-bit read at any offset could be
  // misaligned. Checking raw bytes pins the wire order, which a decoded message would not show.
  auto word = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, payload + at, 2);
    return v;
  };
  EXPECT_EQ(word(0), 0);  // group id
  // k and m differ (4 and 2), so fields sent in the wrong order would show up.
  EXPECT_EQ(word(2), 2);  // m
  EXPECT_EQ(word(4), 5);  // master
  EXPECT_EQ(word(6), 4);  // k
  auto sent = c.Requests<SetECGroupMsg>();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]->group_id, 8);
  EXPECT_EQ(sent[1]->members, (std::vector<uint16_t>{4, 5, 6}));
  // EC groups are registered as new ones; the mirror and standby creators send allow_update as
  // true.
  EXPECT_FALSE(sent[1]->allow_update);
  EXPECT_TRUE(sent[1]->ack_id().empty());

  // No management node: nothing sent, nothing logged.
  NodeStoreServers no_mgrs(NodeType::kMgr, false);
  // ec now points at a local object, so it must not be used once this test body has ended.
  ec.mgr_nodes = &no_mgrs;
  EXPECT_EQ(ec.AddGroupComm(5, {4, 5, 6}, 4, 2, 0, out_id), OrvuErr::InternalError);
  EXPECT_FALSE(log.Contains("Failed to reference master mgr"));
}

TEST_F(ECGroupCreatorTest, CreateECGroupsPrintsEveryRegistration) {
  const Ids ids{0, 3};
  const Groups groups{{2, 1, 5, {5, 6, 7}}, {2, 1, 8, {8, 9, 10}}};
  // Replies are used up in order: the first group gets id 11, the second is refused. One refusal
  // makes the whole result false, though the first group stays registered and printed.
  c.QueueReply({OrvuErr::OK, 11});
  c.QueueReply({OrvuErr::InUse, 0});
  EXPECT_FALSE(ec.CreateECGroups(OrvuErr::OK, &ids, &groups));
  EXPECT_EQ(c.out.str(), "Erasure code group successfully set: groupID 11 -> OSD IDs 5; 5,6,7\n");
  EXPECT_EQ(c.err.str(),
            "Failed to add erasure code group: masterOsdID 8; groupOsdIDs 8,9,10; Error: One of the targets is "
            "already mapped to a erasure code group.\n");
  EXPECT_TRUE(log.Contains("Create ec groups, ec_group_id=3, group=(mode=2+1 master_osd=8 group_osds=8,9,10)"));

  c.err.str("");
  // AddGroup turns the refusal into InternalError; the reason survives in the text, which names
  // the requested id 3.
  c.QueueReply({OrvuErr::AlreadyExist, 0});
  EXPECT_EQ(ec.AddGroup(8, {8, 9, 10}, 2, 1, 3), OrvuErr::InternalError);
  EXPECT_EQ(c.err.str(),
            "Failed to add erasure code group: masterOsdID 8; groupOsdIDs 8,9,10; Error: Erasure code group with "
            "ID 3 already exists.\n");

  const size_t sent = c.SetGroupCount();
  const Ids one{0};
  // One id for two groups is refused before anything is sent, and a dry run succeeds without
  // sending. The count taken above is compared after both calls.
  EXPECT_FALSE(ec.CreateECGroups(OrvuErr::OK, &one, &groups));
  ec.dry_run = true;
  EXPECT_TRUE(ec.CreateECGroups(OrvuErr::OK, &ids, &groups));
  EXPECT_EQ(c.SetGroupCount(), sent);
}

}  // namespace
