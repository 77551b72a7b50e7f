// The attribute and project-id works against the test storage server, run as their handlers
// run them: one work per target on the comm-slave workers, then the handler's fold.
#include <gtest/gtest.h>

#include "common/net/message/SetLocalAttrMsg.h"
#include "common/net/message/SetLocalProjectIDMsg.h"
#include "common/net/message/StorageRespMsgs.h"
#include "common/threading/SynchronizedCounter.h"
#include "mds/chunks/ChunkFanOut.h"
#include "mds/chunks/SetChunkFileAttribsWork.h"
#include "mds/storage/SettableFileAttribs.h"
#include "tests/mds/chunks/ChunkWireFixture.h"

namespace {

using chunkstest::ChunkWireTest;
using testpeers::OssAnswer;

// Checks what the two kinds of chunk-file works send and how their results fold into one answer.
// SetAttrs and the project-id test each build one work per target, give every work its own result
// slot and a shared counter, and let RunWorks carry them out on the fixture's two workers; the
// folds then run over the filled vector. Requests are checked afterwards from the server's
// records. The two folds differ: the one for attributes maps a storage error, the one for project
// ids returns it as it is.
constexpr uint16_t kSetAttr = SetLocalAttrMsg::kMsgType;
constexpr uint16_t kSetProject = SetLocalProjectIDMsg::kMsgType;

class SetChunkFileWorksTest : public ChunkWireTest {
 protected:
  SetChunkFileWorksTest() { app_.StartWorkers(2); }

  // The set-attribute handler's parallel form over a Mirror file of groups 1 and 2.
  std::vector<OrvuErr> SetAttrs(std::vector<DynamicFileAttribs>& slots, bool withSlots) {
    std::shared_ptr<StripePattern> shared = StripePattern::Create(StripePatternType::kMirror, 65536, 1, 2);
    shared->MutableStripeOsds() = {1, 2};
    const PathInfo path{1000, "P"};
    SettableFileAttribs attrs;
    attrs.mode = 0100600;
    attrs.uid = 7;
    attrs.mtime = {100, 5};
    attrs.atime = {200, 6};
    // The works are handed raw pointers to locals: the attributes, the path, one result each and
    // the counter. The vector is sized up front because growing it would move its elements, and
    // these locals must stay alive until the works have run.
    std::vector<OrvuErr> results(2, OrvuErr::OK);
    SynchronizedCounter counter;
    std::vector<std::unique_ptr<Work>> works;
    for (size_t i = 0; i < 2; ++i) {
      works.push_back(std::make_unique<chunks::SetChunkFileAttribsWork>(
          "E", SettableFileAttribs::kMode | SettableFileAttribs::kUid, &attrs, i == 0, shared,
          shared->ImmutableStripeOsds()[i], &path, withSlots ? &slots[i] : nullptr, &results[i], &counter, true, 66,
          false, 4096));
    }
    chunks::RunWorks(&app_, works, counter);
    return results;
  }
};

TEST_F(SetChunkFileWorksTest, SetAttribsTellsTheFirstTargetAndCopiesValidReplies) {
  DynamicFileAttribs reported;
  reported.ver = 4;
  reported.size = 777;
  OssAnswer valid;
  valid.attrs = reported;
  valid.reply_flags = 0x3;  // attributes valid, with nanoseconds
  oss_.SetAnswer(kSetAttr, 101, valid);
  OssAnswer invalid = valid;
  invalid.reply_flags = SetLocalAttrRespMsg::kFlagNsec;  // OK, but the attributes are not valid
  oss_.SetAnswer(kSetAttr, 103, invalid);

  // Size 5 marks a slot that nobody wrote. The second target's reply holds the same attributes as
  // the first but lacks the valid bit, so slot 0 must become 777 while slot 1 must still equal
  // this value.
  DynamicFileAttribs untouched;
  untouched.size = 5;
  std::vector<DynamicFileAttribs> slots(2, untouched);
  auto results = SetAttrs(slots, true);
  EXPECT_EQ(results, (std::vector<OrvuErr>{OrvuErr::OK, OrvuErr::OK}));
  EXPECT_EQ(slots[0].size, 777);
  EXPECT_EQ(slots[1], untouched);
  EXPECT_EQ(chunks::FoldSetAttribsResults(results, "E"), OrvuErr::OK);

  auto recs = oss_.records(kSetAttr);
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    const auto* m = r.As<SetLocalAttrMsg>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(r.header.feature_flags, 0x0B);  // nanoseconds, mirror, pass-through
    EXPECT_EQ(r.header.user_id, 66u);
    EXPECT_EQ(m->first_target, r.target() == 101);
    EXPECT_EQ(m->entry_id, "E");
    EXPECT_EQ(m->mode, 0100600u);
    EXPECT_EQ(m->uid, 7u);
    EXPECT_EQ(m->mtime_ns, 5);
    EXPECT_EQ(m->atime_s, 200);
    // Only mode and uid are marked as valid, 3 together, yet the times travel in the message as
    // well.
    EXPECT_EQ(m->valid_attribs, 3u);
    EXPECT_EQ(m->chunk_size, 0);  // carried, never sent
  }

