// Entry information and batch stat as the server's factory makes them, over a seeded metadata
// store with a test storage server on the loopback: the optional fields by request flags, the
// per-entry results of a batch, and the metadata-disk errors (failed through the on-disk tree's
// system-call seam) that answer "Handling disk error." and turn later queries away.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/FileHandleMsgs.h"
#include "common/net/message/MsgSink.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "mds/chunks/MsgHelperClose.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/stat/BatchStatMsgEx.h"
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

// Runs entry-information, batch-stat and version requests against a seeded store and checks the
// decoded replies down to their byte counts. Each test builds a message, passes it to Run with the
// request's feature flags and asks the reply for its expected type, where a null pointer means
// another kind of answer came back. The tests share the fixture's app, log and seeded entries; the
// disk-error test also swaps the store under the app, so the app's pointers must follow the
// seeder. The extra directory D2 exists to be the one entry whose inode read can be made to fail.
class EntryReadHandlersTest : public statrig::SeededStoreTest {
 protected:
  void SeedMore(FileSeeder& seeder) override { ASSERT_EQ(seeder.MakeDir({"D2", "root", "d2"}), OrvuErr::OK); }
};


using EIMsg = GetEntryInfoMsg;
using EIResp = GetEntryInfoRespMsg;


TEST_F(EntryReadHandlersTest, EntryInfoFieldsFollowTheFlagsAndTheEntryKind) {
  const uint16_t all = EIMsg::kGetEntryInfoFlagProjectId | EIMsg::kGetEntryInfoFlagCaseFold |
                       EIMsg::kGetEntryInfoFlagS3Info | EIMsg::kGetEntryInfoFlagFileSize |
                       EIMsg::kGetEntryInfoFlagEtag | EIMsg::kGetEntryInfoFlagNlink | EIMsg::kGetEntryInfoFlagS3Size;
  // One request and the exact flag word its reply must carry; dir picks the seeded directory
  // instead of the file.
  struct Case {
    const char* what;
    bool dir;
    uint16_t features;
    uint16_t reply_flags;
  } cases[] = {
      {"file, every flag: no case folding", false, all,
       EIResp::kGetEntryInfoRespFlagProjectId | EIResp::kGetEntryInfoRespFlagS3Info |
           EIResp::kGetEntryInfoRespFlagFileSize | EIResp::kGetEntryInfoRespFlagEtag |
           EIResp::kGetEntryInfoRespFlagNlink | EIResp::kGetEntryInfoRespFlagS3Size},
      {"file, case folding only", false, EIMsg::kGetEntryInfoFlagCaseFold, 0},
      {"file, ETag without S3 block", false, EIMsg::kGetEntryInfoFlagEtag, EIResp::kGetEntryInfoRespFlagEtag},
      {"directory, every flag: file-only bits dropped", true, all,
       EIResp::kGetEntryInfoRespFlagProjectId | EIResp::kGetEntryInfoRespFlagCaseFold |
           EIResp::kGetEntryInfoRespFlagS3Info},
  };
  // Reply sizes with no optional field, measured first so that later comparisons show just the
  // bytes the flags add. Dereferencing the temporary pointer gives Run an lvalue that lives until
  // the size is read.
  const size_t plain_file = Run(*std::make_unique<EIMsg>(known_), 0).bytes.size();
  const size_t plain_dir = Run(*std::make_unique<EIMsg>(DirEi()), 0).bytes.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EIMsg req(c.dir ? DirEi() : known_);
    ClientReply r = Run(req, c.features);
    const auto* resp = r.As<EIResp>();
    ASSERT_NE(resp, nullptr) << r.ToStr();
    EXPECT_EQ(resp->result, OrvuErr::OK);
    // Compared as a whole word, so a bit set without need fails as surely as a missing one.
    EXPECT_EQ(resp->feature_flags(), c.reply_flags);
    ASSERT_NE(resp->pattern, nullptr);
    EXPECT_EQ(resp->has_layer, !c.dir);
    if (!c.dir) {
      EXPECT_EQ(resp->layer, 1u);
      EXPECT_EQ(resp->pattern->ImmutableStripeOsds(), (std::vector<uint16_t>{101}));
      EXPECT_EQ(resp->pattern->chunk_size(), 65536u);
    }
    if (c.reply_flags & EIResp::kGetEntryInfoRespFlagNlink) {
      EXPECT_EQ(resp->nlink, 1u);
    }
    if (c.reply_flags & EIResp::kGetEntryInfoRespFlagS3Size) {
      EXPECT_EQ(resp->s3_size, ~uint64_t{0});
    }
    // Tests equality, not the bit: the file case with every flag also sets the ETag bit, but its
    // other fields make that reply longer.
    if (c.reply_flags == EIResp::kGetEntryInfoRespFlagEtag) {
      EXPECT_EQ(r.bytes.size(), plain_file) << "0x20 without 0x8 adds no bytes";
    }
    if (c.dir) {
      // project id 8, case folding 1, the S3 block: size 8, link 4, empty key 5.
      EXPECT_EQ(r.bytes.size(), plain_dir + 8 + 1 + 8 + 4 + 5);
      // A directory still gets the S3 block it asked for, filled with a zero size and an empty
      // key.
      EXPECT_EQ(resp->size, 0u);
      EXPECT_TRUE(resp->s3_key.empty());
    }
  }
}

