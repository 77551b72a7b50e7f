// Extended attributes (2107) and directory stripe patterns (2047) against real orvu-mds
// processes: the create and replace flags over the wire, the switch that turns client attributes
// off, the root's pattern reported to the test mgr (1218) whatever the mgr answers, a root that
// another server owns, and on a mirror pair the forwarded change that leaves the secondary with
// the attribute and the master's four times. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SetDirPatternMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/XAttrMsgs.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirroredDir.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

// The root as the requests here name it: server 1 as owner, no parent, the id "tesk" and no name.
// It names server 1 even when it is sent to server 2.
EntryInfo RootEi() { return EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0); }

// The reply: the result of the typed reply, 1000 + the code of a control reply, else -1.
template <class Resp>
int Result(const ClientReply& reply) {
  // The offset of 1000 keeps a control reply apart from a typed one: a control code of 0 gives
  // 1000, so it cannot pass for the 0 that the tests take as success.
  if (const auto* resp = reply.As<Resp>()) return static_cast<int>(resp->value());
  if (reply.status == ClientReply::kSpecial) return 1000 + static_cast<int>(reply.special_code);
  return -1;
}

// The tests show what the flags mean: 0 sets the attribute whether it exists or not, 1 only
// creates (AlreadyExist when it is there), 2 only replaces (NoDataAvailable when it is not).
int SetXAttr(TestClient& client, const EntryInfo& ei, const std::string& name, const std::string& value,
             uint32_t flags, SendOpts opts = {}) {
  SetXAttrMsg req;
  req.ei = ei;
  req.name = name;
  // Copied by iterators, so an empty string becomes a value of no bytes and a zero byte inside the
  // string would not end it.
  req.value.assign(value.begin(), value.end());
  req.flags = flags;
  return Result<SetXAttrRespMsg>(client.Request(req, opts));
}

int RemoveXAttr(TestClient& client, const EntryInfo& ei, const std::string& name) {
  RemoveXAttrMsg req;
  req.ei = ei;
  req.name = name;
  return Result<RemoveXAttrRespMsg>(client.Request(req));
}

EntryInfo MakeFile(TestClient& client, const std::string& name) {
  MkFileMsg req;
  req.mode = 0100644;
  req.target_count = 2;
  req.pei = RootEi();
  req.name = name;
  SendOpts opts;
  opts.feature_flags = MkFileMsg::kFlagStripeHints;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<MkFileRespMsg>();
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
  // that returns one. Hence the explicit return of an empty entry; the test has failed by then but
  // runs on.
  EXPECT_NE(resp, nullptr) << reply.ToStr();
  if (resp == nullptr) return EntryInfo();
  EXPECT_EQ(resp->result, OrvuErr::OK) << name;
  return resp->entry;
}

StatTime Ctime(TestClient& client, const EntryInfo& ei) {
  StatMsg req(ei);
  SendOpts opts;
  // The comparisons need times finer than a second: PassTime may let only about 10 ms go by, and
  // whole seconds would then often be equal.
  opts.feature_flags = StatMsg::kFlagTimeNs;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<StatRespMsg>();
  EXPECT_NE(resp, nullptr) << reply.ToStr();
  return resp != nullptr ? resp->stat.ctime : StatTime{};
}

