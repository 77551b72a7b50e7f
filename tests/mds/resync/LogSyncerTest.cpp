/*
 * Runs a LogSyncer against a scripted secondary inside the test process and compares the packets
 * that arrive with the entries queued and the files on disk. The fixture builds a small metadata
 * tree below a temporary directory and makes it the working directory, so the relative
 * "replica/..." paths resolve there. A test lays out files, starts the secondary, queues log
 * entries, lets the syncer run and joins it, then reads the syncer's counters, the recorded
 * streams, the captured log and the fake job's abort count. The secondary has to be started before
 * the syncer, and the counters are final once Join has returned.
 */
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/Decoder.h"
#include "common/net/message/ResyncKVLogMsg.h"
#include "common/net/message/StripePattern.h"
#include "mds/resync/LogSyncer.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/resync/ResyncJobCtl.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/XattrTk.h"
#include "tests/mds/resync/ResyncNetFixture.h"

using resynctest::ResyncTestApp;
using testpeers::SecondaryAck;
using testpeers::SecondaryPacket;
using testpeers::SecondaryStream;
using testpeers::TestSecondary;

namespace fs = std::filesystem;

namespace {

// The value statfs reports for ext4; ext2 and ext3 share it, so the check in SetUp admits the
// whole ext family and turns away filesystems such as tmpfs.
constexpr long kExt4Magic = 0xEF53;

// Stands in for the resync job that a syncer reports to. Abort just counts, so a test can tell a
// failed stream from a normal end. The fields are atomic because a test may read them while a
// syncer is still running.
class FakeJob : public ResyncJobCtl {
 public:
  void Abort() override { aborts++; }
  bool workers_stopped() const override { return stopped; }
  std::atomic<int> aborts{0};
  // What workers_stopped answers; the debug pause test sets it to show that the pause depends on
  // it.
  std::atomic<bool> stopped{false};
};

// Fills only the file_op part, which is the one that counts for a kFileOp entry. Without an op the
// entry stands for a creation.
kv::LogEntry FileEntry(const std::string& path, kv::FileType type, kv::FileOpType op = kv::FileOpType::kCreated) {
  kv::LogEntry e;
  e.type = kv::LogType::kFileOp;
  e.file_op.path = path;
  e.file_op.type = type;
  e.file_op.op = op;
  return e;
}

std::string Str(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

std::string ReadRecord(const std::string& path) {
  std::vector<char> raw;
  return ResyncHelper::GetRaw(Path(path), raw) == OrvuErr::OK ? Str(raw) : "<none>";
}

class LogSyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once, but TearDown still runs, with root_, old_cwd_ and app_ unset at
    // this point.
    if (!resynctest::InNetns()) GTEST_SKIP() << "needs the test network namespace";
    // The process id keeps test processes running side by side apart; tests within one process
    // reuse the path, hence the removal that follows.
    root_ = fs::path(::testing::TempDir()) / ("logsync_" + std::to_string(getpid()));
    fs::remove_all(root_);
    // MakeFile opens its file without creating parents, so the directory has to be there first.
    fs::create_directories(root_ / "replica/inodes/3A/1F");
    struct statfs sfs {};
    if (statfs(root_.c_str(), &sfs) != 0 || sfs.f_type != kExt4Magic) GTEST_SKIP() << "metadata dir not on ext4";
    // Saved only after both skip checks, so a non-empty old_cwd_ means that the working directory
    // is about to change and has to be restored.
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
    app_ = std::make_unique<ResyncTestApp>();
  }
  void TearDown() override {
    // The secondary was started on app_, so it goes while app_ still exists.
    peer_.reset();
    app_.reset();
    // Leaves the tree before deleting it. Otherwise the process would stand in a removed
    // directory, and the next SetUp would fail when it asks for the current path.
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing out of TearDown.
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // A metadata file with its record and the user xattr a=1.
  static void MakeFile(const std::string& path, const std::string& record) {
    // The temporary stream closes at the end of this statement, so the file exists with its one
    // byte before the attributes are set.
    std::ofstream(path).put('x');
    // A failed ASSERT returns from MakeFile only; the calling test continues with the failure
    // recorded.
    ASSERT_EQ(setxattr(path.c_str(), ResyncHelper::kRawXattrName, record.data(), record.size(), 0), 0);
    ASSERT_EQ(xattr::SetUserXattr(path, "a", "1", 1, 0), OrvuErr::OK);
  }
  // The script is asked for the reply to a packet, given the stream and the packet's index from 0.
  // A test that starts a second secondary first resets peer_ and deletes the node, as both use the
  // same node id.
  void Start(TestSecondary::AckScript script = {}) { peer_ = resynctest::StartSecondary(*app_, std::move(script)); }
  // Replays the entries as a draining syncer does and waits for its end.
  std::unique_ptr<LogSyncer> Replay(const std::vector<kv::LogEntry>& entries, bool drain = true) {
    // Everything is queued and the termination requested before the syncer starts, which makes the
    // outcome independent of thread timing: with drain set, the syncer finds the complete queue
    // and works it off before it ends.
    auto syncer = std::make_unique<LogSyncer>(0, resynctest::kSecondaryId, &job_);
    // Nothing takes entries out before Start, and a push into an overfull queue blocks, so the
    // list has to fit the configured queue size.
    for (const auto& e : entries) syncer->pushOpJournal(e);
    syncer->set_only_terminate_if_idle(drain);
    syncer->TerminateSelf();
    syncer->Start();
    syncer->Join();
    return syncer;
  }
  // Waits up to five seconds for a stream and returns the first one. If none came it records a
  // failure and returns an empty stream, so callers can go on to their own packet checks without
  // indexing into an empty list.
  SecondaryStream TheStream() {
    EXPECT_TRUE(peer_->WaitForStreams(1, 5000));
    auto streams = peer_->streams();
    return streams.empty() ? SecondaryStream() : streams.at(0);
  }

  LogCapture log_;
  fs::path root_;
  // Empty as long as SetUp has not changed the working directory.
  fs::path old_cwd_;
  std::unique_ptr<ResyncTestApp> app_;
  std::unique_ptr<TestSecondary> peer_;
  // Shared by the syncers of a test, so aborts adds up until a test sets it back.
  FakeJob job_;
};

// Twelve entries give ten packets. The table's order is the order of the packets, and rows with
// sent false are skipped when the two are matched. Files are looked up when their packet is built,
// so a creation whose file is gone sends nothing, while a removal is sent even though the file
// still exists.
TEST_F(LogSyncerTest, FileOpsAreReplayedFromTheDiskAsTheyAreNow) {
  MakeFile("replica/inodes/3A/1F/abc", "rec-abc");
  // A dentries directory with an inlined file and a subdirectory.
  const std::string dp = PersistFS::CalcDirDentriesPath("P-1", true);
  // CreateSelf with false also places an entry-id twin of the inlined file in this subdirectory.
  // create_directories returns true only if it made something new, so the assert also shows that
  // the tree started fresh.
  ASSERT_TRUE(fs::create_directories(dp + "/#fSiDs#"));
  // Paths travel without the leading "replica/", so its 8 characters are cut from the expected
  // ones as well.
  const std::string rel = dp.substr(std::string("replica/").size());
  Dentry file(DirEntryType::kRegularFile, "f", "E-1", 3);
  file.set_feature_flags(DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
  file.mutable_inode() = DiskFileInode("E-1");
  std::shared_ptr<StripePattern> pattern = StripePattern::Create(StripePatternType::kRaid0, 0x80000, 1, 2);
  pattern->MutableStripeOsds().assign({101, 102});
  file.mutable_inode().pattern = pattern;
  // Octal for a regular file with permissions rw-r--r--.
  file.mutable_inode().stat.mode = 0100644;
  ASSERT_EQ(file.CreateSelf(dp, false), OrvuErr::OK);
  Dentry sub(DirEntryType::kDirectory, "sub", "D-1", 7);
  // Read back from the packet further down, to show that the record arrived intact.
  sub.set_link_id(55);
  ASSERT_EQ(sub.CreateSelf(dp, false), OrvuErr::OK);
  // A hard link of a rof file: a name file of its own, without an entry-id twin.
  Dentry rof_name(DirEntryType::kRegularFile, "r", "E-2", 3);
  rof_name.set_feature_flags(DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
  rof_name.mutable_inode() = file.mutable_inode();
  ASSERT_EQ(rof_name.CreateSelf(dp, true), OrvuErr::OK);
  Start();

  const struct {
    const char* what;
    kv::LogEntry entry;
    bool sent;
    // Value on the wire: 0 for kEntryIdOrInode, 1 for kDentryName, 2 for kDirectory.
    uint8_t file_type;
    // Expected path on the wire, with superfluous slashes of a dentry path gone:
    // "replica/dentries/1/2/d//n/" becomes "dentries/1/2/d/n".
    std::string path;
    bool isdel;
  } cases[] = {
      {"file", FileEntry("replica/inodes/3A/1F/abc", kv::FileType::kEntryIdOrInode), true, 0, "inodes/3A/1F/abc",
       false},
      {"file gone before its packet", FileEntry("replica/inodes/3A/1F/gone", kv::FileType::kEntryIdOrInode), false, 0, "", false},
      {"removal of a file still on disk",
       FileEntry("replica/inodes/3A/1F/abc", kv::FileType::kEntryIdOrInode, kv::FileOpType::kRemoved), true, 0,
       "inodes/3A/1F/abc", true},
      {"dentry removal", FileEntry("replica/dentries/1/2/d//n/", kv::FileType::kDentryName, kv::FileOpType::kRemoved),
       true, 1, "dentries/1/2/d/n", true},
      {"dentry path without a slash", FileEntry("replica/n", kv::FileType::kDentryName, kv::FileOpType::kRemoved),
       true, 1, "n", true},
      {"inlined dentry", FileEntry(dp + "/f", kv::FileType::kDentryName), true, 1, rel + "/f", false},
      {"dentry with its record", FileEntry(dp + "/sub", kv::FileType::kDentryName), true, 1, rel + "/sub", false},
      {"dentry gone before its packet", FileEntry(dp + "/missing", kv::FileType::kDentryName), false, 0, "", false},
      {"directory", FileEntry(dp, kv::FileType::kDirectory), true, 2, rel, false},
      {"directory whose flags cannot be read", FileEntry("replica/inodes/nodir", kv::FileType::kDirectory), true, 2,
       "inodes/nodir", false},
      {"directory removal", FileEntry("replica/inodes/3A", kv::FileType::kDirectory, kv::FileOpType::kRemoved), true,
       2, "inodes/3A", true},
      {"rof name", FileEntry(dp + "/r", kv::FileType::kDentryName), true, 1, rel + "/r", false},
  };
  std::vector<kv::LogEntry> entries;
  for (const auto& c : cases) entries.push_back(c.entry);
  auto syncer = Replay(entries);
  // Counts 12, not 10: an entry whose file has vanished is done without a packet and is no error
  // either.
  EXPECT_EQ(syncer->synced(), entries.size());
  EXPECT_EQ(syncer->errors(), 0u);
  EXPECT_EQ(job_.aborts, 0);

  SecondaryStream s = TheStream();
  EXPECT_EQ(s.type, ResyncKVLogMsg::kMsgType);
  EXPECT_EQ(s.header.feature_flags, 3);
  EXPECT_EQ(s.header.compat_flags, 1);
  EXPECT_TRUE(s.has_xattrs);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.final_result, 0);
  size_t at = 0;
  for (const auto& c : cases) {
    if (!c.sent) continue;
    // Has to be an ASSERT, since the next line indexes with at; a missing packet would otherwise
    // read past the end.
    ASSERT_LT(at, s.packets.size()) << c.what;
    const SecondaryPacket& p = s.packets[at++];
    EXPECT_TRUE(p.decoded) << c.what;
    EXPECT_EQ(p.kind, 0) << c.what;
    EXPECT_EQ(p.file_type, c.file_type) << c.what;
    EXPECT_EQ(p.path, c.path) << c.what;
    EXPECT_EQ(p.isdel, c.isdel) << c.what;
    // Holds for the unreadable directory too: when its flags can't be read, it goes out as not
    // casefolded.
    EXPECT_FALSE(p.casefold) << c.what;
    // Xattrs follow present inode and directory packets only.
    EXPECT_EQ(p.has_xattr_stream, c.file_type != 1 && !c.isdel) << c.what;
    if (c.isdel) {
      EXPECT_TRUE(p.content.empty()) << c.what;
      // A dentry removal is sent in link form with an empty entry id, which sets it apart from a
      // real link such as packet 4.
      if (c.file_type == 1) {
        EXPECT_TRUE(p.is_link) << c.what;
        EXPECT_EQ(p.link_eid, "") << c.what;
      }
    }
  }
  EXPECT_EQ(at, s.packets.size());
  // Twelve rows less the two vanished files. The fixed indices below rely on this, so a row added
  // to the table or moved shifts them.
  ASSERT_EQ(s.packets.size(), 10u);
  // The rof name goes with its own record, not as a link to a twin the secondary cannot have.
  EXPECT_FALSE(s.packets[9].is_link);
  EXPECT_EQ(Str(s.packets[9].content), ReadRecord(dp + "/r"));
  EXPECT_EQ(Str(s.packets[0].content), "rec-abc");
  // Just the user attribute a. The record is stored as an attribute as well but travels as the
  // packet's content, not in this list.
  EXPECT_EQ(s.packets[0].xattrs.size(), 1u);
  // The inlined file goes as a link to its entry id instead of carrying its record.
  EXPECT_TRUE(s.packets[4].is_link);
  EXPECT_EQ(s.packets[4].link_eid, "E-1");
  // The record travels as written: decoded on the other side it names the subdirectory.
  EXPECT_FALSE(s.packets[5].is_link);
  Dentry copy;
  ASSERT_EQ(copy.DecodeToSelf(s.packets[5].content.data(), static_cast<uint32_t>(s.packets[5].content.size()),
                              nullptr, nullptr),
            OrvuErr::OK);
  EXPECT_EQ(copy.eid(), "D-1");
  EXPECT_EQ(copy.link_id(), 55u);
  EXPECT_TRUE(s.packets[6].content.empty());
  EXPECT_TRUE(log_.Contains("Failed to get casefold path=replica/inodes/nodir err=Failed to open replica/inodes/nodir"))
      << log_.Read();
}

TEST_F(LogSyncerTest, ANameLinkedToARofFileGoesAfterTheRofFilesOwnRecord) {
  // A far link moved the file's inode to the rof area: its name and the rof file are one file of
  // two links, and the rof file's own entry replays on another syncer. The name's link packet
  // alone could reach the secondary first and find nothing to link to.
  const std::string dp = PersistFS::CalcDirDentriesPath("P-2", true);
  ASSERT_TRUE(fs::create_directories(dp + "/#fSiDs#"));
  const std::string rel = dp.substr(std::string("replica/").size());
  Dentry file(DirEntryType::kRegularFile, "g", "E-3", 3);
  file.set_feature_flags(DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
  file.mutable_inode() = DiskFileInode("E-3");
  std::shared_ptr<StripePattern> pattern = StripePattern::Create(StripePatternType::kRaid0, 0x80000, 1, 2);
  pattern->MutableStripeOsds().assign({101, 102});
  file.mutable_inode().pattern = pattern;
  file.mutable_inode().stat.mode = 0100644;
  ASSERT_EQ(file.CreateSelf(dp, false), OrvuErr::OK);
  const std::string rof = PersistFS::CalcRofInodePath("E-3");
  // rename does not create missing parents.
  ASSERT_TRUE(fs::create_directories(fs::path(rof).parent_path()));
  // Moves the entry-id twin made by CreateSelf. A rename keeps the inode, so dp + "/g" and the rof
  // path remain two names of one file.
  ASSERT_EQ(::rename((dp + "/#fSiDs#/E-3").c_str(), rof.c_str()), 0);
  ASSERT_EQ(xattr::SetUserXattr(rof, "a", "1", 1, 0), OrvuErr::OK);
  Start();

  // One entry, two packets: the inode packet for the rof file comes first, then the name as a link
  // to E-3.
  auto syncer = Replay({FileEntry(dp + "/g", kv::FileType::kDentryName)});
  EXPECT_EQ(syncer->errors(), 0u);
  SecondaryStream s = TheStream();
  ASSERT_EQ(s.packets.size(), 2u);
  EXPECT_EQ(s.packets[0].file_type, 0);
  EXPECT_EQ(s.packets[0].path, rof.substr(std::string("replica/").size()));
  EXPECT_FALSE(s.packets[0].isdel);
  EXPECT_TRUE(s.packets[0].has_xattr_stream);
  const std::string record = ReadRecord(rof);
  // Makes sure that the comparison below is with a real record and not with the failure text.
  EXPECT_NE(record, "<none>");
  EXPECT_EQ(Str(s.packets[0].content), record);
  EXPECT_EQ(s.packets[1].file_type, 1);
  EXPECT_EQ(s.packets[1].path, rel + "/g");
  EXPECT_TRUE(s.packets[1].is_link);
  EXPECT_EQ(s.packets[1].link_eid, "E-3");
}

// Covers the five log types that carry key-value changes. Nothing is read from disk for them: key,
// value and operation come from the entry itself.
TEST_F(LogSyncerTest, RecordChangesGoAsLoggedWithTheirOpType) {
  Start();
  std::vector<kv::LogEntry> entries(5);
  entries[0].type = kv::LogType::kTieringOp;
  entries[0].tiering_op = {"s3lf:E-1", "state", kv::KvOpType::kPut};
  entries[1].type = kv::LogType::kDisposalOp;
  entries[1].disposal_op.key = "D:E-2";
  entries[1].disposal_op.entry.eid = "E-2";
  entries[1].disposal_op.entry.uid = 7;
  entries[1].disposal_op.op = kv::KvOpType::kRemove;
  entries[2].type = kv::LogType::kRedoLogOp;
  entries[2].redo_log_op = {"rmdir:P:E", "", kv::KvOpType::kRemove};
  entries[3].type = kv::LogType::kRecycleOp;
  entries[3].recycle_op.key = "E-3";
  entries[3].recycle_op.kv.eid = "E-3";
  entries[3].recycle_op.kv.full_path = "/bin/x";
  entries[3].recycle_op.op = kv::KvOpType::kPut;
  entries[4].type = kv::LogType::kExportLinkOp;
  entries[4].export_link_op = {"L:1", "L:2", kv::KvOpType::kRemove};
  auto syncer = Replay(entries);
  EXPECT_EQ(syncer->synced(), 5u);

  SecondaryStream s = TheStream();
  ASSERT_EQ(s.packets.size(), 5u);
  // The kinds run from 1 to 5 in the order queued above; op is 1 for a put and 2 for a removal.
  // Disposal and recycle changes have an empty value because their record is in the packet's
  // content.
  const struct {
    uint8_t kind;
    uint8_t op;
    const char* key;
    const char* value;
  } want[] = {{1, 1, "s3lf:E-1", "state"}, {2, 2, "D:E-2", ""}, {3, 2, "rmdir:P:E", ""}, {4, 1, "E-3", ""},
              {5, 2, "L:1", "L:2"}};
  for (size_t i = 0; i < 5; ++i) {
    const SecondaryPacket& p = s.packets[i];
    EXPECT_TRUE(p.decoded) << i;
    EXPECT_EQ(p.kind, want[i].kind) << i;
    EXPECT_EQ(p.op_type, want[i].op) << i;
    EXPECT_EQ(p.key, want[i].key) << i;
    EXPECT_EQ(p.value, want[i].value) << i;
    EXPECT_FALSE(p.has_xattr_stream) << i;
  }
  DisposalEntry d;
  Decoder dd(s.packets[1].content.data(), s.packets[1].content.size());
  // Encode works in both directions; handed a Decoder, it fills d from the bytes. The record is
  // present although the operation is a removal.
  DisposalEntry::Encode(&d, dd);
  ASSERT_TRUE(dd.Good());
  EXPECT_EQ(dd.Remaining(), 0u);
  EXPECT_EQ(d.eid, "E-2");
  EXPECT_EQ(d.uid, 7u);
  recycle::RecycleKv r;
  Decoder rd(s.packets[3].content.data(), s.packets[3].content.size());
  recycle::RecycleKv::Encode(&r, rd);
  ASSERT_TRUE(rd.Good());
  EXPECT_EQ(r, entries[3].recycle_op.kv);
}

// Queues a good entry, a failing one and another good one. One synced entry shows that the first
// went through and that the third was not sent after the failure.
TEST_F(LogSyncerTest, AFailedEntryEndsTheStreamAndAbortsTheJob) {
  MakeFile("replica/inodes/3A/1F/abc", "r");
  const kv::LogEntry good = FileEntry("replica/inodes/3A/1F/abc", kv::FileType::kEntryIdOrInode);
  kv::LogEntry unknown;
  // One past the log types used here, which are numbered 0 to 5.
  unknown.type = static_cast<kv::LogType>(6);
  const struct {
    const char* what;
    kv::LogEntry bad;
    // Reply to packets after the first. The first three rows fail before their entry is sent, so
    // for them it isn't used.
    SecondaryAck second_ack;
    OrvuErr result;
    uint64_t errors;
    const char* log;
  } cases[] = {
      {"log type 6", unknown, SecondaryAck::Ok(), OrvuErr::InvalidArgument, 2,
       "Failed to sync log type=6 err=InvalidArgument"},
      {"path outside replica", FileEntry("inodes/3A/1F/abc", kv::FileType::kEntryIdOrInode), SecondaryAck::Ok(),
       OrvuErr::InvalidArgument, 2, "Refused file_op path=inodes/3A/1F/abc outside the mirrored tree"},
      {"file type 3", FileEntry("replica/x", static_cast<kv::FileType>(3)), SecondaryAck::Ok(),
       OrvuErr::InternalError, 2, "Unknown file_type=3 fop=replica/x"},
      {"secondary refuses the entry", good, SecondaryAck::Fail(31), OrvuErr::IoError, 2,
       "Failed to sync log type=0 err=IoError"},
      {"broken connection", good, SecondaryAck::Of(SecondaryAck::kClose), OrvuErr::RpcSendFailed, 1,
       "Log stream to slave was cut, not resumed node=2"},
  };
  for (const auto& c : cases) {
    // The count would otherwise still hold the aborts of the previous row.
    job_.aborts = 0;
    const SecondaryAck second = c.second_ack;
    Start([second](const SecondaryStream&, size_t i) { return i == 0 ? SecondaryAck::Ok() : second; });
    auto syncer = Replay({good, c.bad, good});
    EXPECT_EQ(syncer->synced(), 1u) << c.what;
    EXPECT_EQ(syncer->errors(), c.errors) << c.what;
    EXPECT_GE(job_.aborts, 1) << c.what;
    EXPECT_TRUE(log_.Contains(c.log)) << c.what << "\n" << log_.Read();
    EXPECT_TRUE(log_.Contains(std::string("Failed to rpc with slave err=") + OrvuErrToStr(c.result))) << c.what;
    EXPECT_TRUE(log_.Contains("LogSyncer aborted")) << c.what;
    // Nothing after the failed entry; the end marker still goes where the connection holds.
    SecondaryStream s = TheStream();
    // The first entry and, in the last two rows, at most the failing entry itself.
    EXPECT_LE(s.packets.size(), 2u) << c.what;
    // Picks the rows that fail on the sending side: the connection is intact, so the end marker
    // arrives behind the single good packet.
    if (c.second_ack.kind == SecondaryAck::kResult && c.second_ack.result == 0) {
      EXPECT_TRUE(s.ended) << c.what;
      EXPECT_EQ(s.packets.size(), 1u) << c.what;
    }
    peer_.reset();
    // Clears the node id for the secondary that the next round starts.
    app_->nodes.DelNode(resynctest::kSecondaryId);
  }
}

TEST_F(LogSyncerTest, TerminationDrainsOnlyWhenIdleTerminationIsAsked) {
  MakeFile("replica/inodes/3A/1F/abc", "r");
  const kv::LogEntry e = FileEntry("replica/inodes/3A/1F/abc", kv::FileType::kEntryIdOrInode);

  // Draining an empty queue: the end marker alone, an OK final reply.
  Start();
  auto idle = Replay({});
  EXPECT_EQ(idle->synced(), 0u);
  EXPECT_EQ(idle->errors(), 0u);
  SecondaryStream s = TheStream();
  EXPECT_TRUE(s.ended);
  EXPECT_TRUE(s.packets.empty());
  EXPECT_EQ(s.final_result, 0);
  peer_.reset();
  app_->nodes.DelNode(resynctest::kSecondaryId);

  // Without it the stream stops at the next entry boundary: asked during the first entry, the
  // rest of the queue stays.
  LogSyncer syncer(0, resynctest::kSecondaryId, &job_);
  // The request arrives while the syncer waits for the reply to its first packet, so it takes
  // effect once that entry is finished: of three entries, one is synced and two stay queued.
  Start([&syncer](const SecondaryStream&, size_t) {
    syncer.TerminateSelf();
    return SecondaryAck::Ok();
  });
  for (int i = 0; i < 3; ++i) syncer.pushOpJournal(e);
  syncer.Start();
  syncer.Join();
  EXPECT_EQ(syncer.synced(), 1u);
  EXPECT_EQ(syncer.queue_size(), 2u);
  s = TheStream();
  // An early stop still closes the stream properly, and it does not count as an abort.
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.packets.size(), 1u);
  EXPECT_EQ(job_.aborts, 0);
}

// A job's first pass may run for minutes while a syncer's directories see no change; the
// secondary drops a stream that stays silent for longer than it waits for a packet.
TEST_F(LogSyncerTest, AStreamWithNothingToSendIsEndedBeforeTheSecondaryDropsIt) {
  MakeFile("replica/inodes/3A/1F/abc", "r");
  const kv::LogEntry e = FileEntry("replica/inodes/3A/1F/abc", kv::FileType::kEntryIdOrInode);
  Start();
  // The secondary gives up after 600 ms of silence, while the syncer ends an idle stream after 150
  // ms and so gets there first.
  peer_->set_packet_wait_ms(600);
  LogSyncer syncer(0, resynctest::kSecondaryId, &job_);
  syncer.set_idle_stream_end_ms(150);
  syncer.pushOpJournal(e);
  syncer.Start();
  // Longer than the 600 ms, so a stream kept open would have been dropped by now. The next push
  // has to open a second one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  syncer.pushOpJournal(e);
  // Waits up to about 5 seconds for the second entry but stops early if the job was aborted.
  for (int i = 0; i < 500 && syncer.synced() < 2 && job_.aborts == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Idle again, then the job's end: no stream is opened for an empty queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  syncer.set_only_terminate_if_idle(true);
  syncer.TerminateSelf();
  syncer.Join();
  EXPECT_EQ(syncer.synced(), 2u);
  EXPECT_EQ(syncer.errors(), 0u);
  EXPECT_EQ(job_.aborts, 0);
  ASSERT_TRUE(peer_->WaitForStreams(2, 5000));
  const std::vector<SecondaryStream> streams = peer_->streams();
  // Exactly two, one for each entry; a third would mean that the final termination opened a stream
  // for an empty queue.
  ASSERT_EQ(streams.size(), 2u);
  for (const SecondaryStream& s : streams) {
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.final_result, 0);
    EXPECT_EQ(s.packets.size(), 1u);
  }
}

// The syncer is not started here, so nothing but ClearQueue takes entries out. With a capacity of
// 2, three pushes return and the fourth waits: a push blocks once the queue holds more than its
// capacity.
TEST_F(LogSyncerTest, AFullQueueHoldsTheProducerUntilRoomOrTermination) {
  app_->queue_size = 2;
  const kv::LogEntry e = FileEntry("replica/x", kv::FileType::kEntryIdOrInode);
  for (bool terminate : {true, false}) {
    LogSyncer syncer(0, resynctest::kSecondaryId, &job_);
    EXPECT_EQ(syncer.queue_capacity(), 2u);
    for (int i = 0; i < 3; ++i) syncer.pushOpJournal(e);
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
      syncer.pushOpJournal(e);
      pushed = true;
    });
    // Gives the producer time to reach its wait before the queue is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(pushed) << terminate;
    EXPECT_EQ(syncer.queue_size(), 3u);
    if (terminate) {
      // Termination releases the waiting push, and its entry is still added: 3 + 1 = 4. After
      // ClearQueue it is the sole entry, hence 1.
      syncer.TerminateSelf();
    } else {
      syncer.ClearQueue();
    }
    // The producer uses syncer and pushed by reference, so it has to finish before either goes out
    // of scope.
    producer.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(syncer.queue_size(), terminate ? 4u : 1u);
  }
}

