/*
 * Calls MdsXattr with entries of several kinds and checks both its answers and the extended
 * attributes that land on the local files. A directory's attributes sit on its dentries directory,
 * an inlined file's on the file named by its entry id, and a separated file's on its own inode
 * file. The entry passed in is also an output: its inlined flag is cleared when the inode turns
 * out to live outside the dentry. LocalValue and direct system calls go round the store, so a
 * wrong route shows even where a set and a get agree with each other.
 */
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "MetaStoreTestUtil.h"
#include "mds/storage/MdsXattr.h"

using storetest::MetaStoreTest;

namespace {

std::vector<char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string LocalValue(const std::string& path, const std::string& name) {
  char buf[256];
  ssize_t n = lgetxattr(path.c_str(), (std::string(xattr::kUserXattrPrefix) + name).c_str(), buf, sizeof(buf));
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

class MdsXattrTest : public MetaStoreTest {};

TEST_F(MdsXattrTest, RoutesByEntryType) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  const std::string dp = dir->dentry_cache().dentries_path();
  EntryInfo self(app_.node_id, "root", "D-1", "d", DirEntryType::kDirectory, 0);
  EntryInfo file = NewFile(dir, "f");
  ASSERT_TRUE(file.IsInlined());

  ASSERT_EQ(MdsXattr::SetXattr(&self, "user.dir", Bytes("dv"), 0), OrvuErr::OK);
  ASSERT_EQ(MdsXattr::SetXattr(&file, "user.file", Bytes("fv"), 0), OrvuErr::OK);
  EXPECT_EQ(LocalValue(dp, "user.dir"), "dv");
  EXPECT_EQ(LocalValue(PersistFS::CalcDentryEidPath(dp, file.entry_id), "user.file"), "fv");
  EXPECT_EQ(MdsXattr::ListXattr(&self).names, (std::vector<std::string>{"user.dir"}));
  EXPECT_EQ(MdsXattr::ListXattr(&file).names, (std::vector<std::string>{"user.file"}));
  xattr::ValueResult v = MdsXattr::GetXattr(&file, "user.file", 100);
  EXPECT_EQ(v.err, OrvuErr::OK);
  EXPECT_EQ(std::string(v.value.begin(), v.value.end()), "fv");
  EXPECT_EQ(MdsXattr::RemoveXattr(&self, "user.dir"), OrvuErr::OK);
  EXPECT_EQ(MdsXattr::GetXattr(&self, "user.dir", 100).err, OrvuErr::NoDataAvailable);

  // A regular file the caller does not know as inlined is tried in its dentry all the same,
  // and leaves the call as it came.
  EntryInfo unmarked = file;
  // Cleared on a copy, so the check on the original entry below shows that the call touched
  // nothing but what it was given.
  unmarked.flags &= ~EntryInfo::kFlagInlined;
  EXPECT_EQ(MdsXattr::GetXattr(&unmarked, "user.file", 100).err, OrvuErr::OK);
  EXPECT_FALSE(unmarked.IsInlined());
  EXPECT_TRUE(file.IsInlined());

  // A symbolic link's attributes are those of its dentry file: no fallback, DontExist as it is.
  EntryInfo link(app_.node_id, "D-1", "E-nolink", "l", DirEntryType::kSymlink, EntryInfo::kFlagInlined);
  EXPECT_EQ(static_cast<int>(MdsXattr::GetXattr(&link, "user.file", 100).err), 8);
  EXPECT_EQ(MdsXattr::SetXattr(&link, "user.x", Bytes("1"), 0), OrvuErr::DontExist);
  EXPECT_TRUE(link.IsInlined());

  // An unknown directory.
  EntryInfo lost(app_.node_id, "D-none", "E-x", "x", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
  EXPECT_EQ(MdsXattr::ListXattr(&lost).err, OrvuErr::DontExist);
}

TEST_F(MdsXattrTest, InodeOutsideItsDentryIsServedFromTheInodeFile) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo file = NewFile(dir, "f");
  ASSERT_NO_FATAL_FAILURE(SeparateInode(dir, file));
  // Moving the inode leaves the caller's entry as it was. This outdated flag is the starting
  // point: the next call has to miss in the dentry, go on to the inode file and correct the flag.
  ASSERT_TRUE(file.IsInlined());

  ASSERT_EQ(MdsXattr::SetXattr(&file, "user.a", Bytes("va"), 0), OrvuErr::OK);
  EXPECT_FALSE(file.IsInlined());
  EXPECT_EQ(LocalValue(PersistFS::CalcInodePath(file.entry_id, false), "user.a"), "va");

  // The set has already cleared the flag, so it is put back to make the read find its own way from
  // an outdated entry. The list and the removal after it run with the flag cleared.
  file.flags |= EntryInfo::kFlagInlined;
  xattr::ValueResult v = MdsXattr::GetXattr(&file, "user.a", 100);
  EXPECT_EQ(v.err, OrvuErr::OK);
  EXPECT_EQ(std::string(v.value.begin(), v.value.end()), "va");
  EXPECT_FALSE(file.IsInlined());
  EXPECT_EQ(MdsXattr::ListXattr(&file).names, (std::vector<std::string>{"user.a"}));
  EXPECT_EQ(MdsXattr::RemoveXattr(&file, "user.a"), OrvuErr::OK);
  EXPECT_EQ(MdsXattr::GetXattr(&file, "user.a", 100).err, OrvuErr::NoDataAvailable);
}

TEST_F(MdsXattrTest, NoStoreIsAnInternalError) {
  app_.store = nullptr;
  EntryInfo file(app_.node_id, "D-1", "E-1", "f", DirEntryType::kRegularFile, 0);
  EXPECT_EQ(MdsXattr::GetXattr(&file, "user.a", 100).err, OrvuErr::InternalError);
  // The store is still absent here, so the answer shows that a null entry is refused before the
  // store is looked at.
  EXPECT_EQ(MdsXattr::GetXattr(nullptr, "user.a", 100).err, OrvuErr::InvalidArgument);
}

// Value sizes need a file system that keeps large values: tmpfs.
TEST_F(MdsXattrTest, ValueSizeLimits) {
  struct statfs fs {};
  if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) GTEST_SKIP() << "no tmpfs at /dev/shm";
  char tmpl[] = "/dev/shm/mdsxattr_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // Has to come before NewDir, so that the directory and its files are made on tmpfs.
  UseMetaDir(tmpl, true);
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo file = NewFile(dir, "f");
  const std::string eidPath = PersistFS::CalcDentryEidPath(dir->dentry_cache().dentries_path(), file.entry_id);
  // 61440 bytes is the longest value delivered. One byte more fails although the 65536-byte buffer
  // would hold it, 200 bytes do not fit a buffer of 100, and a buffer of exactly the value's
  // length is enough.
  struct Case {
    size_t len;
    size_t buf;
    int want;
  } cases[] = {{61440, 65536, 0}, {61441, 65536, 1}, {200, 100, 27}, {200, 200, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    std::vector<char> value(c.len, 'v');
    // Written beneath the store, so that the read limit is tested without depending on SetXattr.
    // The client's name "user.big" follows the store's prefix, and flags of 0 let each case
    // replace the value of the one before.
    int rc = lsetxattr(eidPath.c_str(), "user.zoXA.user.big", value.data(), value.size(), 0);
    if (rc != 0 && errno == E2BIG) GTEST_SKIP() << "tmpfs refuses values of " << c.len << " bytes";
    ASSERT_EQ(rc, 0) << strerror(errno);
    xattr::ValueResult v = MdsXattr::GetXattr(&file, "user.big", c.buf);
    EXPECT_EQ(static_cast<int>(v.err), c.want);
    if (c.want == 0) {
      EXPECT_EQ(v.length, static_cast<int64_t>(c.len));
      EXPECT_EQ(v.value, value);
    } else {
      // A refused read gives neither bytes nor the real length.
      EXPECT_EQ(v.length, 0);
      EXPECT_TRUE(v.value.empty());
    }
  }
}

}  // namespace
