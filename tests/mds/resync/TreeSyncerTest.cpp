/*
 * Drives TreeSyncer threads over a scratch replica tree and checks, down to the bytes, what a
 * scripted secondary receives. Tests build inode files and dentries directories on disk, put
 * TreeDir items on a queue, and let a syncer turn each item into one stream of packets. Expected
 * bodies are assembled by hand, while lock, removal and termination tests time their steps by what
 * the peer has already received. Tree paths are relative to the scratch root, so the fixture
 * changes the working directory. Counters are read once the syncer has been joined.
 */
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/ResyncRawInodesMsg.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/resync/ResyncJobCtl.h"
#include "mds/resync/TreeSyncer.h"
#include "mds/session/EntryLockStore.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/XattrTk.h"
#include "tests/mds/resync/ResyncNetFixture.h"

using resynctest::ResyncTestApp;
using testpeers::SecondaryAck;
using testpeers::SecondaryPacket;
using testpeers::SecondaryStream;
using testpeers::TestSecondary;

namespace fs = std::filesystem;

namespace {

// The f_type that statfs reports for ext2, ext3 and ext4 alike; on other filesystems the tests are
// skipped.
constexpr long kExt4Magic = 0xEF53;

// Counts aborts without stopping anything, so a test can tell how often a syncer gave up. The
// count is atomic because syncers run on threads of their own.
class FakeJob : public ResyncJobCtl {
 public:
  void Abort() override { aborts++; }
  bool workers_stopped() const override { return false; }
  std::atomic<int> aborts{0};
};

// Hand-built packet bodies (after pack_size), little-endian.
struct Bytes {
  std::vector<char> b;
  Bytes& U8(uint8_t v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& U32(uint32_t v) {
    // Lowest byte first whatever the host's order: 258 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  Bytes& Raw(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // The length leaves out the closing NUL: Str("abc") is 3 0 0 0, the three letters and a 0, eight
  // bytes in all.
  Bytes& Str(const std::string& s) { return U32(static_cast<uint32_t>(s.size())).Raw(s).U8(0); }
  // Unlike Str, a block has no closing NUL, so an empty block is just four zero bytes.
  Bytes& Blk(const std::vector<char>& v) {
    U32(static_cast<uint32_t>(v.size()));
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
};

// Gives an empty vector when the attribute is missing or larger than the 8192-byte buffer, as
// getxattr then returns -1. Callers that need a value have to check for empty.
std::vector<char> Xattr(const std::string& path, const char* name) {
  std::vector<char> v(8192);
  const ssize_t n = getxattr(path.c_str(), name, v.data(), v.size());
  v.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return v;
}

std::vector<std::string> NameList(const SecondaryPacket& p) {
  // kind 4: u8 kind, u32 total, u32 count, names each with a NUL.
  std::vector<std::string> names;
  if (p.body.size() < 9) return names;
  uint32_t total = 0;
  uint32_t count = 0;
  std::memcpy(&total, p.body.data() + 1, 4);
  std::memcpy(&count, p.body.data() + 5, 4);
  // The total covers itself, the count and the names but not the kind byte. One name "D-1" gives 4
  // + 4 + 4 = 12 in a body of 13 bytes.
  EXPECT_EQ(total + 1, p.body.size());
  std::string cur;
  for (size_t i = 9; i < p.body.size(); ++i) {
    // A name is stored only when its NUL is reached, so an unterminated last name is missing from
    // the list and the count check below fails.
    if (p.body[i] == '\0') {
      names.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(p.body[i]);
    }
  }
  EXPECT_EQ(names.size(), count);
  return names;
}

class TreeSyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!resynctest::InNetns()) GTEST_SKIP() << "needs the test network namespace";
    // The process id keeps test processes running at the same time out of each other's trees.
    root_ = fs::path(::testing::TempDir()) / ("treesync_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "replica/inodes/3A/1F");
    struct statfs sfs {};
    // This skip comes before old_cwd_ is set, which is why TearDown tests it for empty before
    // changing back.
    if (statfs(root_.c_str(), &sfs) != 0 || sfs.f_type != kExt4Magic) GTEST_SKIP() << "metadata dir not on ext4";
    old_cwd_ = fs::current_path();
    // The helpers and the syncer's log lines use paths that begin with "replica/", which resolve
    // only from this directory.
    fs::current_path(root_);
    app_ = std::make_unique<ResyncTestApp>();
    // The app shares the fixture's lock store, so a lock taken in a test blocks the syncer.
    app_->locks = &locks_;
  }
  void TearDown() override {
    peer_.reset();
    app_.reset();
    // The working directory is restored before the tree that contains it is removed. The
    // error_code overload keeps a failed removal from throwing.
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  void Start(TestSecondary::AckScript script = {}) { peer_ = resynctest::StartSecondary(*app_, std::move(script)); }
  // An inode file with its record and the user xattr a=1.
  static void MakeInode(const std::string& path, const std::string& record) {
    std::ofstream(path).put('x');
    // The record can be any text, since the tests only compare it byte for byte with what arrives.
    ASSERT_EQ(setxattr(path.c_str(), ResyncHelper::kRawXattrName, record.data(), record.size(), 0), 0);
    ASSERT_EQ(xattr::SetUserXattr(path, "a", "1", 1, 0), OrvuErr::OK);
  }
  // A dentries directory with its "#fSiDs#"; returns its path (below "replica/").
  static std::string MakeDentriesDir(const std::string& id) {
    const std::string dp = PersistFS::CalcDirDentriesPath(id, true);
    fs::create_directories(dp + "/#fSiDs#");
    return dp;
  }
  static void MakeSubdirDentry(const std::string& dp, const std::string& name, const std::string& eid) {
    Dentry sub(DirEntryType::kDirectory, name, eid, 7);
    ASSERT_EQ(sub.CreateSelf(dp, false), OrvuErr::OK);
  }
  // The name's own file carries the inode here: the record lies in its kRawXattrName attribute,
  // which the layout test reads back as expected bytes, and color=blue has to arrive in the
  // attribute stream.
  static void MakeInlinedDentry(const std::string& dp, const std::string& name, const std::string& eid) {
    fs::create_directories(dp + "/#fSiDs#");
    Dentry file(DirEntryType::kRegularFile, name, eid, 3);
    file.set_feature_flags(DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
    file.mutable_inode() = DiskFileInode(eid);
    std::shared_ptr<StripePattern> pattern = StripePattern::Create(StripePatternType::kRaid0, 0x80000, 1, 2);
    pattern->MutableStripeOsds().assign({101, 102});
    file.mutable_inode().pattern = pattern;
    file.mutable_inode().stat.mode = 0100644;
    ASSERT_EQ(file.CreateSelf(dp, false), OrvuErr::OK);
    ASSERT_EQ(xattr::SetUserXattr(dp + "/" + name, "color", "blue", 4, 0), OrvuErr::OK);
  }
  // Turns a path such as "replica/dentries/7/8" into the "dentries/7/8" that queue items and
  // requests use. The prefix is cut by length and not checked.
  static std::string Rel(const std::string& dp) { return dp.substr(std::string("replica/").size()); }

  // Runs one syncer over the items as a job's normal end does: drain, then stop.
  std::unique_ptr<TreeSyncer> RunSyncer(const std::vector<TreeDir>& items, bool drain = true) {
    auto syncer = std::make_unique<TreeSyncer>(&queue_, 0, resynctest::kSecondaryId, &job_);
    // Published before the thread starts, so an ack script running on the peer's side can already
    // reach the syncer.
    current_ = syncer.get();
    for (const auto& d : items) queue_.Add(d, nullptr);
    syncer->Start();
    // An empty queue means that the last item was taken, not that it is finished. The idle flag
    // below lets the syncer complete it.
    WaitQueueEmpty();
    // The flag has to be set before TerminateSelf; in the other order the thread could see the
    // stop request first and break off inside a directory.
    syncer->set_only_terminate_if_idle(drain);
    syncer->TerminateSelf();
    syncer->Join();
    return syncer;
  }
  // Gives up silently after about five seconds, leaving it to the caller's later checks to fail.
  void WaitQueueEmpty() {
    for (int i = 0; i < 5000 && !queue_.Empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Looks at message types the peer has already received, so it can see a request whose stream is
  // still open. The limit is a number of polls with a 1 ms sleep each, hence at least ms
  // milliseconds.
  bool WaitReceived(uint16_t type, int ms) {
    for (int i = 0; i < ms; ++i) {
      for (uint16_t t : peer_->received_types()) {
        if (t == type) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  LogCapture log_{kLogInfo};
  fs::path root_;
  fs::path old_cwd_;
  EntryLockStore locks_;
  std::unique_ptr<ResyncTestApp> app_;
  std::unique_ptr<TestSecondary> peer_;
  FakeJob job_;
  // The capacity is far above what a test queues, so Add does not wait even when no syncer is
  // running yet.
  ManyWriteManyReadQueue<TreeDir> queue_{100000, 5, 5};
  std::atomic<TreeSyncer*> current_{nullptr};
};

TEST_F(TreeSyncerTest, EachPacketKindAndRequestMatchesItsLayout) {
  MakeInode("replica/inodes/3A/1F/abc", "rec-abc");
  fs::create_directories("replica/inodes/3A/1F/D-9");
  const std::string dp = MakeDentriesDir("P-1");
  MakeInlinedDentry(dp, "f", "E-1");
  MakeSubdirDentry(dp, "sub", "D-1");
  // g: a far link moved its inode into the rof area, the name is one file with it.
  MakeInlinedDentry(dp, "g", "E-2");
  const std::string rof = PersistFS::CalcRofInodePath("E-2");
  fs::create_directories(fs::path(rof).parent_path());
  ASSERT_EQ(PersistFS::RenameRofInode(dp, rof, "E-2", true), OrvuErr::OK);
  {
    Dentry moved;
    ASSERT_EQ(moved.LoadFromDentryName(dp, "g"), OrvuErr::OK);
    // Without the inlined flag and with rof set, g travels as kind 1 with its rof byte at 1,
    // whereas f stays kind 3 and sub is kind 1 with a 0.
    moved.set_feature_flags(DiskDentry::kFlagMirrored);
    moved.set_rof(true);
    ASSERT_EQ(moved.Save(dp, false), OrvuErr::OK);
  }
  // The dentries hash directory holding P-1's dentries directory.
  const std::string hashDir = Rel(fs::path(dp).parent_path().string());
  Start();

  // One syncer takes the items in queue order, so streams[i] can be compared with requests[i]
  // below.
  std::unique_ptr<TreeSyncer> syncer = RunSyncer({{"inodes/3A/1F", TreeDirType::kInodesHash},
                                                  {hashDir, TreeDirType::kDentriesHash},
                                                  {Rel(dp), TreeDirType::kContent}});
  ASSERT_TRUE(peer_->WaitForStreams(3, 5000));
  std::vector<SecondaryStream> streams = peer_->streams();
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(job_.aborts, 0);

  const struct {
    std::string base;
    // Each directory type has its own low bit, 1, 2 or 4, and 8 is set in all three, giving 9, 10
    // and 12.
    uint16_t flags;
  } requests[] = {{"inodes/3A/1F", 1 | 8}, {hashDir, 2 | 8}, {Rel(dp), 4 | 8}};
  for (size_t i = 0; i < 3; ++i) {
    const SecondaryStream& s = streams[i];
    EXPECT_EQ(s.base_path, requests[i].base) << i;
    EXPECT_EQ(s.header.feature_flags, requests[i].flags) << i;
    EXPECT_TRUE(s.has_xattrs) << i;
    EXPECT_TRUE(s.whole_dir) << i;
    EXPECT_FALSE(s.is_casefold) << i;
    EXPECT_TRUE(s.ended) << i;
    EXPECT_EQ(s.final_result, 0) << i;
  }

  // The records of f and g are read back from disk, so the packets must carry the stored bytes
  // unchanged. The record of sub is encoded anew from the loaded dentry instead.
  const std::vector<char> fRecord = Xattr(dp + "/f", ResyncHelper::kRawXattrName);
  const std::vector<char> gRecord = Xattr(dp + "/g", ResyncHelper::kRawXattrName);
  ASSERT_FALSE(fRecord.empty());
  Dentry sub;
  ASSERT_EQ(sub.LoadFromDentryName(dp, "sub"), OrvuErr::OK);
  std::vector<char> subRecord(4096);
  auto [enc, subLen] = sub.EncodeDentry(subRecord.data(), 4096);
  ASSERT_EQ(enc, OrvuErr::OK);
  // Cut to the encoded length, or the zeros left in the 4096-byte buffer would be compared too.
  subRecord.resize(subLen);
  const std::string p1 = fs::path(dp).filename().string();

  const struct {
    // A label for failure messages: the digit is the stream the packet is expected in, but the
    // search below goes through all streams.
    std::string key;
    std::vector<char> body;
    std::vector<std::pair<std::string, std::vector<char>>> xattrs;
  } cases[] = {
      {"0:abc", Bytes().U8(0).Str("abc").Blk({'r', 'e', 'c', '-', 'a', 'b', 'c'}).U8(0).b, {{"a", {'1'}}}},
      {"0:D-9", Bytes().U8(2).Str("D-9").Blk({}).U8(0).b, {}},
      {"1:list", Bytes().U8(4).U32(8 + static_cast<uint32_t>(p1.size()) + 1).U32(1).Raw(p1).U8(0).b, {}},
      {"2:#fSiDs#", Bytes().U8(2).Str("#fSiDs#").Blk({}).U8(0).b, {}},
      {"2:f", Bytes().U8(3).Str("f").Str("E-1").Blk(fRecord).b, {{"color", {'b', 'l', 'u', 'e'}}}},
      {"2:sub", Bytes().U8(1).Str("sub").U8(0).Blk(subRecord).U8(0).b, {}},
      {"2:g", Bytes().U8(1).Str("g").U8(1).Blk(gRecord).U8(0).b, {}},
  };
  for (const auto& c : cases) {
    // Kinds 1, 3 and 4 are not decoded by the peer; find them by their bytes' name field.
    const SecondaryPacket* p = nullptr;
    for (const auto& s : streams) {
      for (const auto& q : s.packets) {
        // The whole body is compared, so a single wrong byte shows up as a packet that was not
        // received.
        if (q.body == c.body) p = &q;
      }
    }
    ASSERT_NE(p, nullptr) << c.key << " not received as built by hand";
    // The size sent ahead of a packet counts the body alone, not the size field itself.
    EXPECT_EQ(p->pack_size, c.body.size()) << c.key;
    // Kinds 0, 2 and 3 are followed by an attribute stream even if it is empty, as for D-9 and
    // "#fSiDs#". Kinds 1 and 4 have none, which is different from having an empty one.
    const bool withXattrs = c.body[0] == 0 || c.body[0] == 2 || c.body[0] == 3;
    EXPECT_EQ(p->has_xattr_stream, withXattrs) << c.key;
    EXPECT_EQ(p->xattrs, c.xattrs) << c.key;
  }
  EXPECT_EQ(streams[0].packets.size(), 2u);
  EXPECT_EQ(streams[1].packets.size(), 1u);
  // The four are "#fSiDs#", f, sub and g.
  EXPECT_EQ(streams[2].packets.size(), 4u);
  // Directories done: only the dentries directory counts; entries: 2 inodes + 3 names.
  EXPECT_EQ(syncer->dirs_synced(), 1u);
  // The packet for "#fSiDs#" is sent but not counted as an entry, so seven packets lead to a count
  // of five.
  EXPECT_EQ(syncer->entries_synced(), 5u);
  EXPECT_EQ(syncer->dir_errors(), 0u);
  EXPECT_EQ(syncer->entry_errors(), 0u);
}

TEST_F(TreeSyncerTest, WithoutClientXattrsNoAttributeStreamFollows) {
  // Both files still have user attributes on disk, so their absence from the streams can only come
  // from this switch.
  app_->xattrs = false;
  MakeInode("replica/inodes/3A/1F/abc", "rec-abc");
  const std::string dp = MakeDentriesDir("P-2");
  MakeInlinedDentry(dp, "f", "E-2");
  Start();
  RunSyncer({{"inodes/3A/1F", TreeDirType::kInodesHash}, {Rel(dp), TreeDirType::kContent}});
  ASSERT_TRUE(peer_->WaitForStreams(2, 5000));
  for (const auto& s : peer_->streams()) {
    EXPECT_FALSE(s.has_xattrs);
    EXPECT_TRUE(s.ended);
    for (const auto& p : s.packets) EXPECT_FALSE(p.has_xattr_stream);
  }
}

// SetUp has already created inodes/3A/1F without files. The stream must still be opened and
// closed, with no packet in between.
TEST_F(TreeSyncerTest, EmptyHashDirSendsOnlyTheEndMarker) {
  Start();
  std::unique_ptr<TreeSyncer> syncer = RunSyncer({{"inodes/3A/1F", TreeDirType::kInodesHash}});
  ASSERT_TRUE(peer_->WaitForStreams(1, 5000));
  SecondaryStream s = peer_->streams().at(0);
  EXPECT_TRUE(s.packets.empty());
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.final_result, 0);
  EXPECT_EQ(syncer->entries_synced(), 0u);
  EXPECT_EQ(syncer->dir_errors(), 0u);
}

TEST_F(TreeSyncerTest, DentriesHashDirOf2500GoesInBatchesOf1000) {
  fs::create_directories("replica/dentries/7/8");
  // Compared as sets, because a directory lists its names in no defined order and any name may
  // land in any batch.
  std::set<std::string> want;
  for (int i = 0; i < 2500; ++i) {
    const std::string n = "D-" + std::to_string(i);
    fs::create_directory("replica/dentries/7/8/" + n);
    want.insert(n);
  }
  // Not a directory: logged, counted, not sent.
  std::ofstream("replica/dentries/7/8/stray").put('x');
  Start();
  std::unique_ptr<TreeSyncer> syncer = RunSyncer({{"dentries/7/8", TreeDirType::kDentriesHash}});
  ASSERT_TRUE(peer_->WaitForStreams(1, 10000));
  SecondaryStream s = peer_->streams().at(0);
  // Fatal, because the loop below indexes three packets.
  ASSERT_EQ(s.packets.size(), 3u);
  std::set<std::string> got;
  const size_t sizes[] = {1000, 1000, 500};
  for (size_t i = 0; i < 3; ++i) {
    std::vector<std::string> names = NameList(s.packets[i]);
    EXPECT_EQ(names.size(), sizes[i]) << i;
    got.insert(names.begin(), names.end());
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(syncer->entry_errors(), 1u);
  EXPECT_TRUE(log_.Contains("Not dir path=replica/dentries/7/8 dname=stray"));
}

TEST_F(TreeSyncerTest, VanishedDirOrNameSendsNothing) {
  Start();
  // A dentries directory removed after it was queued: counted done, no request.
  std::unique_ptr<TreeSyncer> syncer = RunSyncer({{"dentries/1/2/gone", TreeDirType::kContent}});
  EXPECT_EQ(syncer->dirs_synced(), 1u);
  EXPECT_TRUE(peer_->received_types().empty());

  // A name removed after it was listed and stat'ed, while its lock is held: no packet, and it
  // counts as synced.
  const std::string dp = MakeDentriesDir("P-3");
  MakeSubdirDentry(dp, "gone", "D-7");
  const std::string dirId = fs::path(dp).filename().string();
  // Taken before the directory is queued, so the syncer cannot get past this name until the test
  // lets it.
  auto held = std::make_unique<ParentNameLock>(&locks_, dirId, "gone");
  auto second = std::make_unique<TreeSyncer>(&queue_, 1, resynctest::kSecondaryId, &job_);
  queue_.Add({Rel(dp), TreeDirType::kContent}, nullptr);
  second->Start();
  // The request shows that the syncer has taken the directory, so the queue needs no separate wait
  // before the stop below.
  ASSERT_TRUE(WaitReceived(ResyncRawInodesMsg::kMsgType, 5000));
  // Time for the syncer to list and stat the name and then block on its lock. Removed earlier, the
  // name would not be listed at all and the case would not be reached.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fs::remove(dp + "/gone");
  held.reset();
  second->set_only_terminate_if_idle(true);
  second->TerminateSelf();
  second->Join();
  ASSERT_TRUE(peer_->WaitForStreams(1, 5000));
  SecondaryStream s = peer_->streams().at(0);
  ASSERT_EQ(s.packets.size(), 1u);
  EXPECT_EQ(s.packets[0].path, "#fSiDs#");
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(second->entries_synced(), 1u);
  EXPECT_EQ(second->dirs_synced(), 1u);
  EXPECT_EQ(job_.aborts, 0);
}

TEST_F(TreeSyncerTest, TerminateWithoutIdleFlagStopsAtTheNextThousand) {
  const std::string dp = MakeDentriesDir("P-4");
  for (int i = 0; i < 1500; ++i) MakeSubdirDentry(dp, "n" + std::to_string(i), "D-" + std::to_string(i));
  std::vector<std::string> listed;
  ASSERT_EQ(TreeSyncer::ScanDentryDir({Rel(dp), TreeDirType::kContent}, &listed), 0);
  // 1500 subdirectories plus "#fSiDs#", "." and "..".
  ASSERT_EQ(listed.size(), 1503u);
  size_t before1000 = 0;
  size_t names1000 = 0;
  // The listing order is up to the filesystem, so the expected counts come from the same scan the
  // syncer uses. If both dots and "#fSiDs#" fall into the first thousand, 998 packets are sent and
  // 997 names counted.
  for (size_t i = 0; i < 1000; ++i) {
    before1000 += listed[i] != "." && listed[i] != "..";
    names1000 += listed[i] != "." && listed[i] != ".." && listed[i] != "#fSiDs#";
  }

  std::atomic<TreeSyncer*>* current = &current_;
  Start([current](const SecondaryStream&, size_t index) {
    // Packet 500 lies inside the first thousand entries, so the syncer goes on sending to the end
    // of that thousand before it acts on the stop.
    if (index == 500) (*current).load()->TerminateSelf();
    return SecondaryAck::Ok();
  });
  // RunSyncer would request the stop itself; here it has to come from the ack script alone.
  auto syncer = std::make_unique<TreeSyncer>(&queue_, 0, resynctest::kSecondaryId, &job_);
  current_ = syncer.get();
  queue_.Add({Rel(dp), TreeDirType::kContent}, nullptr);
  syncer->Start();
  syncer->Join();  // ends by itself: interrupted and aborted
  ASSERT_TRUE(peer_->WaitForStreams(1, 10000));
  SecondaryStream s = peer_->streams().at(0);
  EXPECT_EQ(s.packets.size(), before1000);
  // An interrupted directory gets no end marker, so the secondary cannot take the partial stream
  // for a complete one.
  EXPECT_FALSE(s.ended);
  EXPECT_TRUE(log_.Contains("TreeSyncer is interrupted"));
  EXPECT_EQ(job_.aborts, 1);
  EXPECT_EQ(syncer->dir_errors(), 1u);
  EXPECT_EQ(syncer->dirs_synced(), 0u);
  EXPECT_EQ(syncer->entries_synced(), names1000);
}

TEST_F(TreeSyncerTest, FailedAckAbortsTheJobAndEndsTheSyncer) {
  MakeInode("replica/inodes/3A/1F/abc", "rec-abc");
  MakeInode("replica/inodes/3A/1F/def", "rec-def");
  // Every packet is refused, so the stream stops after its first one and the second inode is not
  // sent.
  Start([](const SecondaryStream&, size_t) { return SecondaryAck::Fail(static_cast<int32_t>(OrvuErr::IoError)); });
  auto syncer = std::make_unique<TreeSyncer>(&queue_, 0, resynctest::kSecondaryId, &job_);
  queue_.Add({"inodes/3A/1F", TreeDirType::kInodesHash}, nullptr);
  queue_.Add({"inodes/3A/1F", TreeDirType::kInodesHash}, nullptr);
  syncer->Start();
  // Returns without a TerminateSelf call, which shows that the failure alone ends the thread.
  syncer->Join();
  ASSERT_TRUE(peer_->WaitForStreams(1, 5000));
  EXPECT_EQ(peer_->streams().at(0).packets.size(), 1u);
  EXPECT_EQ(job_.aborts, 1);
  EXPECT_EQ(syncer->dir_errors(), 1u);
  EXPECT_EQ(syncer->entry_errors(), 1u);
  // The second directory stays queued: the syncer ended with the first failure.
  EXPECT_EQ(queue_.Size(), 1u);
}

// A held lock keeps the syncer from sending until it is released.
TEST_F(TreeSyncerTest, HeldLocksHoldThePacketsBack) {
  MakeInode("replica/inodes/3A/1F/abc", "rec-abc");
  Start();
  const struct {
    const char* what;
    bool hashLock;
  } cases[] = {{"hash-directory lock", true}, {"file-id lock", false}};
  // Streams finished by earlier cases. The peer is shared by both cases and its lists keep
  // growing, so the checks compare against this number rather than zero.
  size_t done = 0;
  for (const auto& c : cases) {
    std::unique_ptr<HashDirLock> hash;
    std::unique_ptr<FileIDLock> file;
    if (c.hashLock) {
      // The key holds the two hash levels of inodes/3A/1F as hex numbers. The file-id lock in the
      // other case names the inode file itself.
      hash = std::make_unique<HashDirLock>(&locks_, EntryLockStore::HashDirKey{0x3A, 0x1F});
    } else {
      file = std::make_unique<FileIDLock>(&locks_, "abc");
    }
    auto syncer = std::make_unique<TreeSyncer>(&queue_, 0, resynctest::kSecondaryId, &job_);
    queue_.Add({"inodes/3A/1F", TreeDirType::kInodesHash}, nullptr);
    syncer->Start();
    WaitQueueEmpty();
    // The hash-directory lock holds back the request itself, so there is nothing to wait for in
    // that case. The file-id lock blocks later, once the request is out.
    if (!c.hashLock) {
      ASSERT_TRUE(WaitReceived(ResyncRawInodesMsg::kMsgType, 5000)) << c.what;
    }
    // Gives a syncer that ignored the lock enough time to finish its stream and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(peer_->streams().size(), done) << c.what << ": a stream ended while the lock was held";
    if (c.hashLock) {
      size_t requests = 0;
      for (uint16_t t : peer_->received_types()) requests += t == ResyncRawInodesMsg::kMsgType;
      EXPECT_EQ(requests, done) << c.what << ": the request went out under a held lock";
    }
    hash.reset();
    file.reset();
    ASSERT_TRUE(peer_->WaitForStreams(done + 1, 5000)) << c.what;
    ++done;
    EXPECT_EQ(peer_->streams().back().packets.size(), 1u) << c.what;
    // The lock is released and the stream is complete by now, so the syncer is stopped while idle
    // and the next case starts with a new one.
    syncer->set_only_terminate_if_idle(true);
    syncer->TerminateSelf();
    syncer->Join();
  }
}

}  // namespace
