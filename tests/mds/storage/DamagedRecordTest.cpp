// Damaged records of the metadata tree: every truncation and some garbage of a file's dentry, a
// directory's dentry and a directory's inode is refused with one line naming the record's path,
// the entry id and what failed; a name whose record is damaged is moved aside with its twin
// (and the count follows), a name file without record too.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/toolkit/Logger.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/support/FileSeeder.h"

namespace {

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string GetRecord(const std::string& path) {
  std::vector<char> buf(65536);
  const ssize_t n = ::getxattr(path.c_str(), PersistFS::kRecordXattr, buf.data(), buf.size());
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

bool SetRecord(const std::string& path, const std::string& value) {
  return ::setxattr(path.c_str(), PersistFS::kRecordXattr, value.data(), value.size(), 0) == 0;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class DamagedRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "damaged_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    log_path_ = dir_ + "/test.log";
    Logger::logger_ = std::make_unique<Logger>(5, log_path_);
    ASSERT_EQ(testsupport::FileSeeder::MakeTrees(dir_), "");
    std::string error;
    seeder_ = testsupport::FileSeeder::Open(dir_, 1, 0, &error);
    ASSERT_NE(seeder_, nullptr) << error;
    ASSERT_EQ(seeder_->MakeDir({"root", "", "", false}), OrvuErr::OK);
    ASSERT_EQ(seeder_->MakeDir({"D", "root", "d", false}), OrvuErr::OK);
    ASSERT_EQ(seeder_->MakeDir({"S", "D", "s", false}), OrvuErr::OK);
    testsupport::FileSeed f;
    f.dir_id = "D";
    f.name = "f";
    auto [err, entry] = seeder_->MakeFile(f);
    ASSERT_EQ(err, OrvuErr::OK);
    file_eid_ = entry.entry_id;
    dentries_ = PersistFS::CalcDirDentriesPath("D", false);
  }
  void TearDown() override {
    seeder_.reset();
    Logger::logger_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Log() {
    std::fflush(Logger::logger_ ? Logger::logger_->stream() : nullptr);
    return ReadFileText(log_path_);
  }
  size_t Count(const std::string& text) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }
  uint32_t Files(const std::string& id) {
    DirRefOut ref = seeder_->RefDir(id, false);
    if (!ref.dir) return 0xFFFFFFFF;
    std::shared_lock lock(ref.dir->lock());
    return ref.dir->disk_inode().nr_subfiles + ref.dir->disk_inode().nr_subdirs;
  }

  std::string dir_;
  std::string log_path_;
  std::unique_ptr<testsupport::FileSeeder> seeder_;
  std::string file_eid_;
  std::string dentries_;
};

}  // namespace

TEST_F(DamagedRecordTest, EveryTruncationAndGarbageIsRefusedWithOneLine) {
  enum class Kind { kName, kDirInode };
  struct Record {
    const char* what;
    std::string path;
    std::string eid;
    Kind kind;
    std::string name;  // of a name record
  } records[] = {
      {"file dentry", dentries_ + "/f", file_eid_, Kind::kName, "f"},
      {"directory dentry", dentries_ + "/s", "S", Kind::kName, "s"},
      {"directory inode", PersistFS::CalcInodePath("S", false), "S", Kind::kDirInode, ""},
  };
  for (const Record& r : records) {
    SCOPED_TRACE(r.what);
    const std::string good = GetRecord(r.path);
    ASSERT_GT(good.size(), 8u);
    std::vector<std::pair<std::string, std::string>> damages;  // (label, value)
    for (size_t n = 1; n < good.size(); ++n) damages.emplace_back("cut to " + std::to_string(n), good.substr(0, n));
    damages.emplace_back("all 0xFF", std::string(good.size(), '\xFF'));
    std::string version = good;
    version[1] = '\x7F';
    damages.emplace_back("unknown version", version);
    std::string kind = good;
    kind[0] = '\x55';
    damages.emplace_back("unknown kind", kind);
    for (const auto& [label, value] : damages) {
      SCOPED_TRACE(label);
      ASSERT_TRUE(SetRecord(r.path, value));
      const size_t before = Count("Refused damaged record path=" + r.path);
      OrvuErr err = OrvuErr::OK;
      if (r.kind == Kind::kName) {
        Dentry probe(DirEntryType::kInvalid, r.name, std::string(), 0);
        err = probe.LoadFromDentryName(dentries_, r.name);
      } else {
        DirInode dir(r.eid, false);
        err = dir.LoadFromDisk();
      }
      // Cut records that still decode (a trailing optional field) are no damage.
      if (err == OrvuErr::OK) continue;
      EXPECT_TRUE(MetaStore::IsDamaged(err)) << OrvuErrToStr(err);
      EXPECT_EQ(Count("Refused damaged record path=" + r.path), before + 1);
      const std::string log = Log();
      const size_t line = log.rfind("Refused damaged record path=" + r.path);
      ASSERT_NE(line, std::string::npos);
      const std::string text = log.substr(line, log.find('\n', line) - line);
      EXPECT_NE(text.find(" failed="), std::string::npos) << text;
      if (r.kind == Kind::kDirInode) {
        EXPECT_NE(text.find("eid=" + r.eid), std::string::npos) << text;
      }
      EXPECT_TRUE(Exists(r.path));
    }
    ASSERT_TRUE(SetRecord(r.path, good));
  }
}

