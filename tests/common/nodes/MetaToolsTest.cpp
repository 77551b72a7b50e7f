// The owner search against scripted metadata servers answering LocateOwnerMDSRespMsg over real
// pooled connections: the root without exchange, one request per server along the walk, mirror
// groups resolved through the metadata servers' group map, and the walks that must end.
#include "common/nodes/MetaTools.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/NodeStoreAdapters.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/toolkit/Path.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"

using namespace nodestest;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

namespace {

using Answer = std::function<PeerAction(const LocateOwnerMDSMsg&)>;

// The depth says how many path elements the answer has resolved: 0 is the root, 1 the first
// element.
PeerAction Reply(OrvuErr result, EntryInfo entry, uint32_t depth) {
  return PeerAction::Reply(LocateOwnerMDSRespMsg(result, EntryInfoWithDepth(std::move(entry), depth)));
}

// The parent id is derived from the entry id, so two calls with the same arguments compare equal
// as whole entries. With the mirrored flag set, owner is a group id and not a node id.
EntryInfo Dir(uint32_t owner, const std::string& eid, const std::string& name, uint32_t flags = 0) {
  return EntryInfo(owner, "p-" + eid, eid, name, DirEntryType::kDirectory, flags);
}

// One scripted metadata server: records the owner-search requests it gets and answers each with
// its answer function; connection set-up messages get nothing.
class Server {
 public:
  // The callback captures this, so a Server must stay at one address; the fixture therefore keeps
  // it behind a unique_ptr.
  explicit Server(Answer answer)
      : answer_(std::move(answer)), peer_([this](const PeerMsg& m) { return Handle(m); }) {}

  // Copies under the lock, because the peer records requests while the test thread is running.
  std::vector<LocateOwnerMDSMsg> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  uint16_t port() const { return peer_.port(); }

 private:
  PeerAction Handle(const PeerMsg& m) {
    // Set-up messages are left out of the record, so the request counts in the tests are search
    // steps only.
    if (m.header.msg_type != LocateOwnerMDSMsg::kMsgType) return PeerAction::None();
    LocateOwnerMDSMsg req;
    // The decoder is given only the bytes after the header, so the header is set separately.
    req.header() = m.header;
    if (!req.DecodePayload(m.bytes.data() + kMsgHeaderLen, m.bytes.size() - kMsgHeaderLen)) return PeerAction::Close();
    {
      // The request is recorded before the answer is built, so it counts even when the answer
      // closes the connection. The lock is released first and not held while the answer function
      // runs.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req);
    }
    return answer_(req);
  }

  Answer answer_;
  std::mutex mutex_;
  std::vector<LocateOwnerMDSMsg> requests_;
  // Declared last, so the answer function, mutex and list exist before the peer can call Handle,
  // and the peer is destroyed before them.
  ScriptedPeer peer_;
};

class MetaToolsTest : public ::testing::Test {
 protected:
  // The server is created first because the node needs its port. The returned reference stays
  // valid when more servers are added, since the vector moves only pointers. An id can be used
  // again after DelNode; the earlier server then stays in servers_ until the fixture ends.
  Server& AddServer(uint32_t id, Answer answer) {
    servers_.push_back(std::make_unique<Server>(std::move(answer)));
    auto node = std::make_shared<Node>("mds" + std::to_string(id), id, 0, servers_.back()->port(),
                                       std::list<NicAddress>{MakeNic("127.0.0.1")}, nullptr);
    node->set_node_type(NodeType::kMds);
    EXPECT_TRUE(mds.AddNode(node));
    return *servers_.back();
  }
  // The two lists run in parallel: the first id names the first group. With ids {2} and groups
  // {OsdGroup{6, 4}}, group 2 has node 6 as its master and node 4 as the other member.
  void SetGroups(std::list<uint16_t> ids, std::list<OsdGroup> groups) {
    std::list<uint16_t> promoted;
    mirrors.SyncGroupsFromLists(ids, groups, 0, nullptr, promoted);
  }

