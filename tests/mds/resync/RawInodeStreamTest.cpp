/*
 * Checks how one directory of metadata files is streamed to a secondary and how the replies become
 * the result of the run. A test creates files with a raw record under replica/inodes/3A, starts a
 * test secondary and calls Run, which hands a Listing to ResyncAt as the stream callback. The
 * callback sends the listed names and then the end marker, and the test reads back what the
 * secondary recorded. MakeFile uses paths relative to the working directory, so the fixture moves
 * into its own root first.
 */
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/net/message/ResyncRawInodesMsg.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/resync/SyncSlaveBase.h"
#include "mds/storage/XattrTk.h"
#include "tests/mds/resync/ResyncNetFixture.h"

using resynctest::ResyncTestApp;
using testpeers::SecondaryAck;
using testpeers::SecondaryStream;
using testpeers::TestSecondary;

namespace {

constexpr long kExt4Magic = 0xEF53;

// The loop stays empty because the tests call ResyncAt on their own thread.
class Streamer : public SyncSlaveBase {
 public:
  Streamer() : SyncSlaveBase("resynctree_0", resynctest::kSecondaryId) {}
  void syncLoop() override {}
};

// The stream callback of the tests: every listed file, then the end marker.
struct Listing {
  // Tests leave this null in their initialisers; Run fills it in before the callback can use it.
  Streamer* streamer;
  std::vector<std::string> names;
  bool dirs = false;
  static OrvuErr Fn(Socket* sock, void* arg) {
    auto* l = static_cast<Listing*>(arg);
    for (const std::string& n : l->names) {
      // The first error ends the walk without the end marker, which is why a failed exchange is
      // later seen with ended false.
      OrvuErr err = l->streamer->StreamInode(*sock, n, l->dirs);
      if (err != OrvuErr::OK) return err;
    }
    return SyncSlaveBase::SendEndOfStream(*sock);
  }
};

class RawInodeStreamTest : public ::testing::Test {
 protected:
  // A skip here leaves out the test body, but TearDown still runs, so root_, old_cwd_ and app_ may
  // all be unset by then.
  void SetUp() override {
    if (!resynctest::InNetns()) GTEST_SKIP() << "needs the test network namespace";
    root_ = std::filesystem::path(::testing::TempDir()) / ("rawstream_" + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "replica/inodes/3A");
    struct statfs fs {};
    if (statfs(root_.c_str(), &fs) != 0 || fs.f_type != kExt4Magic) GTEST_SKIP() << "metadata dir not on ext4";
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
    app_ = std::make_unique<ResyncTestApp>();
  }
  void TearDown() override {
    peer_.reset();
    app_.reset();
    // The working directory must leave root_ before the tree is removed; an empty old_cwd_ means
    // SetUp skipped before changing it.
    if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  // A metadata file with its record and user xattrs a=1 and bb=22.
  void MakeFile(const std::string& name, const std::string& record) {
    std::string p = "replica/inodes/3A/" + name;
    // The temporary stream closes at the end of this statement, so the file exists when the
    // attributes are set by path.
    std::ofstream(p).put('x');
    ASSERT_EQ(setxattr(p.c_str(), ResyncHelper::kRawXattrName, record.data(), record.size(), 0), 0);
    ASSERT_EQ(xattr::SetUserXattr(p, "a", "1", 1, 0), OrvuErr::OK);
    ASSERT_EQ(xattr::SetUserXattr(p, "bb", "22", 2, 0), OrvuErr::OK);
  }
  void Start(TestSecondary::AckScript script = {}) { peer_ = resynctest::StartSecondary(*app_, std::move(script)); }
  OrvuErr Run(Listing& l, TreeDirType type = TreeDirType::kInodesHash) {
    l.streamer = &streamer_;
    return streamer_.ResyncAt(type, Path("inodes/3A"), true, false, &Listing::Fn, &l);
  }

  LogCapture log_;
  std::filesystem::path root_;
  std::filesystem::path old_cwd_;
  std::unique_ptr<ResyncTestApp> app_;
  std::unique_ptr<TestSecondary> peer_;
  Streamer streamer_;
};

TEST_F(RawInodeStreamTest, ThreeFilesGiveThreeAckedPacketsWithTheirXattrs) {
  for (const char* n : {"f1", "f2", "f3"}) MakeFile(n, std::string("rec-") + n);
  Start();
  Listing l{nullptr, {"f1", "f2", "f3"}};
  ASSERT_EQ(Run(l), OrvuErr::OK);
  ASSERT_TRUE(peer_->WaitForStreams(1, 5000));
  SecondaryStream s = peer_->streams().at(0);
  EXPECT_EQ(s.type, ResyncRawInodesMsg::kMsgType);
  // The directory type adds the 1 here; the next test sees 4 for kContent and nothing for type 3,
  // with 8 present each time.
  EXPECT_EQ(s.header.feature_flags, 1 | 8);
  EXPECT_EQ(s.header.compat_flags, 1);
  EXPECT_EQ(s.base_path, "inodes/3A");
  EXPECT_TRUE(s.has_xattrs);
  EXPECT_TRUE(s.whole_dir);
  EXPECT_FALSE(s.is_casefold);
  EXPECT_TRUE(s.ended);
  ASSERT_EQ(s.packets.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& p = s.packets[i];
    std::string n = "f" + std::to_string(i + 1);
    EXPECT_TRUE(p.decoded);
    EXPECT_EQ(p.kind, 0);
    EXPECT_EQ(p.path, n);
    EXPECT_EQ(std::string(p.content.begin(), p.content.end()), "rec-" + n);
    EXPECT_FALSE(p.isdel);
    // For f1 that is 2 name bytes, 6 bytes of rec-f1 and 11 more, so 19.
    EXPECT_EQ(p.pack_size, n.size() + p.content.size() + 11);
    ASSERT_TRUE(p.has_xattr_stream);
    EXPECT_EQ(p.xattr_result, OrvuErr::OK);
    std::map<std::string, std::string> got;
    // Copied into a map so that the order in which the attributes arrive does not matter.
    for (const auto& [k, v] : p.xattrs) got[k] = std::string(v.begin(), v.end());
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "1"}, {"bb", "22"}}));
  }
  EXPECT_TRUE(log_.Contains("Will stream f=replica/inodes/3A/f1 isdir=false"));
}

