// The client-mount ioctls against the FUSE test mount, which answers golden records
// (tests/peers/FuseGolden.h): what the toolkit sends, what it reads back, ids that fill their
// fields, and the same calls outside a mount. Skipped with a message where no FUSE mount can be
// made, failing instead under CI=true.
#include "common/nodes/IoctlTk.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/toolkit/Logger.h"
#include "tests/peers/FuseGolden.h"
#include "tests/peers/TestFuseMount.h"
#include "tests/support/LogCapture.h"

namespace g = testpeers::fusegolden;

namespace {

class IoctlTkMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = std::make_unique<testpeers::TestFuseMount>();
    // FAIL and GTEST_SKIP both return from SetUp, and the test body then does not run, so the
    // tests can rely on a working mount.
    if (!mount_->ok()) {
      if (testpeers::FuseRequired()) FAIL() << "no FUSE test mount under CI: " << mount_->why();
      GTEST_SKIP() << "no FUSE test mount: " << mount_->why();
    }
    std::string tmpl = ::testing::TempDir() + "ioctlmnt_XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place. local_ is set only after that
    // worked, so TearDown has nothing to remove when setup stopped earlier.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    local_ = tmpl;
  }
  void TearDown() override {
    mount_.reset();  // stops the mount also when a case failed
    if (!local_.empty()) {
      std::error_code ec;
      // The error_code form keeps a failed removal from throwing out of the teardown.
      std::filesystem::remove_all(local_, ec);
    }
  }
  std::string In(const std::string& name = "") const { return name.empty() ? mount_->dir() : mount_->dir() + "/" + name; }

  std::unique_ptr<testpeers::TestFuseMount> mount_;
  std::string local_;
};

TEST_F(IoctlTkMountTest, MountIdentityAndConfigurationFiles) {
  IoctlTk tk(In());
  ASSERT_GE(tk.fd(), 0) << tk.error_msg();
  std::string id;
  ASSERT_TRUE(tk.getMountID(&id)) << tk.error_msg();
  EXPECT_EQ(id.size(), 256u) << "an id filling its record is read whole";
  EXPECT_EQ(id, g::MountId());
  std::string cfg;
  ASSERT_TRUE(tk.getCfgFile(&cfg)) << tk.error_msg();
  EXPECT_EQ(cfg, g::kCfgFile);
  ASSERT_TRUE(tk.getRuntimeCfgFile(&cfg)) << tk.error_msg();
  EXPECT_EQ(cfg, g::kRuntimeCfgFile);
}

