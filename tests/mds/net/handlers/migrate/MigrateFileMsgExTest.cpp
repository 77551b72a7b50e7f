// The migration request through the server's factory over a real metadata store and the test
// storage server: the master road (copies, pattern, removal of the old chunk files), its
// refusals and give-ups with what happens to the copies, the secondary's pattern-only road, and
// a second migration of a running one.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/net/message/MigrateChunkFileMsg.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkLocalFileMsg.h"
#include "mds/net/handlers/migrate/MigrateFileMsgEx.h"
#include "tests/mds/net/handlers/migrate/CreateMigrateRig.h"
#include "tests/support/FileUses.h"

namespace {

using migraterig::CreateMigrateTest;
using testpeers::ClientReply;
using testpeers::OssAnswer;

constexpr uint16_t kCopy = MigrateChunkFileMsg::kMsgType;
constexpr uint16_t kUnlink = UnlinkLocalFileMsg::kMsgType;

// The secondary's half, reached as the framework reaches it.
class SecondaryProbe : public MigrateFileMsgEx {
 public:
  OrvuErr RunSecondary(NetMessage::RespCtx& ctx) { return ExecuteLocal(ctx, true)->GetResult(); }
};

class MigrateFileMsgExTest : public CreateMigrateTest {
 protected:
  void SeedMore(testsupport::FileSeeder& seeder) override {
    auto [err, entry] = seeder.MakeFile({"D1", false, "mig", StripePatternType::kRaid0, 65536, {101, 102, 103, 104}});
    ASSERT_EQ(err, OrvuErr::OK);
    file_ = entry;
  }
  MigrateFileMsg Request(std::vector<uint16_t> source, std::vector<uint16_t> destination) {
    MigrateFileMsg req;
    req.first_targets = std::move(source);
    req.second_targets = std::move(destination);
    req.third_list = {7};
    req.ei = file_;
    return req;
  }
  static OrvuErr ResultOf(const ClientReply& reply) {
    auto* resp = dynamic_cast<MigrateFileRespMsg*>(reply.msg.get());
    EXPECT_NE(resp, nullptr) << "status=" << reply.status << " special=" << reply.special_text;
    return resp ? static_cast<OrvuErr>(resp->value()) : OrvuErr::InternalError;
  }
  std::vector<uint16_t> Targets() {
    auto [err, file] = seeder_->ReadFile("D1", false, "mig");
    EXPECT_EQ(err, OrvuErr::OK);
    return file.targets;
  }
  std::set<uint16_t> Asked(uint16_t type) {
    std::set<uint16_t> out;
    for (const auto& r : oss_.records(type)) out.insert(r.target());
    return out;
  }

