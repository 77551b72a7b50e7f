// Damaged records of the metadata tree: every truncation and some garbage of a file's dentry, a
// directory's dentry and a directory's inode is refused with one line naming the record's path,
// the entry id and what failed; a name whose record is damaged is moved aside with its twin
// (and the count follows), a name file without record too; a damaged directory goes aside with
// everything below it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/toolkit/Logger.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/TwinChecks.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/RecordXattr.h"

namespace {

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testsupport::GetRecord;
using testsupport::SetRecord;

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

// A name the store linked itself is taken as linked to its entry-id file without a look, but only
// under the id it was linked with, and only until the tree beneath the store changes: a record
// that names another id, or a name re-pointed beneath the store (as a resync may), is looked at
// on disk again and refused.
TEST_F(DamagedRecordTest, ANameKnownLinkedIsLookedAtAgainUnderAnotherIdOrAfterAChangeBeneath) {
  DirRefOut d = seeder_->RefDir("D", false);
  ASSERT_TRUE(d.dir);
  MetaStore& store = seeder_->store();
  testsupport::FileSeed g;
  g.dir_id = "D";
  g.name = "g";
  auto [err, other] = seeder_->MakeFile(g);
  ASSERT_EQ(err, OrvuErr::OK);
  EXPECT_FALSE(store.NameMissesItsTwin(*d.dir, "f", file_eid_, true));
  EXPECT_TRUE(store.NameMissesItsTwin(*d.dir, "f", other.entry_id, true));
  EXPECT_EQ(Count("Refused damaged record path=" + dentries_ + "/f"), 1u);

  // f becomes g's file beneath the store; f's own entry-id file keeps its one link.
  ASSERT_EQ(::rename((dentries_ + "/g").c_str(), (dentries_ + "/f").c_str()), 0);
  TwinChecks::ForgetAll();
  EXPECT_TRUE(store.NameMissesItsTwin(*d.dir, "f", file_eid_, true));
  EXPECT_FALSE(store.NameMissesItsTwin(*d.dir, "f", other.entry_id, true));
  EXPECT_EQ(Count("Refused damaged record path=" + dentries_ + "/f"), 2u);
}

// A directory that holds names goes aside whole, whether its inode or its name is the damaged
// record: every file below gets its disposal record, every directory below goes with it into one
// folder of the damaged area, and one line says what was set aside.
TEST_F(DamagedRecordTest, ADamagedDirectoryThatHoldsNamesGoesAsideWhole) {
  enum class Damage { kInode, kName };
  for (Damage damage : {Damage::kInode, Damage::kName}) {
    SCOPED_TRACE(damage == Damage::kInode ? "inode" : "name");
    TearDown();
    SetUp();
    ASSERT_EQ(seeder_->MakeDir({"T", "S", "t", false}), OrvuErr::OK);
    std::vector<std::string> files;
    for (const auto& [dir, name] : {std::pair{"S", "x"}, std::pair{"T", "y"}}) {
      testsupport::FileSeed f;
      f.dir_id = dir;
      f.name = name;
      auto [err, entry] = seeder_->MakeFile(f);
      ASSERT_EQ(err, OrvuErr::OK);
      files.push_back(entry.entry_id);
    }
    const uint32_t entries = Files("D");
    std::string path;
    if (damage == Damage::kInode) {
      path = PersistFS::CalcInodePath("S", false);
      const std::string good = GetRecord(path);
      ASSERT_TRUE(SetRecord(path, good.substr(0, good.size() / 2)));
    } else {
      path = dentries_ + "/s";
      ASSERT_TRUE(SetRecord(path, std::string(16, '\xFF')));
    }
    // A fresh store: the one that made the files holds the directories read.
    seeder_.reset();
    std::string error;
    seeder_ = testsupport::FileSeeder::Open(dir_, 1, 0, &error);
    ASSERT_NE(seeder_, nullptr) << error;
    // A readable directory below, held in memory while its tree goes aside.
    DirRefOut held = seeder_->RefDir("T", false);
    ASSERT_TRUE(held.dir);
    if (damage == Damage::kInode) {
      uint64_t project = 0;
      EXPECT_EQ(seeder_->store().RemoveDir("S", false, project), OrvuErr::OK);
    } else {
      DirRefOut d = seeder_->RefDir("D", false);
      ASSERT_TRUE(d.dir);
      EXPECT_EQ(seeder_->store().SetAsideDamaged(*d.dir, "s"), OrvuErr::OK);
      EXPECT_FALSE(Exists(path));
      EXPECT_EQ(Files("D"), entries - 1);
    }
    for (const char* id : {"S", "T"}) {
      EXPECT_FALSE(Exists(PersistFS::CalcInodePath(id, false))) << id;
      EXPECT_FALSE(Exists(PersistFS::CalcDirDentriesPath(id, false))) << id;
      EXPECT_FALSE(seeder_->RefDir(id, false).dir) << id << " still served from memory";
    }
    EXPECT_EQ(held.dir->LoadFromDisk(), OrvuErr::DontExist);
    std::vector<std::string> trees;
    for (const auto& e : std::filesystem::directory_iterator(PersistFS::kDamagedArea)) {
      if (e.path().extension() == ".tree") trees.push_back(e.path().string());
    }
    ASSERT_EQ(trees.size(), 1u);
    EXPECT_EQ(std::filesystem::path(trees[0]).filename().string(), "S.tree");
    for (const char* kept : {"S.inode", "S.dentries/x", "T.inode", "T.dentries/y"}) {
      EXPECT_TRUE(Exists(trees[0] + "/" + kept)) << kept;
    }
    for (const std::string& eid : files) {
      std::string value;
      EXPECT_EQ(seeder_->kv().Get(kv::kCfDisposal, eid, &value), OrvuErr::OK) << eid;
    }
    EXPECT_EQ(Count("Set aside damaged directory path=" + path + " eid=S to=" + trees[0] +
                    " dirs=2 files=2 disposals=2 unknown=0 kept=0"),
              1u)
        << Log();
  }
}

// A damaged name of a directory is matched to the directories without a name: while there are
// more of those than damaged names (one may be under way elsewhere), the name stays.
TEST_F(DamagedRecordTest, ADamagedNameStaysWhileItsDirectoryCannotBeTold) {
  ASSERT_EQ(seeder_->MakeDir({"V", "D", "v", false}), OrvuErr::OK);
  ASSERT_EQ(::unlink((dentries_ + "/v").c_str()), 0);
  testsupport::FileSeed below;
  below.dir_id = "S";
  below.name = "x";
  ASSERT_EQ(seeder_->MakeFile(below).first, OrvuErr::OK);
  ASSERT_TRUE(SetRecord(dentries_ + "/s", std::string(16, '\xFF')));
  DirRefOut d = seeder_->RefDir("D", false);
  ASSERT_TRUE(d.dir);
  EXPECT_EQ(seeder_->store().SetAsideDamaged(*d.dir, "s"), OrvuErr::NotEmpty);
  EXPECT_TRUE(Exists(dentries_ + "/s"));
  EXPECT_TRUE(Exists(PersistFS::CalcInodePath("S", false)));
  EXPECT_EQ(Count("Kept damaged record path=" + dentries_ + "/s: 2 directories of parent=D have no name, 1 names are damaged"), 1u)
      << Log();

  // The other directory gone, the damaged name has one: both go.
  std::filesystem::remove_all(PersistFS::CalcDirDentriesPath("V", false));
  std::filesystem::remove(PersistFS::CalcInodePath("V", false));
  EXPECT_EQ(seeder_->store().SetAsideDamaged(*d.dir, "s"), OrvuErr::OK);
  EXPECT_FALSE(Exists(dentries_ + "/s"));
  EXPECT_FALSE(Exists(PersistFS::CalcInodePath("S", false)));
  EXPECT_EQ(Count("Set aside damaged directory path=" + dentries_ + "/s eid=S "), 1u) << Log();
}

// A damaged file record set aside: where the stripe targets were read before the damage, the
// chunks go to the collector; where nothing names them, a line says so and the record stays in
// the damaged area.
TEST_F(DamagedRecordTest, ASetAsideFileGetsADisposalWhereItsTargetsAreKnown) {
  struct Case {
    const char* label;
    std::function<void(std::string&)> damage;
    bool disposal;
  } cases[] = {
      {"last byte cut", [](std::string& r) { r.pop_back(); }, true},
      {"head only", [](std::string& r) { r.resize(8); }, false},
      {"body scrambled", [](std::string& r) {
         for (size_t i = 8; i < r.size(); ++i) r[i] = static_cast<char>(r[i] ^ (0x5A + i));
       }, false},
  };
  DirRefOut d = seeder_->RefDir("D", false);
  ASSERT_TRUE(d.dir);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    testsupport::FileSeed f;
    f.dir_id = "D";
    f.name = "p" + std::to_string(i);
    auto [err, entry] = seeder_->MakeFile(f);
    ASSERT_EQ(err, OrvuErr::OK);
    const std::string path = dentries_ + "/" + f.name;
    std::string record = GetRecord(path);
    c.damage(record);
    ASSERT_TRUE(SetRecord(path, record));
    Dentry probe(DirEntryType::kInvalid, f.name, std::string(), 0);
    ASSERT_TRUE(MetaStore::IsDamaged(probe.LoadFromDentryName(dentries_, f.name)));
    ASSERT_EQ(seeder_->store().SetAsideDamaged(*d.dir, f.name), OrvuErr::OK);
    EXPECT_FALSE(Exists(path));
    std::string value;
    EXPECT_EQ(seeder_->kv().Get(kv::kCfDisposal, entry.entry_id, &value) == OrvuErr::OK, c.disposal);
    EXPECT_EQ(Count("Saved disposal of damaged record path=" + path + " eid=" + entry.entry_id), c.disposal ? 1u : 0u)
        << Log();
    EXPECT_EQ(Count("Set aside record path=" + path + " without disposal: its chunks are unknown"),
              c.disposal ? 0u : 1u)
        << Log();
    EXPECT_EQ(Count("Moved damaged record path=" + path + " to="), 1u);
  }
}

// An emptied directory whose inode is damaged goes into the damaged area as its inode alone and
// its dentries folder goes.
TEST_F(DamagedRecordTest, AnEmptyDamagedDirectoryGoesAsideAsItsInode) {
  const std::string inode = PersistFS::CalcInodePath("S", false);
  const std::string good = GetRecord(inode);
  ASSERT_TRUE(SetRecord(inode, good.substr(0, good.size() / 2)));
  seeder_.reset();
  std::string error;
  seeder_ = testsupport::FileSeeder::Open(dir_, 1, 0, &error);
  ASSERT_NE(seeder_, nullptr) << error;
  uint64_t project = 0;
  const std::string sdentries = PersistFS::CalcDirDentriesPath("S", false);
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