TEST_F(RawInodeStreamTest, VanishedFilesAndDirectories) {
  MakeFile("f1", "r1");
  std::ofstream("replica/inodes/3A/norecord").put('x');
  std::filesystem::create_directory("replica/inodes/3A/sub");
  Start();
  // Removed, or without a record, since the listing: no packet and no wait for an ack.
  Listing files{nullptr, {"gone", "f1", "norecord"}};
  ASSERT_EQ(Run(files), OrvuErr::OK);
  Listing dirs{nullptr, {"sub"}, true};
  // The directory sub has no record either, yet it still gets a packet, of kind 2 with empty
  // content, where the file norecord got none.
  ASSERT_EQ(Run(dirs, TreeDirType::kContent), OrvuErr::OK);
  Listing empty{nullptr, {}};
  ASSERT_EQ(Run(empty, static_cast<TreeDirType>(3)), OrvuErr::OK);
  ASSERT_TRUE(peer_->WaitForStreams(3, 5000));
  auto streams = peer_->streams();
  ASSERT_EQ(streams[0].packets.size(), 1u);
  EXPECT_EQ(streams[0].packets[0].path, "f1");
  ASSERT_EQ(streams[1].packets.size(), 1u);
  EXPECT_EQ(streams[1].header.feature_flags, 4 | 8);
  EXPECT_EQ(streams[1].packets[0].kind, 2);
  EXPECT_TRUE(streams[1].packets[0].content.empty());
  EXPECT_TRUE(streams[1].packets[0].has_xattr_stream);
  EXPECT_EQ(streams[2].header.feature_flags, 8);
  EXPECT_TRUE(streams[2].packets.empty());
  EXPECT_TRUE(streams[2].ended);
}

TEST_F(RawInodeStreamTest, WithoutClientXattrsNoXattrStreamFollows) {
  MakeFile("f1", "r1");
  app_->xattrs = false;
  Start();
  Listing l{nullptr, {"f1"}};
  ASSERT_EQ(Run(l), OrvuErr::OK);
  ASSERT_TRUE(peer_->WaitForStreams(1, 5000));
  SecondaryStream s = peer_->streams().at(0);
  EXPECT_FALSE(s.has_xattrs);
  ASSERT_EQ(s.packets.size(), 1u);
  EXPECT_FALSE(s.packets[0].has_xattr_stream);
  EXPECT_TRUE(s.ended);
}

TEST_F(RawInodeStreamTest, AcknowledgementsAsScripted) {
  for (const char* n : {"f1", "f2", "f3"}) MakeFile(n, "r");
  const struct {
    const char* name;
    SecondaryAck second;
    OrvuErr result;
    size_t packets;  // sent in the first exchange
  } cases[] = {
      {"failure at packet 1", SecondaryAck::Fail(20), OrvuErr::InvalidArgument, 2},
      {"control reply", SecondaryAck::Of(SecondaryAck::kControl), OrvuErr::RpcSendFailed, 2},
      {"empty reply", SecondaryAck::Of(SecondaryAck::kEmpty), OrvuErr::InternalError, 2},
      {"closed", SecondaryAck::Of(SecondaryAck::kClose), OrvuErr::RpcSendFailed, 2},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // The script lives on in peer_ after this iteration, so it holds its own copy of the reply.
    SecondaryAck second = c.second;
    // Packet 0 (f1) is acknowledged and packet 1 (f2) draws the scripted reply, so two packets
    // have arrived and f3 is not sent.
    Start([second](const SecondaryStream&, size_t i) { return i == 1 ? second : SecondaryAck::Ok(); });
    Listing l{nullptr, {"f1", "f2", "f3"}};
    EXPECT_EQ(Run(l), c.result) << c.name;
    peer_->Stop();
    auto streams = peer_->streams();
    ASSERT_GE(streams.size(), 1u) << c.name;
    EXPECT_EQ(streams[0].packets.size(), c.packets) << c.name;
    EXPECT_FALSE(streams[0].ended) << c.name;
    EXPECT_TRUE(log.Contains("Failed to rpc err=")) << c.name;
    // The next case registers its secondary under the same id, so this one's entry goes first.
    app_->nodes.DelNode(resynctest::kSecondaryId);
  }
}

// With an empty listing no packet is sent, so the error can only come from the reply that closes
// the stream.
TEST_F(RawInodeStreamTest, FinalReplyFailureIsTheResult) {
  Start();
  peer_->set_enable_client_xattr(false);
  Listing l{nullptr, {}};
  EXPECT_EQ(Run(l), OrvuErr::NotSupported);
  EXPECT_TRUE(log_.Contains("Failed to resync dir=inodes/3A err="));
}

}  // namespace