  EntryInfo file_;
};

TEST_F(MigrateFileMsgExTest, TwoPositionsMovedThenOldChunksRemoved) {
  app_.StartWorkers(2);
  MigrateFileMsg req = Request({101, 102, 103, 104}, {101, 105, 103, 106});
  EXPECT_EQ(ResultOf(Run(req)), OrvuErr::OK);
  EXPECT_EQ(Asked(kCopy), (std::set<uint16_t>{102, 104}));
  EXPECT_EQ(oss_.Count(kCopy), 2u);
  EXPECT_EQ(Targets(), (std::vector<uint16_t>{101, 105, 103, 106}));
  // The old chunk files go only after the pattern was saved, and only on the sources that moved.
  EXPECT_EQ(Asked(kUnlink), (std::set<uint16_t>{102, 104}));
  const int64_t last_copy = oss_.records(kCopy).back().at_ms;
  for (const auto& r : oss_.records(kUnlink)) EXPECT_GE(r.at_ms, last_copy);

  // A source's DontExist is no failure.
  oss_.ClearRecords();
  oss_.SetAnswer(kCopy, 105, OssAnswer::Result(OrvuErr::DontExist));
  MigrateFileMsg back = Request({101, 105, 103, 106}, {101, 102, 103, 106});
  EXPECT_EQ(ResultOf(Run(back)), OrvuErr::OK);
  EXPECT_EQ(Targets(), (std::vector<uint16_t>{101, 102, 103, 106}));
}

TEST_F(MigrateFileMsgExTest, RefusalsAndGiveUpsKeepTheSourceChunks) {
  app_.StartWorkers(2);
  // Lists that do not describe the file: nothing copied, nothing removed.
  for (auto [source, destination] : std::vector<std::pair<std::vector<uint16_t>, std::vector<uint16_t>>>{
           {{101, 102, 103, 104}, {105, 106, 107}},
           {{101, 102, 103, 105}, {101, 102, 103, 106}},
           {{101, 102, 103}, {105, 102, 103}}}) {
    MigrateFileMsg req = Request(source, destination);
    EXPECT_EQ(ResultOf(Run(req)), OrvuErr::InvalidArgument);
  }
  EXPECT_EQ(oss_.records().size(), 0u);

  // A buddy resync at the start: nothing is sent.
  app_.resync = true;
  MigrateFileMsg during_resync = Request({101, 102, 103, 104}, {105, 102, 103, 104});
  EXPECT_EQ(ResultOf(Run(during_resync)), OrvuErr::Abort);
  EXPECT_EQ(oss_.records().size(), 0u);
  app_.resync = false;

  // A copy error at one position: the copies are removed on the destinations only.
  oss_.SetAnswer(kCopy, 104, OssAnswer::Result(OrvuErr::NoSpaceLeft));
  MigrateFileMsg failing = Request({101, 102, 103, 104}, {101, 105, 103, 106});
  EXPECT_EQ(ResultOf(Run(failing)), OrvuErr::NoSpaceLeft);
  EXPECT_EQ(Asked(kUnlink), (std::set<uint16_t>{105, 106}));
  EXPECT_EQ(Targets(), (std::vector<uint16_t>{101, 102, 103, 104}));
  EXPECT_TRUE(log_.Contains("Failed to migrate file=mig"));

  // A storage server's disk error is answered as the remote error, not as a local disk failure.
  oss_.ClearRecords();
  oss_.SetAnswer(kCopy, 104, OssAnswer::Result(OrvuErr::IoError));
  ClientReply io = Run(failing);
  EXPECT_EQ(io.status, ClientReply::kSpecial);
  EXPECT_EQ(io.special_code, 5u);
  EXPECT_TRUE(app_.reports.empty());
  EXPECT_EQ(Asked(kUnlink), (std::set<uint16_t>{105, 106}));

  // The epoch raised while the chunks are copied: copies removed, Abort.
  oss_.ClearAnswers();
  oss_.ClearRecords();
  OssAnswer held;
  held.delay_ms = 300;
  oss_.SetAnswer(kCopy, testpeers::TestOss::kAnyTarget, held);
  std::thread resync_start([&] {
    if (oss_.WaitFor(kCopy, 2, 5000)) {
      ++app_.epoch;
    }
  });
  EXPECT_EQ(ResultOf(Run(failing)), OrvuErr::Abort);
  resync_start.join();
  EXPECT_EQ(Asked(kUnlink), (std::set<uint16_t>{105, 106}));
  EXPECT_EQ(Targets(), (std::vector<uint16_t>{101, 102, 103, 104}));

  // An unreachable storage server: the retry reply, which no session keeps.
  oss_.ClearAnswers();
  oss_.ClearRecords();
  oss_.SetAnswer(kCopy, 104, OssAnswer::Drop());
  ClientReply retry = Run(failing);
  EXPECT_EQ(retry.status, ClientReply::kSpecial);
  EXPECT_EQ(retry.special_code, 1u);
  EXPECT_EQ(retry.special_text, "Rpc with osds need retry");
  EXPECT_EQ(Targets(), (std::vector<uint16_t>{101, 102, 103, 104}));
}

TEST_F(MigrateFileMsgExTest, SecondMigrationOfARunningOneEndsBoth) {
  app_.StartWorkers(2);
  OssAnswer held;
  held.delay_ms = 600;
  oss_.SetAnswer(kCopy, testpeers::TestOss::kAnyTarget, held);
  MigrateFileMsg first = Request({101, 102, 103, 104}, {105, 102, 106, 104});
  OrvuErr first_result = OrvuErr::OK;
  std::thread runner([&] {
    Thread::SetCurrentApp(&app_);
    first_result = ResultOf(Run(first));
  });
  ASSERT_TRUE(oss_.WaitFor(kCopy, 2, 5000));
  MigrateFileMsg second = Request({101, 102, 103, 104}, {107, 102, 108, 104});
  EXPECT_EQ(ResultOf(Run(second)), OrvuErr::InUse);
  EXPECT_EQ(oss_.Count(kCopy), 2u) << "the second sends nothing";
  runner.join();
  EXPECT_EQ(first_result, OrvuErr::InUse);
  // The first removed its copies, and only those.
  EXPECT_EQ(Asked(kUnlink), (std::set<uint16_t>{105, 106}));
  EXPECT_EQ(Targets(), (std::vector<uint16_t>{101, 102, 103, 104}));
  EXPECT_TRUE(log_.Contains("as interrupted by other op"));
}

// Uses that ended do not make a file busy: one kept cached while it was opened, closed and set
// twice migrates; while an open holds it, it is "used recently" and nothing is sent.
TEST_F(MigrateFileMsgExTest, OnlyAHeldUseRefusesTheMigration) {
  app_.StartWorkers(2);
  EntryInfo cached = file_;
  FileRefOut keep = app_.store->RefFile(&cached, false, false, true, false, false);
  ASSERT_NE(keep.file, nullptr);
  testsupport::OpenCloseSetTwice(*app_.store, file_);
  {
    testsupport::OpenUse open(*app_.store, file_);
    ASSERT_EQ(open.err(), OrvuErr::OK);
    MigrateFileMsg busy = Request({101, 102, 103, 104}, {101, 105, 103, 104});
    EXPECT_EQ(ResultOf(Run(busy)), OrvuErr::InUse);
    EXPECT_TRUE(log_.Contains("File used recently eid=" + file_.entry_id));
    EXPECT_EQ(oss_.records().size(), 0u);
  }
  MigrateFileMsg req = Request({101, 102, 103, 104}, {101, 105, 103, 104});
  EXPECT_EQ(ResultOf(Run(req)), OrvuErr::OK);
  EXPECT_EQ(Targets(), (std::vector<uint16_t>{101, 105, 103, 104}));
}

TEST_F(MigrateFileMsgExTest, SecondaryRewritesOnlyItsPattern) {
  app_.StartWorkers(2);
  statrig::Sink sink;
  std::vector<char> buf(1 << 16);
  NetMessage::RespCtx ctx(&sink, nullptr, buf.data(), static_cast<uint32_t>(buf.size()));
  SecondaryProbe probe;
  probe.first_targets = {101, 102, 103, 104};
  probe.second_targets = {101, 105, 103, 106};
  probe.ei = file_;
  EXPECT_EQ(probe.RunSecondary(ctx), OrvuErr::OK);
  EXPECT_EQ(Targets(), (std::vector<uint16_t>{101, 105, 103, 106}));
  EXPECT_EQ(oss_.records().size(), 0u) << "the chunk files are the master's to move";

  // A file gone on the secondary: nothing to rewrite.
  SecondaryProbe gone;
  gone.first_targets = {101};
  gone.second_targets = {105};
  gone.ei = EntryInfo(1, "D1", "FFFF0000", "gone", DirEntryType::kRegularFile, 0);
  EXPECT_EQ(gone.RunSecondary(ctx), OrvuErr::OK);
}

TEST_F(MigrateFileMsgExTest, OnlyMetadataServersMayAsk) {
  MigrateFileMsg req = Request({101, 102, 103, 104}, {105, 102, 103, 104});
  EXPECT_EQ(ResultOf(Run(req, 0, false)), OrvuErr::PermissionDenied);
  EXPECT_EQ(oss_.records().size(), 0u);
  EXPECT_EQ(Targets(), (std::vector<uint16_t>{101, 102, 103, 104}));
}

// The ids name chunk files on the storage targets: one of no form this system makes is refused
// before any target hears of it.
TEST_F(MigrateFileMsgExTest, IdsThatAreNoIdsAreRefused) {
  app_.StartWorkers(2);
  const EntryInfo file = Request({101}, {105}).ei;
  for (const auto& [eid, peid] : std::vector<std::pair<std::string, std::string>>{
           {"../" + file.entry_id, file.parent_entry_id},
           {file.entry_id, "../" + file.parent_entry_id},
           {"", file.parent_entry_id}}) {
    MigrateFileMsg req = Request({101, 102, 103, 104}, {105, 102, 103, 104});
    req.ei.entry_id = eid;
    req.ei.parent_entry_id = peid;
    EXPECT_EQ(ResultOf(Run(req)), OrvuErr::InvalidArgument) << eid << " " << peid;
  }
  EXPECT_EQ(oss_.records().size(), 0u);
  EXPECT_EQ(Targets(), (std::vector<uint16_t>{101, 102, 103, 104}));
}

}  // namespace
