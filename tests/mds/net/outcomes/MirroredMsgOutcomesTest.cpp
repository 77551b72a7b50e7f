// Saved outcomes of mirrored requests: the saved form round trip for every tag the reader takes,
// the older writers' forms, hostile forms, the replies and the lookup-intent rules.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/Decoder.h"
#include "common/net/message/Encoder.h"
#include "common/net/message/MsgSink.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/SetProjectIDMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/RefreshEtagMsg.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"
#include "tests/support/LogCapture.h"

namespace {

// Encodes twice. The first Encoder has no buffer and only counts, so its position gives the exact
// size for the second pass. Both passes must produce the same length, so an Encode whose output
// depended on having a buffer would fail the position check.
std::string Save(const MirroredMsgOutcome& o) {
  Encoder measure;
  o.Encode(measure);
  std::string buf(measure.position(), '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  o.Encode(enc);
  EXPECT_TRUE(enc.Ok());
  EXPECT_EQ(enc.position(), buf.size());
  return buf;
}

// The decoder state goes out through good, apart from the returned pointer, so a caller can tell a
// failed decode whatever the pointer holds. Callers often pass a temporary string, as in
// Restore(Save(x)), and use the outcome after it is gone, so an outcome must not keep pointers
// into bytes.
std::unique_ptr<MirroredMsgOutcome> Restore(const std::string& bytes, unsigned fmt = 4, bool* good = nullptr,
                                            uint32_t* consumed = nullptr) {
  Decoder dec(bytes.data(), bytes.size());
  auto o = MirroredMsgOutcome::Decode(dec, fmt);
  if (good) *good = dec.Good();
  if (consumed) *consumed = dec.position();
  return o;
}

// Builds a little-endian word on any host by shifting: 3003 is 0x0BBB and becomes the bytes BB 0B
// 00 00. The hand-made saved forms below are joined from these words.
std::string U32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Stands in for a connection. Each Sendto call becomes one element of sent, so the element count
// is the number of replies only while a reply goes out in a single call.
class RecordingSink : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.emplace_back(static_cast<const char*>(buf), len);
    // Reporting the full length tells the sender that nothing is left to write.
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "test"; }
  std::vector<std::string> sent;
};

struct Reply {
  NetMessageHeader header;
  std::string payload;
};

// Runs the outcome's own SendResponse against a recording sink and splits the bytes into parsed
// header and payload. The reply has to fit the 4096-byte buffer handed to the context.
Reply Answer(MirroredMsgOutcome& o) {
  RecordingSink sink;
  char buf[4096];
  NetMessage::RespCtx ctx(&sink, nullptr, buf, sizeof(buf));
  o.SendResponse(ctx);
  Reply r;
  // Anything but exactly one reply is a failure. The early return also keeps sent[0] below from
  // being read when nothing was sent; the caller then goes on with an empty Reply.
  if (sink.sent.size() != 1) {
    ADD_FAILURE() << "replies sent: " << sink.sent.size();
    return r;
  }
  r.header = NetMessageHeader::Parse(sink.sent[0].data(), sink.sent[0].size());
  // substr throws std::out_of_range if the message is shorter than a header, which ends the test
  // instead of giving a false payload.
  r.payload = sink.sent[0].substr(kMsgHeaderLen);
  return r;
}

// The code and text of a SpecialRespMsg reply.
std::pair<uint32_t, std::string> Special(const Reply& r) {
  EXPECT_EQ(r.header.msg_type, SpecialRespMsg::kMsgType);
  SpecialRespMsg msg;
  msg.header() = r.header;
  EXPECT_TRUE(msg.DecodePayload(r.payload.data(), r.payload.size()));
  // msg dies on return, so the text is copied into a string of its own.
  return {msg.int_value(), std::string(msg.str_value())};
}

// Reads a payload that is one integer and does not look at the message type, so it serves several
// reply classes. A test that cares about the type checks r.header itself.
uint32_t IntValue(const Reply& r) {
  SimpleIntMsg msg(0);
  msg.header() = r.header;
  EXPECT_TRUE(msg.DecodePayload(r.payload.data(), r.payload.size()));
  return msg.value();
}

EntryInfo SomeEntry() { return EntryInfo(7, "1-PEID", "2-EID", "name", DirEntryType::kRegularFile, EntryInfo::kFlagMirrored); }

// The values differ from a default record, which has renamed false and support true, so a block
// skipped while decoding would show. new_sfid 0xAB is also the source of the "AB" in the file
// handle tested below.
RenameOpenedInfo SomeRof() {
  RenameOpenedInfo rof;
  rof.renamed = true;
  rof.support = false;
  rof.new_owner_id = 12;
  rof.new_peid = "A-B-C";
  rof.new_sfid = 0xAB;
  rof.new_aux = "aux";
  return rof;
}

std::unique_ptr<StripePattern> SomePattern() {
  auto p = StripePattern::Create(StripePatternType::kMirror, 524288, 3, 4);
  // Four ids are filled in, matching the 4 passed to Create.
  p->MutableStripeOsds() = {1, 2, 3, 4};
  return p;
}