  NodesTestApp app;
  LogCapture log;
  NodeStoreServers mds{NodeType::kMds, true};
  // Must be declared before groups, which is built on it.
  MirrorMapper mirrors{nullptr};
  GroupMasterAdapter groups{mirrors};
  std::vector<std::unique_ptr<Server>> servers_;
};

TEST_F(MetaToolsTest, EmptyPathIsTheRootWithoutAnyExchange) {
  Path root("");
  std::shared_ptr<Node> owner;
  // Filled with values unlike any root entry, so the later comparisons show that the whole entry
  // was overwritten.
  EntryInfo info(1, "x", "y", "z", DirEntryType::kRegularFile, 0);
  EXPECT_EQ(MetaTools::RefOwnerMDS(&groups, &mds, &root, false, owner, &info), OrvuErr::UknownNode);
  EXPECT_TRUE(log.Contains("Failed to ref root mds path="));
  EXPECT_FALSE(owner);

  // Both servers would drop a search request, so an OK result can only come from local knowledge.
  Server& s = AddServer(4, [](const LocateOwnerMDSMsg&) { return PeerAction::Close(); });
  AddServer(6, [](const LocateOwnerMDSMsg&) { return PeerAction::Close(); });
  mds.SetRootNodeID(4, true, false);
  ASSERT_EQ(MetaTools::RefOwnerMDS(&groups, &mds, &root, false, owner, &info), OrvuErr::OK);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->num_id(), 4u);
  EXPECT_EQ(info, EntryInfo(4, "", "tesk", "", DirEntryType::kDirectory, 0));

  // A mirrored root: the group's master serves it, the entry names the group.
  SetGroups({2}, {OsdGroup{6, 4}});
  // The root id 2 is now a group id. Group 2's master is node 6, so the owner is 6 while the entry
  // keeps 2 and carries the mirrored flag.
  mds.SetRootNodeID(2, true, true);
  ASSERT_EQ(MetaTools::RefOwnerMDS(&groups, &mds, &root, true, owner, &info), OrvuErr::OK);
  EXPECT_EQ(owner->num_id(), 6u);
  EXPECT_EQ(info, EntryInfo(2, "", "tesk", "", DirEntryType::kDirectory, EntryInfo::kFlagMirrored));
  EXPECT_TRUE(s.requests().empty());
}

TEST_F(MetaToolsTest, OneElementWithParentOnlyAsksForDepthZero) {
  // The answer names the root at depth 0, which is already the depth asked for, so the walk ends
  // after this one exchange.
  Server& root = AddServer(4, [](const LocateOwnerMDSMsg&) {
    return Reply(OrvuErr::OK, EntryInfo(4, "", "tesk", "/", DirEntryType::kDirectory, 0), 0);
  });
  mds.SetRootNodeID(4, true, false);
  Path path("/a");
  std::shared_ptr<Node> owner;
  EntryInfo info;
  // The true argument asks for the parent's owner: one path element minus one gives search depth
  // 0. Unlike the empty path, this still sends a request.
  ASSERT_EQ(MetaTools::RefOwnerMDS(&groups, &mds, &path, true, owner, &info), OrvuErr::OK);
  EXPECT_EQ(owner->num_id(), 4u);
  EXPECT_EQ(info, EntryInfo(4, "", "tesk", "/", DirEntryType::kDirectory, 0));
  auto reqs = root.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].search_depth, 0u);
  EXPECT_EQ(reqs[0].curr_depth, 0u);
  EXPECT_EQ(reqs[0].path.str(), "/a");
  // The first request describes the root by owner and id, but its name field carries the last path
  // element.
  EXPECT_EQ(reqs[0].entry, EntryInfo(4, "", "tesk", "a", DirEntryType::kDirectory, 0));
}

TEST_F(MetaToolsTest, MirroredRootIsAskedAtItsMasterAsAMirroredEntry) {
  // The root's inode lies in its group's mirrored tree: the first request must say so.
  Server& master = AddServer(6, [](const LocateOwnerMDSMsg&) { return Reply(OrvuErr::OK, Dir(2, "E-a", "a"), 1); });
  // Node 4 is the group's other member and drops connections, so a request sent there instead of
  // to the master would fail the search.
  AddServer(4, [](const LocateOwnerMDSMsg&) { return PeerAction::Close(); });
  SetGroups({2}, {OsdGroup{6, 4}});
  mds.SetRootNodeID(2, true, true);
  Path path("/a");
  EntryInfo info;
  ASSERT_EQ(MetaTools::FindOwner(&groups, &mds, &path, 1, &info), OrvuErr::OK);
  auto reqs = master.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The owner stays the group id 2 although the request went to node 6.
  EXPECT_EQ(reqs[0].entry, EntryInfo(2, "", "tesk", "a", DirEntryType::kDirectory, EntryInfo::kFlagMirrored));
}

