// The secondary's side of a resync against the real orvu-mds: the test mgr makes server 2 the
// master of group 1 and server 1 its secondary, and a test client that connects from server 2's
// address and names itself server 2 plays the master: the resync start (2087) and the
// operation-log record stream (2149). Runs inside scripts/netns-run; skips elsewhere.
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

#include "common/net/message/Encoder.h"
#include "common/net/message/OssResyncStartedMsg.h"
#include "common/net/message/RecycleKv.h"
#include "common/net/message/ResyncKVLogMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RecycleKv.h"
#include "mds/kv/RedoRmDirEntry.h"
#include "mds/resync/SyncSlaveBase.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::TestClient;
using kv::FileType;
using kv::KvOpType;
using kv::LogType;
using Bytes = std::vector<char>;
using Xattrs = std::vector<std::pair<std::string, std::string>>;

constexpr int kWaitMs = 60000;

template <class... F>
Bytes Record(const F&... fields) {
  const auto t = std::make_tuple(fields...);
  const uint64_t n = resyncpkt::MeasureFields(t);
  Bytes out(n + 4);
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  enc.Put<uint32_t>(static_cast<uint32_t>(n));
  resyncpkt::PutFields(enc, t);
  return out;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The value of the rmdir redo record of name dir (id eid) in directory peid.
std::string RmDirRecordOf(const std::string& peid, const std::string& eid, bool mirrored) {
  const RedoRmDirEntry e{peid, eid, "d", mirrored, 1700000000, "/x/d"};
  auto [buf, len] = EncodeIntoNewBuffer(e, CallContext{"test", eid});
  return std::string(buf.get(), static_cast<size_t>(len));
}

// An attribute substream (names without the local prefix), ended by its u32 0.
Bytes XattrStream(const Xattrs& xattrs) {
  Bytes out;
  auto put = [&out](const void* p, size_t n) { out.insert(out.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n); };
  for (const auto& [name, value] : xattrs) {
    const uint32_t nl = static_cast<uint32_t>(name.size());
    const uint64_t vl = value.size();
    put(&nl, 4);
    put(name.data(), nl);
    put(&vl, 8);
    put(value.data(), value.size());
  }
  const uint32_t end = 0;
  put(&end, 4);
  return out;
}

Bytes Inode(FileType t, const std::string& path, const std::string& content, bool del, bool casefold = false) {
  return Record(LogType::kFileOp, t, path, Str(content), del, casefold);
}

int64_t Result(const ClientReply& r) {
  if (const auto* m = r.As<ResyncKVLogRespMsg>()) return static_cast<int32_t>(m->value());
  if (const auto* m = r.As<OssResyncStartedRespMsg>()) return static_cast<int32_t>(m->value());
  return -1000 - static_cast<int>(r.status);
}

std::string Xattr(const std::string& path, const std::string& name) {
  char buf[256];
  const ssize_t n = getxattr(path.c_str(), name.c_str(), buf, sizeof(buf));
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

class ResyncSecondaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
    options.groups = {{1, 2, 1}};
    options.root_mirrored = true;
    options.root_id = 1;
    options.seed = [](unsigned n, const std::string& meta) -> std::string {
      if (n != 1) return "";
      MetaKV kv(kv::MetaKVOptions{meta, {}});
      kv.Init(meta + "/meta.db");
      if (kv.Put(kv::kCfRofInfo, "before", "1") != OrvuErr::OK) return "cannot seed the database";
      std::ofstream(meta + "/canary").put('c');
      return "";
    };
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
  }

  std::unique_ptr<TestClient> Master() {
    TestClient::Options o;
    o.node_type = NodeType::kMds;
    o.node_id = 2;
    o.bind_addr = cluster_->addr(2);
    return std::make_unique<TestClient>(cluster_->addr(1), cluster_->tcp_port(1), o);
  }
  // Connects from server 1's own address: not the master's.
  std::unique_ptr<TestClient> Stranger() {
    TestClient::Options o;
    o.node_type = NodeType::kMds;
    o.node_id = 2;
    o.bind_addr = cluster_->addr(1);
    return std::make_unique<TestClient>(cluster_->addr(1), cluster_->tcp_port(1), o);
  }
  int64_t Start(TestClient& c, uint16_t osd, bool full = true) {
    OssResyncStartedMsg m(osd, full);
    // Rebuilding the database under the sanitizers on a loaded machine can take a while.
    testpeers::SendOpts opts;
    opts.timeout_ms = 60000;
    return Result(c.Request(m, opts));
  }
  // Opens a stream; true when the request went out.
  static bool Open(TestClient& c, bool has_xattrs, uint16_t flags = 3) {
    ResyncKVLogMsg m;
    m.has_xattrs = has_xattrs;
    m.set_feature_flags(flags);
    return c.Send(m);
  }
  static int64_t Apply(TestClient& c, const Bytes& record, const Bytes& after = {}) {
    Bytes all = record;
    all.insert(all.end(), after.begin(), after.end());
    if (!c.SendRaw(all)) return -2000;
    return Result(c.Receive(kWaitMs));
  }
  static int64_t End(TestClient& c) {
    if (!c.SendRaw(Bytes(4, 0))) return -2000;
    return Result(c.Receive(kWaitMs));
  }
  std::string Replica(const std::string& rel) const { return cluster_->meta_dir(1) + "/replica/" + rel; }
  std::string Log() const { return Slurp(cluster_->log_path(1)); }

  std::unique_ptr<e2e::MdsCluster> cluster_;
};

