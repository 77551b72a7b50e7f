/*
 * Checks OsdStateStore, which keeps a reach state and a consistency state for each member id and
 * logs changes to them. Records are created by SetState or AddIfNotExists, changed one by one or
 * all at once, and dropped by RmOsd. States are compared through their texts, such as "up/clean",
 * and the log is searched to see which calls counted as a change.
 */
#include <gtest/gtest.h>

#include "common/cluster/OsdStateStore.h"
#include "tests/common/cluster/LogCapture.h"

namespace {
// The search resumes one character after a hit and not behind it, so overlapping hits count as
// well: "aa" is found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Takes plain numbers, so that a table can also hold a value that has no name, such as 7.
CombinedOsdState State(uint32_t reach, uint32_t consistency) {
  return CombinedOsdState(static_cast<OsdReachState>(reach),
                          static_cast<OsdConsistencyState>(consistency));
}
}  // namespace

TEST(OsdStateStoreTest, StateTexts) {
  struct Case {
    uint32_t reach, consistency;
    const char* text;
  };
  // Reach runs up, pend, down, maint from 0 to 3. Consistency 1 and 3 share the text "dirty", so
  // the text alone does not tell them apart; 7 reads as "err".
  const Case cases[] = {
      {0, 0, "up/clean"},  {1, 1, "pend/dirty"},    {2, 2, "down/warning"},
      {3, 3, "maint/dirty"}, {3, 2, "maint/warning"}, {7, 7, "err/err"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OsdStateStore::StateToStr(State(c.reach, c.consistency)), c.text)
        << c.reach << "/" << c.consistency;
  }
  EXPECT_STREQ(OsdStateStore::StateToStr(static_cast<OsdConsistencyState>(3)), "dirty");
  EXPECT_EQ(OsdStateStore::StateToStr(CombinedOsdState()), "down/clean");
}

TEST(OsdStateStoreTest, UnknownMemberAnswers) {
  LogCapture log(kLogDbg);
  OsdStateStore store(NodeType::kOss);
  CombinedOsdState out(OsdReachState::kMaint, OsdConsistencyState::kWarning);
  EXPECT_FALSE(store.GetState(5, out));
  EXPECT_EQ(OsdStateStore::StateToStr(out), "maint/warning");  // untouched
  // Without a record both questions are answered false, so "not down" does not mean that a member
  // is up or even known.
  EXPECT_FALSE(store.IsOsdStateDown(5));
  EXPECT_FALSE(store.IsStateUpClean(5));
  EXPECT_TRUE(log.Contains("osd_id=oss:5 state=pend/dirty")) << log.Read();
  // Removing a member without a record is accepted and creates none.
  store.RmOsd(5);
  EXPECT_FALSE(store.GetState(5, out));
}

TEST(OsdStateStoreTest, SetStateCreatesAndLogsOnlyChanges) {
  LogCapture log(kLogInfo);
  OsdStateStore store(NodeType::kMds);
  // The new record starts as down/clean, which is the "from" state in the log line. The second,
  // equal call changes nothing and logs nothing.
  store.SetState(3, State(0, 0));
  store.SetState(3, State(0, 0));
  std::string text = log.Read();
  EXPECT_EQ(Count(text, "Setting new state osd_id=mds:3, from=down/clean to=up/clean"), 1u) << text;
  EXPECT_EQ(Count(text, "Setting new state"), 1u) << text;

  EXPECT_TRUE(store.IsStateUpClean(3));
  store.SetState(3, State(0, 1));
  EXPECT_FALSE(store.IsStateUpClean(3));
  EXPECT_TRUE(log.Contains("from=up/clean to=up/dirty"));
  // A new record assigned down/clean logs nothing: nothing changed from the fresh record.
  store.SetState(9, State(2, 0));
  EXPECT_EQ(Count(log.Read(), "osd_id=mds:9"), 0u);
  EXPECT_TRUE(store.IsOsdStateDown(9));
}

TEST(OsdStateStoreTest, AddIfNotExistsKeepsKnownState) {
  LogCapture log(kLogDbg);
  OsdStateStore store(NodeType::kOss);
  store.AddIfNotExists(4, State(1, 0));
  // The second add loses: the first state stays, and the refusal shows in the log.
  store.AddIfNotExists(4, State(2, 2));
  CombinedOsdState out;
  ASSERT_TRUE(store.GetState(4, out));
  EXPECT_EQ(OsdStateStore::StateToStr(out), "pend/clean");
  std::string text = log.Read();
  EXPECT_NE(text.find("Adding new item to state store osd_id=oss:4 new_state=pend/clean"),
            std::string::npos) << text;
  EXPECT_NE(text.find("Failed to add new item to state store because it already exists "
                      "osd_id=oss:4"),
            std::string::npos) << text;
}

TEST(OsdStateStoreTest, SetAllReachStatesKeepsConsistencyAndRmOsdForgets) {
  OsdStateStore store(NodeType::kOss);
  store.SetState(1, State(0, 0));
  store.SetState(2, State(2, 2));
  // Replaces the reach part of every record and keeps the consistency: up/clean becomes pend/clean
  // and down/warning becomes pend/warning.
  store.SetAllReachStates(OsdReachState::kPend);
  CombinedOsdState out;
  ASSERT_TRUE(store.GetState(1, out));
  EXPECT_EQ(OsdStateStore::StateToStr(out), "pend/clean");
  ASSERT_TRUE(store.GetState(2, out));
  EXPECT_EQ(OsdStateStore::StateToStr(out), "pend/warning");
  store.RmOsd(2);
  EXPECT_FALSE(store.GetState(2, out));
  EXPECT_TRUE(store.GetState(1, out));
}