// Each row builds an outcome; restoring its saved form must give an outcome with the same saved
// form, tag and result, and consume it whole.
struct RoundTrip {
  // The tag is written out apart from the template argument in make, so the test can compare
  // MsgType() with a number that does not come from the outcome.
  uint32_t tag;
  std::function<std::unique_ptr<MirroredMsgOutcome>()> make;
};

std::vector<RoundTrip> AllReadableOutcomes() {
  std::vector<RoundTrip> rows;
  // Despite its name this adds a row for any kind of outcome, not just ErrCodeOutcome. Rows with
  // results other than OK are mixed in, so a decoder that lost the result and left OK would be
  // noticed.
  auto errcode = [&](uint32_t tag, auto factory) { rows.push_back({tag, factory}); };
  errcode(1155, [] { return std::make_unique<ErrCodeOutcome<SetDirTieringRespMsg, 1155>>(OrvuErr::InUse); });
  errcode(1186, [] { return std::make_unique<ErrCodeOutcome<SetFileS3InfoRespMsg, 1186>>(OrvuErr::OK); });
  errcode(1190, [] { return std::make_unique<ErrCodeOutcome<SetFileHotSizeRespMsg, 1190>>(OrvuErr::OK); });
  errcode(1204, [] { return std::make_unique<ErrCodeOutcome<recycle::RecycleDeleteFileRespMsg, 1204>>(OrvuErr::OK); });
  errcode(2003, [] { return std::make_unique<ErrCodeOutcome<RmDirRespMsg, 2003>>(OrvuErr::AlreadyExist); });
  errcode(2007, [] { return std::make_unique<ErrCodeOutcome<UnlinkFileRespMsg, 2007>>(OrvuErr::OK); });
  errcode(2019, [] { return std::make_unique<ErrCodeOutcome<TruncFileRespMsg, 2019>>(OrvuErr::OK); });
  errcode(2025, [] { return std::make_unique<ErrCodeOutcome<SetAttrRespMsg, 2025>>(OrvuErr::OK); });
  errcode(2039, [] { return std::make_unique<ErrCodeOutcome<RmLocalDirRespMsg, 2039>>(OrvuErr::OK); });
  errcode(2043, [] { return std::make_unique<ErrCodeOutcome<MovingDirInsertRespMsg, 2043>>(OrvuErr::OK); });
  errcode(2047, [] { return std::make_unique<ErrCodeOutcome<SetDirPatternRespMsg, 2047>>(OrvuErr::OK); });
  errcode(2049, [] { return std::make_unique<ErrCodeOutcome<SetDentryRespMsg, 2049>>(OrvuErr::OK); });
  errcode(2055, [] { return std::make_unique<ErrCodeOutcome<RefreshEntryInfoRespMsg, 2055>>(OrvuErr::OK); });
  errcode(2057, [] { return std::make_unique<ErrCodeOutcome<RmDirEntryRespMsg, 2057>>(OrvuErr::OK); });
  errcode(2063, [] { return std::make_unique<ErrCodeOutcome<RmRofFileInodeRespMsg, 2063>>(OrvuErr::OK); });
  errcode(2071, [] { return std::make_unique<ErrCodeOutcome<HardlinkRespMsg, 2071>>(OrvuErr::OK); });
  errcode(2081, [] { return std::make_unique<ErrCodeOutcome<UpdateDirParentRespMsg, 2081>>(OrvuErr::OK); });
  errcode(2105, [] { return std::make_unique<ErrCodeOutcome<RemoveXAttrRespMsg, 2105>>(OrvuErr::OK); });
  errcode(2107, [] { return std::make_unique<ErrCodeOutcome<SetXAttrRespMsg, 2107>>(OrvuErr::OK); });
  errcode(2181, [] { return std::make_unique<ErrCodeOutcome<MigrateFileRespMsg, 2181>>(OrvuErr::OK); });
  errcode(2197, [] { return std::make_unique<ErrCodeOutcome<ReMkFileFromRecyclingRespMsg, 2197>>(OrvuErr::OK); });
  errcode(3031, [] { return std::make_unique<ErrCodeOutcome<AckNotifyRespMsg, 3031>>(OrvuErr::OK); });
  errcode(3033, [] { return std::make_unique<ErrCodeOutcome<BumpFileVersionRespMsg, 3033>>(OrvuErr::OK); });
  // WouldBlock is the result for which a lock outcome is still forwarded, so this row also shows
  // that NeedExecuteSlave survives the round trip.
  errcode(3025, [] { return std::make_unique<FlockOutcome<FLockEntryRespMsg, 3025>>(OrvuErr::WouldBlock); });
  errcode(3027, [] { return std::make_unique<FlockOutcome<FLockRangeRespMsg, 3027>>(OrvuErr::OK); });
  errcode(3029, [] { return std::make_unique<FlockOutcome<FLockAppendRespMsg, 3029>>(OrvuErr::OK); });
  errcode(2001, [] { return std::make_unique<ErrorAndEntryInfoOutcome<2001>>(OrvuErr::OK, SomeEntry()); });
  errcode(2005, [] { return std::make_unique<ErrorAndEntryInfoOutcome<2005>>(OrvuErr::OK, SomeEntry()); });
  errcode(2037, [] { return std::make_unique<ErrorAndEntryInfoOutcome<2037>>(OrvuErr::OK, SomeEntry()); });
  errcode(2053, [] { return std::make_unique<ErrorAndEntryInfoOutcome<2053>>(OrvuErr::AlreadyExist, SomeEntry()); });
  errcode(2023, [] { return std::make_unique<RenameOutcome>(OrvuErr::PermissionDenied); });
  errcode(2061, [] { return std::make_unique<MovingDentryInsertOutcome>(OrvuErr::OK); });
  errcode(2041, [] {
    // The map has one key with two pairs and one key with an empty list, so both a filled and a
    // zero inner count pass through the saved form.
    return std::make_unique<MovingFileInsertOutcome>(OrvuErr::OK, std::string(300, 'x'),
                                                     MovingFileInsertOutcome::IdMap{{1, {{2, 3}, {4, 5}}}, {9, {}}});
  });
  errcode(3003, [] {
    RenameOpenedInfo rof = SomeRof();
    // rof is a local of this lambda while the outcome is saved after the lambda has returned, so
    // the row holds only if the outcome keeps its own copy. The same goes for the entry in the
    // 2173 row.
    return std::make_unique<CloseFileOutcome>(OrvuErr::OK, &rof, "2-EID");
  });
  errcode(3039, [] { return std::make_unique<CleanupOutcome>(OrvuErr::OK, SomeRof(), "2-EID"); });
  errcode(3048, [] { return std::make_unique<RefreshEtageOutcome>(OrvuErr::OK, 4096, "etag-1"); });
  errcode(2173, [] {
    EntryInfo ei = SomeEntry();
    return std::make_unique<SetProjectIDOutcome>(OrvuErr::RofFile, OrvuErr::OK, &ei);
  });
  errcode(1226, [] {
    return std::make_unique<LinkKvMsgOutcome>(LinkKvMsgOutcome::kOpList, OrvuErr::OK,
                                              std::vector<std::string>{"a", "bb"}, "bb");
  });
  errcode(3001, [] {
    auto o = std::make_unique<OpenFileOutcome>();
    o->result = OrvuErr::OK;
    o->file_handle = "AB#2-EID";
    o->pattern = SomePattern();
    o->path_info = PathInfo{1, "1-PEID"};
    o->value_a = 11;
    o->value_b = 22;
    o->open_flag = true;
    // Index 4 is the flag that format 3 does not have. Setting it here makes the default format 4
    // prove that it carries all five.
    o->s3_flags[4] = true;
    o->s3_info.key = "obj";
    o->s3_info.etag = "e";
    o->s3_info.s3size = 77;
    return o;
  });
  errcode(2059, [] {
    auto o = std::make_unique<LookupIntentOutcome>();
    // The flags choose which optional parts are saved. Create and open are both set along with
    // stat, project id and S3 data, so the decoder has to find each part at its right place.
    o->flags = LookupIntentOutcome::kCreate | LookupIntentOutcome::kOpen | LookupIntentOutcome::kStatLong |
               LookupIntentOutcome::kProjectId | LookupIntentOutcome::kS3Fmt2;
    o->lookup_result = OrvuErr::OK;
    o->create_result = OrvuErr::OK;
    o->open_result = OrvuErr::OK;
    o->stat_result = OrvuErr::OK;
    o->stat.size = 123;
    o->fh = "1#x";
    o->ei = SomeEntry();
    o->pattern = SomePattern();
    o->path_info = PathInfo{2, "p"};
    o->project_id = 99;
    o->s3_info.key = "k";
    return o;
  });
  return rows;
}

