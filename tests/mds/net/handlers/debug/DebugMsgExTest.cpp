// The debug request (1029) through the server's own factory and handler over a local unix socket
// of uid 0 (an administrative sender): the interpreter's word splitting and refusals, the reply's
// length, and the commands on real session stores and a seeded metadata store.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net/message/DebugMsg.h"
#include "common/net/message/MsgSink.h"
#include "common/net/sock/StandardSocket.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/debug/DebugApp.h"
#include "mds/net/handlers/debug/DebugMsgEx.h"
#include "mds/quota/ExceededQuotaPerOsd.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/StoreApp.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/mds/session/SessionTestSupport.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StoreAppDefaults.h"
#include "tests/support/DebugAppDefaults.h"

namespace {

// Turns a command line into wire bytes, lets the factory parse them, runs the resulting message,
// and takes the reply apart into header fields and text that the tests compare with literal
// strings. Run wraps Deliver, which wraps DeliverWire, so a test can enter with a plain command, a
// chosen reply buffer size or hand-damaged bytes. The handler reaches its stores through a test
// app holding raw pointers to objects owned by the fixture or by a test body. A null pointer there
// presents that part of the server as absent, so each test attaches just what it needs and
// detaches it before the owner goes away.
constexpr const char* kVersion = "9.8.7-debugtest";

// The getters follow the public fields at call time, so a test changes what the next command sees
// by assigning a field. The metadata getters hang on seeder and the map getters on maps: with
// either null, that whole group answers null or an empty string. Nothing but quota_stores is owned
// here.
class DebugTestApp : public msgsrv_test::MsgTestApp, public testsupport::StoreAppDefaults, public testsupport::DebugAppDefaults {
 public:
  SessionStore* session_store() override { return plain; }
  SessionStore* mirrored_session_store() override { return mirrored; }
  MetaStore* store_meta_store() override { return seeder != nullptr ? &seeder->store() : nullptr; }
  MetaKV* meta_kv() override { return seeder != nullptr ? &seeder->kv() : nullptr; }
  std::string meta_dir() override { return seeder != nullptr ? seeder->meta_dir() : ""; }
  ExceededQuotaPerOsd* exceeded_quota_per_osd() override { return &quota_stores; }
  bool quota_enforcement() override { return quota_on; }
  std::string version_str() override { return kVersion; }
  bool enable_debug_delete_sessions() override { return delete_enabled; }
  NodeCapacityPools* mds_layers() override { return maps != nullptr ? &maps->mds_layers : nullptr; }
  PoolStore* pools() override { return maps != nullptr ? &maps->pools : nullptr; }
  NodeStoreServers* mgr_nodes() override { return maps != nullptr ? &maps->mgr_nodes : nullptr; }
  NodeStoreServers* mds_nodes() override { return maps != nullptr ? &maps->mds_nodes : nullptr; }
  NodeStoreServers* oss_nodes() override { return maps != nullptr ? &maps->oss_nodes : nullptr; }

  SessionStore* plain = nullptr;
  SessionStore* mirrored = nullptr;
  testsupport::FileSeeder* seeder = nullptr;
  testsupport::ClusterMapFixture* maps = nullptr;
  ExceededQuotaPerOsd quota_stores;
  bool quota_on = true;
  bool delete_enabled = false;
};

// A sink that is no unix socket. It keeps the bytes of each send as one string and reports the
// full length as sent, so a test can read the reply without a peer.
class Sink : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.emplace_back(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "udp"; }
  std::vector<std::string> sent;
};

// msg_len is the length the header claims, kept apart from text so that tests can check one
// against the other.
struct Reply {
  uint32_t msg_len = 0;
  uint16_t msg_type = 0;
  std::string text;
};

