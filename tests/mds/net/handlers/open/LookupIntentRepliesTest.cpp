// The lookup-with-intents reply and saved outcome as the handler's code sends and keeps them: the
// reply built from an outcome (live or replayed), read back by the server's own factory, the saved
// form byte for byte, the stat retry answer, and the names the handler refuses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/Decoder.h"
#include "common/net/message/Encoder.h"
#include "common/net/message/MsgSink.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/SpecialRespMsg.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/open/LookupIntentMsgEx.h"

namespace {

using L = LookupIntentOutcome;
using R = LookupIntentRespMsg;

// Stands in for the network side: it stores each message handed to Sendto so that a test can count
// the messages and decode them afterwards.
class RecordingSink : public MsgSink {
 public:
  // The bytes are copied because the caller's buffer need not outlive the call; in Answer it is a
  // local array. Returning the full length reports a complete send.
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.emplace_back(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "test"; }
  std::vector<std::string> sent;
};

// Encodes twice: the first Encoder has no buffer and only counts, so its position gives the exact
// size for the second, which writes. Both passes must yield the same number of bytes.
std::string Save(const MirroredMsgOutcome& o) {
  Encoder measure;
  o.EncodeContents(measure);
  std::string buf(measure.position(), '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  o.EncodeContents(enc);
  EXPECT_TRUE(enc.Ok());
  return buf;
}

// Same two passes as Save, for hand-written expected bytes. The callable runs twice, so it must
// encode the same fields each time and have no side effects.
template <class F>
std::string Bytes(F fill) {
  Encoder measure;
  fill(measure);
  std::string buf(measure.position(), '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  fill(enc);
  return buf;
}

// What the outcome answers, as the server's factory reads it back.
struct Sent {
  // The whole message, header included; the size check against kMsgHeaderLen depends on that.
  std::string wire;
  // Stays null when nothing was sent, so tests check the result of their dynamic_cast before using
  // it.
  std::unique_ptr<NetMessage> msg;
};

// Runs an outcome through SendResponse into a recording sink and decodes what came out. Live and
// replayed outcomes both pass through here, which makes their wire bytes comparable.
Sent Answer(MirroredMsgOutcome& o) {
  LookupIntentMsgEx installs_the_reply;
  (void)installs_the_reply;
  RecordingSink sink;
  char buf[8192];
  NetMessage::RespCtx ctx(&sink, nullptr, buf, sizeof(buf));
  o.SendResponse(ctx);
  Sent out;
  EXPECT_EQ(sink.sent.size(), 1u);
  // EXPECT_EQ records a failure but does not stop the function, so this return keeps sent[0] from
  // being read on an empty vector.
  if (sink.sent.empty()) return out;
  out.wire = sink.sent[0];
  NetMessageFactory factory;
  out.msg = factory.CreateMessage(out.wire.data(), out.wire.size());
  return out;
}

EntryInfo File() {
  return EntryInfo(1, "tesk", "E1", "f", DirEntryType::kRegularFile, EntryInfo::kFlagInlined | EntryInfo::kFlagMirrored);
}

std::unique_ptr<L> OpenedOutcome() {
  auto o = std::make_unique<L>();
  // Both S3 forms are requested at once, so the tests can see which one is chosen. The revalidate
  // and create results are left at their defaults, which the saved form must show as "did not
  // run".
  o->flags = L::kOpen | L::kProjectId | L::kS3Fmt4 | L::kS3Fmt2;
  o->lookup_result = OrvuErr::OK;
  o->open_result = OrvuErr::OK;
  o->fh = "1A#E1";
  o->ei = File();
  o->pattern = std::make_unique<Raid0Pattern>(65536, 1, 2);
  o->pattern->MutableStripeOsds() = {101, 102};
  o->path_info = PathInfo{1000, "P"};
  o->project_id = 9;
  o->s3_info.key = "obj";
  o->s3_info.s3size = 77;
  return o;
}

TEST(LookupIntentRepliesTest, OneS3FormOnlyPaddedHandleInTheReplyUnpaddedInTheSavedForm) {
  std::unique_ptr<L> o = OpenedOutcome();
  Sent sent = Answer(*o);
  auto* resp = dynamic_cast<R*>(sent.msg.get());
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->flags, R::kOpen | R::kProjectId | R::kS3Fmt4);
  EXPECT_EQ(resp->open_result, OrvuErr::OK);
  EXPECT_EQ(resp->fh, "1A#E1");
  EXPECT_EQ(resp->project_id, 9u);
  EXPECT_EQ(resp->s3_info.key, "obj");
  EXPECT_EQ(resp->ei, File());
  ASSERT_NE(resp->pattern, nullptr);
  EXPECT_TRUE(resp->pattern->IsStripeEntryEquals(*o->pattern));
  // The handle has 5 characters: a 4-byte length of 5, the text, then 3 zero bytes to reach 8, the
  // next multiple of 4. The explicit length 4 is needed because the literal contains zero bytes.
  const std::string padded = std::string("\x05\0\0\0", 4) + "1A#E1" + std::string(3, '\0');
  EXPECT_NE(sent.wire.find(padded), std::string::npos);

  // The saved form: the handle unpadded, the entry before the pattern, S3 form 4 alone.
  const std::string expected = Bytes([&](Encoder& e) {
    e % std::as_const(o->flags);
    // The saved form has a slot for the revalidate and create results even though their flags are
    // not set, whereas the reply carries the create result only with kCreate.
    e.Put<uint32_t>(0);                                        // lookup
    e.Put<uint32_t>(static_cast<uint32_t>(OrvuErr::InternalError));  // revalidate: did not run
    e.Put<uint32_t>(static_cast<uint32_t>(OrvuErr::InternalError));  // create: did not run
    e.Put<uint32_t>(0);                                        // open
    // Alignment 1 means no padding, so the 3 zero bytes that follow the handle in the reply are
    // absent here.
    e % encdec::Str(std::as_const(o->fh), 1) % std::as_const(o->ei) % std::as_const(*o->pattern) % std::as_const(o->path_info) % std::as_const(o->project_id);
    FileS3Info::EncodeFmt(4, &std::as_const(o->s3_info), e);
  });
  const std::string saved = Save(*o);
  EXPECT_EQ(saved, expected);

  // A replay of the saved form answers the same reply.
  Decoder dec(saved.data(), saved.size());
  L back;
  // Given a Decoder, Encode reads the fields into back instead of writing them. The position check
  // below then proves that no saved byte was left unread.
  L::Encode(&back, dec);
  EXPECT_TRUE(dec.Good());
  EXPECT_EQ(dec.position(), saved.size());
  Sent replayed = Answer(back);
  EXPECT_EQ(replayed.wire, sent.wire);
}

TEST(LookupIntentRepliesTest, EntryTravelsOnlyWithAFoundOrCreatedEntry) {
  struct Case {
    const char* what;
    uint32_t flags;
    OrvuErr lookup, create;
    bool entry;
  } cases[] = {
      {"missing name", 0, OrvuErr::DontExist, OrvuErr::InternalError, false},
      {"found", 0, OrvuErr::OK, OrvuErr::InternalError, true},
      {"renamed open file", 0, OrvuErr::RofFile, OrvuErr::InternalError, true},
      {"created", L::kCreate, OrvuErr::DontExist, OrvuErr::OK, true},
      {"create failed", L::kCreate, OrvuErr::NoSpaceLeft, OrvuErr::NoSpaceLeft, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    L o;
    o.flags = c.flags;
    o.lookup_result = c.lookup;
    o.create_result = c.create;
    o.ei = File();
    o.ei.flags &= ~EntryInfo::kFlagInlined;
    Sent sent = Answer(o);
    auto* resp = dynamic_cast<R*>(sent.msg.get());
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->lookup_result, c.lookup);
    // One comparison covers both directions: the decoded entry must equal the outcome's when it
    // travels, and must differ when it was left out.
    EXPECT_EQ(resp->ei == o.ei, c.entry);
    // Expected body size without an entry: 8 bytes for "missing name", and 12 for "create failed",
    // since kCreate adds a 4-byte result.
    const size_t head = 8 + ((c.flags & L::kCreate) ? 4 : 0);
    if (!c.entry) {
      EXPECT_EQ(sent.wire.size(), kMsgHeaderLen + head);
    }
  }
  // A cut reply does not decode.
  L o;
  o.lookup_result = OrvuErr::OK;
  o.ei = File();
  std::string wire = Answer(o).wire;
  wire.resize(wire.size() - 4);
  const uint32_t len = static_cast<uint32_t>(wire.size());
  // The first 4 bytes hold the message length. They are rewritten to the shortened size so that
  // the header agrees with the buffer and the decoding of the body is what fails.
  wire.replace(0, 4, reinterpret_cast<const char*>(&len), 4);
  NetMessageFactory factory;
  std::unique_ptr<NetMessage> cut = factory.CreateMessage(wire.data(), wire.size());
  ASSERT_NE(cut, nullptr);
  // A failed decode shows up as a message of type 0, not as a null pointer, so callers have to
  // look at the type.
  EXPECT_EQ(cut->msg_type(), 0);
}

TEST(LookupIntentRepliesTest, AStatThatMissedTheTargetsAsksForARetryAndIsKeptOnlyAfterAChange) {
  L stat;
  stat.flags = L::kStatShort;
  stat.lookup_result = OrvuErr::OK;
  stat.stat_result = OrvuErr::RpcSendFailed;
  Sent sent = Answer(stat);
  auto* special = dynamic_cast<SpecialRespMsg*>(sent.msg.get());
  ASSERT_NE(special, nullptr);
  EXPECT_EQ(special->int_value(), 1u);
  EXPECT_EQ(special->str_value(), "Stat need retry");
  EXPECT_FALSE(stat.NeedToCache());
  // A file was created in the same request: the retry must not create it twice.
  stat.flags |= L::kCreate;
  stat.create_result = OrvuErr::OK;
  EXPECT_TRUE(stat.NeedToCache());
  // With existed set, the create found the entry already there and changed nothing, so repeating
  // the request is harmless and the outcome need not be kept.
  stat.existed = true;
  EXPECT_FALSE(stat.NeedToCache());
}

// Covers both sides of the length limit, 255 accepted and 256 refused, and shows that only the
// exact names "." and ".." are special, as "..." passes. The name with an embedded zero byte is
// built with length 3; without it the string would end at "a" and be valid.
TEST(LookupIntentRepliesTest, NamesThatWouldLeaveTheDirectoryAreRefused) {
  struct Case {
    std::string name;
    OrvuErr want;
  } cases[] = {
      {"f", OrvuErr::OK},
      {"...", OrvuErr::OK},
      {std::string(255, 'n'), OrvuErr::OK},
      {".", OrvuErr::InvalidArgument},
      {"..", OrvuErr::InvalidArgument},
      {"a/b", OrvuErr::InvalidArgument},
      {"/", OrvuErr::InvalidArgument},
      {std::string("a\0b", 3), OrvuErr::InvalidArgument},
      {std::string(256, 'n'), OrvuErr::NameTooLong},
  };
  // Prints the size rather than the name, since a name may hold a zero byte or run to 256
  // characters.
  for (const Case& c : cases) EXPECT_EQ(LookupIntentMsgEx::CheckName(c.name), c.want) << c.name.size();
  // The placeholder pattern of a failed open: Raid0, chunk 1, 4 default targets, none given.
  std::unique_ptr<StripePattern> p = LookupIntentMsgEx::PlaceholderPattern();
  EXPECT_EQ(p->type(), StripePatternType::kRaid0);
  EXPECT_EQ(p->chunk_size(), 1u);
  EXPECT_EQ(p->pool_id(), 1u);
  EXPECT_EQ(p->default_nr_osds(), 4u);
  EXPECT_TRUE(p->ImmutableStripeOsds().empty());
}

}  // namespace