TEST(MirroredMsgOutcome, EveryReadableTagRoundTrips) {
  // Captures error-level lines over the whole loop. The check at the end then means that no row
  // may log an error while it is being saved or restored.
  LogCapture log(kLogErr);
  for (const RoundTrip& row : AllReadableOutcomes()) {
    SCOPED_TRACE(row.tag);
    auto original = row.make();
    ASSERT_EQ(original->MsgType(), row.tag);
    std::string saved = Save(*original);
    bool good = false;
    uint32_t consumed = 0;
    auto restored = Restore(saved, 4, &good, &consumed);
    ASSERT_NE(restored, nullptr);
    EXPECT_TRUE(good);
    EXPECT_EQ(consumed, saved.size());
    EXPECT_EQ(restored->MsgType(), row.tag);
    EXPECT_EQ(restored->GetResult(), original->GetResult());
    EXPECT_EQ(restored->NeedExecuteSlave(), original->NeedExecuteSlave());
    EXPECT_EQ(restored->NeedToCache(), original->NeedToCache());
    // Saving the restored outcome again compares all saved fields without an equality operator for
    // each class. State that is outside the saved form, such as the entry id of a close, cannot
    // show up here and is tested separately.
    EXPECT_EQ(Save(*restored), saved);
  }
  EXPECT_EQ(log.Read(), "");
}

