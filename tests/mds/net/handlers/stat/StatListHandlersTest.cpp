// The stat and listing handlers as the server's factory makes them, run over a seeded metadata
// store with a test storage server on the loopback: the refresh of a file whose stored
// attributes may be stale, the storage failures that ask the client to retry, the read gate, and
// the metadata-disk errors (failed through the on-disk tree's system-call seam) that mark the
// node failed and turn every later query away.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/GetChunkFileAttribsMsg.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/MsgSink.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/message/StatMsg.h"
#include "mds/chunks/MsgHelperClose.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/storage/StoreSys.h"
#include "tests/mds/chunks/ChunkTestApp.h"
#include "tests/mds/net/handlers/stat/SeededStoreRig.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestOss.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/LogCapture.h"

namespace {

using testpeers::ClientReply;
using testpeers::OssAnswer;
using testsupport::FileSeeder;

using statrig::Faults;
using statrig::kOssIp;
// The test storage server counts and records requests by this type, so its count shows whether a
// handler asked a target or answered from the store alone.
constexpr uint16_t kChunkStat = GetChunkFileAttribsMsg::kMsgType;

// SeedMore is not overridden, so D1 holds just "known" and "lost" here.
class StatListHandlersTest : public statrig::SeededStoreTest {};

TEST_F(StatListHandlersTest, OutdatedFileIsRefreshedFromItsTargetBeforeTheAnswer) {
  // With no writer the stored attributes are current: the answer is the seeded size 0 and the
  // target is not asked.
  ClientReply closed = Stat(known_);
  ASSERT_NE(closed.As<StatRespMsg>(), nullptr) << closed.ToStr();
  EXPECT_EQ(closed.As<StatRespMsg>()->stat.size, 0);
  EXPECT_EQ(oss_.Count(kChunkStat), 0u);

  // The rig's held_ list keeps the opened inode alive, so the next stat finds a file with a writer
  // and has to ask target 101. Without this step it would answer size 0 again, as above.
  OpenForWriting(known_);
  DynamicFileAttribs reported;
  reported.ver = 2;
  reported.size = 4321;
  reported.mtime_s = 1800000000;
  reported.atime_s = 1800000000;
  OssAnswer answer;
  answer.attrs = reported;
  oss_.SetAnswer(kChunkStat, 101, answer);
  ClientReply open = Stat(known_, StatMsg::kFlagParentInfo);
  const auto* resp = open.As<StatRespMsg>();
  ASSERT_NE(resp, nullptr) << open.ToStr() << log_.Read();
  EXPECT_EQ(resp->result, OrvuErr::OK);
  EXPECT_EQ(resp->stat.size, 4321);
  EXPECT_EQ(resp->stat.mtime.sec, 1800000000);
  EXPECT_EQ(open.header.feature_flags, 0);  // a file has no parent in the reply
  // Fatal on purpose: front() on an empty record list below would be undefined.
  ASSERT_EQ(oss_.Count(kChunkStat), 1u);
  EXPECT_EQ(oss_.records(kChunkStat).front().entry_id, known_.entry_id);
}

TEST_F(StatListHandlersTest, StorageFailuresAskTheClientToRetry) {
  // "lost" is striped on target 999 while SetUp maps only 101 to 104, so the lookup of the target
  // itself fails. The file must be open first, as a closed one is answered without needing its
  // target.
  OpenForWriting(lost_);
  ClientReply unknown = Stat(lost_);
  EXPECT_EQ(unknown.status, ClientReply::kSpecial) << unknown.ToStr();
  EXPECT_EQ(unknown.special_code, 1u);
  EXPECT_EQ(unknown.special_text, "Stat need retry");
  EXPECT_TRUE(log_.Contains("Stat err=UnknownOsd")) << log_.Read();

  OpenForWriting(known_);
  // Target 101 is mapped, so this time the failure comes from the exchange with the storage
  // server, yet the client gets the same retry text.
  oss_.SetAnswer(kChunkStat, 101, OssAnswer::Drop());
  ClientReply dropped = Stat(known_);
  EXPECT_EQ(dropped.status, ClientReply::kSpecial) << dropped.ToStr() << log_.Read();
  EXPECT_EQ(dropped.special_text, "Stat need retry");
  // A storage failure is not a metadata-disk failure: nothing is reported and the state stays 0,
  // so the gate still lets later queries through.
  EXPECT_TRUE(app_.reports.empty());
  EXPECT_EQ(app_.consistency, 0u);
}

TEST_F(StatListHandlersTest, TheGateRefusesBothQueriesOnANodeThatIsNotClean) {
  for (uint32_t state : {1u, 2u, 3u}) {
    SCOPED_TRACE(state);
    // Set directly rather than through ReportLocalDiskFailure, so the gate is tested without any
    // disk error.
    app_.consistency = state;
    for (ClientReply r : {Stat(known_), List(DirEi())}) {
      EXPECT_EQ(r.status, ClientReply::kSpecial) << r.ToStr();
      EXPECT_EQ(r.special_code, 0u);
      EXPECT_EQ(r.special_text, "Inconsistent local state.");
    }
  }
  // One refused request of each type per state, over three states, gives three lines for each
  // type.
  EXPECT_EQ(log_.Count("Try to send a msg to an inconsistent node. msg_type=Stat, state="), 3u) << log_.Read();
  EXPECT_EQ(log_.Count("Try to send a msg to an inconsistent node. msg_type=ListDirFromOffset, state="), 3u);
  EXPECT_EQ(oss_.Count(kChunkStat), 0u);
}

TEST_F(StatListHandlersTest, MetadataDiskErrorsMarkTheNodeAndLaterQueriesAreRefused) {
  // Builds a hook that returns err for one kind of call on paths containing part, and 0 for the
  // rest, which lets them through. The closure copies only the pointer part, so the text must
  // outlive the hook; the literals below do.
  auto on = [](storesys::Call call, const char* part, int err) {
    return [=](storesys::Call c, const std::string& path) {
      return c == call && path.find(part) != std::string::npos ? err : 0;
    };
  };
  struct Case {
    const char* what;
    bool stat;  // else a listing of D1
    storesys::FaultHook hook;
    uint32_t state;  // 0: no disk error; the listing answers InternalError
  } cases[] = {
      {"stat of an uncached directory, EIO", true, on(storesys::Call::kGetxattr, "inodes", EIO), 3},
      {"listing's opendir, EIO", false, on(storesys::Call::kOpendir, "dentries", EIO), 3},
      {"listing's opendir, EROFS", false, on(storesys::Call::kOpendir, "dentries", EROFS), 1},
      {"listing's dentry read, EIO", false, on(storesys::Call::kGetxattr, "/known", EIO), 3},
      {"listing's opendir, EMFILE", false, on(storesys::Call::kOpendir, "dentries", EMFILE), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have left the node marked, for example with 3 after EIO, and the gate
    // would then refuse this request before it reached the disk.
    app_.consistency = 0;
    app_.reports.clear();
    // A fresh store each time, so the directory is read from disk.
    seeder_.reset();
    seeder_ = Open();
    // app_ holds plain pointers into the seeder just destroyed, so both must be set again before
    // any request runs.
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    Thread::SetCurrentApp(&app_);
    // The stat case skips the warm-up, because it needs the directory's inode still unread for its
    // kGetxattr fault to be met.
    if (!c.stat) {
      // Referenced before the fault, so only the listing meets it.
      ClientReply warm = List(DirEi());
      ASSERT_NE(warm.As<ListDirFromOffsetRespMsg>(), nullptr);
    }
    ClientReply r;
    {
      // The hook lives only for this one request, so the later stat below runs without faults.
      Faults faults(c.hook);
      r = c.stat ? Stat(DirEi()) : List(DirEi());
    }
    // EMFILE says nothing about the disk, so the listing replies normally with an error and no
    // names, and the node is not marked.
    if (c.state == 0) {
      const auto* resp = r.As<ListDirFromOffsetRespMsg>();
      ASSERT_NE(resp, nullptr) << r.ToStr();
      EXPECT_EQ(resp->result, OrvuErr::InternalError);
      EXPECT_TRUE(resp->names.get().empty());
      EXPECT_TRUE(app_.reports.empty());
      continue;
    }
    EXPECT_EQ(r.status, ClientReply::kSpecial) << r.ToStr() << log_.Read();
    EXPECT_EQ(r.special_code, 0u);
    EXPECT_EQ(r.special_text, "Handling disk error");
    ASSERT_EQ(app_.reports.size(), 1u);
    // EIO must report state 3 and EROFS state 1.
    EXPECT_EQ(app_.reports[0].first, c.state);
    EXPECT_TRUE(app_.reports[0].second) << "the disk-usable flag is cleared";
    // The node is marked: the next query, without any fault, is refused.
    ClientReply later = Stat(known_);
    // ReportLocalDiskFailure in the rig copied the reported state into consistency, which the gate
    // reads.
    EXPECT_EQ(later.special_text, "Inconsistent local state.") << later.ToStr();
  }
  // The log capture spans all the cases, so one check after the loop is enough for each message.
  EXPECT_TRUE(log_.Contains("Failed to list dir err=IoError ei=")) << log_.Read();
  EXPECT_TRUE(log_.Contains("Stat err=IoError msg=[ei=")) << log_.Read();
}

TEST_F(StatListHandlersTest, IdsThatNameNoEntryAreAnsweredMissing) {
  // Used as a plain path, "a/../D1" could lead to the real D1, and 300 characters exceed the usual
  // 255-byte limit for a file name.
  for (const std::string& id : {std::string(), std::string(".."), std::string("../../inodes"),
                                std::string("a/../D1"), std::string("#fSiDs#"), std::string(300, 'x')}) {
    SCOPED_TRACE(id);
    for (DirEntryType type : {DirEntryType::kDirectory, DirEntryType::kRegularFile}) {
      ClientReply stat = Stat(EntryInfo(1, "D1", id, "n", type, 0));
      ASSERT_NE(stat.As<StatRespMsg>(), nullptr) << stat.ToStr();
      // Any error will do, as the code may differ between ids and types.
      EXPECT_NE(stat.As<StatRespMsg>()->result, OrvuErr::OK);
    }
    ClientReply list = List(EntryInfo(1, "root", id, "n", DirEntryType::kDirectory, 0));
    ASSERT_NE(list.As<ListDirFromOffsetRespMsg>(), nullptr) << list.ToStr();
    EXPECT_NE(list.As<ListDirFromOffsetRespMsg>()->result, OrvuErr::OK);
    EXPECT_TRUE(list.As<ListDirFromOffsetRespMsg>()->names.get().empty());
  }
  // A bad id must not pass for a disk error: a report would change the state, and the gate would
  // then refuse the queries that follow.
  EXPECT_TRUE(app_.reports.empty());
}

}  // namespace
