// Random sets, reads, removals and lists of entry attributes through MdsXattr on an inlined file,
// a file whose inode left its dentry and a directory, checked step by step against a model of
// each entry's attributes and against what the local metadata files hold.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "MetaStoreTestUtil.h"
#include "mds/storage/MdsXattr.h"
#include "mds/storage/PosixACL.h"

namespace xattrmodel {

using Attrs = std::map<std::string, std::vector<char>>;

// The largest value and full local name the kernel takes (XATTR_SIZE_MAX, XATTR_NAME_MAX).
constexpr size_t kKernelMaxValue = 65536;
constexpr size_t kKernelMaxName = 255;
constexpr size_t kMaxClientName = kKernelMaxName - xattr::kUserXattrPrefixLen;

// Names of every kind the store might mistake: the inode record's own name with and without the
// "user." part, the ACL names a directory reads for itself, other kernel namespaces, the longest
// name that fits under the prefix and one byte more.
std::vector<std::string> Names() {
  return {"user.a",
          "user.b",
          "orvu",
          "user.orvu",
          PosixACL::defaultACLXAttrName,
          PosixACL::accessACLXAttrName,
          "trusted.t",
          std::string(kMaxClientName, 'n'),
          std::string(kMaxClientName + 1, 'o')};
}

bool NameFits(const std::string& name) { return name.size() <= kMaxClientName; }

const char* FlagStr(int flags) {
  return flags == XATTR_CREATE ? "create" : flags == XATTR_REPLACE ? "replace" : "either";
}

// The entry's attributes as the local file holds them, read past the code under test.
Attrs OnDisk(const std::string& path) {
  Attrs out;
  ssize_t want = llistxattr(path.c_str(), nullptr, 0);
  EXPECT_GE(want, 0) << path << ": " << std::strerror(errno);
  if (want <= 0) return out;
  std::vector<char> buf(static_cast<size_t>(want));
  ssize_t got = llistxattr(path.c_str(), buf.data(), buf.size());
  EXPECT_EQ(got, want);
  for (size_t start = 0; start < static_cast<size_t>(got);) {
    std::string full(buf.data() + start);
    start += full.size() + 1;
    if (full.compare(0, xattr::kUserXattrPrefixLen, xattr::kUserXattrPrefix) != 0) continue;
    std::vector<char> value(kKernelMaxValue);
    ssize_t n = lgetxattr(path.c_str(), full.c_str(), value.data(), value.size());
    EXPECT_GE(n, 0) << full;
    value.resize(n < 0 ? 0 : static_cast<size_t>(n));
    out[full.substr(xattr::kUserXattrPrefixLen)] = std::move(value);
  }
  return out;
}

struct Holder {
  const char* what;
  EntryInfo ei;
  std::string path;  // the local file that holds the attributes
  bool leaves_inlined;  // the entry's inlined flag after a call
  Attrs model;
};

class MdsXattrModelTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    MetaStoreTest::SetUp();
    // Values up to the kernel's limit need a file system that keeps them: tmpfs.
    struct statfs fs {};
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) GTEST_SKIP() << "no tmpfs at /dev/shm";
    char tmpl[] = "/dev/shm/mdsxattrmodel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    UseMetaDir(tmpl, true);
    const std::string probe = std::string(tmpl) + "/probe";
    { std::ofstream(probe).flush(); }
    std::vector<char> big(kKernelMaxValue, 'p');
    if (lsetxattr(probe.c_str(), "user.zoXA.probe", big.data(), big.size(), 0) != 0) {
      GTEST_SKIP() << "tmpfs refuses values of " << big.size() << " bytes: " << std::strerror(errno);
    }
    unlink(probe.c_str());
  }

  // A fresh store: every cached directory and inode is read from disk again.
  void ReloadStore() {
    app_.store = nullptr;
    store_ = std::make_unique<MetaStore>(1024000);
    app_.store = store_.get();
  }

  // Every read the model answers: the list, each name at sizes around its length, the files'
  // inode records, and the directory's default ACL as its creates read it.
  void CheckAll(std::vector<Holder>& holders, std::mt19937_64& rng) {
    for (Holder& h : holders) {
      SCOPED_TRACE(h.what);
      EXPECT_EQ(OnDisk(h.path), h.model);
      EntryInfo e = h.ei;
      xattr::ListResult l = MdsXattr::ListXattr(&e);
      EXPECT_EQ(l.err, OrvuErr::OK);
      std::vector<std::string> want;
      for (const auto& [name, value] : h.model) want.push_back(name);
      std::sort(l.names.begin(), l.names.end());
      EXPECT_EQ(l.names, want);
      for (const std::string& name : Names()) CheckGet(h, name, PickGetSize(h, name, rng));
      if (h.ei.entry_type == DirEntryType::kRegularFile) {
        EntryInfo fe = h.ei;
        FileRefOut ref = store_->RefFile(&fe, false, false, false, false, false);
        EXPECT_NE(ref.file, nullptr) << "the inode record was lost: " << OrvuErrToStr(ref.err);
      } else {
        DirRefOut ref = store_->RefDir(h.ei.entry_id, false, false, false);
        ASSERT_NE(ref.dir, nullptr);
        xattr::ValueResult acl = ref.dir->GetDefaultAcl(kKernelMaxValue);
        auto it = h.model.find(PosixACL::defaultACLXAttrName);
        if (it == h.model.end()) {
          EXPECT_EQ(acl.err, OrvuErr::NoDataAvailable);
        } else {
          EXPECT_EQ(acl.err, OrvuErr::OK);
          EXPECT_EQ(acl.value, it->second);
        }
      }
    }
  }

  size_t PickGetSize(const Holder& h, const std::string& name, std::mt19937_64& rng) {
    auto it = h.model.find(name);
    const size_t len = it == h.model.end() ? 0 : it->second.size();
    const size_t sizes[] = {0, len, len + 1, len > 0 ? len - 1 : 0, len / 2, 4096, 4097,
                            MdsXattr::kMaxGetValueLen, MdsXattr::kMaxGetValueLen + 1, kKernelMaxValue,
                            static_cast<size_t>(rng() % 200)};
    return sizes[rng() % std::size(sizes)];
  }

  void CheckGet(Holder& h, const std::string& name, size_t size) {
    SCOPED_TRACE("get " + name.substr(0, 24) + " size " + std::to_string(size));
    EntryInfo e = h.ei;
    xattr::ValueResult v = MdsXattr::GetXattr(&e, name, size);
    // A name the kernel refuses never reaches the inode, so nothing is learnt of where it is.
    if (NameFits(name)) {
      EXPECT_EQ(e.IsInlined(), h.leaves_inlined);
    }
    EXPECT_LE(v.value.size(), size);
    auto it = h.model.find(name);
    OrvuErr err = OrvuErr::OK;
    int64_t length = 0;
    std::vector<char> value;
    if (!NameFits(name)) {
      err = OrvuErr::NumericalValueOutOfRange;
    } else if (it == h.model.end()) {
      err = OrvuErr::NoDataAvailable;
    } else {
      const size_t len = it->second.size();
      if (size == 0) {
        // The length is told even of a value too long to be delivered.
        err = len > MdsXattr::kMaxGetValueLen ? OrvuErr::InternalError : OrvuErr::OK;
        length = static_cast<int64_t>(len);
      } else if (size < len) {
        err = OrvuErr::NumericalValueOutOfRange;
      } else if (len > MdsXattr::kMaxGetValueLen) {
        err = OrvuErr::InternalError;
      } else {
        length = static_cast<int64_t>(len);
        value = it->second;
      }
    }
    EXPECT_EQ(v.err, err) << OrvuErrToStr(v.err);
    EXPECT_EQ(v.length, length);
    EXPECT_EQ(v.value, value);
  }

  void Run(uint64_t seed, int steps) {
    const std::string dirId = "D-" + std::to_string(seed);
    std::shared_ptr<DirInode> dir = NewDir(dirId);
    ASSERT_NE(dir, nullptr);
    EntryInfo inlined = NewFile(dir, "inlined");
    EntryInfo separate = NewFile(dir, "separate");
    ASSERT_TRUE(inlined.IsInlined());
    ASSERT_NO_FATAL_FAILURE(SeparateInode(dir, separate));
    const std::string dentries = dir->dentry_cache().dentries_path();
    std::vector<Holder> holders = {
        {"inlined file", inlined, PersistFS::CalcDentryEidPath(dentries, inlined.entry_id), true, {}},
        {"separate file", separate, PersistFS::CalcInodePath(separate.entry_id, false), false, {}},
        {"directory", EntryInfo(app_.node_id, "root", dirId, "d", DirEntryType::kDirectory, 0), dentries, false, {}},
    };
    dir.reset();
    const std::vector<std::string> names = Names();
    const size_t lengths[] = {0, 1, 4096, 4097, MdsXattr::kMaxGetValueLen, MdsXattr::kMaxGetValueLen + 1,
                              kKernelMaxValue, kKernelMaxValue + 1};
    std::mt19937_64 rng(seed);
    for (int step = 0; step < steps; ++step) {
      Holder& h = holders[rng() % holders.size()];
      const std::string& name = names[rng() % names.size()];
      const bool fits = NameFits(name);
      const bool present = h.model.count(name) != 0;
      EntryInfo e = h.ei;
      // A name or value the kernel refuses never reaches the inode, so the entry learns nothing
      // of where the inode is.
      bool reachesInode = fits;
      std::string did = std::string(h.what) + ": ";
      const unsigned op = rng() % 100;
      if (op < 40) {
        const int flagChoices[] = {0, XATTR_CREATE, XATTR_REPLACE};
        const int flags = flagChoices[rng() % 3];
        const size_t len = rng() % 2 ? static_cast<size_t>(rng() % 64) : lengths[rng() % std::size(lengths)];
        std::vector<char> value(len);
        for (char& c : value) c = static_cast<char>(rng());
        did += std::string("set ") + FlagStr(flags) + " len " + std::to_string(len) + " " + name.substr(0, 24) +
               (present ? " (present)" : " (missing)");
        SCOPED_TRACE(testing::Message() << "step " << step << " " << did);
        OrvuErr want = OrvuErr::OK;
        if (!fits || len > kKernelMaxValue) {
          want = OrvuErr::NumericalValueOutOfRange;
          reachesInode = false;
        } else if (flags == XATTR_CREATE && present) {
          want = OrvuErr::AlreadyExist;
        } else if (flags == XATTR_REPLACE && !present) {
          want = OrvuErr::NoDataAvailable;
        }
        const OrvuErr got = MdsXattr::SetXattr(&e, name, value, flags);
        EXPECT_EQ(got, want) << OrvuErrToStr(got);
        if (want == OrvuErr::OK) h.model[name] = std::move(value);
      } else if (op < 65) {
        did += "get " + name.substr(0, 24);
        SCOPED_TRACE(testing::Message() << "step " << step << " " << did);
        CheckGet(h, name, PickGetSize(h, name, rng));
        reachesInode = false;  // CheckGet looks at its own copy of the entry
      } else if (op < 85) {
        did += "remove " + name.substr(0, 24) + (present ? " (present)" : " (missing)");
        SCOPED_TRACE(testing::Message() << "step " << step << " " << did);
        const OrvuErr want =
            !fits ? OrvuErr::NumericalValueOutOfRange : present ? OrvuErr::OK : OrvuErr::NoDataAvailable;
        const OrvuErr got = MdsXattr::RemoveXattr(&e, name);
        EXPECT_EQ(got, want) << OrvuErrToStr(got);
        if (want == OrvuErr::OK) h.model.erase(name);
      } else if (op < 97) {
        did += "list";
        SCOPED_TRACE(testing::Message() << "step " << step << " " << did);
        xattr::ListResult l = MdsXattr::ListXattr(&e);
        EXPECT_EQ(l.err, OrvuErr::OK);
        EXPECT_EQ(l.names.size(), h.model.size());
        reachesInode = true;
      } else {
        did = "reload the store";
        SCOPED_TRACE(testing::Message() << "step " << step << " " << did);
        ReloadStore();
        reachesInode = false;
      }
      if (reachesInode) {
        EXPECT_EQ(e.IsInlined(), h.leaves_inlined) << "step " << step << " " << did;
      }
      SCOPED_TRACE(testing::Message() << "after step " << step << " " << did);
      CheckAll(holders, rng);
      if (HasFailure()) return;  // the first divergence is the one worth reading
    }
    // What was set is what the files hold once every inode is read from disk again.
    ReloadStore();
    SCOPED_TRACE("after the final reload");
    CheckAll(holders, rng);
  }
};

// The usual rules hold on every kind of holder: a create-only set of a present name and a
// replace-only set or a removal of a missing one fail, a buffer below the value's length gets the
// range error and no bytes, a size query gets the length; a failed call changes nothing, values up
// to the kernel's limit are kept whole, and nothing a client names reaches the inode record.
TEST_F(MdsXattrModelTest, RandomAttributeChangesMatchTheModelOnFilesAndDirectories) {
  const std::vector<uint64_t> seeds = {1, 2, 3, std::random_device{}()};
  for (uint64_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Run(seed, 150);
    if (HasFailure()) break;
  }
}

}  // namespace xattrmodel
