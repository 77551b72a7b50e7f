// The test storage server against the test client: its dispatch table and scripted answers per
// (type, target), what it records, its connections on their own threads, its chunk store, and
// the test mgr publishing it as an oss node.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/ClusterMapReqMsgs.h"
#include "common/net/message/ClusterMapRespMsgs.h"
#include "common/net/message/CloseChunkMsg.h"
#include "common/net/message/GetChunkFileAttribsMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SetLocalAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StorageRespMsgs.h"
#include "common/net/message/TruncLocalFileMsg.h"
#include "common/net/message/UnlinkLocalFileMsg.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeListMsgs.h"
#include "common/toolkit/StorageTk.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"

namespace {

using testpeers::ClientReply;
using testpeers::OssAnswer;
using testpeers::OssChunkStore;
using testpeers::OssRecord;
using testpeers::SendOpts;
using testpeers::TestClient;
using testpeers::TestOss;

constexpr const char* kOssIp = "10.250.0.2";
// The replies checked below carry the request's type plus one, so 3007 is answered by 3008.
constexpr uint16_t kClose = 3007;
constexpr uint16_t kStat = 2017;
constexpr uint16_t kUnlink = 2011;

// A request of type to target, as the request client frames one (the rows without a request
// codec answer from the header alone).
ClientReply Ask(TestClient& client, uint16_t type, uint16_t target, int timeout_ms = 5000) {
  SimpleMsg req(type);
  SendOpts opts;
  opts.target_id = target;
  // Set outright because a test compares the user id in the recorded header with 0.
  opts.user_id = 0;
  opts.timeout_ms = timeout_ms;
  return client.Request(req, opts);
}

// gtest builds a new fixture for each test, so scripted answers, records, the chunk store and the
// accept count start afresh every time.
class TestOssTest : public ::testing::Test {
 protected:
  TestOss oss_{kOssIp};
};

TEST_F(TestOssTest, AnswersEachRowAsScriptedPerTarget) {
  DynamicFileAttribs attrs;
  attrs.size = 4096;
  attrs.mtime_s = 77;
  attrs.hot_size = 1024;
  OssAnswer with_attrs;
  with_attrs.attrs = attrs;
  with_attrs.reply_flags = CloseChunkRespMsg::kFlagTrailingHotSize;
  oss_.SetAnswer(kClose, 5, with_attrs);
  // This row serves close requests to targets without an answer of their own. It is set after the
  // one for target 5 and still does not replace it.
  oss_.SetAnswer(kClose, TestOss::kAnyTarget, OssAnswer::Result(OrvuErr::InUse));
  // A queued answer is used once. The first close to target 6 gets IoError; the second finds the
  // queue empty and falls back to the any-target row, InUse.
  oss_.QueueAnswer(kClose, 6, OssAnswer::Result(OrvuErr::IoError));
  oss_.SetAnswer(kUnlink, 6, OssAnswer::Result(OrvuErr::DontExist));

  TestClient client(kOssIp, oss_.port());
  struct Case {
    uint16_t type;
    uint16_t target;
    OrvuErr result;
  };
  // The order matters because of the queued answer for target 6. The unlink rows show that answers
  // are kept per type: unlink to 5 is OK although closes to 5 and to any target are scripted. Stat
  // has no script at all and answers OK by default.
  const Case cases[] = {
      {kClose, 5, OrvuErr::OK},       {kClose, 6, OrvuErr::IoError}, {kClose, 6, OrvuErr::InUse},
      {kClose, 9, OrvuErr::InUse},    {kUnlink, 6, OrvuErr::DontExist}, {kUnlink, 5, OrvuErr::OK},
      {kStat, 5, OrvuErr::OK},        {kStat, 5, OrvuErr::OK},
  };
  std::vector<uint64_t> versions;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.target));
    ClientReply reply = Ask(client, c.type, c.target);
    ASSERT_EQ(reply.status, ClientReply::kReply) << reply.ToStr();
    EXPECT_EQ(reply.type(), c.type + 1);
    if (const auto* r = reply.As<CloseChunkRespMsg>()) {
      EXPECT_EQ(r->result, c.result);
      // Only close and stat replies carry a version. Four closes and two stats give the six
      // entries expected after the loop.
      versions.push_back(r->attrs.ver);
      if (c.target == 5) {
        // The scripted reply bits: nanoseconds off, the hot size after the result.
        EXPECT_EQ(r->feature_flags(), CloseChunkRespMsg::kFlagTrailingHotSize);
        EXPECT_EQ(r->attrs.size, 4096);
        EXPECT_EQ(r->attrs.mtime_s, 77);
        EXPECT_EQ(r->hot_size, 1024);
      } else {
        EXPECT_EQ(r->feature_flags(), CloseChunkRespMsg::kFlagNsec);
      }
    } else if (const auto* r = reply.As<UnlinkLocalFileRespMsg>()) {
      EXPECT_EQ(r->value(), static_cast<uint32_t>(c.result));
    } else if (const auto* r = reply.As<GetChunkFileAttribsRespMsg>()) {
      EXPECT_EQ(r->result, c.result);
      EXPECT_TRUE(r->IsFeatureFlagSet(GetChunkFileAttribsRespMsg::kFlagNsec));
      versions.push_back(r->ver);
    } else {
      ADD_FAILURE() << "unexpected reply " << reply.ToStr();
    }
  }
  // Every reply with attributes has a newer version than the one before.
  ASSERT_EQ(versions.size(), 6u);
  // The versions rise across targets and across both message types, so they come from one running
  // sequence and not from one per target.
  for (size_t i = 1; i < versions.size(); ++i) EXPECT_GT(versions[i], versions[i - 1]);

  // The channel set-up of the client is not recorded; each request is, with its header.
  std::vector<OssRecord> recs = oss_.records();
  ASSERT_EQ(recs.size(), std::size(cases));
  EXPECT_EQ(recs[0].type(), kClose);
  EXPECT_EQ(recs[0].target(), 5);
  EXPECT_EQ(recs[0].header.user_id, 0u);
  EXPECT_TRUE(recs[0].known);
  // Records are in order of arrival, so index 1 is the second case, the close to target 6 that
  // took the queued IoError.
  EXPECT_EQ(recs[1].result, OrvuErr::IoError);
  EXPECT_EQ(oss_.Count(kStat), 2u);
  EXPECT_EQ(oss_.records(kUnlink).size(), 2u);
}