// Returns once the wall clock is past t (bounded), so that a time the server sets next is later.
void PassTime(const StatTime& t) {
  // At most 200 naps of 2 ms, so at least 0.4 s, before it gives up. It reports nothing then; the
  // caller's comparison of the times has to show it.
  for (int i = 0; i < 200; ++i) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // The margin is 10 ms: for t = 5 s + 300 ns the loop ends once the clock is past 5,010,000,300
    // ns.
    if (ns > t.sec * 1000000000LL + t.nsec + 10000000LL) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int SetPattern(TestClient& client, const EntryInfo& ei, uint32_t chunk, SendOpts opts = {}) {
  SetDirPatternMsg req;
  req.ei = ei;
  req.pattern = StripePattern::Create(StripePatternType::kRaid0, chunk, 1, 2);
  // The pattern is set as user 0 unless the test names another user, because a request of user
  // 1000 is refused with PermissionDenied. opts is a copy, so the caller's options stay as they
  // were.
  if (!opts.user_id) opts.user_id = 0;
  return Result<SetDirPatternRespMsg>(client.Request(req, opts));
}

// Filters what the mgr has recorded since it started, not since the last call, so a test that
// wants to see "no new report" must compare two counts.
std::vector<testpeers::MgrRecord> PatternReports(testpeers::TestMgr& mgr) {
  std::vector<testpeers::MgrRecord> out;
  for (testpeers::MgrRecord& r : mgr.records()) {
    if (r.type == SetOssPatternMsg::kMsgType) out.push_back(std::move(r));
  }
  return out;
}

TEST(MdsXAttrPatternTest, FlagsRootPatternReportAndOwnership) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));

  // The root's own attributes: create, replace, and the two refusals.
  EXPECT_EQ(SetXAttr(client, RootEi(), "color", "red", 2), static_cast<int>(OrvuErr::NoDataAvailable));
  // The replace before this failed on the absent attribute. Flags 0 now create it, and the next
  // line overwrites it with the same flags.
  EXPECT_EQ(SetXAttr(client, RootEi(), "color", "red", 0), 0) << cluster.Diagnostics(1);
  EXPECT_EQ(SetXAttr(client, RootEi(), "color", "blue", 0), 0);
  EXPECT_EQ(SetXAttr(client, RootEi(), "color", "green", 1), static_cast<int>(OrvuErr::AlreadyExist));
  // The last change of this attribute that succeeds. The end of the test reads the empty value
  // back from the server's tree.
  EXPECT_EQ(SetXAttr(client, RootEi(), "color", "", 2), 0);
  // The length 3 is needed: built from the literal alone, the string would end at the zero byte
  // and be the plain name "a".
  EXPECT_EQ(SetXAttr(client, RootEi(), std::string("a\0b", 3), "x", 0), static_cast<int>(OrvuErr::InvalidArgument));
  // An id that nothing here creates. The attribute request answers DontExist for it, the pattern
  // request further down NotDir.
  EntryInfo missing(1, "tesk", "7F00DEAD", "ghost", DirEntryType::kDirectory, 0);
  EXPECT_EQ(SetXAttr(client, missing, "color", "x", 0), static_cast<int>(OrvuErr::DontExist));

  // A file's attribute set and removed: each renews the file's ctime.
  EntryInfo file = MakeFile(client, "tagged");
  const StatTime made = Ctime(client, file);
  // Without the wait the old and the new ctime could be too close to tell apart, and the check for
  // a later time would prove nothing.
  PassTime(made);
  ASSERT_EQ(SetXAttr(client, file, "tag", "v", 0), 0) << cluster.Diagnostics(1);
  const StatTime set = Ctime(client, file);
  EXPECT_GT(set, made) << "set xattr renews the ctime";
  PassTime(set);
  ASSERT_EQ(RemoveXAttr(client, file, "tag"), 0);
  EXPECT_GT(Ctime(client, file), set) << "remove xattr renews the ctime";

  // The root's pattern on its owner: one report whose payload is the pattern block alone.
  ASSERT_EQ(SetPattern(client, RootEi(), 1 << 20), 0) << cluster.Diagnostics(1);
  // Read with no wait after the client's reply, so this also requires that the server reports to
  // the mgr before it answers the client.
  std::vector<testpeers::MgrRecord> reports = PatternReports(cluster.mgr());
  ASSERT_EQ(reports.size(), 1u);
  {
    const std::vector<char>& b = reports[0].bytes;
    // The header and the four bytes of the length must be there before they are read below.
    ASSERT_GE(b.size(), kMsgHeaderLen + 4);
    // The report does not pass on the client's user id, which SetPattern set to 0.
    EXPECT_EQ(reports[0].header.user_id, 0xFFFFFFFFu);
    EXPECT_EQ(reports[0].header.compat_flags, kCompatFlagDefault);
    uint32_t len = 0;
    std::memcpy(&len, b.data() + kMsgHeaderLen, 4);
    // The length word counts itself: a payload of 24 bytes in all must begin with 24. Anything
    // sent after the block would make the payload longer than this number.
    EXPECT_EQ(len, b.size() - kMsgHeaderLen) << "nothing but the pattern block";
    SetOssPatternMsg decoded;
    // The header goes in first, so that the payload is decoded with the flags it was sent with.
    decoded.header() = reports[0].header;
    ASSERT_TRUE(decoded.DecodePayload(b.data() + kMsgHeaderLen, b.size() - kMsgHeaderLen));
    ASSERT_NE(decoded.pattern, nullptr);
    EXPECT_EQ(decoded.pattern->chunk_size(), 1u << 20);
  }
  // The mgr refuses or drops the connection: the client's result stays OK.
  testpeers::MgrAnswer refuse;
  refuse.kind = testpeers::MgrAnswer::kResult;
  refuse.result = static_cast<uint32_t>(OrvuErr::InternalError);
  cluster.mgr().SetAnswer(SetOssPatternMsg::kMsgType, refuse);
  // Each accepted request has its own chunk size (1, 2, then 4 MiB), so the one found in the tree
  // at the end tells which request was stored last.
  EXPECT_EQ(SetPattern(client, RootEi(), 2 << 20), 0);
  testpeers::MgrAnswer drop;
  drop.kind = testpeers::MgrAnswer::kClose;
  cluster.mgr().SetAnswer(SetOssPatternMsg::kMsgType, drop);
  EXPECT_EQ(SetPattern(client, RootEi(), 4 << 20), 0);
  // Back to the default answer, so that the checks below do not depend on a dropped connection.
  cluster.mgr().SetAnswer(SetOssPatternMsg::kMsgType, testpeers::MgrAnswer());

  // Checks before anything is stored or sent.
  const size_t sent = PatternReports(cluster.mgr()).size();
  // 98304 is 3 * 32768 and not a power of two, unlike the sizes accepted above.
  EXPECT_EQ(SetPattern(client, RootEi(), 98304), static_cast<int>(OrvuErr::InternalError));
  SendOpts as_user;
  as_user.user_id = 1000;
  EXPECT_EQ(SetPattern(client, RootEi(), 1 << 20, as_user), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_EQ(SetPattern(client, missing, 1 << 20), static_cast<int>(OrvuErr::NotDir));
  TestClient other(cluster.addr(2), cluster.tcp_port(2));
  EXPECT_EQ(SetPattern(other, RootEi(), 1 << 20), static_cast<int>(OrvuErr::NotOwner));
  // Compared with the count taken before the refusals, so it does not matter how many reports the
  // dropped connection led to.
  EXPECT_EQ(PatternReports(cluster.mgr()).size(), sent);

  // Stopped before the logs are counted and the tree is opened from disk, so that no server is
  // still writing to them.
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string log = Slurp(cluster.log_path(1));
  // One line for each mgr failure: the refusal gives this one, the closed connection the next. The
  // client saw OK both times, so only the log shows them.
  EXPECT_EQ(Count(log, "Failed to set root pattern err=InternalError"), 1u) << log;
  EXPECT_EQ(Count(log, "Failed to comm with mgr node"), 1u) << log;
  EXPECT_EQ(Count(log, "Received an invalid pattern. chunk_size=98304"), 1u) << log;
  EXPECT_NE(Slurp(cluster.log_path(2)).find("This node does not own the root directory"), std::string::npos);

  std::string error;
  std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(cluster.meta_dir(1), 1, 0, &error);
  ASSERT_NE(s, nullptr) << error;
  DirRefOut root = s->RefDir("tesk", false);
  ASSERT_NE(root.dir, nullptr);
  std::unique_ptr<StripePattern> kept = root.dir->GetStripePatternClone();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->chunk_size(), 4u << 20) << "the last accepted pattern, whatever the mgr said";
  // OK together with length 0 tells a stored empty value from an attribute that is absent.
  xattr::ValueResult color = root.dir->GetXattr(nullptr, "color", 64);
  EXPECT_EQ(color.err, OrvuErr::OK);
  EXPECT_EQ(color.length, 0) << "an empty value is stored with length 0";
}