TEST(MirroredMsgOutcome, CloseFileOfAnOlderWriterIsTheBareResult) {
  // A bare result without bit 30: no flags, no renamed-file information.
  std::string saved = U32(3003) + U32(static_cast<uint32_t>(OrvuErr::PermissionDenied));
  bool good = false;
  auto o = Restore(saved, 4, &good);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(good);
  // The pointer form of the cast gives null for a wrong class, which the ASSERT turns into a clean
  // test failure before close is used.
  auto* close = dynamic_cast<CloseFileOutcome*>(o.get());
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->GetResult(), OrvuErr::PermissionDenied);
  EXPECT_EQ(close->flags(), 0u);
  EXPECT_FALSE(close->rof().renamed);
  // With no block in the saved bytes the record must keep its defaults, and the default of support
  // is true, not false.
  EXPECT_TRUE(close->rof().support);

  // Flags without bit 0 carry no block even though the flags word is there.
  std::string noRof = U32(3003) + U32(0x40000000u) + U32(0);
  // The form is three words, 12 bytes. Full consumption shows that the flags word was read and
  // that nothing after it was expected.
  uint32_t consumed = 0;
  o = Restore(noRof, 4, &good, &consumed);
  EXPECT_TRUE(good);
  EXPECT_EQ(consumed, noRof.size());
}

TEST(MirroredMsgOutcome, WordAKeepsTwentyEightBitsSignExtended) {
  // Bit 30 marks the newer form and is not part of the result. The low 28 bits are the value and
  // bit 27 is its sign: 0x4FFFFFFF leaves 0x0FFFFFFF, which extends to 0xFFFFFFFF, or -1.
  // 0x48000000 leaves 0x08000000, which extends to 0xF8000000.
  struct Case {
    uint32_t word;
    int32_t result;
  } cases[] = {
      {0x40000000u | 7u, 7},
      {0x4FFFFFFFu, -1},
      {0x48000000u, static_cast<int32_t>(0xF8000000u)},
      {0x17u, 0x17},  // an older writer: the result alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // The flags word follows only when bit 30 is set, so the older form 0x17 ends right after the
    // result.
    auto o = Restore(U32(2061) + U32(c.word) + ((c.word & 0x40000000u) ? U32(0) : ""));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(static_cast<int32_t>(o->GetResult()), c.result);
  }
}

TEST(MirroredMsgOutcome, MovingFileInsertBufferLimit) {
  LogCapture log(kLogErr);
  // Both sides of the limit: 8192 bytes are accepted and 8193 refused. All the announced bytes are
  // present in both cases, so the second one fails because of the limit and not because data ran
  // out.
  for (uint32_t len : {8192u, 8193u}) {
    SCOPED_TRACE(len);
    std::string saved = U32(2041) + U32(0x40000000u) + U32(len) + std::string(len, 'i') + U32(0);
    bool good = false;
    auto o = Restore(saved, 4, &good);
    if (len == 8192) {
      EXPECT_TRUE(good);
      ASSERT_NE(o, nullptr);
      // The cast to a reference throws std::bad_cast if Decode built another class, so a wrong
      // type fails the test.
      EXPECT_EQ(dynamic_cast<MovingFileInsertOutcome&>(*o).inode_buf().size(), 8192u);
    } else {
      EXPECT_FALSE(good);
      EXPECT_TRUE(log.Contains("Failed to deal MovingFileInsertOutcome as inode_buflen=8193 more than 8k"));
    }
  }
}