TEST_F(LogSyncerTest, SetSizeNameAndDebugPause) {
  // The configured thread count is used as it is, except that 0 still gives one syncer.
  for (auto [setting, size] : {std::pair{0u, 1u}, {1u, 1u}, {5u, 5u}}) {
    app_->logsync_threads = setting;
    EXPECT_EQ(LogSyncer::GetNewSize(), size) << setting;
  }
  EXPECT_EQ(LogSyncer(0, resynctest::kSecondaryId, &job_).name(), "resynclog0");

  MakeFile("replica/inodes/3A/1F/abc", "r");
  const kv::LogEntry e = FileEntry("replica/inodes/3A/1F/abc", kv::FileType::kEntryIdOrInode);
  app_->sleep_ms = 7;
  for (bool parked : {false, true}) {
    job_.stopped = parked;
    Start();
    std::vector<unsigned> pauses;
    LogSyncer syncer(0, resynctest::kSecondaryId, &job_);
    // Records the pause instead of sleeping. The vector is filled during the run and read after
    // Join, so it needs no lock. It has to be set before Start, which is why Replay isn't used
    // here.
    syncer.set_sleep_fn([&pauses](unsigned ms) { pauses.push_back(ms); });
    syncer.pushOpJournal(e);
    syncer.pushOpJournal(e);
    syncer.set_only_terminate_if_idle(true);
    syncer.TerminateSelf();
    syncer.Start();
    syncer.Join();
    EXPECT_EQ(syncer.synced(), 2u);
    // The pause runs only while the workers run.
    EXPECT_EQ(pauses, parked ? std::vector<unsigned>{} : (std::vector<unsigned>{7, 7})) << parked;
    peer_.reset();
    app_->nodes.DelNode(resynctest::kSecondaryId);
  }
}

// No entry is queued, so the failure can only come from the reply to the end marker: the stream
// announces xattrs, which this secondary has switched off. The syncer treats that like a failed
// entry, with one error and one abort.
TEST_F(LogSyncerTest, AFinalReplyOtherThanOkFailsTheStream) {
  Start();
  peer_->set_enable_client_xattr(false);
  auto syncer = Replay({});
  EXPECT_EQ(syncer->errors(), 1u);
  EXPECT_EQ(job_.aborts, 1);
  EXPECT_TRUE(log_.Contains("Failed to resync log err=NotSupported"));
}

}  // namespace