// Four clients hold one connection each, so a silent or slow answer on one can be watched while
// another is in use. Send without Receive leaves a request pending without blocking the test.
TEST_F(TestOssTest, DelaysDropsAndStaysSilentWithoutHoldingOtherConnections) {
  oss_.SetAnswer(kClose, 1, OssAnswer::Silence());
  oss_.SetAnswer(kClose, 2, OssAnswer::Drop());
  OssAnswer slow = OssAnswer::Result(OrvuErr::OK);
  // A delay is combined with an ordinary result: the reply comes after 300 ms, and the connection
  // stays usable meanwhile.
  slow.delay_ms = 300;
  oss_.SetAnswer(kClose, 3, slow);

  TestClient silent(kOssIp, oss_.port());
  TestClient slowly(kOssIp, oss_.port());
  TestClient other(kOssIp, oss_.port());
  SimpleMsg silent_req(kClose);
  SendOpts opts;
  opts.target_id = 1;
  ASSERT_TRUE(silent.Send(silent_req, opts));
  SimpleMsg slow_req(kClose);
  opts.target_id = 3;
  ASSERT_TRUE(slowly.Send(slow_req, opts));
  // Both requests must have reached the server before the third client asks, or its quick answer
  // would prove nothing. The wait counts requests received, as one of the two gets no reply at
  // all.
  ASSERT_TRUE(oss_.WaitFor(kClose, 2, 5000));

  // Both of those are pending while another connection is served at once.
  EXPECT_EQ(Ask(other, kClose, 4).type(), 3008);
  EXPECT_EQ(slowly.Receive(5000).type(), 3008);
  EXPECT_EQ(silent.Receive(200).status, ClientReply::kTimeout);
  // This is the connection that was served a moment ago. A drop closes it instead of replying, so
  // the client sees kClosed well before its timeout would run out.
  EXPECT_EQ(Ask(other, kClose, 2).status, ClientReply::kClosed);

  // A type without a row is recorded, then its connection is closed.
  TestClient unknown(kOssIp, oss_.port());
  EXPECT_EQ(Ask(unknown, 2999, 1).status, ClientReply::kClosed);
  std::vector<OssRecord> recs = oss_.records(2999);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].known);
  EXPECT_EQ(recs[0].answered, OssAnswer::kDrop);

  // Dropping the connections ends the silent wait; stopping joins every thread.
  oss_.DropConnections();
  // The same client got kTimeout above, which means its connection was still open then; now the
  // close reaches it.
  EXPECT_EQ(silent.Receive(5000).status, ClientReply::kClosed);
  // The four are silent, slowly, other and unknown. Connections closed since then still count.
  EXPECT_EQ(oss_.accepted(), 4u);
  oss_.Stop();
}

