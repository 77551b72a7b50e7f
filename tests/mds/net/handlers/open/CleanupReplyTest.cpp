// The cleanup's reply, from a fresh outcome and from one restored from its saved form: the
// renamed block and the handle at the new owner, whose entry-id part a restored outcome lacks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/net/message/Decoder.h"
#include "common/net/message/Encoder.h"
#include "common/net/message/FileHandleMsgs.h"
#include "common/net/message/MsgSink.h"
#include "mds/net/handlers/open/CleanupMsgEx.h"
#include "tests/peers/TestClient.h"

namespace {

// Sends cleanup outcomes into memory and checks the reply a client would decode from the bytes.
// Restore passes an outcome through its saved form, Answer has an outcome send its response into a
// RecordingSink and decodes what was collected, and the test compares both for the same input. The
// sink appends and reports the full length as sent, so a reply sent in pieces would still be
// decoded as one.
class RecordingSink : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.insert(sent.end(), static_cast<const char*>(buf), static_cast<const char*>(buf) + len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "test"; }
  std::vector<char> sent;
};

testpeers::ClientReply Answer(MirroredMsgOutcome& o) {
  // The object is never used after its construction, which has to come before SendResponse.
  CleanupMsgEx installs_the_reply;
  (void)installs_the_reply;
  RecordingSink sink;
  char buf[8192];
  NetMessage::RespCtx ctx(&sink, nullptr, buf, sizeof(buf));
  o.SendResponse(ctx);
  return testpeers::TestClient::Decode(sink.sent);
}

std::unique_ptr<MirroredMsgOutcome> Restore(const MirroredMsgOutcome& o) {
  // An encoder without a buffer only counts, so this first pass gives the exact size for the
  // second; both passes must write the same length.
  Encoder measure;
  o.Encode(measure);
  std::string bytes(measure.position(), '\0');
  Encoder enc(bytes.data(), static_cast<uint32_t>(bytes.size()));
  o.Encode(enc);
  Decoder dec(bytes.data(), bytes.size());
  auto restored = MirroredMsgOutcome::Decode(dec, 4);
  // A non-fatal check, since ASSERT_TRUE cannot be used in a function that returns a value; the
  // caller stops on a null result.
  EXPECT_TRUE(dec.Good());
  return restored;
}

TEST(CleanupReplyTest, RenamedFieldsFromAFreshAndARestoredOutcome) {
  RenameOpenedInfo rof;
  rof.support = true;
  rof.renamed = true;
  rof.new_owner_id = 2;
  rof.new_sfid = 0x5E;
  rof.new_peid = "9-NEW";
  rof.new_aux = "aux";
  CleanupOutcome fresh(OrvuErr::OK, rof, "2-EID");
  std::unique_ptr<MirroredMsgOutcome> restored = Restore(fresh);
  ASSERT_NE(restored, nullptr);
  struct Case {
    const char* what;
    MirroredMsgOutcome* outcome;
    // The handle is new_sfid in hex, '#', then the entry id: 0x5E and "2-EID" give "5E#2-EID",
    // while the restored one ends at '#'.
    const char* fh;
  } cases[] = {{"fresh", &fresh, "5E#2-EID"}, {"restored", restored.get(), "5E#"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testpeers::ClientReply r = Answer(*c.outcome);
    const auto* resp = r.As<CleanupRespMsg>();
    ASSERT_NE(resp, nullptr) << r.ToStr();
    EXPECT_EQ(resp->result, OrvuErr::OK);
    EXPECT_EQ(resp->feature_flags(), CleanupRespMsg::kFlagRenamed);
    EXPECT_TRUE(resp->renamed);
    EXPECT_EQ(resp->new_owner_id, 2u);
    EXPECT_EQ(resp->fh, c.fh);
    EXPECT_EQ(resp->new_peid, "9-NEW");
    EXPECT_EQ(resp->new_extra, "aux");
  }

  // Without a rename the reply is just the 40-byte header and the 4-byte result, even though an
  // entry id was passed in.
  CleanupOutcome plain(OrvuErr::NoDataAvailable, RenameOpenedInfo{}, "2-EID");
  testpeers::ClientReply r = Answer(plain);
  ASSERT_NE(r.As<CleanupRespMsg>(), nullptr) << r.ToStr();
  EXPECT_EQ(r.As<CleanupRespMsg>()->result, OrvuErr::NoDataAvailable);
  EXPECT_EQ(r.As<CleanupRespMsg>()->feature_flags(), 0);
  EXPECT_EQ(r.bytes.size(), 40u + 4u);
}

}  // namespace