TEST_F(ResyncSecondaryTest, TheStartIsTakenOnlyFromTheMasterAndClearsTheDatabase) {
  auto master = Master();
  auto stranger = Stranger();
  // A stream before any accepted start changes nothing.
  ASSERT_TRUE(Open(*master, false));
  EXPECT_EQ(Result(master->Receive(kWaitMs)), 24);
  master = Master();

  const size_t epochs = Count(Log(), "Increase epoch to peer. sys_epoch=");
  EXPECT_EQ(Start(*master, 9), 5);
  EXPECT_TRUE(Log().find("Refuse to start resync as node id mismatch") != std::string::npos);
  EXPECT_EQ(Count(Log(), "Increase epoch to peer. sys_epoch="), epochs) << "another node's start";
  EXPECT_EQ(Start(*stranger, 1), 24);
  EXPECT_EQ(Count(Log(), "Increase epoch to peer. sys_epoch="), epochs);
  {
    // Server 2 is the group's master: a start there is refused whoever sends it.
    TestClient::Options o;
    o.node_type = NodeType::kMds;
    o.node_id = 1;
    o.bind_addr = cluster_->addr(1);
    TestClient to_master(cluster_->addr(2), cluster_->tcp_port(2), o);
    EXPECT_EQ(Start(to_master, 2), 24);
    EXPECT_NE(Slurp(cluster_->log_path(2)).find("Refuse to start resync as local node is master"), std::string::npos);
  }

  for (bool full : {true, false}) {
    SCOPED_TRACE(full);
    EXPECT_EQ(Start(*master, 1, full), 0);
  }
  EXPECT_EQ(Count(Log(), "Increase epoch to peer. sys_epoch="), epochs + 2);
  EXPECT_TRUE(Log().find("Cache drop all called by OssResyncStartedMsgEx") != std::string::npos);

  ASSERT_EQ(cluster_->StopServer(1), 0);
  const std::string meta = cluster_->meta_dir(1);
  // The needs-resync state reads "not required" (written, then the state).
  const std::string stat = Slurp(meta + "/.resyncstat");
  ASSERT_GE(stat.size(), 1u);
  EXPECT_EQ(stat.back(), 0);
  std::string value;
  {
    std::unique_ptr<MetaKV> kv = cluster_->OpenMetaKV(1);
    ASSERT_TRUE(kv);
    for (int cf = 0; cf < kv::kMdsCfCount; ++cf) {
      std::string first;
      EXPECT_TRUE(kv->SeekToFirst(static_cast<kv::MdsCf>(cf), first));
      EXPECT_TRUE(first.empty()) << kv::kMetaCfNames[cf] << " holds " << first;
    }
  }
  // The second start replaced the first one's backup: it holds the database as the first start
  // left it, which had nothing of the seeded key any more.
  MetaKV backup(kv::MetaKVOptions{meta, {}});
  backup.Init(meta + "/meta.db.backup");
  EXPECT_EQ(backup.Get(kv::kCfRofInfo, "before", &value), OrvuErr::DontExist);
  EXPECT_TRUE(Log().find("Remove old backup path=") != std::string::npos);
}