// Chunk-file mode: the requests act on real files named by target, path data and entry.
TEST_F(TestOssTest, ChunkFileModeAnswersFromAndChangesTheFiles) {
  // The process id keeps test runs side by side out of each other's files, and remove_all clears
  // what an earlier process with the same id may have left.
  const std::string dir = testing::TempDir() + "oss-chunks-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  oss_.UseChunkFiles(dir);
  const PathInfo path{1000, "5-ABC-1"};
  const std::string eid = "6-DEF-2";
  const std::string file = oss_.ChunkFile(101, path, eid);
  // Pins down the layout: directory, target number, then the chunk path made from the path data
  // and the entry id. The later checks open this file directly, so the test stops here if it is
  // not where they look.
  ASSERT_EQ(file, dir + "/101/" + StorageTk::GetFileChunkPath(&path, eid));
  TestClient client(kOssIp, oss_.port());
  // The target goes into the message header through these options, separately from the target_id
  // field in a request's body.
  SendOpts to101;
  to101.target_id = 101;

  // A cut creates the file at the request's local length.
  TruncLocalFileMsg trunc;
  trunc.set_feature_flags(TruncLocalFileMsg::kBaseFlags);
  trunc.entry_id = eid;
  trunc.path = path;
  trunc.target_id = 101;
  trunc.local_pos = 5000;
  ClientReply cut = client.Request(trunc, to101);
  const auto* cut_resp = cut.As<TruncLocalFileRespMsg>();
  ASSERT_NE(cut_resp, nullptr) << cut.ToStr();
  EXPECT_EQ(cut_resp->attrs.size, 5000);
  EXPECT_EQ(std::filesystem::file_size(file), 5000u);

  // A length the oss cannot hold, or none at all, is refused and leaves the file (or its
  // absence) as it was; a cut back to zero is no refusal.
  struct Cut {
    uint16_t target;
    int64_t len;
    OrvuErr result;
    int64_t file_len;  // -1: no file
  };
  // The cases build on each other. The file starts at 5000 bytes, three refusals leave it so, and
  // target 102 has no file and gets none. The cut to 0 then empties it, and the last one grows it
  // back to the 5000 bytes that the append below starts from.
  const Cut cuts[] = {
      {101, TestOss::kMaxChunkFileLen + 1, OrvuErr::ArgumentTooLarge, 5000},
      {101, 999999999999999, OrvuErr::ArgumentTooLarge, 5000},
      {101, -1, OrvuErr::InvalidArgument, 5000},
      {102, TestOss::kMaxChunkFileLen + 1, OrvuErr::ArgumentTooLarge, -1},
      {101, 0, OrvuErr::OK, 0},
      {101, 5000, OrvuErr::OK, 5000},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(std::to_string(c.target) + " " + std::to_string(c.len));
    // Body and header are both moved to the case's target, so they agree during the cuts.
    trunc.target_id = c.target;
    trunc.local_pos = c.len;
    SendOpts to;
    to.target_id = c.target;
    ClientReply r = client.Request(trunc, to);
    const auto* resp = r.As<TruncLocalFileRespMsg>();
    ASSERT_NE(resp, nullptr) << r.ToStr();
    EXPECT_EQ(resp->result, c.result);
    const std::string f = oss_.ChunkFile(c.target, path, eid);
    std::error_code ec;
    const auto size = std::filesystem::file_size(f, ec);
    // file_size sets ec when the file is missing, which is mapped to the -1 used in the table.
    EXPECT_EQ(ec ? -1 : static_cast<int64_t>(size), c.file_len);
  }
  trunc.target_id = 101;

  // Stat and close answer the file's own size, 512-byte blocks and times.
  { std::ofstream(file, std::ios::app) << std::string(3000, 'x'); }
  // The stream above is a temporary, closed and flushed at the end of its own statement. stat
  // therefore sees the full 5000 + 3000 = 8000 bytes and the final modification time.
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  GetChunkFileAttribsMsg get;
  get.entry_id = eid;
  get.path = path;
  get.target_id = 101;
  ClientReply got = client.Request(get, to101);
  const auto* attrs = got.As<GetChunkFileAttribsRespMsg>();
  ASSERT_NE(attrs, nullptr) << got.ToStr();
  EXPECT_EQ(attrs->size, 8000);
  // The block count depends on how the file system allocates space and cannot be worked out from
  // 8000, so it is compared with what stat reported.
  EXPECT_EQ(attrs->blocks, static_cast<uint64_t>(st.st_blocks));
  EXPECT_EQ(attrs->mtime_s, st.st_mtim.tv_sec);
  EXPECT_EQ(attrs->mtime_ns, st.st_mtim.tv_nsec);
  CloseChunkMsg close;
  // A close names no separate entry id here; the server has to find the chunk from the part of the
  // handle after the '#'.
  close.file_handle_id = "1A#" + eid;
  close.path = path;
  close.target_id = 101;
  ClientReply closed = client.Request(close, to101);
  const auto* close_resp = closed.As<CloseChunkRespMsg>();
  ASSERT_NE(close_resp, nullptr) << closed.ToStr();
  EXPECT_EQ(close_resp->attrs.size, 8000);
  // The file did not change between the two requests, yet the version still goes up, as it does
  // for scripted answers.
  EXPECT_GT(close_resp->attrs.ver, attrs->ver);
  // The other target has no file: zeros. The in-memory store is not used.
  SendOpts to102;
  to102.target_id = 102;
  // The body of this request still says target 101 and only the header says 102. Size 0 instead of
  // 8000 shows that the header's target selects the file.
  ClientReply none_reply = client.Request(get, to102);
  const auto* none = none_reply.As<GetChunkFileAttribsRespMsg>();
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->size, 0);
  EXPECT_EQ(oss_.store().size(), 0u);

  // An entry id that would leave the directory touches no file.
  UnlinkLocalFileMsg escape;
  escape.entry_id = "../../../../x";
  escape.path = path;
  // The request is still answered; what counts is that ChunkFile gives an empty path for such an
  // id, which leaves no file to act on.
  ClientReply escaped = client.Request(escape, to101);
  EXPECT_NE(escaped.As<UnlinkLocalFileRespMsg>(), nullptr);
  EXPECT_TRUE(oss_.ChunkFile(101, path, escape.entry_id).empty());

  UnlinkLocalFileMsg unlink_req;
  unlink_req.entry_id = eid;
  unlink_req.path = path;
  ClientReply unlinked = client.Request(unlink_req, to101);
  ASSERT_NE(unlinked.As<UnlinkLocalFileRespMsg>(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::remove_all(dir);
}

// A set-attributes request keeps the times it names, in the chunk file or in the store, and
// nothing else of it changes; a target without the chunk creates none.
TEST_F(TestOssTest, SetLocalAttrKeepsTheTimesItNames) {
  constexpr uint32_t kM = SetAttrMsg::kAttrMtime;
  constexpr uint32_t kA = SetAttrMsg::kAttrAtime;
  struct Case {
    uint32_t valid;
    int64_t nsec;  // of both times sent
    OrvuErr result;
    bool mtime_set;
    bool atime_set;
  };
  // The two bits pick independently which times are kept. 999999999 is the largest nanosecond
  // value within a second; one more, or -1, is refused and changes neither time. A request naming
  // only mode and owner is answered OK but leaves both times alone.
  const Case cases[] = {
      {kM, 7, OrvuErr::OK, true, false},
      {kA, 7, OrvuErr::OK, false, true},
      {kM | kA, 999999999, OrvuErr::OK, true, true},
      {SetAttrMsg::kAttrMode | SetAttrMsg::kAttrUid, 7, OrvuErr::OK, false, false},
      {kM | kA, 1000000000, OrvuErr::InvalidArgument, false, false},
      {kM, -1, OrvuErr::InvalidArgument, false, false},
  };
  const std::string dir = testing::TempDir() + "oss-times-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  const PathInfo path{1000, "5-ABC-1"};
  const std::string eid = "6-DEF-3";
  TestClient client(kOssIp, oss_.port());
  SendOpts to101;
  to101.target_id = 101;
  // utimensat takes the access time first. The four numbers all differ, so swapped times or a lost
  // nanosecond part would be noticed.
  const timespec old_times[2] = {{1000, 1}, {2000, 2}};  // atime, mtime

  // The same cases run first on real files and then on the in-memory store, which must give the
  // same results.
  for (bool files : {true, false}) {
    oss_.UseChunkFiles(files ? dir : "");
    const std::string file = oss_.ChunkFile(101, path, eid);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(files ? "chunk file" : "store") + " valid=" + std::to_string(c.valid) +
                   " nsec=" + std::to_string(c.nsec));
      // Each case starts from the same old times and size, so no case depends on what the one
      // before it left behind.
      testpeers::OssChunk before;
      if (files) {
        ASSERT_EQ(TestOss::CutChunkFile(file, 5000), OrvuErr::OK);
        // The times are set after the cut, because changing the length of a file updates its
        // modification time.
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
      } else {
        // Version 3 is the baseline here: an accepted request must leave 4 and a refused one must
        // leave 3.
        before.attrs = {.ver = 3, .size = 5000, .blocks = 16, .mtime_s = 2000, .mtime_ns = 2, .atime_s = 1000,
                        .atime_ns = 1};
        oss_.store().Put(eid, 101, before);
      }
      SetLocalAttrMsg req;
      req.set_feature_flags(SetLocalAttrMsg::kFlagNsec);
      req.valid_attribs = c.valid;
      // Both times are sent in every case, whatever valid_attribs names, so a server that ignored
      // the bits would fail the cases naming one or none.
      req.mtime_s = 1500000100;
      req.mtime_ns = c.nsec;
      req.atime_s = 1500000000;
      req.atime_ns = c.nsec;
      // A mode unlike the file's own 0644 is sent each time, to show that it is not applied even
      // when kAttrMode is set.
      req.mode = 0777;
      req.entry_id = eid;
      req.path = path;
      req.target_id = 101;
      ClientReply reply = client.Request(req, to101);
      const auto* resp = reply.As<SetLocalAttrRespMsg>();
      ASSERT_NE(resp, nullptr) << reply.ToStr();
      EXPECT_EQ(resp->result, c.result);

      DynamicFileAttribs now;
      if (files) {
        now = TestOss::FileAttrs(file);
      } else {
        ASSERT_TRUE(oss_.store().Get(eid, 101).has_value());
        now = oss_.store().Get(eid, 101)->attrs;
        EXPECT_EQ(now.blocks, 16u);
        // The version follows the result and not the times: the request naming only mode and owner
        // changes no time, yet it is answered OK and moves 3 to 4.
        EXPECT_EQ(now.ver, c.result == OrvuErr::OK ? 4u : 3u);
      }
      EXPECT_EQ(now.size, 5000);
      // Seconds and nanoseconds are compared as a pair, so a half-applied time fails. The explicit
      // int64_t gives both branches of the conditional the same pair type.
      EXPECT_EQ(std::make_pair(now.mtime_s, now.mtime_ns),
                c.mtime_set ? std::make_pair(int64_t{1500000100}, c.nsec) : std::make_pair(int64_t{2000}, int64_t{2}));
      EXPECT_EQ(std::make_pair(now.atime_s, now.atime_ns),
                c.atime_set ? std::make_pair(int64_t{1500000000}, c.nsec) : std::make_pair(int64_t{1000}, int64_t{1}));
      if (files) {
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // The mask 07777 strips the file type from st_mode and leaves only the permission bits.
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "the mode is the metadata server's";
      }
    }

    // A target holding no chunk of the file: answered, nothing made.
    oss_.store().Remove(eid, 101);
    // Both places are cleared in either pass, and the files and the store are both checked
    // afterwards, so a chunk made in the wrong one would be found too.
    std::filesystem::remove_all(dir);
    SetLocalAttrMsg req;
    req.set_feature_flags(SetLocalAttrMsg::kFlagNsec);
    req.valid_attribs = kM | kA;
    req.mtime_s = 5;
    req.entry_id = eid;
    req.path = path;
    req.target_id = 101;
    ClientReply reply = client.Request(req, to101);
    const auto* resp = reply.As<SetLocalAttrRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr();
    EXPECT_EQ(resp->result, OrvuErr::OK);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(oss_.store().Get(eid, 101).has_value());
  }
  std::filesystem::remove_all(dir);
}