TEST_F(MetaToolsTest, OwnerOfTheFoundEntryIsResolvedOrUnknown) {
  struct Case {
    const char* name;
    EntryInfo found;
    OrvuErr result;
    uint32_t owner;          // expected owner node id on OK
    const char* log_line;    // expected on failure
  };
  // An owner id is looked up as a node, or as a group if the entry is mirrored. The failing cases
  // differ in the log: the missing node is reported by its own id 99, while the missing group 8
  // gives no master and is reported as 0.
  const Case cases[] = {
      {"plain owner", Dir(6, "E-b", "b"), OrvuErr::OK, 6, nullptr},
      {"mirrored owner: the group's master", Dir(3, "E-b", "b", EntryInfo::kFlagMirrored), OrvuErr::OK, 6, nullptr},
      {"unknown owner", Dir(99, "E-b", "b"), OrvuErr::UknownNode, 0, "Unknown mds=99 path=/a/b"},
      {"unknown group", Dir(8, "E-b", "b", EntryInfo::kFlagMirrored), OrvuErr::UknownNode, 0,
       "Unknown mds=0 path=/a/b"},
  };
  SetGroups({3}, {OsdGroup{6, 4}});
  mds.SetRootNodeID(4, true, false);
  const EntryInfo* answer = nullptr;
  // Captures the pointer by reference, so one server serves every case; the loop must set it
  // before each search. Depth 2 equals the length of /a/b, so the first answer ends the walk.
  AddServer(4, [&answer](const LocateOwnerMDSMsg&) { return Reply(OrvuErr::OK, *answer, 2); });
  AddServer(6, [](const LocateOwnerMDSMsg&) { return PeerAction::Close(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = &c.found;
    Path path("/a/b");
    std::shared_ptr<Node> owner;
    EntryInfo info;
    ASSERT_EQ(MetaTools::RefOwnerMDS(&groups, &mds, &path, false, owner, &info), c.result);
    // The entry is filled in even where the owner lookup fails afterwards, because the search
    // itself succeeded.
    EXPECT_EQ(info, c.found) << "the entry is the one found, whoever owns it";
    if (c.result == OrvuErr::OK) {
      ASSERT_TRUE(owner);
      EXPECT_EQ(owner->num_id(), c.owner);
    } else {
      EXPECT_FALSE(owner);
      EXPECT_TRUE(log.Contains(c.log_line)) << log.Read();
    }
  }
}

// Server 4 answers depth 1 with owner 5, server 5 answers depth 2 with mirrored group 2, whose
// master is 6, and server 6 answers depth 3. That is the depth asked for, so the walk stops there.
TEST_F(MetaToolsTest, WalkTakesOneExchangePerServerEachAnsweringOneDeeper) {
  mds.SetRootNodeID(4, true, false);
  Server& s4 = AddServer(4, [](const LocateOwnerMDSMsg&) { return Reply(OrvuErr::OK, Dir(5, "E-a", "a"), 1); });
  Server& s5 = AddServer(5, [](const LocateOwnerMDSMsg&) {
    return Reply(OrvuErr::OK, Dir(2, "E-b", "b", EntryInfo::kFlagMirrored), 2);
  });
  Server& s6 = AddServer(6, [](const LocateOwnerMDSMsg&) {
    return Reply(OrvuErr::OK, EntryInfo(6, "E-b", "E-c", "c", DirEntryType::kRegularFile, 0), 3);
  });
  SetGroups({2}, {OsdGroup{6, 5}});
  Path path("/a/b/c");
  EntryInfo info;
  ASSERT_EQ(MetaTools::FindOwner(&groups, &mds, &path, 3, &info), OrvuErr::OK);
  EXPECT_EQ(info, EntryInfo(6, "E-b", "E-c", "c", DirEntryType::kRegularFile, 0));

  auto r4 = s4.requests();
  auto r5 = s5.requests();
  auto r6 = s6.requests();
  ASSERT_EQ(r4.size(), 1u);
  ASSERT_EQ(r5.size(), 1u);
  ASSERT_EQ(r6.size(), 1u);
  EXPECT_EQ(r4[0].curr_depth, 0u);
  EXPECT_EQ(r4[0].entry, EntryInfo(4, "", "tesk", "c", DirEntryType::kDirectory, 0));
  EXPECT_EQ(r5[0].curr_depth, 1u);
  // The entry and depth from one answer go unchanged into the next request.
  EXPECT_EQ(r5[0].entry, Dir(5, "E-a", "a"));
  EXPECT_EQ(r6[0].curr_depth, 2u);
  EXPECT_EQ(r6[0].entry, Dir(2, "E-b", "b", EntryInfo::kFlagMirrored));
  for (const auto* r : {&r4[0], &r5[0], &r6[0]}) {
    EXPECT_EQ(r->search_depth, 3u);
    EXPECT_EQ(r->path.str(), "/a/b/c");
  }
}

TEST_F(MetaToolsTest, WalksThatCannotArriveEnd) {
  mds.SetRootNodeID(4, true, false);
  // Has recognisable values, so a failed search that wrote a partial result into the caller's
  // entry would show.
  const EntryInfo untouched(1, "keep", "keep", "keep", DirEntryType::kSymlink, 0);
  Path path("/a/b/c");

  {
    SCOPED_TRACE("same depth again");
    // The first request has depth 0 and gets 1, the second has depth 1 and gets 1 again. No
    // progress means an error after two requests, not an endless loop.
    Server& s = AddServer(4, [](const LocateOwnerMDSMsg& r) {
      return Reply(OrvuErr::OK, Dir(4, "E-a", "a"), r.curr_depth == 0 ? 1 : r.curr_depth);
    });
    EntryInfo info = untouched;
    EXPECT_EQ(MetaTools::FindOwner(&groups, &mds, &path, 3, &info), OrvuErr::InternalError);
    EXPECT_EQ(s.requests().size(), 2u);
    EXPECT_TRUE(log.Contains("Unexpected depth dei=1 last=1 path=/a/b/c"));
    EXPECT_EQ(info, untouched);
    // Takes the node out of the store so that the next block can register its own server under id
    // 4.
    mds.DelNode(4);
  }
  {
    SCOPED_TRACE("an answered error");
    AddServer(4, [](const LocateOwnerMDSMsg&) { return Reply(OrvuErr::DontExist, EntryInfo(), 0); });
    EntryInfo info = untouched;
    // The server's own error comes back unchanged, not as the InternalError of a walk without
    // progress.
    EXPECT_EQ(MetaTools::FindOwner(&groups, &mds, &path, 3, &info), OrvuErr::DontExist);
    EXPECT_EQ(info, untouched);
    mds.DelNode(4);
  }
  {
    SCOPED_TRACE("next server unknown");
    // The exchange succeeds; the failure comes from looking up node 77 for the next step.
    AddServer(4, [](const LocateOwnerMDSMsg&) { return Reply(OrvuErr::OK, Dir(77, "E-a", "a"), 1); });
    EntryInfo info = untouched;
    EXPECT_EQ(MetaTools::FindOwner(&groups, &mds, &path, 3, &info), OrvuErr::UknownNode);
    EXPECT_TRUE(log.Contains("Failed to ref mds=77"));
    mds.DelNode(4);
  }
  {
    SCOPED_TRACE("dropped connection");
    AddServer(4, [](const LocateOwnerMDSMsg&) { return PeerAction::Close(); });
    EntryInfo info = untouched;
    EXPECT_EQ(MetaTools::FindOwner(&groups, &mds, &path, 3, &info), OrvuErr::RpcSendFailed);
    EXPECT_EQ(info, untouched);
    mds.DelNode(4);
  }
  {
    SCOPED_TRACE("no root server");
    EntryInfo info = untouched;
    // The root id is still 4, but the last block removed that node, so the search fails before any
    // request.
    EXPECT_EQ(MetaTools::FindOwner(&groups, &mds, &path, 3, &info), OrvuErr::UknownNode);
    EXPECT_TRUE(log.Contains("Failed to find root mds search=/a/b/c"));
  }
}

TEST_F(MetaToolsTest, WalkThatNeverArrivesRunsOutOfSteps) {
  mds.SetRootNodeID(4, true, false);
  // Each answer is one deeper than its request, so the check for progress is satisfied every time
  // and only the step limit can end the walk.
  Server& s = AddServer(4, [](const LocateOwnerMDSMsg& r) { return Reply(OrvuErr::OK, Dir(4, "E", "x"), r.curr_depth + 1); });
  Path path("/a/b/c");
  EntryInfo info;
  EXPECT_EQ(MetaTools::FindOwner(&groups, &mds, &path, 100000, &info), OrvuErr::InternalError);
  // The path has three elements, yet the number of requests is bounded by the step limit, not by
  // the path or the depth asked for.
  EXPECT_EQ(s.requests().size(), MetaTools::kMaxSteps);
  EXPECT_TRUE(log.Contains("Reached max steps taken_steps=2049 path=/a/b/c"));
}

}  // namespace