// Copies with memcpy because the offset need not be aligned for a uint32_t. The caller must make
// sure that four bytes exist from at onwards; there is no bounds check.
uint32_t U32(const std::string& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Serializes into a 64 KiB scratch string and then trims it to the returned length, so that size()
// is the exact message size the factory is given. A message that does not fit clears ok and fails
// the test.
std::string Wire(const NetMessage& msg) {
  std::string wire(1 << 16, '\0');
  bool ok = false;
  const uint32_t len = msg.Serialize(wire.data(), static_cast<uint32_t>(wire.size()), &ok);
  EXPECT_TRUE(ok);
  wire.resize(len);
  return wire;
}

class DebugMsgExTest : public ::testing::Test {
 protected:
  // The stores are declared after app_, so their addresses are handed over in the body, once all
  // members are constructed.
  DebugMsgExTest() {
    app_.plain = &plain_;
    app_.mirrored = &mirrored_;
  }
  // The app's pointer is dropped first, then the seeder is destroyed, and the directory it was
  // opened on is removed last. Tests that never called Seed leave dir_ empty and skip the removal;
  // ec keeps a failed removal from throwing in a destructor.
  ~DebugMsgExTest() override {
    app_.seeder = nullptr;
    seeder_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Opt-in, since many tests rely on the replies given without a metadata store. It returns void
  // because the ASSERT macros leave the function with a plain return. mkdtemp replaces the X
  // characters inside tmpl, and dir_ is set straight afterwards so that the destructor also cleans
  // up when a later step fails.
  void Seed() {
    std::string tmpl = ::testing::TempDir() + "debugmsg_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(testsupport::FileSeeder::MakeTrees(dir_), "");
    std::string error;
    seeder_ = testsupport::FileSeeder::Open(dir_, 1, 1, &error);
    ASSERT_NE(seeder_, nullptr) << error;
    Thread::SetCurrentApp(&app_);
    app_.seeder = seeder_.get();
  }

  // The reply to the wire bytes over a root unix socket, or nothing when the factory refused
  // them or no reply came.
  std::optional<Reply> DeliverWire(const std::string& wire, uint32_t bufLen = 1 << 16) {
    std::unique_ptr<NetMessage> in = factory_.CreateMessage(wire.data(), wire.size());
    // The factory reports a refusal through message type 0 and not through a null pointer, so in
    // can be dereferenced here.
    if (in->msg_type() == 0) return std::nullopt;
    StandardSocket* server = nullptr;
    StandardSocket* client = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server, &client);
    std::unique_ptr<StandardSocket> serverOwner(server);
    std::unique_ptr<StandardSocket> clientOwner(client);
    std::vector<char> buf(bufLen);
    // The handler builds its reply in buf, so bufLen is the upper limit of the whole reply, header
    // included.
    NetMessage::RespCtx ctx(server, nullptr, buf.data(), bufLen);
    EXPECT_TRUE(in->Process(ctx));
    std::string got;
    char chunk[8192];
    for (;;) {
      // Process has returned by now, so its reply is already queued in the socket pair.
      // MSG_DONTWAIT makes recv fail at once when nothing is left, which ends the loop where a
      // blocking read would hang.
      const ssize_t n = recv(client->GetFD(), chunk, sizeof(chunk), MSG_DONTWAIT);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    // The smallest reply is the header, a 4-byte text length, no characters and the closing NUL,
    // which makes kMsgHeaderLen + 5 bytes. Anything shorter counts as no reply and also could not
    // be parsed below.
    if (got.size() < kMsgHeaderLen + 5) return std::nullopt;
    Reply r;
    r.msg_len = U32(got, 0);
    std::memcpy(&r.msg_type, got.data() + 16, 2);  // after length, flags and the 8-byte magic
    const uint32_t n = U32(got, kMsgHeaderLen);
    // The byte count must match the text length exactly, so trailing bytes or a second message in
    // the stream would fail here.
    EXPECT_EQ(got.size(), kMsgHeaderLen + 4 + n + 1);
    r.text = got.substr(kMsgHeaderLen + 4, n);
    return r;
  }
  std::optional<Reply> Deliver(const std::string& line, uint32_t bufLen = 1 << 16) {
    return DeliverWire(Wire(DebugMsg(line)), bufLen);
  }
  // A missing reply is recorded as a failure with the command line, and the placeholder text keeps
  // the caller's comparison from touching an empty optional.
  std::string Run(const std::string& line) {
    std::optional<Reply> r = Deliver(line);
    EXPECT_TRUE(r.has_value()) << line;
    return r ? r->text : "<no reply>";
  }

  // A client session of store with the saved outcomes given.
  static void AddClientSession(SessionStore& store, uint32_t id, const std::vector<uint64_t>& seqnos) {
    Session* s = store.RefSession(id, true);
    for (uint64_t n : seqnos) s->AcquireManagedMirroredMsgOutcome(0, n, false);
    store.UnrefSession(s);
  }
  // Like AddClientSession, but for the sessions of metadata servers, which are found by a 64-bit
  // key: the node id in the low 32 bits and a second id in the top 16.
  static void AddPeerSession(SessionStore& store, uint64_t key, const std::vector<uint64_t>& seqnos) {
    Session* s = store.RefMdsSession(key, true);
    for (uint64_t n : seqnos) s->AcquireManagedMirroredMsgOutcome(0, n, false);
    store.UnrefSession(s);
  }
  // Looks the session up without creating it, so that the check does not change the store. The
  // result is 0 both for a missing session and for one without outcomes, so a 0 alone does not
  // tell which it was. For clients the key is cut to 32 bits.
  static size_t Outcomes(SessionStore& store, bool client, uint64_t key) {
    Session* s = client ? store.RefSession(static_cast<uint32_t>(key), false) : store.RefMdsSession(key, false);
    if (s == nullptr) return 0;
    const size_t n = s->GetOutcomeCount();
    store.UnrefSession(s);
    return n;
  }

  DebugTestApp app_;
  session_test::RecordingFileOps ops_;
  SessionStore plain_{&ops_};
  SessionStore mirrored_{&ops_};
  NetMessageFactory factory_;
  std::string dir_;
  std::unique_ptr<testsupport::FileSeeder> seeder_;
};

// Each space ends a word, so two spaces in a row enclose an empty one: "dumpinode  tesk" has an
// empty first argument and answers "Missing eid". Tabs and newlines are ordinary characters and
// become part of the command name, while a trailing space after "cachestats" does no harm. The
// rows run with no seeder and no maps attached, which is why counts are 0 or N/A and "socketconn 2
// 0 0 0" is empty.
TEST_F(DebugMsgExTest, WordsAreSplitAtSpacesAndLookedUpExactly) {
  struct Row {
    std::string line;
    std::string reply;
  };
  const Row rows[] = {
      {"", "Unknown op "},
      {"Version", "Unknown op Version"},
      {"VERSION", "Unknown op VERSION"},
      {"version", kVersion},
      {"version and more words", kVersion},
      {"version\n", "Unknown op version\n"},
      {"cachestats ", "Dirs: 0"},
      {"cachestats\t", "Unknown op cachestats\t"},
      {"refstats", "Dirs: N/A\nFiles: N/A\n"},
      {"dumpinode  tesk", "Missing eid"},
      {"dumpinode", "Missing eid"},
      {"listfilerangelocks", "Invalid or missing parentEntryID"},
      {"listfilerangelocks P1", "Invalid or missing entryID"},
      {"listwinfilerangelocks  E1", "Invalid or missing parentEntryID"},
      {"listfileappendlocks P1", "Invalid or missing entryID"},
      {"listfileentrylocks P1 ", "Invalid or missing entryID"},
      // Ids that cannot name an inode are never looked up.
      {"listfileentrylocks ../../etc E1", "Dir not found: ../../etc"},
      {"dumpinode ../x", "Cant find dir ../x"},
      {"socketconn 3 0 0 0", "Invalid node type"},
      {"socketconn 2 0 0 0", ""},
      {"msgqueuestats", "* [listeners] idle_closed=0 buffer_waits=0 unauth_refused=0 buffered_bytes=0\n"},
      {"quotaexceeded 3 size", "Invalid or missing quota data type argument."},
      {"quotaexceeded 3 gid", "Invalid or missing quota limit type argument."},
      {"quotaexceeded 3 inode gid", "Group IDs with exceeded inode quota:\n8\n40\n"},
      {"quotaexceeded 4 gid inode", "Could not access exceeded quota store, unknow osd id."},
      {"deletemetasessions client 7 6", "deletemetasessions is disabled"},
      {"dumpmetasessions", "sessions_count: 0\n"},
      {"dumpmetasessions client", "client_sessions_count: 0\n"},
  };
  // The ids go in as 40, 8 and the reply lists 8 before 40, so the output is ordered by value and
  // not by insertion. They are stored for storage daemon 3, which leaves 4 unknown.
  std::list<uint32_t> over{40, 8};
  app_.quota_stores.add(3, true)->UpdExceededQuota(&over, QuotaDataType::kGroup, QuotaLimitType::kInode);
  for (const Row& row : rows) {
    std::optional<Reply> r = Deliver(row.line);
    ASSERT_TRUE(r.has_value()) << row.line;
    EXPECT_EQ(r->text, row.reply) << "line '" << row.line << "'";
    EXPECT_EQ(r->msg_type, 1030);
    // 45 bytes surround the text: the 40-byte header, the 4-byte length and the closing NUL. The
    // 21 characters of the refstats reply thus give the 66 checked below.
    EXPECT_EQ(r->msg_len, r->text.size() + 45) << row.line;
  }
  EXPECT_EQ(Deliver("refstats")->msg_len, 66u);
  // The exceeded ids of daemon 3 are still stored, so the changed answer comes from the
  // enforcement switch alone.
  app_.quota_on = false;
  EXPECT_EQ(Run("quotaexceeded 3 gid inode"),
            "No quota exceeded IDs on this storage daemon because quota enforcement isdisabled.");
}

TEST_F(DebugMsgExTest, ReplyTextEndsAtFirstNulAndFitsTheBuffer) {
  // The explicit size keeps the NUL and the characters behind it in the command; without it the
  // string would end at "ab" before it was ever sent. The reply is the 11 characters of "Unknown
  // op " plus 2, hence 13.
  std::optional<Reply> r = Deliver(std::string("ab\0cd", 5));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "Unknown op ab");
  EXPECT_EQ(r->msg_len, 13u + 45);

  // A text beyond the reply buffer is cut, not dropped.
  r = Deliver("version" + std::string(500, 'x'), 300);
  ASSERT_TRUE(r.has_value());
  // A 300-byte buffer leaves 300 - 45 = 255 characters for the text. The full text would have 18 +
  // 500 = 518, so the cut reply fills the buffer to its last byte.
  EXPECT_EQ(r->text, ("Unknown op version" + std::string(500, 'x')).substr(0, 255));
  EXPECT_EQ(r->msg_len, 300u);
}

TEST_F(DebugMsgExTest, HeaderBitsFlagsAndBadPayloadsAreRefused) {
  const std::string good = Wire(DebugMsg("refstats"));
  // The untouched bytes have to work first. Each variant below changes one property of them, so a
  // refusal can be put down to that change.
  ASSERT_TRUE(DeliverWire(good).has_value());
  std::string featured = good;
  featured[4] = 1;  // a feature bit
  EXPECT_FALSE(DeliverWire(featured).has_value());
  // Each flag is set alone, in the last byte of the header's flags word, so one that is accepted
  // cannot hide behind another that is refused.
  for (uint8_t flag : {kMsgFlagForwarded, kMsgFlagSelective, kMsgFlagSeqNo}) {
    std::string flagged = good;
    flagged[7] = static_cast<char>(flag);
    EXPECT_FALSE(DeliverWire(flagged).has_value()) << int(flag);
  }
  std::string unterminated = good;
  // The last byte of the message is the terminator of the command string.
  unterminated.back() = 'x';
  EXPECT_FALSE(DeliverWire(unterminated).has_value());
  // A length beyond the payload.
  std::string longer = good;
  const uint32_t lie = 1000;
  std::memcpy(longer.data() + kMsgHeaderLen, &lie, 4);
  EXPECT_FALSE(DeliverWire(longer).has_value());
  std::string cut = good.substr(0, good.size() - 3);
  const uint32_t cutLen = static_cast<uint32_t>(cut.size());
  // The header's own length is corrected to the shortened size. Otherwise the mismatch between
  // header and buffer could cause the refusal, and the truncated payload would not be what is
  // tested.
  std::memcpy(cut.data(), &cutLen, 4);
  EXPECT_FALSE(DeliverWire(cut).has_value());
}

TEST_F(DebugMsgExTest, OnlyAdministrativeSendersAreServed) {
  LogCapture log;
  const std::string wire = Wire(DebugMsg("deletemetasessions client 7 100"));
  // Deletion is switched on so that the refusal must come from the check of the sender and not
  // from "deletemetasessions is disabled".
  app_.delete_enabled = true;
  AddClientSession(mirrored_, 7, {5});
  std::unique_ptr<NetMessage> in = factory_.CreateMessage(wire.data(), wire.size());
  Sink sink;
  char buf[4096];
  NetMessage::RespCtx ctx(&sink, nullptr, buf, sizeof(buf));
  // A refused sender still gets a proper reply, so Process returns true; the denial shows in the
  // text and in the surviving outcome.
  EXPECT_TRUE(in->Process(ctx));
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0].substr(kMsgHeaderLen + 4, 17), "Permission denied");
  EXPECT_EQ(Outcomes(mirrored_, true, 7), 1u);
  EXPECT_TRUE(log.Contains("DebugMsg")) << log.Read();
  // The same command over the unix socket succeeds, which proves that the command was valid and
  // the session deletable all along.
  EXPECT_EQ(Run("deletemetasessions client 7 100"), "delete sessions successfully\n");
  EXPECT_TRUE(log.Contains("Received a DebugMsg from=")) << log.Read();
}