TEST_F(IoctlTkMountTest, TestIsOrvuKnowsTheMagic) {
  {
    IoctlTk tk(In(g::kFileName));
    EXPECT_TRUE(tk.testIsOrvu()) << tk.error_msg();
  }
  {
    IoctlTk tk(In(g::kWrongMagicName));
    ASSERT_GE(tk.fd(), 0) << tk.error_msg();
    // Cleared first so that the EPROTO checked below comes from this call and not from an earlier
    // one.
    errno = 0;
    EXPECT_FALSE(tk.testIsOrvu());
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(tk.error_msg(), strerror(EPROTO));
  }
  std::string tmpfs = local_ + "/tmpfs";
  ASSERT_EQ(mkdir(tmpfs.c_str(), 0700), 0);
  // Mounting needs privileges the test may lack. The skip comes only after the two checks inside
  // the FUSE mount have run.
  if (mount("orvu-test", tmpfs.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
  }
  {
    IoctlTk tk(tmpfs);
    // A file system that does not know the ioctl gives ENOTTY, unlike the wrong magic above, where
    // the ioctl is answered and the reply is refused with EPROTO. EXPECT rather than ASSERT lets
    // the test go on to the unmount.
    EXPECT_FALSE(tk.testIsOrvu());
    EXPECT_EQ(tk.error_msg(), strerror(ENOTTY));
  }
  // Must happen before TearDown deletes local_, which contains this mount point; MNT_DETACH works
  // even while the mount is busy.
  umount2(tmpfs.c_str(), MNT_DETACH);
}

TEST_F(IoctlTkMountTest, StripeInfoAndTargetsPassTheirFields) {
  IoctlTk tk(In(g::kFileName));
  unsigned pattern = 0, chunk = 0;
  unsigned short targets = 0;
  ASSERT_TRUE(tk.getStripeInfo(&pattern, &chunk, &targets)) << tk.error_msg();
  EXPECT_EQ(pattern, g::kPatternType);
  EXPECT_EQ(chunk, g::kChunkSize);
  EXPECT_EQ(targets, g::kNumTargets);

  // The largest 32-bit value is included to show that the index is passed whole, with no bound or
  // sign applied on the way.
  for (unsigned index : {0u, 3u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    orvu_ioctl_get_stripe_osd_arg_v2 arg;
    std::memset(&arg, 0xAB, sizeof(arg));  // must be cleared before the call
    ASSERT_TRUE(tk.getStripeOsd(index, arg));
    uint32_t words[2];
    // Copied out because data is a character array, which cannot portably be read through a
    // uint32_t pointer.
    std::memcpy(words, arg.data, sizeof(words));
    EXPECT_EQ(arg.osd_index, index);
    EXPECT_EQ(words[0], g::kOsdIdBase + index) << "the mount saw the index in the first word";
    EXPECT_EQ(words[1], 1u) << "the record reached the mount cleared";
    EXPECT_EQ(arg.data[100], static_cast<char>(100)) << "the rest comes back as the mount wrote it";
  }
}

TEST_F(IoctlTkMountTest, FileWithStripeHintsIsMadeInTheDirectory) {
  IoctlTk dir(In());
  ASSERT_TRUE(dir.mkFileWithStripeHints("made", 2, 65536, 3)) << dir.error_msg();
  struct stat st {};
  ASSERT_EQ(stat(In("made").c_str(), &st), 0);
  // The hints are read back through a new object opened on the file itself, as dir refers to the
  // directory it was made in.
  IoctlTk made(In("made"));
  unsigned pattern = 0, chunk = 0;
  unsigned short targets = 0;
  ASSERT_TRUE(made.getStripeInfo(&pattern, &chunk, &targets)) << made.error_msg();
  EXPECT_EQ(pattern, 2u);
  EXPECT_EQ(chunk, 65536u);
  EXPECT_EQ(targets, 3u);
  // The name is taken by now, so the mount's EEXIST must come through whatever the other hints
  // are.
  EXPECT_FALSE(dir.mkFileWithStripeHints("made", 1, 1, 1));
  EXPECT_EQ(dir.error_msg(), strerror(EEXIST));
}

TEST_F(IoctlTkMountTest, InodeIdSendsAtMostTwentySixCharacters) {
  IoctlTk tk(In(g::kFileName));
  const std::string known = g::kKnownEntryId;
  ASSERT_EQ(known.size(), 26u);
  struct Case {
    std::string id;
    bool ok;
    uint64_t inode;
    int err;
  };
  const Case cases[] = {
      {known, true, g::kKnownInodeId, 0},
      // The mount refuses a field without NUL: success proves only 26 characters went out.
      {known + "0123", true, g::kKnownInodeId, 0},
      {"1-2-3", false, 0, ENOENT},
  };
  // The second id is 30 characters long. Cut to 26 it is the known id again, so it must give the
  // same inode instead of an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A start value that no case expects shows that the call writes its output on failure too: the
    // unknown id must leave 0, not 77.
    uint64_t inode = 77;
    EXPECT_EQ(tk.getInodeID(c.id, inode), c.ok) << tk.error_msg();
    EXPECT_EQ(inode, c.inode);
    if (!c.ok) {
      EXPECT_EQ(tk.error_msg(), strerror(c.err));
    }
  }
}

TEST_F(IoctlTkMountTest, EntryInfoReadsIdsFillingTheirFieldsAndFailsOutside) {
  {
    IoctlTk tk(In());
    // Each field starts with a value to be replaced, so one that the call forgot to set would show
    // up in the comparison. The fourth one must end up empty.
    EntryInfo info(9, "old", "old", "old", DirEntryType::kSymlink, 4);
    ASSERT_TRUE(tk.GetEntryInfo(info)) << tk.error_msg();
    EXPECT_EQ(info, EntryInfo(g::kRootOwner, g::kRootParentId, g::kRootEntryId, "",
                              static_cast<DirEntryType>(g::kRootType), g::kRootFlags));
    EXPECT_EQ(info.parent_entry_id.size(), 27u) << "no byte of the next field";
    EXPECT_EQ(info.entry_id.size(), 27u);
  }
  {
    IoctlTk tk(In(g::kFileName));
    EntryInfo info;
    ASSERT_TRUE(tk.GetEntryInfo(info)) << tk.error_msg();
    EXPECT_EQ(info, EntryInfo(g::kFileOwner, g::kFileParentId, g::kFileEntryId, "",
                              static_cast<DirEntryType>(g::kFileType), 0));
  }
  IoctlTk outside(local_);
  const EntryInfo before(9, "old", "old", "old", DirEntryType::kSymlink, 4);
  // On failure the caller's entry has to stay as it was, unlike getInodeID, which sets its output
  // to 0.
  EntryInfo info = before;
  EXPECT_FALSE(outside.GetEntryInfo(info));
  EXPECT_EQ(info, before);
  EXPECT_EQ(outside.error_msg(), strerror(ENOTTY));
}

TEST_F(IoctlTkMountTest, AuditLogRefusesAPathInsideTheMount) {
  LogCapture log;
  EXPECT_FALSE(Logger::logger_->UpdateLogAuditVec("CREATE", In("audit.log")));
  // The message names the directory that would hold the log, In(), and not the file path that was
  // passed.
  EXPECT_TRUE(log.Contains("Failed to create audit log file as " + In() + " is in orvu cluster")) << log.Read();
  EXPECT_TRUE(Logger::logger_->UpdateLogAuditVec("CREATE", local_ + "/audit.log")) << log.Read();
  EXPECT_TRUE(Logger::logger_->UpdateLogAuditVec("", ""));
}

TEST_F(IoctlTkMountTest, EveryCallFailsOnADescriptorThatDidNotOpen) {
  // Opening fails without an exception; the object keeps the reason in error_msg() until a later
  // call replaces it.
  IoctlTk tk(In("missing"));
  EXPECT_EQ(tk.error_msg(), "Failed to open " + In("missing") + ": No such file or directory");
  std::string text;
  unsigned a = 0, b = 0;
  unsigned short c = 0;
  uint64_t inode = 5;
  EntryInfo info;
  orvu_ioctl_get_stripe_osd_arg_v2 arg;
  bool on = false;
  EXPECT_FALSE(tk.getMountID(&text));
  EXPECT_EQ(tk.error_msg(), strerror(EBADF)) << "the first call replaces the open failure";
  EXPECT_FALSE(tk.getCfgFile(&text));
  EXPECT_FALSE(tk.getRuntimeCfgFile(&text));
  EXPECT_FALSE(tk.testIsOrvu());
  EXPECT_FALSE(tk.getStripeInfo(&a, &b, &c));
  EXPECT_FALSE(tk.getStripeOsd(1, arg));
  EXPECT_FALSE(tk.mkFileWithStripeHints("x", 1, 2, 3));
  EXPECT_FALSE(tk.getInodeID("x", inode));
  // The output is zeroed even though the descriptor was unusable from the start.
  EXPECT_EQ(inode, 0u);
  EXPECT_FALSE(tk.GetEntryInfo(info));
  EXPECT_FALSE(tk.GetDirCasefold(on));
  EXPECT_EQ(tk.error_msg(), strerror(EBADF)) << "a failed flag read gives the bare system text";
  // Besides the message, errno itself must still hold the failure when the call has returned, so
  // callers can test either.
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