TEST(MdsXAttrPatternTest, ClientAttributesSwitchedOff) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 1;
  options.server_args.push_back("enable_client_xattr=false");
  options.server_args.push_back("enable_client_acl=false");  // ACLs need extended attributes
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  // The same request with flags 0 succeeds on the root in the test above, so the refusal comes
  // from the configuration.
  EXPECT_EQ(SetXAttr(client, RootEi(), "color", "red", 0), static_cast<int>(OrvuErr::NotSupported));
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_EQ(Count(Slurp(cluster.log_path(1)),
                  "Received a set xattr msg, but client-side extended attributes are disabled in config"),
            1u);
}

// The mirror pair: the attribute of a mirrored directory set through the master reaches the
// secondary with the master's four times; a failed request is not forwarded; a retry of the same
// sequence number is answered from the saved outcome.
TEST(MdsXAttrPatternTest, MirroredDirectoryAttributeAndTimes) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  // The id is fixed beforehand because both members' trees are searched for it after the stop.
  options.entry_ids = {"C3000166"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  std::string error;
  const EntryInfo dir = e2e::MakeMirroredDir(cluster, 1, 2, "C3000166", "xattrs", &error);
  ASSERT_FALSE(dir.entry_id.empty()) << error;

  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  SendOpts first;
  first.seqno = 1;
  // Nothing is marked as done yet, so the outcome of request 1 is still kept when its retry comes.
  // Requests 2 and 3 each name the number before them as done.
  first.seqdone = 0;
  EXPECT_EQ(SetXAttr(client, dir, "color", "red", 0, first), 0) << cluster.Diagnostics();
  // The retry of 1 with another value: the saved OK, nothing changed.
  EXPECT_EQ(SetXAttr(client, dir, "color", "blue", 0, first), 0);
  SendOpts second;
  second.seqno = 2;
  second.seqdone = 1;
  // Create only, on an attribute that request 1 made: the master refuses it, and "green" must
  // appear on neither member.
  EXPECT_EQ(SetXAttr(client, dir, "color", "green", 1, second), static_cast<int>(OrvuErr::AlreadyExist));
  SendOpts third;
  third.seqno = 3;
  third.seqdone = 2;
  EXPECT_EQ(SetPattern(client, dir, 1 << 18, third), 0) << cluster.Diagnostics();

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string master_log = Slurp(cluster.log_path(1));
  const std::string secondary_log = Slurp(cluster.log_path(2));
  EXPECT_EQ(Count(master_log, "Different return codes"), 0u) << master_log;
  EXPECT_EQ(Count(master_log, "Master node needs a resync"), 0u) << master_log;
  // The retry's result 0 would look the same had "blue" been stored. This line and the value "red"
  // below show that the saved outcome was used.
  EXPECT_NE(master_log.find("Will send result saved in session"), std::string::npos) << master_log;
  EXPECT_EQ(Count(secondary_log, "Received a set xattr msg. from="), 0u) << "the refused one stayed on the master";
  EXPECT_EQ(Count(secondary_log, "Failed to update dir timestamps"), 0u) << secondary_log;
  EXPECT_TRUE(PatternReports(cluster.mgr()).empty()) << "only the root is reported";

  std::map<unsigned, StatData> stats;
  for (unsigned n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    // The third argument is the mirror group, 1 here and 0 for the server without a group in the
    // first test.
    std::unique_ptr<testsupport::FileSeeder> s = testsupport::FileSeeder::Open(cluster.meta_dir(n), n, 1, &error);
    ASSERT_NE(s, nullptr) << error;
    DirRefOut d = s->RefDir("C3000166", true);
    ASSERT_NE(d.dir, nullptr);
    d.dir->Stat(stats[n], nullptr, nullptr);
    xattr::ValueResult color = d.dir->GetXattr(nullptr, "color", 64);
    ASSERT_EQ(color.err, OrvuErr::OK);
    // "red" on both members rules out "blue" from the retry and "green" from the refused create.
    EXPECT_EQ(std::string(color.value.begin(), color.value.end()), "red");
    std::unique_ptr<StripePattern> p = d.dir->GetStripePatternClone();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->chunk_size(), 1u << 18);
  }
  // Compared member with member, not with a fixed time: a secondary that stamped the change with
  // its own clock would differ here.
  for (auto member : {&StatData::btime, &StatData::ctime, &StatData::mtime, &StatData::atime}) {
    EXPECT_EQ(stats[1].*member, stats[2].*member);
  }
  // The comparison above would also hold if both members had kept whole seconds only.
  EXPECT_NE(stats[1].ctime.nsec, 0) << "the times travel with nanoseconds";
}

}  // namespace