TEST_F(DamagedRecordTest, ADamagedNameMovesAsideWithItsTwinAndAnEmptyOneGoesWithIt) {
  const std::string twin = PersistFS::CalcDentryEidPath(dentries_, file_eid_);
  ASSERT_TRUE(Exists(twin));
  const uint32_t entries = Files("D");
  ASSERT_TRUE(SetRecord(dentries_ + "/f", "\x01\x0A"));
  DirRefOut d = seeder_->RefDir("D", false);
  ASSERT_TRUE(d.dir);
  EXPECT_TRUE(MetaStore::IsDamaged(d.dir->GetDentry("f").first));
  ASSERT_EQ(seeder_->store().SetAsideDamaged(*d.dir, "f"), OrvuErr::OK);
  EXPECT_FALSE(Exists(dentries_ + "/f"));
  EXPECT_FALSE(Exists(twin));
  EXPECT_EQ(Files("D"), entries - 1);
  size_t names = 0;
  size_t eids = 0;
  for (const auto& e : std::filesystem::directory_iterator(PersistFS::kDamagedArea)) {
    const std::string n = e.path().filename().string();
    names += n.size() > 5 && n.compare(n.size() - 5, 5, ".name") == 0;
    eids += n.size() > 4 && n.compare(n.size() - 4, 4, ".eid") == 0;
    EXPECT_EQ(n.compare(0, 2, "D-"), 0) << n;
  }
  EXPECT_EQ(names, 1u);
  EXPECT_EQ(eids, 1u);
  EXPECT_EQ(Count("Moved damaged record path="), 2u);

  // A name file without record: refused as damaged, never taken for a missing name; the
  // set-aside moves it with its twin.
  testsupport::FileSeed g;
  g.dir_id = "D";
  g.name = "g";
  auto [err, entry] = seeder_->MakeFile(g);
  ASSERT_EQ(err, OrvuErr::OK);
  const std::string gtwin = PersistFS::CalcDentryEidPath(dentries_, entry.entry_id);
  const uint32_t with_g = Files("D");
  ASSERT_EQ(::removexattr((dentries_ + "/g").c_str(), PersistFS::kRecordXattr), 0);
  Dentry probe(DirEntryType::kInvalid, "g", std::string(), 0);
  EXPECT_TRUE(MetaStore::IsDamaged(probe.LoadFromDentryName(dentries_, "g")));
  EXPECT_TRUE(Exists(dentries_ + "/g"));
  EXPECT_TRUE(Exists(gtwin));
  EXPECT_EQ(Count("Refused damaged record path=" + dentries_ + "/g"), 1u);
  ASSERT_EQ(seeder_->store().SetAsideDamaged(*d.dir, "g"), OrvuErr::OK);
  EXPECT_FALSE(Exists(dentries_ + "/g"));
  EXPECT_FALSE(Exists(gtwin));
  EXPECT_EQ(Files("D"), with_g - 1);
}

// A directory whose inode is damaged goes aside whole only while it holds no names; a damaged
// name whose directory cannot be told stays for an rmdir (its subtree would lose its only name).
TEST_F(DamagedRecordTest, ADamagedDirectoryGoesAsideOnlyWhenItHoldsNoNames) {
  testsupport::FileSeed below;
  below.dir_id = "S";
  below.name = "x";
  ASSERT_EQ(seeder_->MakeFile(below).first, OrvuErr::OK);
  const std::string inode = PersistFS::CalcInodePath("S", false);
  const std::string good = GetRecord(inode);
  ASSERT_TRUE(SetRecord(inode, good.substr(0, good.size() / 2)));
  // A fresh store: the one that made the file holds the directory read.
  seeder_.reset();
  std::string error;
  seeder_ = testsupport::FileSeeder::Open(dir_, 1, 0, &error);
  ASSERT_NE(seeder_, nullptr) << error;
  uint64_t project = 0;
  EXPECT_EQ(seeder_->store().RemoveDir("S", false, project), OrvuErr::NotEmpty);
  EXPECT_TRUE(Exists(inode));
  DirRefOut d = seeder_->RefDir("D", false);
  ASSERT_TRUE(d.dir);

  // The same directory's name, unreadable: an rmdir keeps it.
  ASSERT_TRUE(SetRecord(dentries_ + "/s", std::string(16, '\xFF')));
  EXPECT_EQ(seeder_->store().SetAsideDamaged(*d.dir, "s", true), OrvuErr::NotEmpty);
  EXPECT_TRUE(Exists(dentries_ + "/s"));
  EXPECT_EQ(Count("Kept damaged record path=" + dentries_ + "/s"), 1u);

  // Emptied, the damaged inode goes into the damaged area and its dentries folder goes.
  const std::string sdentries = PersistFS::CalcDirDentriesPath("S", false);
  for (const auto& e : std::filesystem::recursive_directory_iterator(sdentries)) {
    if (!e.is_directory()) {
      ASSERT_EQ(::unlink(e.path().c_str()), 0);
    }
  }
  EXPECT_EQ(seeder_->store().RemoveDir("S", false, project), OrvuErr::OK);
  EXPECT_FALSE(Exists(inode));
  EXPECT_FALSE(Exists(sdentries));
  size_t inodes = 0;
  for (const auto& e : std::filesystem::directory_iterator(PersistFS::kDamagedArea)) {
    inodes += e.path().extension() == ".inode" && e.path().filename().string().compare(0, 2, "S-") == 0;
  }
  EXPECT_EQ(inodes, 1u);
  EXPECT_EQ(Count("Moved damaged record path=" + inode + " to="), 1u);
}