  // No slots asked for; a failing target is the fold's result, a storage error mapped.
  oss_.SetAnswer(kSetAttr, 103, OssAnswer::Result(OrvuErr::IoError));
  // Without slots each work gets a null pointer for the reply's attributes and has to skip the
  // copy. Target 101 keeps its earlier answer, so only the second result fails.
  results = SetAttrs(slots, false);
  EXPECT_EQ(results[1], OrvuErr::IoError);
  EXPECT_EQ(chunks::FoldSetAttribsResults(results, "E"), OrvuErr::RemoteFilesystemError);
}

TEST_F(SetChunkFileWorksTest, ProjectIdFoldNotesMissingChunkFiles) {
  std::shared_ptr<StripePattern> shared = StripePattern::Create(StripePatternType::kRaid0, 65536, 1, 3);
  shared->MutableStripeOsds() = {101, 102, 105};
  // A missing chunk file is noted but ranks below a real failure: in the second row the later
  // IoError wins over the earlier DontExist. Target 101 has no scripted answer and succeeds in
  // each row.
  struct Case {
    OrvuErr second, third, folded;
  } cases[] = {
      {OrvuErr::DontExist, OrvuErr::OK, OrvuErr::DontExist},
      {OrvuErr::DontExist, OrvuErr::IoError, OrvuErr::IoError},
      {OrvuErr::OK, OrvuErr::OK, OrvuErr::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.folded));
    oss_.ClearRecords();
    oss_.SetAnswer(kSetProject, 102, OssAnswer::Result(c.second));
    oss_.SetAnswer(kSetProject, 105, OssAnswer::Result(c.third));
    std::vector<OrvuErr> results(3, OrvuErr::OK);
    SynchronizedCounter counter;
    std::vector<std::unique_ptr<Work>> works;
    for (size_t i = 0; i < 3; ++i) {
      works.push_back(std::make_unique<chunks::SetChunkFileProjectIDWork>(
          "E", 0x100000009, shared, shared->ImmutableStripeOsds()[i], PathInfo{1000, "P"}, &results[i], &counter));
    }
    chunks::RunWorks(&app_, works, counter);
    EXPECT_EQ(results, (std::vector<OrvuErr>{OrvuErr::OK, c.second, c.third}));
    EXPECT_EQ(chunks::FoldProjectIdResults(results, shared->ImmutableStripeOsds(), "E"), c.folded);
    for (const auto& r : oss_.records(kSetProject)) {
      EXPECT_EQ(r.header.user_id, 0xFFFFFFFFu);
      EXPECT_EQ(r.header.feature_flags, 0);
      const auto* m = r.As<SetLocalProjectIDMsg>();
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->project_id, 0x100000009u);
      EXPECT_EQ(m->path, (PathInfo{1000, "P"}));
    }
  }
}

}  // namespace