// Works on raw bytes, because the client's own encoder would write a correct length.
TEST_F(TestOssTest, RefusesMessagesThatLieAboutTheirLength) {
  TestClient client(kOssIp, oss_.port());
  SimpleMsg req(kClose);
  std::vector<char> bytes = TestClient::Encode(req);
  // The three lengths are zero, one byte less than a header, and one byte more than the server
  // accepts, so both bounds are tested right at their edge.
  for (uint32_t len : {0u, kMsgHeaderLen - 1, TestOss::kMaxMsgLen + 1}) {
    SCOPED_TRACE(len);
    TestClient liar(kOssIp, oss_.port());
    std::vector<char> lying = bytes;
    // The length sits in the first four bytes, lowest byte first: 0x0102 would be written as 02 01
    // 00 00.
    for (int i = 0; i < 4; ++i) lying[i] = static_cast<char>(len >> (8 * i));
    // A new connection is needed for each length, since the server closes the one that lied.
    EXPECT_EQ(liar.RequestRaw(lying, 5000).status, ClientReply::kClosed);
  }
  // The refused messages leave no record, so the lengths are rejected before a request is taken
  // in. The client opened at the start is still served afterwards.
  EXPECT_EQ(oss_.records().size(), 0u);
  EXPECT_EQ(Ask(client, kClose, 1).type(), 3008);

  // A cut request keeps its connection waiting for the rest; stopping still ends it.
  TestClient cut(kOssIp, oss_.port());
  // Only the first 20 bytes go out. The server cannot tell this from a slow sender, so it neither
  // answers nor closes, and the client times out.
  ASSERT_TRUE(cut.SendRaw(std::vector<char>(bytes.begin(), bytes.begin() + 20)));
  EXPECT_EQ(cut.Receive(100).status, ClientReply::kTimeout);
  oss_.Stop();
  EXPECT_EQ(cut.Receive(5000).status, ClientReply::kClosed);
  // The one record is the complete close sent above; the cut request did not become a record.
  EXPECT_EQ(oss_.records().size(), 1u);
}

