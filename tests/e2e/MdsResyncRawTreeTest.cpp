// The secondary's raw-tree receiver (2115) against the real orvu-mds: server 2 is the master of
// group 1 and server 1 its secondary, and a test client that connects from server 2's address
// and names itself server 2 plays the master's tree syncer after an accepted resync start.
// Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/net/message/EncDec.h"
#include "common/net/message/Encoder.h"
#include "common/net/message/OssResyncStartedMsg.h"
#include "common/net/message/ResyncRawInodesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "mds/kv/KvConstants.h"
#include "mds/resync/SyncSlaveBase.h"
#include "mds/storage/DiskDentryAndFileInode.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"

namespace {

using e2e::Slurp;
using kv::FileType;
using testpeers::ClientReply;
using testpeers::TestClient;
using Bytes = std::vector<char>;
using Xattrs = std::vector<std::pair<std::string, std::string>>;

constexpr int kWaitMs = 60000;
// This kind's packets carry the name, the entry id and the encoded record, in that order. It is
// cast from a number here, as are kind 4 and the unknown kind 7 used further down.
constexpr FileType kInlined = static_cast<FileType>(3);
constexpr uint16_t kInodesHash = ResyncRawInodesMsg::kFlagInodesHash | ResyncRawInodesMsg::kFlagCasefold;
constexpr uint16_t kDentriesDir = ResyncRawInodesMsg::kFlagDentriesDir | ResyncRawInodesMsg::kFlagCasefold;

// Builds one stream packet: a 32-bit length, then the fields in argument order. The length covers
// the fields only, so n bytes of fields give an n + 4 byte buffer. The argument types take part in
// the encoding, and make_tuple would turn a string literal into a const char*, so callers wrap
// names in std::string.
template <class... F>
Bytes Packet(const F&... fields) {
  const auto t = std::make_tuple(fields...);
  const uint64_t n = resyncpkt::MeasureFields(t);
  Bytes out(n + 4);
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  enc.Put<uint32_t>(static_cast<uint32_t>(n));
  resyncpkt::PutFields(enc, t);
  return out;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The packet of kind 4, which holds a list of names instead of one entry. An encoder without a
// buffer runs first just to learn the size. Both passes must put the same fields in the same
// order, or the length prefix and the buffer no longer fit the content.
Bytes DirNames(const std::vector<std::string>& names) {
  Encoder measure;
  measure.Put<uint8_t>(4);
  measure % names;
  Bytes out(measure.position() + 4);
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  enc.Put<uint32_t>(measure.position());
  enc.Put<uint8_t>(4);
  enc % names;
  return out;
}

// The attributes that follow an entry's packet: for each one a 4-byte name length, the name, an
// 8-byte value length and the value, with integers in host byte order. {{"d", "v"}} gives 4 + 1 +
// 8 + 1 + 4 = 18 bytes. An empty list is still the 4-byte end mark, not zero bytes.
Bytes XattrStream(const Xattrs& xattrs) {
  Bytes out;
  auto put = [&out](const void* p, size_t n) {
    out.insert(out.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n);
  };
  for (const auto& [name, value] : xattrs) {
    const uint32_t nl = static_cast<uint32_t>(name.size());
    const uint64_t vl = value.size();
    put(&nl, 4);
    put(name.data(), nl);
    put(&vl, 8);
    put(value.data(), value.size());
  }
  // A name length of zero ends the stream. An empty value is therefore fine, as its name length is
  // not zero, but an empty name would be read as the end.
  const uint32_t end = 0;
  put(&end, 4);
  return out;
}

// A file dentry with its inode inlined; name_only sets the flag that keeps the record in the
// name file.
Bytes InlinedRecord(const std::string& eid, bool name_only = false) {
  DiskDentry d;
  DiskFileInode in(eid);
  d.eid = eid;
  d.entry_type = static_cast<DirEntryType>(2);
  d.owner_node_id = 1;
  d.feature_flags = DiskDentry::kFlagInlined | DiskDentry::kFlagOwner32;
  // With this flag set the record is expected in the name file's own attribute, and no file for
  // the entry id may appear under "#fSiDs#".
  d.is_rof = name_only;
  in.stat.mode = 0100644;
  in.stat.nlink = 1;
  std::shared_ptr<StripePattern> p(StripePattern::Create(StripePatternType::kRaid0, 0x80000, 1, 4));
  p->MutableStripeOsds().assign({101, 102});
  in.pattern = p;
  DiskDentryAndFileInode codec(d, in, nullptr, nullptr, 1, 1, 0);
  char buf[4096];
  // The codec returns the length it used, and only that many bytes go out. The tests compare the
  // stored attribute with the record byte for byte, so the rest of the buffer must not leak in.
  auto [err, len] = codec.EncodeFileInode(buf, sizeof(buf));
  EXPECT_EQ(err, OrvuErr::OK);
  return Bytes(buf, buf + len);
}

// The record of a file whose inode a far link moved into the rof area: not inlined.
Bytes RofRecord(const std::string& eid) {
  DiskDentry d;
  DiskFileInode in(eid);
  d.eid = eid;
  d.entry_type = static_cast<DirEntryType>(2);
  d.owner_node_id = 1;
  // Without kFlagInlined, and encoded by EncodeDentry below instead of EncodeFileInode, the record
  // describes the dentry alone.
  d.feature_flags = DiskDentry::kFlagOwner32;
  d.is_rof = true;
  in.stat.mode = 0100644;
  // Two links: the rof file itself and the one name that points to it. The test checks the same
  // count on disk.
  in.stat.nlink = 2;
  std::shared_ptr<StripePattern> p(StripePattern::Create(StripePatternType::kRaid0, 0x80000, 1, 4));
  p->MutableStripeOsds().assign({101, 102});
  in.pattern = p;
  DiskDentryAndFileInode codec(d, in, nullptr, nullptr, 1, 1, 0);
  char buf[4096];
  auto [err, len] = codec.EncodeDentry(buf, sizeof(buf));
  EXPECT_EQ(err, OrvuErr::OK);
  return Bytes(buf, buf + len);
}

// Folds both response types into one number to compare. The cast through int32_t keeps a negative
// code negative. A timeout, a closed connection or another message type gives -1000 minus the
// status, far from the codes the tests expect, and the failure output still shows which status it
// was.
int64_t Result(const ClientReply& r) {
  if (const auto* m = r.As<ResyncRawInodesRespMsg>()) return static_cast<int32_t>(m->value());
  if (const auto* m = r.As<OssResyncStartedRespMsg>()) return static_cast<int32_t>(m->value());
  return -1000 - static_cast<int>(r.status);
}

std::string Xattr(const std::string& path, const std::string& name) {
  char buf[4096];
  const ssize_t n = getxattr(path.c_str(), name.c_str(), buf, sizeof(buf));
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

// Each test starts its own cluster with StartCluster, then calls AcceptStart, and only then opens
// streams as the master. Files are checked directly in server 1's tree on disk.
class ResyncRawTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  }
  // Called by each test and not by SetUp, because the server arguments differ between tests and
  // must be known before the start.
  void StartCluster(std::vector<std::string> args = {}) {
    e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
    // The reverse of the usual numbering: server 2 is the master, so that server 1, which the
    // clients connect to, is the receiver under test.
    options.groups = {{1, 2, 1}};
    options.root_mirrored = true;
    options.root_id = 1;
    for (std::string& a : args) options.server_args.push_back(std::move(a));
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
  }

  // Connects to server 1 and claims to be metadata node 2 whatever `from` is; only the source
  // address changes. Client(2) matches the claimed node, while Client(1) makes the same claim from
  // server 1's address and is turned away.
  std::unique_ptr<TestClient> Client(unsigned from) {
    TestClient::Options o;
    o.node_type = NodeType::kMds;
    o.node_id = 2;
    o.bind_addr = cluster_->addr(from);
    return std::make_unique<TestClient>(cluster_->addr(1), cluster_->tcp_port(1), o);
  }
  std::unique_ptr<TestClient> Master() { return Client(2); }
  // Has to succeed before any stream is opened. The connection closes on return, and the
  // acceptance outlives it: the streams that follow run on connections of their own.
  void AcceptStart() {
    auto m = Master();
    OssResyncStartedMsg start(1, true);
    testpeers::SendOpts opts;
    opts.timeout_ms = 60000;
    ASSERT_EQ(Result(m->Request(start, opts)), 0);
  }
  // Sends the opening message and reads nothing, so true means only that it was sent. A refusal
  // shows up at the next Receive. With has_xattrs set, the receiver expects an attribute stream
  // after inode, directory and inlined packets, but not after kDentryName or a name list.
  static bool Open(TestClient& c, const std::string& base, uint16_t flags, bool whole_dir, bool has_xattrs = true,
                   bool casefold = false) {
    ResyncRawInodesMsg m;
    m.base_path = base;
    m.whole_dir = whole_dir;
    m.has_xattrs = has_xattrs;
    m.is_casefold = casefold;
    m.set_feature_flags(flags);
    return c.Send(m);
  }
  // Sends the packet and its attribute stream in one write and waits for one ack. -2000 means the
  // send failed, which keeps it apart from the -1000 range of Result. After a refused packet the
  // final reply is still waiting, and the caller has to read it.
  static int64_t Apply(TestClient& c, const Bytes& packet, const Bytes& after = {}) {
    Bytes all = packet;
    all.insert(all.end(), after.begin(), after.end());
    if (!c.SendRaw(all)) return -2000;
    return Result(c.Receive(kWaitMs));
  }
  // A packet of length zero, four zero bytes, closes the stream in good order. The reply to it is
  // the stream's final result.
  static int64_t End(TestClient& c) {
    if (!c.SendRaw(Bytes(4, 0))) return -2000;
    return Result(c.Receive(kWaitMs));
  }
  std::string Replica(const std::string& rel) const { return cluster_->meta_dir(1) + "/replica/" + rel; }

  std::unique_ptr<e2e::MdsCluster> cluster_;
};

TEST_F(ResyncRawTreeTest, InodeAndDirectoryPacketsRewriteFilesAndAttributes) {
  StartCluster();
  AcceptStart();
  {
    // An empty stream with whole_dir makes the directory and its parents.
    auto m = Master();
    ASSERT_TRUE(Open(*m, "inodes/1A/2B", kInodesHash, true));
    EXPECT_EQ(End(*m), 0);
    EXPECT_TRUE(std::filesystem::is_directory(Replica("inodes/1A/2B")));
  }
  // What an earlier copy left: attributes the master no longer has.
  ASSERT_EQ(setxattr(Replica("inodes/1A/2B").c_str(), "user.orvu", "old", 3, 0), 0);
  // Attributes set by hand on the directory and on F1 must vanish later, which shows that a sent
  // attribute stream replaces the old set and does not merge with it.
  ASSERT_EQ(setxattr(Replica("inodes/1A/2B").c_str(), "user.zoXA.gone", "x", 1, 0), 0);
  std::ofstream(Replica("inodes/1A/2B/F1")) << "junk";
  ASSERT_EQ(setxattr(Replica("inodes/1A/2B/F1").c_str(), "user.zoXA.stale", "s", 1, 0), 0);

  auto m = Master();
  ASSERT_TRUE(Open(*m, "inodes/1A", kInodesHash, false));
  // The stream is based at the parent and names "2B" in a directory packet. The record field is
  // empty, so the old "user.orvu" is removed. The last field is the delete flag.
  EXPECT_EQ(Apply(*m, Packet(FileType::kDirectory, std::string("2B"), Bytes(), false), XattrStream({{"d", "v"}})), 0);
  EXPECT_EQ(Xattr(Replica("inodes/1A/2B"), "user.orvu"), "<none>") << "a directory keeps no record not sent";
  EXPECT_EQ(Xattr(Replica("inodes/1A/2B"), "user.zoXA.gone"), "<none>");
  EXPECT_EQ(Xattr(Replica("inodes/1A/2B"), "user.zoXA.d"), "v");
  EXPECT_EQ(End(*m), 0);
  m = Master();
  ASSERT_TRUE(Open(*m, "inodes/1A/2B", kInodesHash, false));
  EXPECT_EQ(Apply(*m, Packet(FileType::kEntryIdOrInode, std::string("F1"), Str("rec1"), false),
                  XattrStream({{"a", "1"}, {"e", ""}})),
            0);
  // F1 held the four bytes "junk" before; an inode file carries its data in attributes only.
  EXPECT_EQ(std::filesystem::file_size(Replica("inodes/1A/2B/F1")), 0u) << "truncated";
  EXPECT_EQ(Xattr(Replica("inodes/1A/2B/F1"), "user.orvu"), "rec1");
  EXPECT_EQ(Xattr(Replica("inodes/1A/2B/F1"), "user.zoXA.a"), "1");
  EXPECT_EQ(Xattr(Replica("inodes/1A/2B/F1"), "user.zoXA.e"), "");
  EXPECT_EQ(Xattr(Replica("inodes/1A/2B/F1"), "user.zoXA.stale"), "<none>");
  EXPECT_EQ(End(*m), 0);

  // Without attribute streams: files keep the attributes they have.
  auto n = Master();
  // The last argument turns attribute streams off, so the packet below goes out alone: the record
  // changes to "rec2" and "user.zoXA.a" stays.
  ASSERT_TRUE(Open(*n, "inodes/1A/2B", kInodesHash, false, false));
  EXPECT_EQ(Apply(*n, Packet(FileType::kEntryIdOrInode, std::string("F1"), Str("rec2"), false)), 0);
  EXPECT_EQ(Xattr(Replica("inodes/1A/2B/F1"), "user.orvu"), "rec2");
  EXPECT_EQ(Xattr(Replica("inodes/1A/2B/F1"), "user.zoXA.a"), "1");
  EXPECT_EQ(End(*n), 0);
}

TEST_F(ResyncRawTreeTest, DentryDirectoriesAreRebuiltFromTheStream) {
  StartCluster();
  AcceptStart();
  const std::string dir = "dentries/3C/4D/D1";
  std::filesystem::create_directories(Replica(dir));
  std::ofstream(Replica(dir + "/old")) << "o";

  auto m = Master();
  ASSERT_TRUE(Open(*m, dir, kDentriesDir, true));
  // The inlined name before the kind 2 of "#fSiDs#": the entry-id directory is made on the way.
  const Bytes rec = InlinedRecord("E1");
  EXPECT_EQ(Apply(*m, Packet(kInlined, std::string("n1"), std::string("E1"), rec), XattrStream({{"x", "1"}})), 0);
  // The old copy went into the stale area: names the stream lacks are gone.
  EXPECT_FALSE(std::filesystem::exists(Replica(dir + "/old")));
  struct stat name_st;
  struct stat id_st;
  // The same inode under both paths proves a hard link, which is why the record and the attributes
  // can be read through the name.
  ASSERT_EQ(stat(Replica(dir + "/n1").c_str(), &name_st), 0);
  ASSERT_EQ(stat(Replica(dir + "/#fSiDs#/E1").c_str(), &id_st), 0);
  EXPECT_EQ(name_st.st_ino, id_st.st_ino);
  EXPECT_EQ(Xattr(Replica(dir + "/n1"), "user.orvu"), std::string(rec.begin(), rec.end()));
  EXPECT_EQ(Xattr(Replica(dir + "/n1"), "user.zoXA.x"), "1");
  // Again: the name already is that file.
  EXPECT_EQ(Apply(*m, Packet(kInlined, std::string("n1"), std::string("E1"), rec), XattrStream({})), 0);
  EXPECT_EQ(Apply(*m, Packet(FileType::kDirectory, std::string("#fSiDs#"), Bytes(), false), XattrStream({})), 0);
  // The boolean after the name says whether the name is linked to a rof file; here it is not, so
  // the record lands in the name file. No attribute stream follows this kind, even though the
  // stream was opened with has_xattrs.
  EXPECT_EQ(Apply(*m, Packet(FileType::kDentryName, std::string("sub"), false, Str("dirdent"), false)), 0);
  EXPECT_EQ(Xattr(Replica(dir + "/sub"), "user.orvu"), "dirdent");
  // A name-only dentry keeps its record in the name file.
  const Bytes own = InlinedRecord("E2", true);
  EXPECT_EQ(Apply(*m, Packet(kInlined, std::string("n2"), std::string("E2"), own), XattrStream({})), 0);
  EXPECT_EQ(Xattr(Replica(dir + "/n2"), "user.orvu"), std::string(own.begin(), own.end()));
  EXPECT_FALSE(std::filesystem::exists(Replica(dir + "/#fSiDs#/E2")));
  EXPECT_EQ(End(*m), 0);

  // Kind 4 is checked and writes nothing.
  {
    auto h = Master();
    ASSERT_TRUE(Open(*h, "dentries/3C", ResyncRawInodesMsg::kFlagDentriesHash | ResyncRawInodesMsg::kFlagCasefold,
                     false));
    EXPECT_EQ(Apply(*h, DirNames({"4D", "4E"})), 0);
    EXPECT_FALSE(std::filesystem::exists(Replica("dentries/3C/4E")));
    EXPECT_EQ(End(*h), 0);
  }

  // Another file at the name: 1, the stream ends and the name stays as it was.
  std::ofstream(Replica(dir + "/n3")) << "other";
  auto f = Master();
  ASSERT_TRUE(Open(*f, dir, ResyncRawInodesMsg::kFlagCasefold, false));
  // "n3" already exists and is not a link of E1's file. The ack carries the error, and the same
  // code comes again as the final reply without End being sent.
  EXPECT_EQ(Apply(*f, Packet(kInlined, std::string("n3"), std::string("E1"), rec), XattrStream({})), 1);
  EXPECT_EQ(Result(f->Receive(kWaitMs)), 1) << "final reply";
  EXPECT_EQ(Slurp(Replica(dir + "/n3")), "other");
  EXPECT_TRUE(std::filesystem::exists(Replica(dir + "/n1"))) << "no feature 4: nothing moved aside";
}

// A name that is one file with its rof inode on the master becomes a link of the rof file, which
// is made when the rof area's stream has not come yet and kept (same inode) when it has.
TEST_F(ResyncRawTreeTest, ARofLinkedNameIsLinkedToItsRofFile) {
  StartCluster();
  AcceptStart();
  const std::string dir = "dentries/3C/4D/D2";
  // Cuts the 8 characters of "replica/", which Replica() puts in front again.
  const std::string there = PersistFS::CalcRofInodePath("E5").substr(8);
  std::filesystem::create_directories(std::filesystem::path(Replica(there)).parent_path());
  // Only E5 has its rof file beforehand. In the loop E4 takes the path where the file has to be
  // made, and E5 the one where it must be kept.
  std::ofstream(Replica(there)).put('r');
  struct stat before {};
  ASSERT_EQ(stat(Replica(there).c_str(), &before), 0);

  auto m = Master();
  ASSERT_TRUE(Open(*m, dir, kDentriesDir, true));
  for (const char* eid : {"E4", "E5"}) {
    SCOPED_TRACE(eid);
    const Bytes rec = RofRecord(eid);
    const std::string name = std::string("n-") + eid;
    EXPECT_EQ(Apply(*m, Packet(FileType::kDentryName, name, true, rec, false)), 0);
    const std::string rof = Replica(PersistFS::CalcRofInodePath(eid).substr(8));
    struct stat name_st {};
    struct stat rof_st {};
    ASSERT_EQ(stat(Replica(dir + "/" + name).c_str(), &name_st), 0);
    ASSERT_EQ(stat(rof.c_str(), &rof_st), 0);
    EXPECT_EQ(name_st.st_ino, rof_st.st_ino);
    EXPECT_EQ(name_st.st_nlink, 2u);
    EXPECT_EQ(Xattr(rof, "user.orvu"), std::string(rec.begin(), rec.end()));
    // Again: the name already is that file.
    EXPECT_EQ(Apply(*m, Packet(FileType::kDentryName, name, true, rec, false)), 0);
  }
  struct stat after {};
  ASSERT_EQ(stat(Replica(there).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the rof file that was there is kept";
  EXPECT_EQ(End(*m), 0);
}

TEST_F(ResyncRawTreeTest, BadPacketsEndTheStream) {
  StartCluster();
  AcceptStart();
  const std::string meta = cluster_->meta_dir(1);
  // Lies next to "replica", outside the tree the receiver may write. From replica/inodes/1A/2B,
  // "../../../../canary" climbs over 2B, 1A, inodes and replica and lands exactly here, so a
  // followed path would change the file.
  std::ofstream(meta + "/canary").put('c');
  struct Case {
    const char* what;
    std::string base;
    Bytes packet;
    int64_t ack;  // 0: no ack, only the final reply
    int64_t result;
  };
  // Two codes occur: 20 for a name or entry id that would lead out of its directory and for an
  // unknown kind, 1 for delete flags and for fields or records that do not decode.
  const Case cases[] = {
      {"delete flag", "inodes/1A/2B", Packet(FileType::kEntryIdOrInode, std::string("F"), Str("r"), true), 1, 1},
      {"rof-linked name with an undecodable record", "dentries/3C/4D/D1",
       Packet(FileType::kDentryName, std::string("n"), true, Str("r"), false), 1, 1},
      {"rof-linked name whose entry id has a slash", "dentries/3C/4D/D1",
       Packet(FileType::kDentryName, std::string("n"), true, RofRecord("../../../canary"), false), 20, 20},
      {"dentry delete flag", "dentries/3C/4D/D1", Packet(FileType::kDentryName, std::string("n"), false, Str("r"), true),
       1, 1},
      {"leading slash", "inodes/1A", Packet(FileType::kEntryIdOrInode, std::string("/" + meta + "/canary"), Str("x"),
                                            false), 20, 20},
      {"dot-dot", "inodes/1A/2B", Packet(FileType::kEntryIdOrInode, std::string("../../../../canary"), Str("x"), false),
       20, 20},
      {"entry id with slash", "dentries/3C/4D/D1",
       Packet(kInlined, std::string("n"), std::string("../../../../../canary"), InlinedRecord("E")), 20, 20},
      {"undecodable inlined record", "dentries/3C/4D/D1", Packet(kInlined, std::string("n"), std::string("E"), Str("zz")),
       1, 1},
      {"unknown kind", "inodes/1A/2B", Packet(static_cast<FileType>(7), std::string("F"), Str("r"), false), 20, 20},
      {"short body", "inodes/1A/2B", Packet(FileType::kEntryIdOrInode, std::string("F")), 1, 1},
      {"bad name list", "dentries/3C", Packet(static_cast<FileType>(4), std::string("x")), 1, 1},
  };
  // Every case needs a new connection, since the server closes the old one after the final reply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Master();
    // Attribute streams are off, so the packet is all there is to send and a refusal can only come
    // from its content.
    ASSERT_TRUE(Open(*m, c.base, ResyncRawInodesMsg::kFlagCasefold, true, false));
    EXPECT_EQ(Apply(*m, c.packet), c.ack);
    EXPECT_EQ(Result(m->Receive(kWaitMs)), c.result) << "final reply";
    EXPECT_EQ(m->Receive(kWaitMs).status, ClientReply::kClosed);
  }
  EXPECT_EQ(Slurp(meta + "/canary"), "c");
  EXPECT_FALSE(std::filesystem::exists(Replica("dentries/3C/4D/D1/n")));

  // A base outside the tree's shapes is refused before any packet.
  {
    auto m = Master();
    ASSERT_TRUE(Open(*m, "../x", kDentriesDir, true));
    EXPECT_EQ(Result(m->Receive(kWaitMs)), 20);
    EXPECT_EQ(m->Receive(kWaitMs).status, ClientReply::kClosed);
  }
  // A packet over the cap is refused unread; the connection closes.
  {
    auto m = Master();
    ASSERT_TRUE(Open(*m, "inodes/1A/2B", kInodesHash, true));
    // One byte over the cap of 1 MiB: 1048577. Just the length is sent and no body, so the reply
    // has to come from the length alone.
    const uint32_t huge = (1u << 20) + 1;
    ASSERT_TRUE(m->SendRaw(Bytes(reinterpret_cast<const char*>(&huge), reinterpret_cast<const char*>(&huge) + 4)));
    EXPECT_EQ(Result(m->Receive(kWaitMs)), 20);
    EXPECT_EQ(m->Receive(kWaitMs).status, ClientReply::kClosed);
  }
  // From anyone else than the accepted master: refused before any packet.
  {
    auto s = Client(1);
    ASSERT_TRUE(Open(*s, "inodes/1A/2B", kInodesHash, true));
    EXPECT_EQ(Result(s->Receive(kWaitMs)), 24);
  }
  // The server still takes streams.
  auto m = Master();
  // The same accepted start still holds after all the refusals above.
  ASSERT_TRUE(Open(*m, "inodes/1A/2C", kInodesHash, true));
  EXPECT_EQ(End(*m), 0);
}

TEST_F(ResyncRawTreeTest, AttributeStreamsWhileXattrsAreOffAreRefused) {
  StartCluster({"enable_client_xattr=false", "enable_client_acl=false"});
  AcceptStart();
  auto m = Master();
  ASSERT_TRUE(Open(*m, "inodes/1A/2B", kInodesHash, true, true));
  // No packet has been sent yet; the opening message with has_xattrs set is enough for the
  // refusal.
  EXPECT_EQ(Result(m->Receive(kWaitMs)), 29);
  EXPECT_FALSE(std::filesystem::exists(Replica("inodes/1A/2B"))) << "refused before anything";
  auto n = Master();
  // The same base and flags without attribute streams go through, so has_xattrs alone caused the
  // refusal above.
  ASSERT_TRUE(Open(*n, "inodes/1A/2B", kInodesHash, true, false));
  EXPECT_EQ(End(*n), 0);
}

}  // namespace