TEST_F(EntryReadHandlersTest, AMissingEntryGetsItsErrorAndTheDefaultPattern) {
  EntryInfo gone = known_;
  // Only the id changes; owner and parent stay valid, so the error comes from the look-up itself.
  gone.entry_id = "0-GONE-1";
  EIMsg req(gone);
  ClientReply r = Run(req, EIMsg::kGetEntryInfoFlagS3Size);
  const auto* resp = r.As<EIResp>();
  ASSERT_NE(resp, nullptr) << r.ToStr();
  EXPECT_EQ(resp->result, OrvuErr::DontExist);
  // The pattern must be present even beside an error, and the next lines show it is the default
  // one: chunk size 1, four targets wanted, none assigned.
  ASSERT_NE(resp->pattern, nullptr);
  EXPECT_EQ(resp->pattern->type(), StripePatternType::kRaid0);
  EXPECT_EQ(resp->pattern->chunk_size(), 1u);
  EXPECT_EQ(resp->pattern->default_nr_osds(), 4u);
  EXPECT_TRUE(resp->pattern->ImmutableStripeOsds().empty());
  EXPECT_EQ(resp->layer, 1u);
  EXPECT_EQ(resp->s3_size, ~uint64_t{0});
  EXPECT_NE(log_.Read().find("Failed to get ei err=DontExist"), std::string::npos);
  // A missing entry is an ordinary answer, not a disk failure, so no state change may be reported.
  EXPECT_TRUE(app_.reports.empty());
}

TEST_F(EntryReadHandlersTest, ReplyFeatureFlagOneIsRefusedTwoAccepted) {
  for (uint16_t flags : {uint16_t{1}, uint16_t{2}}) {
    EIResp resp;
    resp.pattern = std::make_shared<Raid0Pattern>(1, 1, 4);
    resp.set_feature_flags(flags);
    testpeers::SendOpts opts;
    opts.feature_flags = flags;
    std::vector<char> wire = testpeers::TestClient::Encode(resp, opts);
    ClientReply r = testpeers::TestClient::Decode(wire);
    // The flag word is all that differs between the two rounds: 1 must fail to decode into the
    // reply type, 2 must succeed.
    EXPECT_EQ(r.As<EIResp>() != nullptr, flags == 2) << flags << " " << r.ToStr();
  }
}