// In memory, too, a cut past what the store holds is refused (it answered OK and cut nothing).
TEST_F(TestOssTest, InMemoryCutsRefuseLengthsTheStoreCannotHold) {
  TestClient client(kOssIp, oss_.port());
  TruncLocalFileMsg trunc;
  trunc.entry_id = "E7";
  // No path is set, because the store finds a chunk by entry id and target alone.
  trunc.target_id = 101;
  SendOpts to;
  to.target_id = 101;
  // The first cut creates the chunk at 100 bytes. The other two are refused with different errors,
  // one past the upper bound and one below zero, and the size must still read 100 after each.
  const std::pair<int64_t, OrvuErr> cuts[] = {
      {100, OrvuErr::OK},
      {static_cast<int64_t>(OssChunkStore::kMaxChunkLen) + 1, OrvuErr::ArgumentTooLarge},
      {-5, OrvuErr::InvalidArgument},
  };
  for (const auto& [len, result] : cuts) {
    trunc.local_pos = len;
    ClientReply r = client.Request(trunc, to);
    const auto* resp = r.As<TruncLocalFileRespMsg>();
    ASSERT_NE(resp, nullptr) << r.ToStr();
    EXPECT_EQ(resp->result, result) << len;
    ASSERT_TRUE(oss_.store().Get("E7", 101).has_value());
    EXPECT_EQ(oss_.store().Get("E7", 101)->attrs.size, 100) << len;
  }
}

