/*
 * Checks that directories and files written through a FileSeeder can be read back from disk, and
 * that a bad directory or an unknown parent is refused. Each test runs in its own temporary
 * directory, which MakeTrees must prepare before Open succeeds. An open seeder makes that
 * directory the process's working directory, so the fixture records the old one in SetUp and
 * compares it in TearDown.
 */
#include "tests/support/FileSeeder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "tests/support/LogCapture.h"

namespace testsupport {
namespace {

// The two ids differ so that a check can tell which became the owner: a plain file reports 7, a
// mirrored one 3.
constexpr uint32_t kNode = 7;
constexpr uint16_t kGroup = 3;

class FileSeederTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string tmpl = ::testing::TempDir() + "seeder_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    cwd_ = cwd;
  }
  void TearDown() override {
    // The test body's locals are destroyed by now, so its seeders are already gone when this
    // compares.
    EXPECT_EQ(Cwd(), cwd_) << "the seeder gives the working directory back";
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static std::string Cwd() {
    char cwd[4096];
    return getcwd(cwd, sizeof(cwd)) ? cwd : "";
  }
  std::unique_ptr<FileSeeder> Open() {
    std::string error;
    std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(dir_, kNode, kGroup, &error);
    // ASSERT_NE cannot be used in a function that returns a value, so callers must check the
    // result for null themselves.
    EXPECT_NE(seeder, nullptr) << error;
    return seeder;
  }

  LogCapture log_;
  std::string dir_;
  std::string cwd_;
};

TEST_F(FileSeederTest, SeededTreeReadsBackAfterReopening) {
  ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
  EntryInfo plain_entry, mirrored_entry;
  {
    // The inner scope destroys this seeder before the second Open, so the checks below cannot lean
    // on its in-memory state.
    std::unique_ptr<FileSeeder> seeder = Open();
    ASSERT_NE(seeder, nullptr);
    EXPECT_EQ(Cwd(), dir_);
    ASSERT_EQ(seeder->MakeDir({"root", "", ""}), OrvuErr::OK);
    // The same id is used twice: the plain and the mirrored root exist side by side, and the last
    // field tells them apart.
    ASSERT_EQ(seeder->MakeDir({"root", "", "", true}), OrvuErr::OK);
    ASSERT_EQ(seeder->MakeDir({"D1", "root", "plain"}), OrvuErr::OK);
    ASSERT_EQ(seeder->MakeDir({"M1", "root", "mirrored", true}), OrvuErr::OK);
    auto [err, entry] = seeder->MakeFile({"D1", false, "a", StripePatternType::kRaid0, 512 << 10, {101, 102}});
    ASSERT_EQ(err, OrvuErr::OK);
    plain_entry = entry;
    auto [merr, mentry] = seeder->MakeFile({"M1", true, "b", StripePatternType::kMirror, 1 << 20, {1, 2}});
    ASSERT_EQ(merr, OrvuErr::OK);
    mirrored_entry = mentry;
  }
  ASSERT_TRUE(std::filesystem::exists(dir_ + "/meta.db"));

  std::unique_ptr<FileSeeder> seeder = Open();
  ASSERT_NE(seeder, nullptr);
  DirRefOut root = seeder->RefDir("root", false);
  ASSERT_NE(root.dir, nullptr);
  auto [derr, dentry] = root.dir->GetDentry("plain");
  ASSERT_EQ(derr, OrvuErr::OK);
  EXPECT_EQ(dentry->eid(), "D1");
  EXPECT_EQ(dentry->type(), DirEntryType::kDirectory);
  DirRefOut mroot = seeder->RefDir("root", true);
  ASSERT_NE(mroot.dir, nullptr);
  auto [mderr, mdentry] = mroot.dir->GetDentry("mirrored");
  ASSERT_EQ(mderr, OrvuErr::OK);
  EXPECT_TRUE(mdentry->IsMirrored());

  auto [perr, plain] = seeder->ReadFile("D1", false, "a");
  ASSERT_EQ(perr, OrvuErr::OK);
  EXPECT_EQ(plain.entry.entry_id, plain_entry.entry_id);
  EXPECT_EQ(plain.entry.owner_node_id, kNode);
  EXPECT_EQ(plain.pattern, StripePatternType::kRaid0);
  EXPECT_EQ(plain.chunk_size, 512u << 10);
  EXPECT_EQ(plain.targets, (std::vector<uint16_t>{101, 102}));
  EXPECT_FALSE(plain.mirrored);
  // The mask leaves only the permission bits; MakeFile was given no mode, so 0644 is its default.
  EXPECT_EQ(plain.mode & 0777, 0644);

  auto [rerr, mirrored] = seeder->ReadFile("M1", true, "b");
  ASSERT_EQ(rerr, OrvuErr::OK);
  EXPECT_EQ(mirrored.pattern, StripePatternType::kMirror);
  EXPECT_EQ(mirrored.targets, (std::vector<uint16_t>{1, 2}));
  EXPECT_TRUE(mirrored.mirrored);
  EXPECT_TRUE(mirrored.entry.IsMirrored());
  EXPECT_EQ(mirrored.entry.owner_node_id, kGroup);

  // By ids, as the handlers reference files.
  FileRefOut byIds = seeder->store().RefFile("M1", mirrored_entry.entry_id, true, true);
  EXPECT_NE(byIds.file, nullptr) << OrvuErrToStr(byIds.err);
  FileRefOut byEntry = seeder->RefFile(plain_entry);
  EXPECT_NE(byEntry.file, nullptr) << OrvuErrToStr(byEntry.err);
}

TEST_F(FileSeederTest, AbsentOrDamagedDirectoryIsAClearError) {
  // damage gets a fresh, empty directory, and error is a part of the message Open must then give.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    const char* error;
  };
  const Case cases[] = {
      {"absent", [](const std::string& d) { std::filesystem::remove_all(d); }, "does not exist"},
      {"no trees", [](const std::string&) {}, "no \"dentries\" tree"},
      {"no inodes tree",
       [](const std::string& d) {
         FileSeeder::MakeTrees(d);
         // The dentries tree stays, so Open gets past that check and complains about inodes.
         std::filesystem::remove_all(d + "/inodes");
       },
       "no \"inodes\" tree"},
      {"meta.db is no database",
       [](const std::string& d) {
         FileSeeder::MakeTrees(d);
         std::filesystem::create_directory(d + "/meta.db");
         // The temporary stream closes at the end of this statement, so the text is in the file
         // before Open runs.
         std::ofstream(d + "/meta.db/CURRENT") << "garbage\n";
       },
       "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    // Cases may delete or fill the directory, so each starts from an empty one under the same
    // name.
    std::filesystem::create_directory(dir_);
    c.damage(dir_);
    std::string error;
    EXPECT_EQ(FileSeeder::Open(dir_, kNode, kGroup, &error), nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // A failed Open must leave the working directory unchanged too, since no seeder exists to
    // restore it.
    EXPECT_EQ(Cwd(), cwd_);
  }
}

TEST_F(FileSeederTest, FileOfAnUnseededDirectoryIsRefused) {
  ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
  std::unique_ptr<FileSeeder> seeder = Open();
  ASSERT_NE(seeder, nullptr);
  EXPECT_NE(seeder->MakeFile({"NOPE", false, "a"}).first, OrvuErr::OK);
  EXPECT_NE(seeder->ReadFile("NOPE", false, "a").first, OrvuErr::OK);
  // With root present, the next failure can only come from the missing name, hence the exact code
  // DontExist.
  ASSERT_EQ(seeder->MakeDir({"root", "", ""}), OrvuErr::OK);
  EXPECT_EQ(seeder->ReadFile("root", false, "missing").first, OrvuErr::DontExist);
}

}  // namespace
}  // namespace testsupport
