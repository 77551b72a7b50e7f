/*
 * Drives OsdStateStore and MirrorMapper through whole syncs of a state answer and checks what each
 * sync leaves behind. Most cases build a Lists value, feed it to the store through Sync or the
 * full call, then read back through StateOf, the mapper or a LogCapture. A sync replaces
 * everything: members left out vanish, and lists of unequal length change nothing. Since the
 * result can depend on the states already held, a starting state is synced first where the former
 * one matters. The last test runs a reader thread against the syncing thread to check that states
 * and groups change together.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "tests/common/cluster/LogCapture.h"

namespace {

// Raw numbers for the reach lists. The expected texts below show how the store reads them: 0
// prints as up, 2 as down and 3 as maint.
constexpr uint8_t kUp = 0, kPend = 1, kDown = 2, kMaint = 3;
constexpr uint8_t kClean = 0, kDirty = 1, kWarning = 2;

struct Member {
  uint16_t id;
  uint8_t reach;
  uint8_t consistency;
};

// What the mgr answered: the three state lists, one position per entry.
struct Lists {
  std::list<uint16_t> ids;
  std::list<uint8_t> reach;
  std::list<uint8_t> consistency;
  // Pushes each member into all three lists at once, so they start with equal lengths and matching
  // positions. A test that needs unequal lists has to break them afterwards.
  explicit Lists(std::initializer_list<Member> members) {
    for (const Member& m : members) {
      ids.push_back(m.id);
      reach.push_back(m.reach);
      consistency.push_back(m.consistency);
    }
  }
};

// The sync as this server's callers run it, unless a case says otherwise.
struct SyncArgs {
  bool keep_maintain = false;
  // When false, a member named in not_published keeps its former dirty state although the new list
  // says clean. When true, being named there has no such effect.
  bool published_once = true;
  std::list<uint16_t> not_published;
  // Passed straight on to the store, so the string must live until the call returns. Null means
  // that no states text is given.
  const std::string* text = nullptr;
};

// Runs the full sync with node 1 as the local id and null for the last two arguments. The promoted
// list is local and dropped, so a test that checks promotions or warnings must call the store
// directly. Without group arguments the three group lists are empty, which counts as equal
// lengths.
void Sync(OsdStateStore& store, MirrorMapper& groups, const Lists& l, const SyncArgs& a = {},
          std::list<uint16_t> groupIds = {}, std::list<uint16_t> masters = {}, std::list<uint16_t> slaves = {}) {
  std::list<uint16_t> promoted;
  store.SyncSvrStatesAndGroupInfosByLists(&groups, l.ids, l.reach, l.consistency, groupIds, masters, slaves, 1,
                                          promoted, a.keep_maintain, a.published_once, a.not_published, a.text,
                                          nullptr, nullptr);
}

std::string StateOf(const OsdStateStore& store, uint16_t id) {
  CombinedOsdState s;
  // An unknown member gives "none", which no expected state text uses, so one string comparison
  // covers both absence and state.
  if (!store.GetState(id, s)) return "none";
  return OsdStateStore::StateToStr(s);
}

TEST(StateSync, MemberStatesAsTheCasesSay) {
  struct Case {
    const char* what;
    std::vector<Member> before;  // synced first, then the log is looked at from the second sync
    Lists after;
    SyncArgs args;
    std::vector<std::pair<uint16_t, const char*>> expect;
    const char* log;
  };
  // The former state decides what maintenance does. A new id is stored as pend unless
  // keep_maintain is set, while id 3, known as up/dirty, keeps its reach and takes the new
  // consistency, giving up/clean. The last three cases differ only in the publish arguments: dirty
  // survives a clean answer when published_once is false and id 4 itself is listed, but setting
  // published_once or listing 9 instead lets clean through.
  Case cases[] = {
      {"first-time maint is stored pend", {}, Lists{{12, kMaint, kClean}}, {}, {{12, "pend/clean"}},
       "First init force to set new state osd_id=oss:12 state=PENDING/clean"},
      {"first-time maint kept with keep-maintain", {}, Lists{{12, kMaint, kClean}}, {true, true, {}, nullptr},
       {{12, "maint/clean"}}, "state=MAINTAIN/clean"},
      {"known maint keeps its reach", {{3, kUp, kDirty}}, Lists{{3, kMaint, kClean}}, {}, {{3, "up/clean"}},
       "New state is MAINTAIN and force to keep pre-state osd_id=oss:3 state=up/dirty"},
      {"missing member is gone", {{3, kUp, kClean}, {4, kDown, kClean}}, Lists{{3, kUp, kClean}}, {},
       {{3, "up/clean"}, {4, "none"}}, "osd=oss:3 new_state=up/clean"},
      {"repeated id ends with its last position", {}, Lists{{5, kUp, kClean}, {5, kDown, kClean}}, {},
       {{5, "down/clean"}}, "osd=oss:5 new_state=down/clean"},
      {"change is logged with both states", {{6, kUp, kClean}}, Lists{{6, kDown, kDirty}}, {},
       {{6, "down/dirty"}}, "Update state osd=oss:6 from=up/clean to=down/dirty"},
      {"not yet published keeps the former consistency", {{4, kUp, kDirty}}, Lists{{4, kUp, kClean}},
       {false, false, {4}, nullptr}, {{4, "up/dirty"}},
       "New consistency state is clean and has not success publish to mgr once so keep pre-consistency-state=dirty"},
      {"published once takes the new consistency", {{4, kUp, kDirty}}, Lists{{4, kUp, kClean}},
       {false, true, {4}, nullptr}, {{4, "up/clean"}}, "Update state osd=oss:4 from=up/dirty to=up/clean"},
      {"not published but another id", {{4, kUp, kDirty}}, Lists{{4, kUp, kClean}}, {false, false, {9}, nullptr},
       {{4, "up/clean"}}, "Update state osd=oss:4 from=up/dirty to=up/clean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh objects for each case, so that states left by one case can't decide the result of the
    // next.
    OsdStateStore store(NodeType::kOss);
    MirrorMapper groups(nullptr);
    // Lists is built from an initializer list, which a vector can't supply, so the members are
    // copied one by one.
    Lists before{};
    for (const Member& m : c.before) {
      before.ids.push_back(m.id);
      before.reach.push_back(m.reach);
      before.consistency.push_back(m.consistency);
    }
    // Runs even when before is empty. The "first-time" cases are therefore about a member that is
    // new, not about a store that was never synced.
    Sync(store, groups, before);
    LogCapture log(kLogCtx);
    Sync(store, groups, c.after, c.args);
    for (const auto& [id, state] : c.expect) EXPECT_EQ(StateOf(store, id), state) << id;
    EXPECT_TRUE(log.Contains(c.log)) << log.Read();
  }
}

TEST(StateSync, AGoneMemberAnswersNoStateToEveryQuery) {
  OsdStateStore store(NodeType::kOss);
  MirrorMapper groups(nullptr);
  Sync(store, groups, Lists{{7, kDown, kClean}});
  // Down is checked first, so that the false answer after the next sync comes from the member's
  // removal and not from its state.
  EXPECT_TRUE(store.IsOsdStateDown(7));
  Sync(store, groups, Lists{{8, kUp, kClean}});
  CombinedOsdState s;
  EXPECT_FALSE(store.GetState(7, s));
  EXPECT_FALSE(store.IsStateUpClean(7));
  EXPECT_FALSE(store.IsOsdStateDown(7));
  EXPECT_TRUE(store.IsStateUpClean(8));
}

TEST(StateSync, StatesTextSplitsPerMemberInListOrder) {
  OsdStateStore store(NodeType::kMds);
  MirrorMapper groups(nullptr);
  // Colons part the members and commas the states of one member. The first member gets "0,1", the
  // second "2", and the third, for which the text has no field, gets an empty string instead of an
  // error.
  const std::string text = "0,1:2";
  SyncArgs args;
  args.text = &text;
  Sync(store, groups, Lists{{1, kUp, kClean}, {2, kUp, kClean}, {3, kUp, kClean}}, args);
  const char* expected[] = {"0,1", "2", ""};
  for (uint16_t id = 1; id <= 3; ++id) {
    CombinedOsdState s;
    ASSERT_TRUE(store.GetState(id, s));
    EXPECT_EQ(s.named_states_text, expected[id - 1]) << id;
  }
}

TEST(StateSync, GroupsAreReplacedWithTheStatesAndNameTheLocalGroup) {
  OsdStateStore store(NodeType::kMds);
  MirrorMapper groups(nullptr);
  std::list<uint16_t> promoted, warned;
  // Node 1 is local; group 10 holds it.
  Lists first{{1, kUp, kClean}, {2, kUp, kClean}, {3, kUp, kClean}, {4, kUp, kClean}};
  // Groups pair up by position: group 10 gets master 1 and slave 2, group 11 gets master 3 and
  // slave 4.
  store.SyncSvrStatesAndGroupInfosByLists(&groups, first.ids, first.reach, first.consistency, {10, 11}, {1, 3},
                                          {2, 4}, 1, promoted, false, true, {}, nullptr, &warned, nullptr);
  EXPECT_EQ(groups.GetGroup(10), (OsdGroup{1, 2}));
  EXPECT_EQ(groups.GetLocalGroupID(), 10);
  EXPECT_TRUE(groups.IsChanged());
  // Members 1 and 3 become masters of groups that didn't exist before, which doesn't count as a
  // promotion.
  EXPECT_TRUE(promoted.empty());

  // 4 switched over to master (and is listed as not yet published); 2 and 3 turn "warning":
  // 2 is a slave, 3 became a slave.
  Lists second{{1, kUp, kClean}, {2, kUp, kWarning}, {3, kUp, kWarning}, {4, kUp, kClean}};
  store.SyncSvrStatesAndGroupInfosByLists(&groups, second.ids, second.reach, second.consistency, {10, 11}, {1, 4},
                                          {2, 3}, 1, promoted, false, true, {4}, nullptr, &warned, nullptr);
  // Being listed as not yet published doesn't keep 4 from being reported. Member 1 was master
  // already and isn't reported.
  EXPECT_EQ(promoted, (std::list<uint16_t>{4}));
  EXPECT_EQ(groups.GetGroup(11), (OsdGroup{4, 3}));
  // Mastership is asked of the groups the sync replaces: 3 was master of 11 then.
  EXPECT_EQ(warned, (std::list<uint16_t>{2}));
}

TEST(StateSync, UnequalListsAreRefusedWhole) {
  OsdStateStore store(NodeType::kOss);
  MirrorMapper groups(nullptr);
  std::list<uint16_t> promoted;
  Lists base{{1, kUp, kClean}};
  // Sets up the member state and the group that every refused call below must leave as they are.
  store.SyncSvrStatesAndGroupInfosByLists(&groups, base.ids, base.reach, base.consistency, {10}, {1}, {2}, 1,
                                          promoted, false, true, {}, nullptr, nullptr, nullptr);
  // The first case is short by one reach entry. The second has matching state lists but group
  // lists of lengths 2, 1 and 2. A mismatch on either side must refuse both the states and the
  // groups.
  struct Case {
    std::list<uint16_t> ids;
    std::list<uint8_t> reach, consistency;
    std::list<uint16_t> gids, masters, slaves;
    const char* log;
  } cases[] = {
      {{1, 2}, {kDown}, {kClean, kClean}, {}, {}, {}, "Unequal state lists ids=2 reach=1 consistency=2 groups=0/0/0"},
      {{1}, {kDown}, {kClean}, {10, 11}, {1}, {2, 4}, "Unequal state lists ids=1 reach=1 consistency=1 groups=2/1/2"},
  };
  for (const Case& c : cases) {
    LogCapture log(kLogWarn);
    store.SyncSvrStatesAndGroupInfosByLists(&groups, c.ids, c.reach, c.consistency, c.gids, c.masters, c.slaves, 1,
                                            promoted, false, true, {}, nullptr, nullptr, nullptr);
    EXPECT_TRUE(log.Contains(c.log)) << log.Read();
    // The refused lists carry down for member 1, so a partly applied sync would show here.
    // Likewise, a state for id 2 and group 11 occur only in refused input.
    EXPECT_EQ(StateOf(store, 1), "up/clean");
    EXPECT_EQ(StateOf(store, 2), "none");
    EXPECT_EQ(groups.GetGroup(10), (OsdGroup{1, 2}));
    EXPECT_EQ(groups.GetGroup(11), (OsdGroup{}));
  }
  LogCapture log(kLogWarn);
  Lists shortReach{{3, kUp, kClean}};
  shortReach.reach.clear();
  // The states-only call has no groups to compare but must check the state lists just the same.
  store.SyncStatesFromLists(shortReach.ids, shortReach.reach, shortReach.consistency, false);
  EXPECT_TRUE(log.Contains("Unequal state lists ids=1 reach=0"));
  EXPECT_EQ(StateOf(store, 1), "up/clean");
}

// With keep off, member 3 goes from up/dirty to up/clean and the new member 9 becomes pend. With
// keep on, member 3 stays up/dirty, because the clean that arrives with maintenance isn't taken
// over, and member 9 is stored as maint.
TEST(StateSync, StatesOnlySyncHonoursKeepMaintain) {
  struct Case {
    bool keep;
    const char* known;
    const char* fresh;
    const char* log;
  } cases[] = {
      {false, "up/clean", "pend/clean",
       "Failed to find osd force to set new state osd_id=oss:9 new_state=PENDING/clean"},
      {true, "up/dirty", "maint/clean", "New state is MAINTAIN and pre-state is up/dirty set new state dirty osd_id=oss:3"},
  };
  for (const Case& c : cases) {
    OsdStateStore store(NodeType::kOss);
    Lists before{{3, kUp, kDirty}};
    store.SyncStatesFromLists(before.ids, before.reach, before.consistency, c.keep);
    LogCapture log(kLogCtx);
    Lists after{{3, kMaint, kClean}, {9, kMaint, kClean}};
    store.SyncStatesFromLists(after.ids, after.reach, after.consistency, c.keep);
    EXPECT_EQ(StateOf(store, 3), c.known);
    EXPECT_EQ(StateOf(store, 9), c.fresh);
    EXPECT_TRUE(log.Contains(c.log)) << log.Read();
  }
}

TEST(StateSync, ExportHasTheShapeOfTheMgrAnswer) {
  OsdStateStore store(NodeType::kOss);
  MirrorMapper groups(nullptr);
  // Ids go in as 9, 2 and must come out as 2, 9 with reach and consistency moved along, so that
  // position still ties the lists together.
  Sync(store, groups, Lists{{9, kDown, kDirty}, {2, kUp, kClean}}, {}, {10}, {2}, {9});
  std::list<uint16_t> ids, gids, masters, slaves;
  std::list<uint8_t> reach, consistency;
  std::string text;
  store.GetStatesAndGroupsAsLists(&groups, ids, reach, consistency, gids, masters, slaves, text, true, "a,b");
  EXPECT_EQ(ids, (std::list<uint16_t>{2, 9}));
  EXPECT_EQ(reach, (std::list<uint8_t>{kUp, kDown}));
  EXPECT_EQ(consistency, (std::list<uint8_t>{kClean, kDirty}));
  EXPECT_EQ(gids, (std::list<uint16_t>{10}));
  EXPECT_EQ(masters, (std::list<uint16_t>{2}));
  EXPECT_EQ(slaves, (std::list<uint16_t>{9}));
  EXPECT_EQ(text, "3,3:3,3") << "no named states: 3 for each name, one field per member";
}

// A reader that takes both locks in the sync's order sees states and groups of one sync.
TEST(StateSync, ReadersNeverSeeNewStatesWithOldGroups) {
  OsdStateStore store(NodeType::kMds);
  MirrorMapper groups(nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::list<uint16_t> ids, gids, masters, slaves;
      std::list<uint8_t> reach, consistency;
      std::string text;
      store.GetStatesAndGroupsAsLists(&groups, ids, reach, consistency, gids, masters, slaves, text, false, "");
      // Every sync below uses one generation number for both the member and its group, so in a
      // whole view the fronts agree: member 57 goes with group 57. Two empty lists are the content
      // before the first sync and count as whole.
      if (ids.size() != gids.size() || (!ids.empty() && ids.front() != gids.front())) ++torn;
      ++reads;
    }
  });
  for (uint16_t generation = 1; generation <= 300; ++generation) {
    Lists l{{generation, kUp, kClean}};
    Sync(store, groups, l, {}, {generation}, {generation}, {static_cast<uint16_t>(generation + 1000)});
  }
  while (reads.load() < 10) std::this_thread::yield();
  // Set only after at least ten reads, so the test can't pass without the reader having looked.
  done = true;
  // Joining before torn is read lets the last pass count, and ends the thread's use of these
  // locals while they still exist.
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