TEST(MirroredMsgOutcome, HostileFormsFailTheDecoder) {
  LogCapture log(kLogErr);
  // Every row ends early or announces more than it holds, or has an unknown value in it. In the
  // inner count row the words after the tag are the result, buffer length 0, the word 2, one map
  // key, the key 5 and then 1000000 pairs of which none follow.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"unknown tag", U32(4242) + U32(0)},
      {"no tag", ""},
      {"short tag", std::string(2, '\0')},
      {"buffer longer than the data", U32(2041) + U32(0x40000000u) + U32(100) + std::string(10, 'i')},
      {"id map count beyond the data", U32(2041) + U32(0x40000000u) + U32(0) + U32(2) + U32(0x7FFFFFFF)},
      {"inner count beyond the data", U32(2041) + U32(0x40000000u) + U32(0) + U32(2) + U32(1) + U32(5) + U32(1000000)},
      {"truncated entry", U32(2001) + U32(0) + U32(4)},
      {"link list count beyond the data", U32(1226) + U32(1) + U32(16) + U32(0x7FFFFFFF) + U32(0)},
      {"truncated open", U32(3001) + std::string(2, '\0') + U32(0)},
      {"bad pattern", U32(3001) + std::string(2, '\0') + U32(0) + U32(0) + std::string(1, '\0') + U32(14) + U32(99) +
                          U32(0) + std::string(2, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as true so that the expectation can only be met by what Restore writes. The returned
    // pointer is ignored, since the decoder state is what marks a refused form.
    bool good = true;
    Restore(c.bytes, 4, &good);
    EXPECT_FALSE(good);
  }
  // The log is checked after the loop because one capture covers all rows. An unknown tag and an
  // unreadable tag have different messages.
  EXPECT_TRUE(log.Contains("Bad mirror response state tag=4242 fmt=4"));
  EXPECT_TRUE(log.Contains("Failed to decode tag fmt=4"));
}

TEST(MirroredMsgOutcome, OpenFileSpecialFlagsAndFormatThree) {
  // CommFailed and S3Busy build outcomes whose flag bytes say everything. Their saved form stops
  // after those two bytes, with no result, pattern or path behind them.
  auto failed = OpenFileOutcome::CommFailed();
  std::string saved = Save(*failed);
  EXPECT_EQ(saved.size(), 6u);  // tag and the two flag bytes
  auto restored = Restore(saved);
  ASSERT_NE(restored, nullptr);
  EXPECT_FALSE(restored->NeedExecuteSlave());
  EXPECT_EQ(Special(Answer(*restored)), std::make_pair(1u, std::string("Comm with osds failed")));
  EXPECT_FALSE(restored->NeedToCache());
  // No result was among the six saved bytes, so RpcSendFailed has to be derived from the first
  // flag byte.
  EXPECT_EQ(restored->GetResult(), OrvuErr::RpcSendFailed);
  auto busy = OpenFileOutcome::S3Busy();
  EXPECT_EQ(Special(Answer(*busy)), std::make_pair(4u, std::string("Mds S3 reload worker busy")));
  EXPECT_FALSE(busy->NeedToCache());
  // Skips the 4-byte tag. The explicit length 2 is needed because the first byte is zero and would
  // end a plain C string.
  EXPECT_EQ(Save(*busy).substr(4), std::string("\x00\x01", 2));

  // fmt 3: four S3 flag bytes only; the fifth stays false.
  OpenFileOutcome plain;
  plain.pattern = SomePattern();
  // A flag in the middle of the four shared ones shows a shift by one byte, which all-false flags
  // would hide.
  plain.s3_flags[1] = true;
  std::string full = Save(plain);
  // Drop the fifth flag byte: it sits right before format 0's 20 bytes and the padded empty key.
  const size_t s3Len = 20 + 8;
  // Cuts one byte out of the middle: everything up to the last 29 bytes, then the last 28. The
  // result is the format 4 form less its fifth flag.
  std::string fmt3 = full.substr(0, full.size() - s3Len - 1) + full.substr(full.size() - s3Len);
  bool good = false;
  uint32_t consumed = 0;
  auto old = Restore(fmt3, 3, &good, &consumed);
  ASSERT_NE(old, nullptr);
  EXPECT_TRUE(good);
  // A decoder that looked for five flags in format 3 would take a byte of the S3 data and could
  // not end exactly at the last byte.
  EXPECT_EQ(consumed, fmt3.size());
  auto& o = dynamic_cast<OpenFileOutcome&>(*old);
  EXPECT_TRUE(o.s3_flags[1]);
  EXPECT_FALSE(o.s3_flags[4]);
  EXPECT_EQ(o.pattern->type(), StripePatternType::kMirror);
}

TEST(MirroredMsgOutcome, RepliesAndSpecialReplies) {
  // RpcSendFailed and S3WorkerBusy of an error-code outcome.
  ErrCodeOutcome<UnlinkFileRespMsg, 2007> retry(OrvuErr::RpcSendFailed);
  EXPECT_EQ(Special(Answer(retry)), std::make_pair(1u, std::string("Rpc with osds need retry")));
  EXPECT_FALSE(retry.NeedToCache());
  ErrCodeOutcome<UnlinkFileRespMsg, 2007> busy(OrvuErr::S3WorkerBusy);
  EXPECT_EQ(Special(Answer(busy)), std::make_pair(4u, std::string("Busy reload or tiering")));
  ErrCodeOutcome<UnlinkFileRespMsg, 2007> plain(OrvuErr::DontExist);
  Reply r = Answer(plain);
  // The reply type is one above the saved tag: 2008 for 2007 here, and likewise 2024 for 2023 and
  // 2174 for 2173 below.
  EXPECT_EQ(r.header.msg_type, 2008);
  EXPECT_EQ(IntValue(r), static_cast<uint32_t>(OrvuErr::DontExist));

  // Retry results are not kept; a lock that must wait still goes to the secondary.
  for (OrvuErr e : {OrvuErr::RpcSendFailed, OrvuErr::RpcTimedout, OrvuErr::TryAgain}) {
    // The extra parentheses keep the comma between the template arguments from splitting the macro
    // argument.
    EXPECT_FALSE((ErrCodeOutcome<RmDirRespMsg, 2003>(e).NeedToCache()));
  }
  EXPECT_TRUE((FlockOutcome<FLockEntryRespMsg, 3025>(OrvuErr::WouldBlock).NeedExecuteSlave()));
  // A lock request that met RpcSendFailed: the retry text, not kept, not forwarded.
  FlockOutcome<FLockRangeRespMsg, 3027> lock_retry(OrvuErr::RpcSendFailed);
  EXPECT_EQ(Special(Answer(lock_retry)), std::make_pair(1u, std::string("Rpc with osds need retry")));
  EXPECT_FALSE(lock_retry.NeedToCache());
  EXPECT_FALSE(lock_retry.NeedExecuteSlave());
  // The same WouldBlock from a plain error-code outcome is not forwarded; the exception belongs to
  // the lock outcomes.
  EXPECT_FALSE((ErrCodeOutcome<RmDirRespMsg, 2003>(OrvuErr::WouldBlock).NeedExecuteSlave()));

  // A rename that met a renamed-open-file record answers OK with feature bit 0; a restored rename
  // answers its real error.
  RenameOutcome rof(OrvuErr::RofFile);
  r = Answer(rof);
  EXPECT_EQ(r.header.msg_type, 2024);
  EXPECT_EQ(r.header.feature_flags, 1);
  // RofFile itself never reaches the requester as the value: the integer is 0 and the feature bit
  // carries the news.
  EXPECT_EQ(IntValue(r), 0u);
  auto restored = Restore(Save(RenameOutcome(OrvuErr::NotEmpty)));
  r = Answer(*restored);
  EXPECT_EQ(IntValue(r), static_cast<uint32_t>(OrvuErr::NotEmpty));
  EXPECT_EQ(r.header.feature_flags, 0);
  // The flags word of an older writer carries no error: the restored rename answers OK.
  auto old = Restore(U32(2023) + U32(1));
  r = Answer(*old);
  EXPECT_EQ(IntValue(r), 0u);
  EXPECT_EQ(r.header.feature_flags, 1);

  // This class has its own retry text under the same code 1, so the wording cannot be shared with
  // the error-code outcomes.
  RefreshEtageOutcome etag(OrvuErr::RpcSendFailed);
  EXPECT_EQ(Special(Answer(etag)), std::make_pair(1u, std::string("Failed to refresh need retry")));

  LookupIntentOutcome stat;
  // The stat result counts only when a stat intent is set, so the flag is needed for the retry
  // notice to appear.
  stat.flags = LookupIntentOutcome::kStatShort;
  stat.lookup_result = OrvuErr::OK;
  stat.stat_result = OrvuErr::RpcSendFailed;
  EXPECT_EQ(Special(Answer(stat)), std::make_pair(1u, std::string("Stat need retry")));

  // The project-id answer carries the entry only with RofFile.
  EntryInfo ei = SomeEntry();
  SetProjectIDOutcome project(OrvuErr::RofFile, OrvuErr::OK, &ei);
  r = Answer(project);
  EXPECT_EQ(r.header.msg_type, 2174);
  SetProjectIDRespMsg resp;
  resp.header() = r.header;
  ASSERT_TRUE(resp.DecodePayload(r.payload.data(), r.payload.size()));
  EXPECT_EQ(resp.result, OrvuErr::RofFile);
  EXPECT_EQ(resp.file_ei, ei);
}

// Which outcomes answer a retry notice or a busy notice in place of their own reply. The reply
// classes of some outcomes come with their handlers; a stand-in sender marks their normal reply.
template <class O>
struct MarkedReply {
  // Saves the current sender before replacing it. The pointer is static and shared by all outcomes
  // of type O, so a sender left behind would change the replies seen by later tests in the same
  // process.
  MarkedReply() : before(outcome::ReplySender<O>::fn.load()) {
    // The lambda captures nothing, so it converts to a plain function pointer. Code 99 differs
    // from the notice codes 1 and 4, which makes the normal reply easy to tell apart.
    outcome::ReplySender<O>::fn = [](const O&, NetMessage::RespCtx& ctx) { ctx.SendResponse(SpecialRespMsg(99, "own")); };
  }
  // The handler's own sender, when one was installed, comes back.
  ~MarkedReply() { outcome::ReplySender<O>::fn = before; }
  // Holds whatever was installed at construction, so the destructor restores that state even when
  // an ASSERT leaves the test early.
  typename outcome::ReplySender<O>::Fn before;
};

TEST(MirroredMsgOutcome, SpecialRepliesByClass) {
  // These guards must live until the end of the test, hence the named variables. The error-code
  // class has none because both of its rows answer with a notice and never reach a normal reply.
  MarkedReply<ErrorAndEntryInfoOutcome<2001>> mkdir;
  MarkedReply<CloseFileOutcome> close;
  MarkedReply<CleanupOutcome> cleanup;
  MarkedReply<MovingDentryInsertOutcome> dentry;
  MarkedReply<MovingFileInsertOutcome> file;
  MarkedReply<OpenFileOutcome> open;
  using Made = std::unique_ptr<MirroredMsgOutcome>;
  const std::pair<uint32_t, std::string> retry{1, "Rpc with osds need retry"};
  const std::pair<uint32_t, std::string> busy{4, "Busy reload or tiering"};
  const std::pair<uint32_t, std::string> own{99, "own"};
  struct Case {
    const char* what;
    std::function<Made(OrvuErr)> make;
    // The expected code and text for RpcSendFailed and for S3WorkerBusy. "own" means that the
    // class ignores the special result and sends its normal reply.
    std::pair<uint32_t, std::string> on_retry, on_busy;
  } cases[] = {
      {"error code", [](OrvuErr e) -> Made { return std::make_unique<ErrCodeOutcome<RmDirRespMsg, 2003>>(e); }, retry,
       busy},
      {"entry info", [](OrvuErr e) -> Made { return std::make_unique<ErrorAndEntryInfoOutcome<2001>>(e, SomeEntry()); },
       retry, own},
      {"close", [](OrvuErr e) -> Made { return std::make_unique<CloseFileOutcome>(e, nullptr, "2-EID"); }, retry, own},
      {"cleanup", [](OrvuErr e) -> Made { return std::make_unique<CleanupOutcome>(e, SomeRof(), "2-EID"); }, own, own},
      {"moving dentry", [](OrvuErr e) -> Made { return std::make_unique<MovingDentryInsertOutcome>(e); }, own, own},
      {"moving file", [](OrvuErr e) -> Made { return std::make_unique<MovingFileInsertOutcome>(e, "i"); }, own, own},
      {"open", [](OrvuErr e) -> Made {
         // The result is set directly and the two flag bytes stay clear, unlike with CommFailed
         // and S3Busy. That is why RpcSendFailed gives the general retry text here, and
         // S3WorkerBusy gives the normal reply.
         auto o = std::make_unique<OpenFileOutcome>();
         o->result = e;
         return o;
       },
       retry, own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Made retried = c.make(OrvuErr::RpcSendFailed);
    EXPECT_EQ(Special(Answer(*retried)), c.on_retry);
    // Holds for all rows, also for those that answer with their own reply: what is sent and what
    // is kept are separate decisions.
    EXPECT_FALSE(retried->NeedToCache());
    Made busied = c.make(OrvuErr::S3WorkerBusy);
    // The check after this one finds the exception by the row's text "open", so renaming that row
    // would change what is expected.
    EXPECT_EQ(Special(Answer(*busied)), c.on_busy);
    // A busy open changed nothing: its retry runs again.
    EXPECT_EQ(busied->NeedToCache(), std::string(c.what) != "open");
  }
}

// The ETag refresh outcome: its saved bytes, the reply it restores to, and the retry notice that
// is never kept.
TEST(MirroredMsgOutcome, RefreshEtagSavedFormAndReplies) {
  // The size uses five different bytes, so the saved form shows its byte order and its full 8-byte
  // width.
  RefreshEtageOutcome ok(OrvuErr::OK, 0x0102030405, "e-1");
  // Tag, result, size, then the ETag unpadded.
  const std::string saved = U32(3048) + U32(0) + std::string("\x05\x04\x03\x02\x01\0\0\0", 8) + U32(3) +
                            std::string("e-1\0", 4);
  // Comparing with fixed bytes pins the layout, which a round trip cannot do, since a change made
  // in both Encode and Decode would still match itself. The form is 24 bytes: tag 4, result 4,
  // size 8, length 4, and 4 for "e-1" with its NUL, which the length 3 leaves out.
  EXPECT_EQ(Save(ok), saved);
  bool good = false;
  uint32_t consumed = 0;
  auto restored = Restore(saved, 4, &good, &consumed);
  ASSERT_NE(restored, nullptr);
  EXPECT_TRUE(good);
  EXPECT_EQ(consumed, saved.size());
  EXPECT_TRUE(restored->NeedExecuteSlave());
  EXPECT_TRUE(restored->NeedToCache());

  Reply r = Answer(*restored);
  EXPECT_EQ(r.header.msg_type, RefreshEtagRespMsg::kMsgType);
  RefreshEtagRespMsg resp;
  resp.header() = r.header;
  ASSERT_TRUE(resp.DecodePayload(r.payload.data(), r.payload.size()));
  EXPECT_EQ(resp.result, OrvuErr::OK);
  EXPECT_EQ(resp.filesize, 0x0102030405);
  EXPECT_EQ(resp.new_etag, "e-1");

  // A saved form cut inside the ETag is refused.
  Restore(saved.substr(0, saved.size() - 1), 4, &good);
  // Only the closing NUL is missing, 23 bytes of 24, and that is already enough to fail.
  EXPECT_FALSE(good);

  // A size and an ETag are present, yet the retry notice still takes the place of the normal
  // reply.
  RefreshEtageOutcome retry(OrvuErr::RpcSendFailed, 9, "x");
  EXPECT_EQ(Special(Answer(retry)), std::make_pair(1u, std::string("Failed to refresh need retry")));
  EXPECT_FALSE(retry.NeedToCache());
  EXPECT_FALSE(retry.NeedExecuteSlave());
  for (OrvuErr e : {OrvuErr::RpcTimedout, OrvuErr::TryAgain}) EXPECT_FALSE(RefreshEtageOutcome(e).NeedToCache());
  RefreshEtageOutcome missing(OrvuErr::DontExist);
  // DontExist is a final answer: it is kept for a repeated request but gives the secondary nothing
  // to run.
  EXPECT_TRUE(missing.NeedToCache());
  EXPECT_FALSE(missing.NeedExecuteSlave());
  r = Answer(missing);
  EXPECT_EQ(r.header.msg_type, RefreshEtagRespMsg::kMsgType);
}

TEST(MirroredMsgOutcome, RenamedFileHandleUsesTheRequestsEntryId) {
  RenameOpenedInfo rof = SomeRof();
  auto restored = Restore(Save(CloseFileOutcome(OrvuErr::OK, &rof, "2-EID")));
  auto& close = dynamic_cast<CloseFileOutcome&>(*restored);
  EXPECT_EQ(close.rof(), rof);
  // The entry id is not in the saved form, so "2-EID" is gone after restoring. set_entry_id has to
  // be called before NewFileHandle can give a full handle.
  EXPECT_EQ(close.entry_id(), "");
  close.set_entry_id("5-RETRY");
  // The handle is new_sfid in hex, a '#', and the entry id set last: 0xAB and "5-RETRY" give
  // "AB#5-RETRY".
  EXPECT_EQ(close.NewFileHandle(), "AB#5-RETRY");
}

// Lookup-intent results: each row sets the intents and the five results and names the result
// the outcome stands for.
TEST(MirroredMsgOutcome, LookupIntentResultRules) {
  using L = LookupIntentOutcome;
  constexpr OrvuErr OK = OrvuErr::OK;
  constexpr OrvuErr IO = OrvuErr::IoError;
  constexpr OrvuErr RO = OrvuErr::ReadonlyFilesystem;
  constexpr OrvuErr NE = OrvuErr::DontExist;
  constexpr OrvuErr NM = OrvuErr::NotEmpty;
  constexpr OrvuErr AE = OrvuErr::AlreadyExist;
  constexpr OrvuErr PD = OrvuErr::PermissionDenied;
  constexpr OrvuErr RS = OrvuErr::RpcSendFailed;
  // The number in what is the order in which the rules apply. Disk errors IO and RO win first, in
  // the order create, revalidate, stat, open; ordinary failures come after. In row 1 create has RO
  // and revalidate has IO, and RO is the answer.
  struct Case {
    const char* what;
    uint32_t flags;
    OrvuErr lookup, stat, revalidate, create, open;
    OrvuErr want;
    // Both are decided apart from want. With create and open intents, a create that gave PD and an
    // open that gave OK report PD, yet the outcome is forwarded because the open took effect.
    // cache is false only in the two retry rows.
    bool cache, slave;
  } cases[] = {
      {"1: create disk error first", L::kCreate | L::kRevalidate, OK, OK, IO, RO, OK, RO, true, false},
      {"2: revalidate disk error", L::kRevalidate | L::kStatShort, OK, IO, RO, OK, OK, RO, true, false},
      {"3: stat disk error", L::kStatLong | L::kOpen, OK, IO, OK, OK, RO, IO, true, false},
      {"4: open disk error", L::kOpenReadOnly, NE, OK, OK, OK, IO, IO, true, false},
      {"5: lookup without create", 0, NE, OK, OK, OK, OK, NE, true, false},
      {"5: lookup when create found it", L::kCreate, PD, OK, OK, AE, OK, PD, true, false},
      {"6: revalidate", L::kRevalidate, OK, OK, PD, OK, OK, PD, true, false},
      {"7: stat", L::kStatShort, OK, PD, OK, OK, OK, PD, true, false},
      {"7: stat skipped when lookup and create failed", L::kCreate | L::kStatShort, NE, NM, OK, PD, OK, PD, true,
       false},
      {"8: create failed with create", L::kCreate | L::kOpen, OK, OK, OK, PD, OK, PD, true, true},
      {"8: create failed, open failed", L::kOpen, OK, OK, OK, PD, NE, NE, true, false},
      {"8: create failed, open ok", L::kOpen, OK, OK, OK, PD, OK, OK, true, true},
      {"8: create ok, open failed", L::kCreate | L::kOpen, OK, OK, OK, OK, NE, NE, true, true},
      {"9: create", L::kCreate, OK, OK, OK, OK, OK, OK, true, true},
      {"9: lookup", 0, OK, OK, OK, PD, OK, OK, true, false},
      {"cache: create retry", L::kCreate, OK, OK, OK, RS, OK, RS, false, false},
      {"cache: open retry", L::kOpen, OK, OK, OK, OK, OrvuErr::TryAgain, OrvuErr::TryAgain, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new outcome for each row, so nothing set for one case, nor the existed mark, carries over
    // to the next.
    L o;
    o.flags = c.flags;
    o.lookup_result = c.lookup;
    o.stat_result = c.stat;
    o.revalidate_result = c.revalidate;
    o.create_result = c.create;
    o.open_result = c.open;
    EXPECT_EQ(o.GetResult(), c.want);
    EXPECT_EQ(o.NeedToCache(), c.cache);
    EXPECT_EQ(o.NeedExecuteSlave(), c.slave);
  }
  // The handler's mark keeps a created entry from the secondary, and is not saved.
  L marked;
  marked.flags = L::kCreate;
  marked.create_result = OK;
  // With the mark set, a successful create is not forwarded, although the same intent and result
  // are forwarded in the "9: create" row.
  marked.existed = true;
  EXPECT_FALSE(marked.NeedExecuteSlave());
  auto restored = Restore(Save(marked));
  // The restored copy has lost the mark and follows the plain create rule again, so the answer
  // flips to true. A caller that needs the mark must ask before the outcome is saved and restored.
  EXPECT_TRUE(restored->NeedExecuteSlave());
  // Without an open intent the contents end after the create result.
  EXPECT_EQ(Save(marked).size(), 4u + 4 * 4);
}

}  // namespace