TEST(OssChunkStoreTest, KeepsSizesAttributesAndDataPerEntryAndTarget) {
  OssChunkStore store;
  // Two bytes at offset 10 make the chunk 12 bytes long. The write at offset 0 that follows falls
  // inside it, so the size stays 12 and the byte at 10 survives.
  ASSERT_TRUE(store.Write("E1", 5, 10, {'a', 'b'}));
  ASSERT_TRUE(store.Write("E1", 5, 0, {'x'}));
  // The same entry on another target is a chunk of its own; this call does not touch the size or
  // version on target 5.
  ASSERT_TRUE(store.SetSize("E1", 6, 1000));
  auto c = store.Get("E1", 5);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->attrs.size, 12);
  // Twelve bytes round up to one block.
  EXPECT_EQ(c->attrs.blocks, 1u);
  // Each chunk counts its own changes: two writes on target 5 give version 2.
  EXPECT_EQ(c->attrs.ver, 2u);
  EXPECT_EQ(c->data[0], 'x');
  EXPECT_EQ(c->data[10], 'a');
  EXPECT_EQ(store.Get("E1", 6)->attrs.size, 1000);
  EXPECT_FALSE(store.Get("E2", 5).has_value());

  // Cutting keeps the head; attributes change all but size and go up a version.
  ASSERT_TRUE(store.SetSize("E1", 5, 1));
  DynamicFileAttribs attrs;
  attrs.size = 99;
  attrs.mtime_s = 5;
  // The size 99 passed in is ignored, while the modification time is taken over. The cut made
  // version 3 and this call makes 4.
  ASSERT_TRUE(store.SetAttrs("E1", 5, attrs));
  // Setting attributes does not create a chunk; an unknown entry is reported as false.
  EXPECT_FALSE(store.SetAttrs("E9", 5, attrs));
  c = store.Get("E1", 5);
  EXPECT_EQ(c->data, std::vector<char>{'x'});
  EXPECT_EQ(c->attrs.size, 1);
  EXPECT_EQ(c->attrs.mtime_s, 5);
  EXPECT_EQ(c->attrs.ver, 4u);

  // Sizes past the bound are refused and change nothing.
  EXPECT_FALSE(store.Write("E1", 5, OssChunkStore::kMaxChunkLen, {'y'}));
  // Here offset plus length wraps round to 0, so a bound check on the plain sum would let it
  // through.
  EXPECT_FALSE(store.Write("E1", 5, UINT64_MAX, {'y'}));
  EXPECT_FALSE(store.SetSize("E3", 5, OssChunkStore::kMaxChunkLen + 1));
  EXPECT_EQ(store.Get("E1", 5)->attrs.ver, 4u);
  EXPECT_TRUE(store.Remove("E1", 6));
  EXPECT_FALSE(store.Remove("E1", 6));
  // Only E1 on target 5 is left, which also shows that the refused SetSize did not create E3.
  EXPECT_EQ(store.size(), 1u);
}