// The reply holds counts only, with a line just for sessions that have open files: session 4
// appears as "4: 2", while the empty sessions 3 and 9 count only towards the 3 checked. The names
// and flags of the files go to the log.
TEST_F(DebugMsgExTest, ListOpenFilesCountsSessionsAndLogsTheFiles) {
  EXPECT_EQ(Run("listopenfiles"),
            "Found 0 non-mirrored sessions and 0 mirrored sessions.\n\nNon-mirrored sessions:\nMirrored "
            "sessions:\n\nFinal results: 0 open files in 0 checked sessions");
  LogCapture log(kLogInfo);
  AddClientSession(plain_, 3, {});
  Session* s = plain_.RefSession(4, true);
  // AddFile takes a raw pointer, so release() gives up ownership here; the end of the test takes
  // the files back. The 6 and 0 are the access and share flags: 6 is 2 + 4, logged as "W" followed
  // by "RW", and 0 is logged as "NONE".
  s->file_store()->AddFile(
      std::make_unique<SessionFile>(EntryInfo(1, "P1", "E1", "a\nb", DirEntryType::kRegularFile, 0), nullptr, nullptr, 6, 0, false)
          .release());
  s->file_store()->AddFile(
      std::make_unique<SessionFile>(EntryInfo(1, "P1", "E2", "c", DirEntryType::kRegularFile, 0), nullptr, nullptr, 0, 3, false)
          .release());
  plain_.UnrefSession(s);
  AddClientSession(mirrored_, 9, {});
  EXPECT_EQ(Run("listopenfiles"),
            "Found 2 non-mirrored sessions and 1 mirrored sessions.\n\nNon-mirrored sessions:\n4: 2\nMirrored "
            "sessions:\n\nFinal results: 2 open files in 3 checked sessions");
  const std::string text = log.Read();
  // The newline in the name must appear as \x0a, so that a file name cannot start a log line of
  // its own.
  EXPECT_NE(text.find("Open files. peid=P1, eid=E1, filename=a\\x0ab, access_flag=WRW, shared_flag=NONE"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Open files. peid=P1, eid=E2, filename=c, access_flag=, shared_flag=NR"), std::string::npos)
      << text;
  EXPECT_NE(text.find("session_id=3"), std::string::npos);
  // The files go before the store does: the recording ops only note the closes.
  Session* again = plain_.RefSession(4, false);
  std::list<SessionFile*> files;
  std::list<uint32_t> referenced;
  again->file_store()->RemoveAllFiles(&files, &referenced);
  // RemoveAllFiles hands the pointers back to the caller. Each one is wrapped for a single
  // iteration, which deletes the file at the end of it.
  for (SessionFile* f : files) std::unique_ptr<SessionFile> owned(f);
  plain_.UnrefSession(again);
}

// For 5, 6 and 9 the range size is 9 - 5 + 1 = 5, gaps included, while the real size is the 3
// outcomes stored. The memory estimate follows the real size at 52 bytes each: 3 * 52 = 156. A
// session without outcomes shows [0, 0] with size 0, not 1.
TEST_F(DebugMsgExTest, DumpMetaSessionsShowsTheSavedOutcomeRange) {
  AddClientSession(mirrored_, 7, {5, 6, 9});
  AddClientSession(mirrored_, 8, {});
  AddClientSession(plain_, 1, {4});  // not in the mirrored store: not shown
  EXPECT_EQ(Run("dumpmetasessions client"),
            "client_sessions_count: 2\n"
            "client_id: 7\n    seqno_range: [5, 9]\n    seqno_range_size: 5\n    seqno_range_real_size: 3\n"
            "    seqno_range_estimated_mem_bytes: 156\n"
            "client_id: 8\n    seqno_range: [0, 0]\n    seqno_range_size: 0\n    seqno_range_real_size: 0\n"
            "    seqno_range_estimated_mem_bytes: 0\n");
  // The key prints as top 16 bits, dot, low 32 bits; the 0x55 in between is not shown. The casts
  // matter, because shifting a 32-bit value by 32 or 48 is undefined.
  AddPeerSession(mirrored_, (uint64_t{2} << 48) | (uint64_t{0x55} << 32) | 3, {1});
  EXPECT_EQ(Run("dumpmetasessions peers"),
            "sessions_count: 1\nsession_key: 2.3\n    seqno_range: [1, 1]\n    seqno_range_size: 1\n"
            "    seqno_range_real_size: 1\n    seqno_range_estimated_mem_bytes: 52\n");
}

// The number given is an inclusive bound. From 5, 6 and 9, a bound of 4 removes nothing, 6 removes
// two and leaves [9, 9], and 100 removes the rest. A session that exists but has nothing to remove
// gets a different answer from one that does not exist.
TEST_F(DebugMsgExTest, DeleteMetaSessionsDropsOutcomesUpToTheSequenceNumber) {
  app_.delete_enabled = true;
  AddClientSession(mirrored_, 7, {5, 6, 9});
  EXPECT_EQ(Run("deletemetasessions client 7 4"), "not exist less than or equal to seqno=4\n");
  EXPECT_EQ(Outcomes(mirrored_, true, 7), 3u);
  EXPECT_EQ(Run("deletemetasessions client 7 6"), "delete sessions successfully\n");
  EXPECT_EQ(Outcomes(mirrored_, true, 7), 1u);
  EXPECT_EQ(Run("dumpmetasessions client").find("seqno_range: [9, 9]") != std::string::npos, true);
  EXPECT_EQ(Run("deletemetasessions client 7 100"), "delete sessions successfully\n");
  EXPECT_EQ(Outcomes(mirrored_, true, 7), 0u);
  EXPECT_EQ(Run("deletemetasessions client 99 1"), "delete sessions failed, because client_id=99 not exist\n");
  // A session only in the non-mirrored store is not found.
  AddClientSession(plain_, 5, {1});
  EXPECT_EQ(Run("deletemetasessions client 5 1"), "delete sessions failed, because client_id=5 not exist\n");
  EXPECT_EQ(Outcomes(plain_, true, 5), 1u);

  // Peer sessions: low 32 bits and top 16 bits match whatever the middle bits.
  const uint64_t a = (uint64_t{2} << 48) | 3;
  const uint64_t b = (uint64_t{2} << 48) | (uint64_t{0xBEEF} << 32) | 3;
  const uint64_t other = (uint64_t{1} << 48) | 3;
  AddPeerSession(mirrored_, a, {1, 2});
  AddPeerSession(mirrored_, b, {2});
  AddPeerSession(mirrored_, other, {1});
  // The arguments are the low 32 bits, the top 16 bits and the sequence number. Keys a and b both
  // match 3 and 2 and are both emptied; other has 1 on top and keeps its outcome.
  EXPECT_EQ(Run("deletemetasessions mds 3 2 2"), "delete sessions successfully\n");
  EXPECT_EQ(Outcomes(mirrored_, false, a), 0u);
  EXPECT_EQ(Outcomes(mirrored_, false, b), 0u);
  EXPECT_EQ(Outcomes(mirrored_, false, other), 1u);
  EXPECT_EQ(Run("deletemetasessions mds 4 2 2"), "delete sessions failed, because client_id=4 not exist\n");
  // This matches other, whose single outcome 1 lies above the bound 0, so the session is found but
  // nothing is dropped.
  EXPECT_EQ(Run("deletemetasessions mds 3 1 0"), "not exist less than or equal to seqno=0\n");
  EXPECT_EQ(Outcomes(mirrored_, false, other), 1u);
}

// No flags give an empty text for access but "NONE" for sharing. Directory features end each name
// with a comma, the last one too. 0x1FF sets nine bits but yields seven names, so bits without a
// name are left out silently.
TEST_F(DebugMsgExTest, FlagTexts) {
  EXPECT_EQ(debug_text::AccessFlagsStr(0xFF), "RWRWDatds");
  EXPECT_EQ(debug_text::AccessFlagsStr(0), "");
  EXPECT_EQ(debug_text::ShareFlagsStr(0), "NONE");
  EXPECT_EQ(debug_text::ShareFlagsStr(0xF), "NRWD");
  EXPECT_EQ(debug_text::DirFeatureFlagsStr(0x30), "mirror,nano,");
  EXPECT_EQ(debug_text::DirFeatureFlagsStr(0x1FF), "earlysubdirs,statflags,mirror,nano,projid,s3seek,casefold,");
}

TEST_F(DebugMsgExTest, StoreCommandsOnASeededStore) {
  Seed();
  ASSERT_EQ(seeder_->MakeDir({"root", "", "", true}), OrvuErr::OK);
  ASSERT_EQ(seeder_->MakeDir({"D1", "root", "d1", true, 040750, 11, 22}), OrvuErr::OK);
  auto [err, entry] = seeder_->MakeFile({"D1", true, "f"});
  ASSERT_EQ(err, OrvuErr::OK);

  EXPECT_EQ(Run("dumpuseddata 12"), "key: 12:d, value: 0\nkey: 12:f, value: 0\n");

  {
    DirRefOut d = seeder_->RefDir("D1", true);
    ASSERT_NE(d.dir, nullptr);
    std::unique_lock lock(d.dir->lock());
    d.dir->disk_inode().feature_flags = 0x30;
  }
  const std::string inode = Run("dumpinode D1");
  EXPECT_NE(inode.find("entryType: 1\nparentEntryID: root\n"), std::string::npos) << inode;
  // The mode is printed in decimal: octal 040750 is 16384 for the directory type plus 488 for the
  // permissions, 16872. Likewise the flags 0x30 appear as 48 below.
  EXPECT_NE(inode.find("\nmode: 16872\nuid: 11\ngid: 22\n"), std::string::npos) << inode;
  EXPECT_NE(inode.find("\nfeatureFlags: 48\nfeatureFlagsStr: mirror,nano,\nnumSubdirs: 0\nnumSubfiles: 1\n"),
            std::string::npos)
      << inode;
  EXPECT_EQ(Run("dumpinode NOPE"), "Cant find dir NOPE");
  const std::string cache = Run("cachestats");
  // Asserted and not just expected, since stoul would throw on a text that lacks a number after
  // the 6-character prefix.
  ASSERT_EQ(cache.rfind("Dirs: ", 0), 0u);
  EXPECT_GE(std::stoul(cache.substr(6)), 1u);

  EXPECT_EQ(Run("listfilerangelocks D1 NOPE 1"), "FileID not found: NOPE");
  EXPECT_EQ(Run("listfileappendlocks D1 NOPE 1"), "FileID not exists: NOPE");
  EXPECT_EQ(Run("listfileentrylocks D2 " + entry.entry_id), "Dir not found: D2");
  FileRefOut f = seeder_->RefFile(entry);
  ASSERT_NE(f.file, nullptr);
  // The last word is a boolean, spelled differently in each of these four calls: yes, on, 1 and
  // true. The expected text comes from the inode itself, so the test does not depend on how locks
  // are formatted.
  EXPECT_EQ(Run("listfilerangelocks D1 " + entry.entry_id + " yes"), f.file->flockRangeGetAllAsStr());
  EXPECT_EQ(Run("listwinfilerangelocks D1 " + entry.entry_id + " on"), f.file->winFlockRangeGetAllAsStr());
  EXPECT_EQ(Run("listfileentrylocks D1 " + entry.entry_id + " 1"), f.file->flockEntryGetAllAsStr());
  EXPECT_EQ(Run("listfileappendlocks D1 " + entry.entry_id + " true"), f.file->flockAppendGetAllAsStr());
}

TEST_F(DebugMsgExTest, PoolsAndConnectionPoolsOfTheClusterMaps) {
  testsupport::ClusterMapFixture maps(1);
  maps.AddPool(4, "fast");
  maps.AddNode({NodeType::kMgr, 1, "127.0.0.1", 8001, 8002});
  maps.AddNode({NodeType::kMds, 1, "127.0.0.1", 9001, 9002});
  maps.AddNode({NodeType::kMds, 2, "127.0.0.1", 9003, 9004});
  maps.AddNode({NodeType::kOss, 5, "127.0.0.1", 7001, 7002});
  maps.AddNode({NodeType::kOss, 6, "127.0.0.1", 7003, 7004});
  maps.AddTarget({101, 5});
  // The third value puts target 102 into pool 4; target 101 leaves it out.
  maps.AddTarget({102, 6, 4});
  app_.maps = &maps;

  std::string expected = "META POOLS STATE: \n" + maps.mds_layers.GetStateAsStr() + "\n";
  const auto pools = maps.pools.GetPoolAsVec();
  // One pool was added above; the other comes with the fixture's own map.
  ASSERT_EQ(pools.size(), 2u);
  for (const auto& p : pools) {
    expected += "STORAGE CAPACITY POOLS STATE (POOL ID: " + std::to_string(p->GetId()) + "): \n" +
                p->osd_layers->GetStateAsStr() + "\n";
  }
  // A second pass over the pools is needed because the report lists the capacity state of all
  // pools before the first mirror state.
  for (const auto& p : pools) {
    expected += "STORAGE MIRROR CAPACITY POOLS STATE (POOL ID: " + std::to_string(p->GetId()) + "): \n" +
                p->mirror_layers->GetStateAsStr() + "\n";
  }
  EXPECT_EQ(Run("listpools"), expected);

  const std::string oss = maps.oss_nodes.SocketConn(0, false, false);
  // An empty text is also the answer for an unknown node or a missing store, so the comparisons
  // below would prove little if this were empty.
  ASSERT_FALSE(oss.empty());
  // The words are node type, node id and two booleans. Type 1 selects the metadata nodes, 2 the
  // storage nodes and 4 the management nodes; id 0 stands for all nodes of the type. Node 9 does
  // not exist and gives an empty reply, not an error.
  EXPECT_EQ(Run("socketconn 2 0 0 0"), oss);
  EXPECT_EQ(Run("socketconn 2 6 no yes"), maps.oss_nodes.SocketConn(6, false, true));
  EXPECT_EQ(Run("socketconn 2 9 0 0"), "");
  EXPECT_EQ(Run("socketconn 1 2 1 1"), maps.mds_nodes.SocketConn(2, true, true));
  EXPECT_EQ(Run("socketconn 4 0 0 0"), maps.mgr_nodes.SocketConn(0, false, false));
  // Type 0 reports every node of the three stores; the node id is not used.
  EXPECT_EQ(Run("socketconn 0 5 0 0"), maps.mgr_nodes.SocketConn(0, false, false) +
                                           maps.mds_nodes.SocketConn(0, false, false) + oss);
  // A negative type is refused like the unassigned type 3 and is not wrapped to some other number.
  EXPECT_EQ(Run("socketconn -1 0 0 0"), "Invalid node type");
  // maps is local to this test while app_ lives on in the fixture, so the pointer is cleared
  // before its target is destroyed.
  app_.maps = nullptr;
}

}  // namespace