TEST_F(ResyncSecondaryTest, TheRecordStreamIsAppliedInOrder) {
  auto master = Master();
  ASSERT_EQ(Start(*master, 1), 0);
  // The first start moved the seeded database aside.
  ASSERT_TRUE(Open(*master, true));
  const Xattrs none;

  EXPECT_EQ(Apply(*master, Inode(FileType::kDirectory, "inodes/1A/2B", "", false), XattrStream({{"d", "v"}})), 0);
  EXPECT_EQ(Xattr(Replica("inodes/1A/2B"), "user.zoXA.d"), "v");
  EXPECT_EQ(Apply(*master, Inode(FileType::kEntryIdOrInode, "inodes/1A/2B/F1", "rec1", false),
                  XattrStream({{"a", "1"}, {"e", ""}})),
            0);
  EXPECT_EQ(Xattr(Replica("inodes/1A/2B/F1"), "user.orvu"), "rec1");
  EXPECT_EQ(Xattr(Replica("inodes/1A/2B/F1"), "user.zoXA.a"), "1");
  // Rewritten with fewer attributes: the one not sent again goes.
  EXPECT_EQ(Apply(*master, Inode(FileType::kEntryIdOrInode, "inodes/1A/2B/F1", "rec2", false), XattrStream(none)), 0);
  EXPECT_EQ(Xattr(Replica("inodes/1A/2B/F1"), "user.orvu"), "rec2");
  EXPECT_EQ(Xattr(Replica("inodes/1A/2B/F1"), "user.zoXA.a"), "<none>");
  EXPECT_EQ(Apply(*master, Inode(FileType::kEntryIdOrInode, "inodes/1A/2B/F1", "", true)), 0);
  EXPECT_FALSE(std::filesystem::exists(Replica("inodes/1A/2B/F1")));
  EXPECT_EQ(Apply(*master, Inode(FileType::kEntryIdOrInode, "inodes/1A/2B/F1", "", true)), 0) << "already gone";

  // Dentries: an inlined inode's name as a hard link of its entry-id file, a missing id, an
  // ordinary record, a removal, then the directory with its tree.
  EXPECT_EQ(Apply(*master, Inode(FileType::kDirectory, "dentries/3C/4D/D1", "", false), XattrStream(none)), 0);
  EXPECT_EQ(Apply(*master, Inode(FileType::kEntryIdOrInode, "dentries/3C/4D/D1/#fSiDs#/E1", "inl", false),
                  XattrStream(none)),
            0);
  EXPECT_EQ(Apply(*master, Record(LogType::kFileOp, FileType::kDentryName, std::string("dentries/3C/4D/D1/n1"),
                                  true, std::string("E1"), false)),
            0);
  struct stat st;
  ASSERT_EQ(stat(Replica("dentries/3C/4D/D1/n1").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(Apply(*master, Record(LogType::kFileOp, FileType::kDentryName, std::string("dentries/3C/4D/D1/n2"),
                                  true, std::string("E9"), false)),
            0);
  EXPECT_FALSE(std::filesystem::exists(Replica("dentries/3C/4D/D1/n2")));
  EXPECT_EQ(Apply(*master, Record(LogType::kFileOp, FileType::kDentryName, std::string("dentries/3C/4D/D1/n3"),
                                  false, Str("dent"), false)),
            0);
  EXPECT_EQ(Xattr(Replica("dentries/3C/4D/D1/n3"), "user.orvu"), "dent");
  // An inlined file with a client attribute, its twin then removed (the file moved away while
  // open), then its name with a record of its own (an open file moved over it): the name holds
  // the record alone, not the attribute of the file that had the name before.
  EXPECT_EQ(Apply(*master, Inode(FileType::kEntryIdOrInode, "dentries/3C/4D/D1/#fSiDs#/E4", "inl4", false),
                  XattrStream({{"x", "old"}})),
            0);
  EXPECT_EQ(Apply(*master, Record(LogType::kFileOp, FileType::kDentryName, std::string("dentries/3C/4D/D1/n4"),
                                  true, std::string("E4"), false)),
            0);
  ASSERT_EQ(Xattr(Replica("dentries/3C/4D/D1/n4"), "user.zoXA.x"), "old");
  EXPECT_EQ(Apply(*master, Inode(FileType::kEntryIdOrInode, "dentries/3C/4D/D1/#fSiDs#/E4", "", true)), 0);
  EXPECT_EQ(Apply(*master, Record(LogType::kFileOp, FileType::kDentryName, std::string("dentries/3C/4D/D1/n4"),
                                  false, Str("rof4"), false)),
            0);
  EXPECT_EQ(Xattr(Replica("dentries/3C/4D/D1/n4"), "user.orvu"), "rof4");
  EXPECT_EQ(Xattr(Replica("dentries/3C/4D/D1/n4"), "user.zoXA.x"), "<none>");
  // A name that has its own record on the master while it is still a link of its twin here (the
  // file moved over it, then a new one took the name): the twin keeps its record.
  EXPECT_EQ(Apply(*master, Record(LogType::kFileOp, FileType::kDentryName, std::string("dentries/3C/4D/D1/n1"),
                                  false, Str("own"), false)),
            0);
  EXPECT_EQ(Xattr(Replica("dentries/3C/4D/D1/n1"), "user.orvu"), "own");
  EXPECT_EQ(Xattr(Replica("dentries/3C/4D/D1/#fSiDs#/E1"), "user.orvu"), "inl");
  ASSERT_EQ(stat(Replica("dentries/3C/4D/D1/#fSiDs#/E1").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(Apply(*master, Record(LogType::kFileOp, FileType::kDentryName, std::string("dentries/3C/4D/D1/n1"),
                                  true, std::string(), true)),
            0);
  EXPECT_FALSE(std::filesystem::exists(Replica("dentries/3C/4D/D1/n1")));
  EXPECT_EQ(Apply(*master, Inode(FileType::kDirectory, "dentries/3C/4D/D1", "", true)), 0);
  EXPECT_FALSE(std::filesystem::exists(Replica("dentries/3C/4D/D1")));

  // Column families: tiering, disposal, redo log, recycle bin, export links.
  for (const char* k : {"f1:a", "f1:b", "f1:A", "f1X"}) {
    EXPECT_EQ(Apply(*master, Record(LogType::kTieringOp, KvOpType::kPut, std::string(k), std::string("v"))), 0);
  }
  EXPECT_EQ(Apply(*master, Record(LogType::kTieringOp, KvOpType::kRemove, std::string("f1"), std::string())), 0);
  DisposalEntry disposal;
  disposal.uid = 7;
  EXPECT_EQ(Apply(*master, Record(LogType::kDisposalOp, KvOpType::kPut, std::string("E5"), disposal)), 0);
  // Redo records: only an rmdir of a mirrored parent whose key its value makes is the group's;
  // the master's records of its own plain directories, and malformed ones, are left out while the
  // stream goes on.
  auto redo = [&](const char* key, const std::string& value) {
    return Apply(*master, Record(LogType::kRedoLogOp, KvOpType::kPut, std::string(key), value));
  };
  EXPECT_EQ(redo("rmdir:P1:D1", RmDirRecordOf("P1", "D1", true)), 0);
  EXPECT_EQ(redo("rmdir:P2:D2", RmDirRecordOf("P2", "D2", true)), 0);
  EXPECT_EQ(Apply(*master,
                  Record(LogType::kRedoLogOp, KvOpType::kRemove, std::string("rmdir:P2:D2"), std::string())),
            0);
  EXPECT_EQ(redo("rmdir:P3:D3", RmDirRecordOf("P3", "D3", false)), 0);
  EXPECT_EQ(redo("rmdir:P4:D9", RmDirRecordOf("P4", "D4", true)), 0);
  EXPECT_EQ(redo("rmdir:1", "v1"), 0);
  recycle::RecycleKv bin;
  bin.eid = "R1";
  bin.recycle_id = 1;
  bin.full_path = "/a/R1";
  bin.file_size = 100;
  EXPECT_EQ(Apply(*master, Record(LogType::kRecycleOp, KvOpType::kPut, std::string("R1"), bin)), 0);
  bin.file_size = 150;
  EXPECT_EQ(Apply(*master, Record(LogType::kRecycleOp, KvOpType::kPut, std::string("R1"), bin)), 0);
  for (const char* k : {"L1", "L2"}) {
    EXPECT_EQ(Apply(*master, Record(LogType::kExportLinkOp, KvOpType::kPut, std::string(k), std::string("v"))), 0);
  }
  EXPECT_EQ(Apply(*master, Record(LogType::kExportLinkOp, KvOpType::kRemove, std::string("L2"), std::string("L3"))),
            0);
  EXPECT_EQ(Apply(*master, Record(LogType::kExportLinkOp, static_cast<KvOpType>(7), std::string("L1"),
                                  std::string())),
            1) << "an unknown op of a link export fails";
  // The failed record ended the stream: its final reply follows.
  EXPECT_EQ(Result(master->Receive(kWaitMs)), 1);

  ASSERT_EQ(cluster_->StopServer(1), 0);
  std::unique_ptr<MetaKV> kv = cluster_->OpenMetaKV(1);
  ASSERT_TRUE(kv);
  std::string v;
  EXPECT_EQ(kv->Get(kv::kCfS3File, "f1:a", &v), OrvuErr::DontExist);
  EXPECT_EQ(kv->Get(kv::kCfS3File, "f1:b", &v), OrvuErr::DontExist);
  EXPECT_EQ(kv->Get(kv::kCfS3File, "f1:A", &v), OrvuErr::OK);
  EXPECT_EQ(kv->Get(kv::kCfS3File, "f1X", &v), OrvuErr::OK);
  EXPECT_EQ(kv->Get(kv::kCfDisposal, "E5", &v), OrvuErr::OK);
  EXPECT_EQ(kv->Get(kv::kCfRedoLog, "rmdir:P1:D1", &v), OrvuErr::OK);
  for (const char* gone : {"rmdir:P2:D2", "rmdir:P3:D3", "rmdir:P4:D9", "rmdir:1"}) {
    EXPECT_EQ(kv->Get(kv::kCfRedoLog, gone, &v), OrvuErr::DontExist) << gone;
  }
  recycle::RecycleKv stored;
  ASSERT_EQ(kv->RecycleExist("R1", stored), OrvuErr::OK);
  EXPECT_EQ(stored.file_size, 150u);
  int64_t size = 0, count = 0;
  ASSERT_EQ(kv->Get(kv::kCfRecycle, recycle::GenSizeKey(1), &v), OrvuErr::OK);
  ASSERT_TRUE(recycle::ParseRecycleInt64Value(v, &size));
  EXPECT_EQ(size, 150) << "moved by the difference only";
  ASSERT_EQ(kv->Get(kv::kCfRecycle, recycle::GenCountKey(1), &v), OrvuErr::OK);
  ASSERT_TRUE(recycle::ParseRecycleInt64Value(v, &count));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(kv->Get(kv::kCfLinkExport, "L1", &v), OrvuErr::OK);
  EXPECT_EQ(kv->Get(kv::kCfLinkExport, "L2", &v), OrvuErr::DontExist);
}

TEST_F(ResyncSecondaryTest, BadRecordsEndTheStreamAndTouchNothingOutsideTheTree) {
  auto master = Master();
  ASSERT_EQ(Start(*master, 1), 0);
  const std::string meta = cluster_->meta_dir(1);
  std::filesystem::create_directories(meta + "/replica/inodes");
  std::filesystem::create_directory_symlink(meta, meta + "/replica/inodes/1A");

  struct Case {
    const char* what;
    Bytes record;
    int64_t result;
  };
  const Case cases[] = {
      {"dot-dot", Inode(FileType::kEntryIdOrInode, "inodes/../../canary", "x", false), 20},
      {"leading slash", Inode(FileType::kEntryIdOrInode, "/" + meta + "/canary", "x", false), 20},
      {"NUL", Inode(FileType::kEntryIdOrInode, std::string("inodes/1B/2B/c\0x", 16), "x", false), 20},
      {"symlink out", Inode(FileType::kEntryIdOrInode, "inodes/1A/2B/canary", "x", false), 20},
      {"symlink removal", Inode(FileType::kDirectory, "inodes/1A/2B", "", true), 20},
      {"outside the shapes", Inode(FileType::kEntryIdOrInode, "sessions/1/2/3", "x", false), 20},
      {"id with slash", Record(LogType::kFileOp, FileType::kDentryName, std::string("dentries/1/2/D/n"), true,
                               std::string("../../../../canary"), false), 20},
      {"unknown log type", Record(static_cast<LogType>(9), std::string("x")), 20},
      {"unknown pack type", Record(LogType::kFileOp, static_cast<FileType>(7), std::string("inodes/1/2/3")), 20},
      {"short body", Record(LogType::kFileOp, FileType::kEntryIdOrInode), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Master();
    ASSERT_TRUE(Open(*m, false));
    EXPECT_EQ(Apply(*m, c.record), c.result);
    EXPECT_EQ(Result(m->Receive(kWaitMs)), c.result) << "final reply";
  }
  EXPECT_TRUE(Log().find("Wrong log type 9") != std::string::npos);
  EXPECT_EQ(Slurp(meta + "/canary"), "c");
  EXPECT_TRUE(std::filesystem::is_symlink(meta + "/replica/inodes/1A"));
  EXPECT_FALSE(std::filesystem::exists(meta + "/2B"));

  // A record over the limit is refused before it is read; the connection closes.
  {
    auto m = Master();
    ASSERT_TRUE(Open(*m, false));
    const uint32_t huge = 1u << 30;
    Bytes len(reinterpret_cast<const char*>(&huge), reinterpret_cast<const char*>(&huge) + 4);
    ASSERT_TRUE(m->SendRaw(len));
    EXPECT_EQ(Result(m->Receive(kWaitMs)), 20);
    EXPECT_EQ(m->Receive(kWaitMs).status, ClientReply::kClosed);
  }
  // From anyone else than the accepted master: refused before any record.
  {
    auto s = Stranger();
    ASSERT_TRUE(Open(*s, false));
    EXPECT_EQ(Result(s->Receive(kWaitMs)), 24);
  }
  // An empty stream from the master still works.
  auto m = Master();
  ASSERT_TRUE(Open(*m, false));
  EXPECT_EQ(End(*m), 0);
}

}  // namespace