TEST(TestMgrOssTest, PublishesTheOssWithItsTargetsStatesGroupsAndPool) {
  TestOss oss(kOssIp);
  testpeers::TestMgr mgr("10.250.0.1");
  testpeers::MgrOss node;
  node.node_id = 3;
  node.addr = kOssIp;
  node.tcp_port = oss.port();
  node.udp_port = 9;
  node.targets = {101, 102, 103, 104};
  // States are keyed by target. The three targets without an entry are published with both states
  // 0.
  node.states[104] = {2, 1};  // down and dirty
  node.groups = {{1, 101, 102}, {2, 103, 104}};
  mgr.PublishOss(node);
  node.states.clear();
  // Group 2 is published again with its master and secondary exchanged, so the replies below show
  // whether the second call updates a group already known.
  node.groups = {{2, 104, 103}};
  // The second call names only two targets and one group, yet the replies still list all four
  // targets and group 1. Publishing a node again updates what it names and removes nothing else.
  node.targets = {103, 104};
  mgr.PublishOss(node);  // again: the same lists, 104 back up and master of group 2

  TestClient client("10.250.0.1", mgr.tcp_port(), {NodeType::kMds, 1, "", true, 0, 5000});
  GetNodesMsg nodes(static_cast<uint32_t>(NodeType::kOss));
  ClientReply reply = client.Request(nodes);
  const auto* list = reply.As<GetNodesRespMsg>();
  ASSERT_NE(list, nullptr) << reply.ToStr();
  ASSERT_EQ(list->nodes.size(), 1u);
  EXPECT_EQ(list->nodes[0]->num_id(), 3u);
  EXPECT_EQ(list->nodes[0]->port_tcp(), oss.port());
  // The address is read through the connection pool, so the pool has to be there before its
  // interface list is looked at.
  ASSERT_NE(list->nodes[0]->conn_pool(), nullptr);
  EXPECT_EQ(list->nodes[0]->conn_pool()->nic_list().front().ip.ToStr(), kOssIp);

  SimpleMsg mappings(1025);
  reply = client.Request(mappings);
  const auto* map = reply.As<GetOsdMappingsRespMsg>();
  ASSERT_NE(map, nullptr) << reply.ToStr();
  EXPECT_EQ(map->osd_ids.get(), (std::list<uint16_t>{101, 102, 103, 104}));
  // Runs parallel to the target list, so node 3 appears once for each target. Four entries also
  // show that publishing 103 and 104 twice made no duplicates.
  EXPECT_EQ(map->node_ids.get(), (std::list<uint32_t>{3, 3, 3, 3}));

  SimpleIntMsg states(1053, static_cast<uint32_t>(NodeType::kOss));
  reply = client.Request(states);
  const auto* s = reply.As<GetStatesAndMirrorGroupsRespMsg>();
  ASSERT_NE(s, nullptr) << reply.ToStr();
  EXPECT_EQ(s->group_ids.get(), (std::list<uint16_t>{1, 2}));
  // The three group lists belong together by position: group 2 now has 104 as master and 103 as
  // secondary, the reverse of the first call.
  EXPECT_EQ(s->master_ids.get(), (std::list<uint16_t>{101, 104}));
  EXPECT_EQ(s->secondary_ids.get(), (std::list<uint16_t>{102, 103}));
  EXPECT_EQ(s->target_ids.get(), (std::list<uint16_t>{101, 102, 103, 104}));
  // The last entry is target 104. It was published as 2 and 1 at first, and the second call, made
  // with the states cleared, brings both back to 0.
  EXPECT_EQ(s->reach_states.get(), (std::list<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(s->consistency_states.get(), (std::list<uint8_t>{0, 0, 0, 0}));

  SimpleMsg pools(1066);
  reply = client.Request(pools);
  const auto* p = reply.As<GetPoolRespMsg>();
  ASSERT_NE(p, nullptr) << reply.ToStr();
  ASSERT_EQ(p->pools.get().size(), 1u);
  const PoolRecord& pool = p->pools.get()[0];
  EXPECT_EQ(pool.id, 1);
  EXPECT_EQ(pool.osds, (std::set<uint16_t>{101, 102, 103, 104}));
  EXPECT_EQ(pool.osd_pools.layers[0].ids, (std::list<uint16_t>{101, 102, 103, 104}));
  // The grouped targets are keyed by node id, so all four sit under node 3.
  EXPECT_EQ(pool.osd_pools.grouped[0].at(3), (std::list<uint16_t>{101, 102, 103, 104}));
  EXPECT_EQ(pool.osd_pools.osd_to_node.at(104), 3u);
  EXPECT_EQ(pool.mirror_groups, (std::set<uint16_t>{1, 2}));
  // Groups from both calls end up in the same pool, each listed once although group 2 was
  // published twice.
  EXPECT_EQ(pool.mirror_layers[0].ids, (std::list<uint16_t>{1, 2}));
}

}  // namespace