TEST_F(EntryReadHandlersTest, BatchStatAnswersEverySlotInOrder) {
  EntryInfo gone = known_;
  gone.entry_id = "0-GONE-1";
  BatchStatMsg req;
  // A file, a missing id, a directory and an empty id. The expected results 0, 8, 0, 1 show that a
  // failure in slot 1 does not stop or shift the slots after it.
  req.entries = {known_, gone, DirEi(), EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0)};
  ClientReply r = Run(req, 0);
  const auto* resp = r.As<BatchStatRespMsg>();
  ASSERT_NE(resp, nullptr) << r.ToStr();
  EXPECT_EQ(resp->results, (std::vector<int32_t>{0, 8, 0, 1}));
  ASSERT_EQ(resp->stats.size(), 4u);
  // The mask 0170000 keeps the file-type bits: 0100000 is a regular file, 0040000 a directory.
  EXPECT_EQ(resp->stats[0].mode & 0170000, 0100000u);
  EXPECT_EQ(resp->stats[1].mode, 0u) << "a failed slot's block is all zero";
  EXPECT_EQ(resp->stats[1].nlink, 0u);
  EXPECT_EQ(resp->stats[2].mode & 0170000, 0040000u);
  EXPECT_EQ(resp->stats[3].mode, 0u);

  BatchStatMsg empty;
  ClientReply e = Run(empty, 0);
  ASSERT_NE(e.As<BatchStatRespMsg>(), nullptr) << e.ToStr();
  EXPECT_TRUE(e.As<BatchStatRespMsg>()->results.empty());
  EXPECT_EQ(e.bytes.size(), 40u + 12u) << "results head 8, block count 4";

  BatchStatMsg huge;
  // One entry past the limit. Had the entries been looked up, each would give 8 as above; a single
  // 19 with no stat blocks shows the batch was turned down whole.
  huge.entries.assign(BatchStatMsgEx::kMaxEntries + 1, gone);
  ClientReply h = Run(huge, 0);
  ASSERT_NE(h.As<BatchStatRespMsg>(), nullptr) << h.ToStr();
  EXPECT_EQ(h.As<BatchStatRespMsg>()->results, (std::vector<int32_t>{19}));
  EXPECT_TRUE(h.As<BatchStatRespMsg>()->stats.empty());
}

TEST_F(EntryReadHandlersTest, MetadataDiskErrorsAnswerHandlingDiskErrorAndCloseTheGate) {
  // The batch field also serves as the expected second value of the report, and err is the errno
  // the failing call returns.
  struct Case {
    const char* what;
    bool batch;
    int err;
    uint32_t state;
  } cases[] = {
      {"entry information, EIO", false, EIO, 3},
      {"batch stat, EIO on the third of five", true, EIO, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case leaves the node refusing queries, so without this reset the next request
    // would be turned away before it reached the disk.
    app_.consistency = 0;
    app_.reports.clear();
    // Destroyed before Open runs; plain assignment would open the directory a second time while
    // the old store was still alive.
    seeder_.reset();
    seeder_ = Open();
    // The app holds raw pointers into the seeder, which dangle until they are set to the new one.
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    Thread::SetCurrentApp(&app_);
    ClientReply r;
    {
      // Only the inode file of D2, the batch's third entry, fails.
      Faults faults([&c](storesys::Call call, const std::string& path) {
        // Both parts must match, so other paths that mention D2 and the inode reads of other
        // entries go through.
        return call == storesys::Call::kGetxattr && path.find("inodes") != std::string::npos &&
                       path.find("D2") != std::string::npos
                   ? c.err
                   : 0;
      });
      if (c.batch) {
        BatchStatMsg req;
        // Healthy entries surround the failing one, yet the whole batch must get the special reply
        // rather than an error in slot 2.
        req.entries = {known_, known_, EntryInfo(1, "root", "D2", "d2", DirEntryType::kDirectory, 0), known_,
                       known_};
        r = Run(req, 0);
      } else {
        EIMsg req(EntryInfo(1, "root", "D2", "d2", DirEntryType::kDirectory, 0));
        r = Run(req, 0);
      }
    }
    ASSERT_EQ(r.status, ClientReply::kSpecial) << r.ToStr();
    EXPECT_EQ(r.special_code, 0u);
    EXPECT_EQ(r.special_text, "Handling disk error.");
    // One report per failed request, even though the batch holds several entries.
    ASSERT_EQ(app_.reports.size(), 1u);
    EXPECT_EQ(app_.reports[0].first, c.state);
    EXPECT_EQ(app_.reports[0].second, c.batch) << "only the batch stat clears the disk-state flag";
    // The fault has left scope and this entry was never failed, so the refusal can come only from
    // the node's recorded state.
    EIMsg later(known_);
    ClientReply g = Run(later, 0);
    EXPECT_EQ(g.special_text, "Inconsistent local state.") << g.ToStr();
    GetFileVersionMsg version;
    version.ei = known_;
    ClientReply v = Run(version, 0);
    EXPECT_EQ(v.special_text, "Inconsistent local state.") << "a dirty node refuses version reads too";
  }
}

}  // namespace
