/*
 * Exercises the on-disk store behind directory entries and inodes: path derivation, creation,
 * linking, renaming, removal and loading of record files, and the change reports these produce. A
 * typical test makes a dentries directory, builds a context with the record, runs one operation,
 * then compares the return code, the files, link counts and stored record, and the reports logged.
 * Reports pile up in the fixture until TakeReports drains them, so a test has to drain after its
 * setup or the setup's reports mix with those of the step under test. Disk failures come from a
 * FaultSeam whose callback returns an errno for the calls it wants to fail and 0 for those that go
 * through, for as long as the seam is in scope. The last tests run against a real loop-mounted
 * ext4 and step out of the mount before they end.
 */
#include "mds/storage/PersistFS.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "StoreTestUtil.h"
#include "mds/resync/ReplicaDir.h"

using storetest::FaultSeam;
using storetest::Report;
using storetest::StoreTest;

namespace {

// The kinds a report carries: 0 for a file named by an id, which covers entry-id files and inode
// files alike, and 1 for a name in a directory. The expected report lists below depend on these
// values.
constexpr uint32_t kEidType = 0;
constexpr uint32_t kNameType = 1;

// ---- paths ----

TEST(PersistFSPathTest, AreasAndHashPaths) {
  // The two middle parts depend on the id alone: "abc" gives 3E/A in the dentries, inodes and rof
  // areas, mirrored or not. Only the prefix changes, and the rof area has a single prefix under
  // replica/, so its function takes no mirrored flag.
  EXPECT_EQ(PersistFS::CalcDirDentriesPath("abc", false), "dentries/3E/A/abc");
  EXPECT_EQ(PersistFS::CalcDirDentriesPath("abc", true), "replica/dentries/3E/A/abc");
  EXPECT_EQ(PersistFS::CalcInodePath("abc", false), "inodes/3E/A/abc");
  EXPECT_EQ(PersistFS::CalcInodePath("abc", true), "replica/inodes/3E/A/abc");
  EXPECT_EQ(PersistFS::CalcRofInodePath("abc"), "replica/rof/3E/A/abc");
  // The path functions do not judge the id: an empty one still yields a path, here ending in a
  // slash. Refusing such an id is left to the operations, which the bad-id test below checks.
  EXPECT_EQ(PersistFS::CalcDirDentriesPath("", false), "dentries/0/0/");
  EXPECT_EQ(PersistFS::CalcDentryEidPath("dentries/3E/A/abc", "a"), "dentries/3E/A/abc/#fSiDs#/a");

  PersistFS::Context ctx;
  EXPECT_TRUE(ctx.mirrored) << "a plain entry's context must clear it";
  EXPECT_TRUE(ctx.log_name);
  EXPECT_FALSE(ctx.is_dir || ctx.rof);
  ctx.dentries_path = "dentries/3E/A/abc";
  ctx.name = "n";
  ctx.eid = "ab";
  EXPECT_EQ(PersistFS::CalcDentryNamePath(ctx), "dentries/3E/A/abc/n");
  EXPECT_EQ(PersistFS::CalcDentryEidPath(ctx), "dentries/3E/A/abc/#fSiDs#/ab");
  // From a context the inode path is built from eid, not from name, and the mirrored flag picks
  // the area. With "ab" both areas share 6B/44, so clearing the flag changes only the prefix.
  EXPECT_EQ(PersistFS::CalcInodePath(ctx), "replica/inodes/6B/44/ab");
  ctx.mirrored = false;
  EXPECT_EQ(PersistFS::CalcInodePath(ctx), "inodes/6B/44/ab");
}

TEST(PersistFSPathTest, EmptyDentriesPathIsLoggedAndAnsweredEmpty) {
  LogCapture log;
  PersistFS::Context ctx;
  // Without a dentries path there is nothing to build on, so the answer is an empty string and a
  // log line. Callers have to treat the empty string as a failure.
  EXPECT_EQ(PersistFS::CalcDirDentriesPath(ctx), "");
  EXPECT_TRUE(log.Contains("Unexpected condition empty dentries_path"));
}

// ---- names and ids never reach the file system unchecked ----

TEST_F(StoreTest, BadNamesAndIdsAreRefusedBeforeAnySystemCall) {
  // The directory is made before the seam is set, so nothing done to prepare it can count towards
  // the zero calls expected below.
  std::string dp = MakeDentriesDir("dir1", false);
  int calls = 0;
  // This seam only counts. Returning 0 lets each call go through, which is why the valid creation
  // at the end of the test still works while the seam is in place.
  FaultSeam seam([&](storesys::Call, const std::string&) {
    calls++;
    return 0;
  });
  // A bad name has two expected answers. A change refuses it as an invalid argument, while a load
  // says the entry does not exist, since no entry can carry such a name. Only the overlong name
  // gets the same code from both.
  struct Case {
    std::string name;
    OrvuErr create;
    OrvuErr load;
  };
  // The name with a zero byte is built with an explicit length of 3; without it the string would
  // end at the zero and be the valid name "a". The two spellings of the reserved folder name show
  // that the comparison ignores case.
  const std::vector<Case> names = {
      {"", OrvuErr::InvalidArgument, OrvuErr::DontExist},
      {"/", OrvuErr::InvalidArgument, OrvuErr::DontExist},
      {"a/../../x", OrvuErr::InvalidArgument, OrvuErr::DontExist},
      {std::string("a\0b", 3), OrvuErr::InvalidArgument, OrvuErr::DontExist},
      {".", OrvuErr::InvalidArgument, OrvuErr::DontExist},
      {"..", OrvuErr::InvalidArgument, OrvuErr::DontExist},
      {"#fSiDs#", OrvuErr::InvalidArgument, OrvuErr::DontExist},
      {"#FSIDS#", OrvuErr::InvalidArgument, OrvuErr::DontExist},
      {std::string(256, 'n'), OrvuErr::NameTooLong, OrvuErr::NameTooLong},
  };
  for (const Case& c : names) {
    auto ctx = Ctx(dp, false, "rec");
    EXPECT_EQ(PersistFS::CreateDentryEidName(ctx, "e1", c.name), c.create) << c.name;
    // The other name, "x", does not exist in the directory either. That the bad name's code comes
    // back shows the check runs before any lookup; the link is given the bad name as its target,
    // the rename as its source.
    EXPECT_EQ(PersistFS::LinkDentryNames(ctx, "x", c.name), c.create) << c.name;
    EXPECT_EQ(PersistFS::RenameDentryName(ctx, c.name, "x"), c.create) << c.name;
    EXPECT_EQ(PersistFS::SaveToDentryName(ctx, c.name), c.create) << c.name;
    EXPECT_EQ(PersistFS::UnlinkDentryName(dp, c.name, false), c.create) << c.name;
    EXPECT_EQ(PersistFS::LoadFromDentryName(ctx, c.name), c.load) << c.name;
  }
  // Ids follow tighter rules than exact matches: an id that merely begins with the reserved folder
  // name, in another case and with a suffix, is refused as well. The exact error code is left open
  // for ids; only success is ruled out.
  const std::vector<std::string> ids = {"", "a/b", "..", "#fSiDs#", "#fsids#.rof.1", std::string(256, 'i')};
  for (const std::string& id : ids) {
    auto ctx = Ctx(dp, false, "rec");
    EXPECT_NE(PersistFS::CreateDentryEidName(ctx, id, "n1"), OrvuErr::OK) << id;
    EXPECT_NE(PersistFS::CreateInodeEid(ctx, id), OrvuErr::OK) << id;
    EXPECT_NE(PersistFS::LoadFromInodeEid(ctx, id), OrvuErr::OK) << id;
    EXPECT_NE(PersistFS::UnlinkInodeEid(id, false), OrvuErr::OK) << id;
    // Preparing and removing a directory's folders take a bare id and build the path themselves,
    // so they have to check the id before deriving anything from it.
    EXPECT_NE(PersistFS::PrepareDentryDirs(id, false, false), OrvuErr::OK) << id;
    EXPECT_NE(PersistFS::RemoveDentryDirs(id, false), OrvuErr::OK) << id;
  }
  // A dentries path must be one the tree gives a valid directory id.
  for (const std::string& bad : {std::string("dentries/0/0/.."), std::string("/etc"), std::string("dentries/1/1/abc"),
                                 std::string("")}) {
    // The directory part of the path is checked against the id at its end. "dentries/1/1/abc"
    // looks well formed, but "abc" belongs under 3E/A, so it is refused just as an absolute path
    // or an empty one is.
    auto ctx = Ctx(bad, false, "rec");
    EXPECT_EQ(PersistFS::CreateDentryEidName(ctx, "e1", "n1"), OrvuErr::InvalidArgument) << bad;
    EXPECT_EQ(PersistFS::UnlinkDentryNameEid(bad, "n1", "e1", 3, false), OrvuErr::InvalidArgument) << bad;
  }
  // Has to come before the valid creation below, which does reach the file system and would raise
  // the count.
  EXPECT_EQ(calls, 0);

  // The longest name a file system takes is still a name.
  auto ctx = Ctx(dp, false, "rec");
  // The limit lies between this name and the 256-byte one in the table: 255 bytes pass, 256 answer
  // NameTooLong.
  EXPECT_EQ(PersistFS::CreateDentryEidName(ctx, "e1", std::string(255, 'n')), OrvuErr::OK);
}

// ---- creation, links, renames, removal and their reports ----

TEST_F(StoreTest, FileDentryIsTwoLinksOfOneRecordFile) {
  for (bool mirrored : {true, false}) {
    std::string dp = MakeDentriesDir(mirrored ? "m1" : "p1", mirrored);
    auto ctx = Ctx(dp, mirrored, "file-record");
    ASSERT_EQ(PersistFS::CreateDentryEidName(ctx, "E1", "name"), OrvuErr::OK);
    // A creation fills eid_path and name_path in the context it is given, so a caller can read
    // back where the two links lie.
    EXPECT_EQ(ctx.eid_path, dp + "/#fSiDs#/E1");
    EXPECT_EQ(ctx.name_path, dp + "/name");
    // One link is the entry-id file and the other is the name. Both lead to the same inode, so a
    // record read through either is the same record.
    EXPECT_EQ(Nlink(ctx.name_path), 2u);
    EXPECT_EQ(Record(ctx.eid_path), "file-record");
    EXPECT_EQ(Mode(ctx.name_path), 0644u);
    std::vector<Report> want;
    // The order matters to the comparison: the entry-id file is reported before the name, matching
    // the order in which the two come into being. A plain entry in a plain directory yields no
    // report.
    if (mirrored) want = {{dp + "/#fSiDs#/E1", kEidType, false}, {dp + "/name", kNameType, false}};
    EXPECT_EQ(TakeReports(), want) << "mirrored=" << mirrored;
    EXPECT_TRUE(log_.Contains("Created f=" + dp + "/name rof=false"));

    // Creating it again changes nothing.
    auto again = Ctx(dp, mirrored, "other");
    // The second context holds a different record, so the check after it would notice if the
    // refused creation had written its record through the existing link.
    EXPECT_EQ(PersistFS::CreateDentryEidName(again, "E1", "name"), OrvuErr::AlreadyExist);
    EXPECT_EQ(Record(ctx.name_path), "file-record");
    EXPECT_EQ(Nlink(ctx.name_path), 2u);
    // A new id under a taken name leaves no entry-id file behind.
    EXPECT_EQ(PersistFS::CreateDentryEidName(again, "E2", "name"), OrvuErr::AlreadyExist);
    EXPECT_FALSE(Exists(dp + "/#fSiDs#/E2"));
    EXPECT_TRUE(TakeReports().empty());
  }
}

// An entry that is a directory or a rof name keeps no lasting file in the entry-id folder, so its
// name file has a link count of 1 and only the name is reported. Code that removes such an entry
// must not look for an entry-id file.
TEST_F(StoreTest, DirectoryAndRofDentriesAreOneNameFile) {
  std::string dp = MakeDentriesDir("d1", true);
  auto dir = Ctx(dp, true, "dir-record");
  dir.is_dir = true;
  ASSERT_EQ(PersistFS::CreateDentryEidName(dir, "D1", "sub"), OrvuErr::OK);
  EXPECT_EQ(Nlink(dp + "/sub"), 1u);
  EXPECT_FALSE(Exists(dp + "/#fSiDs#/D1"));
  EXPECT_EQ(Record(dp + "/sub"), "dir-record");
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{dp + "/sub", kNameType, false}}));

  auto rof = Ctx(dp, true, "rof-record");
  rof.rof = true;
  ASSERT_EQ(PersistFS::CreateDentryEidName(rof, "R1", "moved"), OrvuErr::OK);
  EXPECT_EQ(Nlink(dp + "/moved"), 1u);
  EXPECT_EQ(Record(dp + "/moved"), "rof-record");
  EXPECT_TRUE(List(dp + "/#fSiDs#").empty()) << "the temporary record file is gone";
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{dp + "/moved", kNameType, false}}));
  EXPECT_TRUE(log_.Contains("rof=true"));

  // The refused creation must leave the stored record alone and also clear its own temporary
  // record file out of the entry-id folder. It reports nothing, because nothing changed.
  auto taken = Ctx(dp, true, "x");
  taken.rof = true;
  EXPECT_EQ(PersistFS::CreateDentryEidName(taken, "R2", "moved"), OrvuErr::AlreadyExist);
  EXPECT_EQ(Record(dp + "/moved"), "rof-record");
  EXPECT_TRUE(List(dp + "/#fSiDs#").empty());
  EXPECT_TRUE(TakeReports().empty());
}

// The log names each mirrored change by the path and kind the secondary's replay checks before it
// touches anything: a kind the path does not fit makes the incremental resync fail (and a full
// one follow). A rof inode's hard-link name was logged as an entry-id file.
TEST_F(StoreTest, EveryMirroredChangeIsLoggedAsAPathTheSecondaryTakesForItsKind) {
  const std::string dp = MakeDentriesDir("m1", true);
  // The hashed parent directories of both inode paths are made up front, for the move to the rof
  // area and for the separate inode creation further down.
  MakeParents(PersistFS::CalcRofInodePath("R1"));
  MakeParents(PersistFS::CalcInodePath("S1", true));
  auto file = Ctx(dp, true, "file-record");
  ASSERT_EQ(PersistFS::CreateDentryEidName(file, "E1", "file"), OrvuErr::OK);
  auto dir = Ctx(dp, true, "dir-record");
  dir.is_dir = true;
  ASSERT_EQ(PersistFS::CreateDentryEidName(dir, "D1", "sub"), OrvuErr::OK);
  // This entry's file is moved to the rof area two lines down. The name "linked" stays behind as
  // another link of the same file, while the entry-id file leaves the directory.
  auto moved = Ctx(dp, true, "file-record");
  ASSERT_EQ(PersistFS::CreateDentryEidName(moved, "R1", "linked"), OrvuErr::OK);
  ASSERT_EQ(PersistFS::RenameRofInode(dp, PersistFS::CalcRofInodePath("R1"), "R1", true), OrvuErr::OK);
  // Gives the moved inode a further name under the same id, R1. With rof set the creation makes a
  // name file only, so its report has to be of the name kind.
  auto rof_name = Ctx(dp, true, "rof-record");
  rof_name.rof = true;
  ASSERT_EQ(PersistFS::CreateDentryEidName(rof_name, "R1", "hardlink"), OrvuErr::OK);
  auto separate = Ctx(dp, true, "inode-record");
  ASSERT_EQ(PersistFS::CreateInodeEid(separate, "S1"), OrvuErr::OK);
  ASSERT_EQ(PersistFS::UnlinkDentryName(dp, "hardlink", true), OrvuErr::OK);

  const std::vector<Report> reports = TakeReports();
  // Seven changes were made above and each logs at least one report. The lower bound keeps the
  // loop below from passing on an empty or short list.
  ASSERT_GE(reports.size(), 7u);
  bool saw_hardlink = false;
  for (const Report& r : reports) {
    // Searching backwards from position 0 can match only at the very front, so this is a prefix
    // test. The prefix is then cut off, because the path check takes paths relative to the replica
    // area: "replica/dentries/3E/A/abc/n" becomes "dentries/3E/A/abc/n".
    ASSERT_EQ(r.path.rfind("replica/", 0), 0u) << r;
    const std::string rel = r.path.substr(std::string("replica/").size());
    // Turns the reported kind into the shape the path must have: a name has to look like a
    // directory entry and an id file like a file. Any other value counts as a directory.
    const ReplicaDir::Shape shape = r.type == kNameType ? ReplicaDir::Shape::kDentry
                                    : r.type == kEidType ? ReplicaDir::Shape::kFile
                                                         : ReplicaDir::Shape::kDir;
    EXPECT_TRUE(ReplicaDir::IsValidPath(rel, shape)) << r;
    // This path turns up twice, once for the creation and once for the removal at the end. Both
    // reports have to be of the name kind.
    if (r.path == dp + "/hardlink") {
      saw_hardlink = true;
      EXPECT_EQ(r.type, kNameType) << r;
    }
  }
  EXPECT_TRUE(saw_hardlink);
}

// Whether a name's change is logged follows its directory, not its entry: a directory or file
// kept at another server, named under a mirrored parent, reaches a secondary that missed the
// forward only through the log (its name was left out, so an incremental resync ended clean
// without it); a mirrored entry named in a plain directory is not the secondary's.
TEST_F(StoreTest, ANameIsLoggedWhereItsDirectoryIsMirroredWhateverItsEntry) {
  // The directory's flag and the entry's flag are set independently of each other, so each row
  // shows which of the two the reports follow.
  const struct {
    const char* what;
    bool dir_mirrored;
    bool entry_mirrored;
    bool is_dir;
  } cases[] = {
      {"plain directory kept elsewhere, mirrored parent", true, false, true},
      {"plain file, mirrored parent", true, false, false},
      {"mirrored directory, plain parent", false, true, true},
      {"mirrored file, plain parent", false, true, false},
      {"mirrored file, mirrored parent", true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string dp = MakeDentriesDir("k" + std::to_string(n++), c.dir_mirrored);
    auto ctx = Ctx(dp, c.entry_mirrored, "record");
    ctx.is_dir = c.is_dir;
    ASSERT_EQ(PersistFS::CreateDentryEidName(ctx, "E1", "n"), OrvuErr::OK) << c.what;
    ASSERT_EQ(PersistFS::SaveToDentryName(ctx, "n"), OrvuErr::OK) << c.what;
    // The flag handed to the removal is the entry's, not the directory's, so the removal has to
    // work out from the path whether to log. A directory entry asks for the name alone, as it has
    // no entry-id file to remove.
    ASSERT_EQ(PersistFS::UnlinkDentryNameEid(dp, "n", "E1",
                                             c.is_dir ? PersistFS::kUnlinkName
                                                      : PersistFS::kUnlinkName | PersistFS::kUnlinkEidFile,
                                             c.entry_mirrored),
              OrvuErr::OK)
        << c.what;
    // Built from the directory's flag only. A file under a mirrored parent gives five reports: id
    // file and name from the creation, name from the save, then name and id file from the removal.
    // A directory there gives three, and either kind under a plain parent gives none.
    std::vector<Report> want;
    if (c.dir_mirrored) {
      if (!c.is_dir) want.push_back({dp + "/#fSiDs#/E1", kEidType, false});
      want.push_back({dp + "/n", kNameType, false});
      want.push_back({dp + "/n", kNameType, false});
      want.push_back({dp + "/n", kNameType, true});
      if (!c.is_dir) want.push_back({dp + "/#fSiDs#/E1", kEidType, true});
    }
    EXPECT_EQ(TakeReports(), want) << c.what;
  }
}

// A directory's or rof inode's name is its record file moved from the entry-id folder in one
// step: nothing is left there to remove, so an unlink that would fail there changes nothing (a
// link then unlink answered IoError for a name already made, with a second link of its record
// left). Where the file system cannot move without replacing, the link road gives the same names.
TEST_F(StoreTest, ADirectoryOrRofNameIsMovedIntoPlaceInOneStep) {
  // The first two rows make unlink fail, which a move in one step never notices. The last two make
  // the move itself fail with EINVAL, which forces the road of linking the name and then unlinking
  // the temporary file.
  const struct {
    const char* label;
    bool rof;
    storesys::Call failing;
    int errnum;
  } cases[] = {
      {"directory, unlink failing", false, storesys::Call::kUnlink, EIO},
      {"rof name, unlink failing", true, storesys::Call::kUnlink, EIO},
      {"directory, no move without replacing", false, storesys::Call::kRename, EINVAL},
      {"rof name, no move without replacing", true, storesys::Call::kRename, EINVAL},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dp = MakeDentriesDir("mv" + std::to_string(n), false);
    const std::string id = "M" + std::to_string(n++);
    // The record is the row's own label, so reading it back proves that the name holds this row's
    // record.
    auto ctx = Ctx(dp, false, c.label);
    ctx.is_dir = !c.rof;
    ctx.rof = c.rof;
    {
      FaultSeam seam(
          [&c](storesys::Call call, const std::string&) { return call == c.failing ? c.errnum : 0; });
      EXPECT_EQ(PersistFS::CreateDentryEidName(ctx, id, "name"), OrvuErr::OK);
    }
    EXPECT_EQ(Record(dp + "/name"), c.label);
    // A count of 1 together with an empty entry-id folder shows that no second link of the record
    // was left, whichever road was taken.
    EXPECT_EQ(Nlink(dp + "/name"), 1u);
    EXPECT_TRUE(List(dp + "/#fSiDs#").empty());
  }
}

TEST_F(StoreTest, ReportsOfEachChangeOnlyForMirroredEntries) {
  // One row per operation. run does its own setup, drains the reports this causes, and returns the
  // code of the change under test; want gives the reports expected for a mirrored entry. Both take
  // the directory path and the mirrored flag, so one row serves both runs.
  struct Case {
    const char* what;
    std::function<OrvuErr(const std::string& dp, bool m)> run;
    std::function<std::vector<Report>(const std::string& dp, bool m)> want;
  };
  auto inode = [](const char* id, bool m) { return PersistFS::CalcInodePath(id, m); };
  const std::vector<Case> cases = {
      {"link names",
       [&](const std::string& dp, bool m) {
         auto c = Ctx(dp, m, "r");
         EXPECT_EQ(PersistFS::CreateDentryEidName(c, "L1", "a"), OrvuErr::OK);
         // Drops the two reports of the creation, so that only the link's report is compared. The
         // other rows drain at the same point for the same reason.
         TakeReports();
         return PersistFS::LinkDentryNames(c, "a", "b");
       },
       [](const std::string& dp, bool) { return std::vector<Report>{{dp + "/b", kNameType, false}}; }},
      {"rename names (no report)",
       [&](const std::string& dp, bool m) {
         auto c = Ctx(dp, m, "r");
         EXPECT_EQ(PersistFS::CreateDentryEidName(c, "N1", "a"), OrvuErr::OK);
         TakeReports();
         // A rename logs nothing here, even for a mirrored entry. Code that renames and needs the
         // secondary to learn of it cannot count on a report from this call.
         return PersistFS::RenameDentryName(c, "a", "z");
       },
       [](const std::string&, bool) { return std::vector<Report>{}; }},
      {"save by name",
       [&](const std::string& dp, bool m) {
         auto c = Ctx(dp, m, "r");
         EXPECT_EQ(PersistFS::CreateDentryEidName(c, "S1", "a"), OrvuErr::OK);
         TakeReports();
         auto s = Ctx(dp, m, "r2");
         return PersistFS::SaveToDentryName(s, "a");
       },
       [](const std::string& dp, bool) { return std::vector<Report>{{dp + "/a", kNameType, false}}; }},
      {"save by name without log_name",
       [&](const std::string& dp, bool m) {
         auto c = Ctx(dp, m, "r");
         EXPECT_EQ(PersistFS::CreateDentryEidName(c, "S2", "a"), OrvuErr::OK);
         TakeReports();
         auto s = Ctx(dp, m, "r2");
         // Clearing log_name silences the report of a save by name even for a mirrored entry. It
         // is set by default, as the first test shows, so a caller has to ask for silence.
         s.log_name = false;
         return PersistFS::SaveToDentryName(s, "a");
       },
       [](const std::string&, bool) { return std::vector<Report>{}; }},
      {"save by id",
       [&](const std::string& dp, bool m) {
         auto c = Ctx(dp, m, "r");
         EXPECT_EQ(PersistFS::CreateDentryEidName(c, "S3", "a"), OrvuErr::OK);
         TakeReports();
         auto s = Ctx(dp, m, "r2");
         // The record is shared by the id file and the name, but only the path the save went
         // through is reported: saving by id names the entry-id file.
         return PersistFS::SaveToDentryEid(s, "S3");
       },
       [](const std::string& dp, bool) { return std::vector<Report>{{dp + "/#fSiDs#/S3", kEidType, false}}; }},
      {"create inode",
       [&](const std::string& dp, bool m) {
         auto c = Ctx(dp, m, "inode");
         MakeParents(inode("I1", m));
         return PersistFS::CreateInodeEid(c, "I1");
       },
       [&](const std::string&, bool m) { return std::vector<Report>{{inode("I1", m), kEidType, false}}; }},
      {"unlink name and id",
       [&](const std::string& dp, bool m) {
         auto c = Ctx(dp, m, "r");
         EXPECT_EQ(PersistFS::CreateDentryEidName(c, "U1", "a"), OrvuErr::OK);
         TakeReports();
         return PersistFS::UnlinkDentryNameEid(dp, "a", "U1", PersistFS::kUnlinkName | PersistFS::kUnlinkEidFile, m);
       },
       [](const std::string& dp, bool) {
         return std::vector<Report>{{dp + "/a", kNameType, true}, {dp + "/#fSiDs#/U1", kEidType, true}};
       }},
      {"unlink a missing inode file",
       [&](const std::string&, bool m) {
         // A missing file answers DontExist, yet the removal is still reported for a mirrored
         // inode. The code is checked here and OK returned instead, since the shared loop expects
         // OK from each row.
         EXPECT_EQ(PersistFS::UnlinkInodeEid("gone", m), OrvuErr::DontExist);
         return OrvuErr::OK;
       },
       [&](const std::string&, bool m) { return std::vector<Report>{{inode("gone", m), kEidType, true}}; }},
      {"busy file to its inode path",
       [&](const std::string& dp, bool m) {
         auto c = Ctx(dp, m, "busy");
         EXPECT_EQ(PersistFS::CreateDentryEidName(c, "B1", "a"), OrvuErr::OK);
         // With the name gone the entry-id file is the last link of the record. Moving it to the
         // inode path is then logged as a removal at the old path followed by a creation at the
         // new one.
         EXPECT_EQ(PersistFS::UnlinkDentryName(dp, "a", m), OrvuErr::OK);
         TakeReports();
         MakeParents(inode("B1", m));
         return PersistFS::RenameBusyDentryEid(dp, "B1", m);
       },
       [&](const std::string& dp, bool m) {
         return std::vector<Report>{{dp + "/#fSiDs#/B1", kEidType, true}, {inode("B1", m), kEidType, false}};
       }},
      {"entry-id file to the rof area and back to the inode path",
       [&](const std::string& dp, bool m) {
         auto c = Ctx(dp, m, "rof");
         EXPECT_EQ(PersistFS::CreateDentryEidName(c, "F1", "a"), OrvuErr::OK);
         EXPECT_EQ(PersistFS::UnlinkDentryName(dp, "a", m), OrvuErr::OK);
         TakeReports();
         MakeParents(PersistFS::CalcRofInodePath("F1"));
         MakeParents(inode("F1", m));
         // Two moves in a row, each logged as a removal and a creation, which makes four reports.
         // The second move empties the rof path again, so the plain run of this row can use F1
         // after the mirrored run, though both share the one rof area.
         EXPECT_EQ(PersistFS::RenameRofInode(dp, PersistFS::CalcRofInodePath("F1"), "F1", m), OrvuErr::OK);
         return PersistFS::UnlinkBusyRofInode("F1", m);
       },
       [&](const std::string& dp, bool m) {
         std::string rof = PersistFS::CalcRofInodePath("F1");
         return std::vector<Report>{{dp + "/#fSiDs#/F1", kEidType, true},
                                    {rof, kEidType, false},
                                    {rof, kEidType, true},
                                    {inode("F1", m), kEidType, false}};
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool m : {true, false}) {
      // The counter gives each run a directory of its own, so the rows can all use short names
      // such as "a" without meeting each other's files.
      std::string dp = MakeDentriesDir("r" + std::to_string(n++), m);
      TakeReports();
      EXPECT_EQ(c.run(dp, m), OrvuErr::OK) << c.what << " mirrored=" << m;
      // The same operation on a plain entry in a plain directory has to stay silent, whatever the
      // row expects for the mirrored one.
      std::vector<Report> want = m ? c.want(dp, m) : std::vector<Report>{};
      EXPECT_EQ(TakeReports(), want) << c.what << " mirrored=" << m;
    }
  }

  // The rof area holds mirrored and plain inodes alike: its removals are always reported.
  auto c = Ctx(MakeDentriesDir("rofdir", false), false, "x");
  c.rof = true;
  MakeParents(PersistFS::CalcRofInodePath("G1"));
  ASSERT_EQ(PersistFS::CreateInodeEid(c, "G1"), OrvuErr::OK);
  // The creation of a plain rof inode is not reported, while its removal below is. The removal
  // takes only the id and has no flag to tell the two kinds apart.
  EXPECT_TRUE(TakeReports().empty());
  EXPECT_EQ(PersistFS::UnlinkInodeToRof("G1"), OrvuErr::OK);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{PersistFS::CalcRofInodePath("G1"), kEidType, true}}));
  // A mirrored rof inode lies in the same area.
  auto m = Ctx(MakeDentriesDir("rofdir", true), true, "x");
  // The same id can be created again because the removal above freed its path. This time the
  // context is mirrored, so the creation is reported, at the same path the plain inode had.
  m.rof = true;
  ASSERT_EQ(PersistFS::CreateInodeEid(m, "G1"), OrvuErr::OK);
  EXPECT_EQ(m.inode_path, PersistFS::CalcRofInodePath("G1"));
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{PersistFS::CalcRofInodePath("G1"), kEidType, false}}));
}

TEST_F(StoreTest, LinksRenamesAndRemovalEdges) {
  std::string dp = MakeDentriesDir("e1", false);
  auto c = Ctx(dp, false, "rec");
  ASSERT_EQ(PersistFS::CreateDentryEidName(c, "X1", "a"), OrvuErr::OK);

  ASSERT_EQ(PersistFS::LinkDentryNames(c, "a", "b"), OrvuErr::OK);
  // Three links: the entry-id file, "a" and "b".
  EXPECT_EQ(Nlink(dp + "/a"), 3u);
  EXPECT_EQ(PersistFS::LinkDentryNames(c, "a", "b"), OrvuErr::AlreadyExist);
  EXPECT_TRUE(log_.Contains("Failed to link from=" + dp + "/a to=" + dp + "/b err=<File exists>"));
  EXPECT_EQ(PersistFS::LinkDentryNames(c, "missing", "c"), OrvuErr::DontExist);

  // Renaming one link of a file onto another leaves only the target.
  ASSERT_EQ(PersistFS::RenameDentryName(c, "b", "a"), OrvuErr::OK);
  EXPECT_FALSE(Exists(dp + "/b"));
  EXPECT_EQ(Nlink(dp + "/a"), 2u);
  EXPECT_EQ(PersistFS::RenameDentryName(c, "b", "a"), OrvuErr::DontExist);
  // The reverse trap: source and target are the same name here, so removing the source would
  // delete the entry's only name.
  ASSERT_EQ(PersistFS::RenameDentryName(c, "a", "a"), OrvuErr::OK);
  EXPECT_EQ(Nlink(dp + "/a"), 2u) << "a rename onto itself keeps the name";

  // A failed name removal stops before the entry-id file.
  EXPECT_EQ(PersistFS::UnlinkDentryNameEid(dp, "nope", "X1", 3, false), OrvuErr::DontExist);
  EXPECT_TRUE(Exists(dp + "/#fSiDs#/X1"));
  EXPECT_EQ(PersistFS::UnlinkDentryNameEid(dp, "a", "X1", 0, false), OrvuErr::OK);
  EXPECT_TRUE(Exists(dp + "/a"));
  EXPECT_EQ(PersistFS::UnlinkDentryNameEid(dp, "a", "X1", 3, false), OrvuErr::OK);
  EXPECT_TRUE(List(dp + "/#fSiDs#").empty());
  EXPECT_EQ(PersistFS::UnlinkFile(dp + "/a"), OrvuErr::DontExist);
  EXPECT_EQ(PersistFS::UnlinkFile(dp), OrvuErr::InternalError) << "a directory is no record file";

  // An existing inode file is refused silently; a failed save takes the new file away again.
  std::string ip = PersistFS::CalcInodePath("I9", false);
  MakeParents(ip);
  auto ic = Ctx(dp, false, "inode");
  ASSERT_EQ(PersistFS::CreateInodeEid(ic, "I9"), OrvuErr::OK);
  auto ic2 = Ctx(dp, false, "inode2");
  EXPECT_EQ(PersistFS::CreateInodeEid(ic2, "I9"), OrvuErr::AlreadyExist);
  EXPECT_EQ(Record(ip), "inode");
  {
    // Only writing the record fails; opening the file still works. So a new file does exist for a
    // moment, and the creation has to remove it under both its temporary and its final path.
    FaultSeam seam([](storesys::Call call, const std::string&) { return call == storesys::Call::kFsetxattr ? EIO : 0; });
    auto ic3 = Ctx(dp, false, "inode3");
    MakeParents(PersistFS::CalcInodePath("I8", false));
    EXPECT_EQ(PersistFS::CreateInodeEid(ic3, "I8"), OrvuErr::IoError);
  }
  EXPECT_FALSE(Exists(PersistFS::CalcInodePath("I8", false)));
  EXPECT_FALSE(Exists(PersistFS::CalcInodeTempPath(PersistFS::CalcInodePath("I8", false))));
}

// ---- an inode file is whole or absent ----

// What an earlier creation of the id left decides what a new one does: a temporary file or an
// inode file without record (both never made) give way to the new record, a whole inode file
// stays. No case leaves the temporary file behind.
TEST_F(StoreTest, CreatingAnInodeFileOverWhatAKillLeft) {
  // Lays down a leftover file with a given record, or with no record attribute at all when record
  // is null. An ASSERT inside the lambda leaves only the lambda, not the test.
  auto put = [](const std::string& path, const char* record) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path;
    if (record != nullptr) {
      ASSERT_EQ(fsetxattr(fd, PersistFS::kRecordXattr, record, strlen(record), 0), 0);
    }
    close(fd);
  };
  // Describes what lies on disk beforehand and what has to be there afterwards. The record column
  // is what the inode file must hold in the end: "new" where the creation took over, "old" where a
  // whole file was kept.
  struct Case {
    const char* what;
    bool temp_left;
    const char* inode_left;  // null: no inode file; "": one without record
    OrvuErr result;
    std::string record;
  };
  const Case cases[] = {
      {"nothing", false, nullptr, OrvuErr::OK, "new"},
      {"a temporary file", true, nullptr, OrvuErr::OK, "new"},
      {"an inode file without record", false, "", OrvuErr::OK, "new"},
      {"both", true, "", OrvuErr::OK, "new"},
      {"a whole inode file", true, "old", OrvuErr::AlreadyExist, "old"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool m : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (m ? " mirrored" : " plain"));
      const std::string id = "W" + std::to_string(n++);
      const std::string path = PersistFS::CalcInodePath(id, m);
      const std::string temp = PersistFS::CalcInodeTempPath(path);
      MakeParents(path);
      if (c.temp_left) put(temp, "half");
      // The empty string in the table stands for a file without a record, so it is turned into
      // null; passing it on would store an attribute of length zero instead.
      if (c.inode_left != nullptr) put(path, *c.inode_left != '\0' ? c.inode_left : nullptr);
      TakeReports();
      auto ctx = Ctx(MakeDentriesDir("wd" + id, m), m, "new");
      EXPECT_EQ(PersistFS::CreateInodeEid(ctx, id), c.result);
      // The context learns the inode path even when the creation is refused, so a caller can rely
      // on it in both outcomes.
      EXPECT_EQ(ctx.inode_path, path);
      EXPECT_EQ(Record(path), c.record);
      EXPECT_FALSE(Exists(temp));
      // A count of 1 shows that the temporary name is not still linked to the inode file.
      EXPECT_EQ(Nlink(path), 1u);
      std::vector<Report> want;
      // Replacing a file without a record counts as one creation: no removal of the old file is
      // reported. A refused creation reports nothing.
      if (m && c.result == OrvuErr::OK) want = {{path, kEidType, false}};
      EXPECT_EQ(TakeReports(), want);
    }
  }
  // Two rows leave an inode file without a record, and each runs mirrored and plain, which makes
  // 4. A leftover temporary file alone does not log this line.
  EXPECT_EQ(log_.Count("Replaced a never made inode f="), 4u);
}

// Every step of a creation that fails leaves nothing: no inode file without record, no
// temporary file, no report. A failing disk answers IoError, a full one NoSpaceLeft.
TEST_F(StoreTest, AFailedInodeCreationLeavesNoFile) {
  struct Case {
    storesys::Call failing;
    int errnum;
    OrvuErr result;
  };
  // Opening the file, writing the record and moving the file into place each fail once with EIO
  // and once with ENOSPC, so both codes are checked at every step.
  const Case cases[] = {
      {storesys::Call::kOpen, EIO, OrvuErr::IoError},           {storesys::Call::kFsetxattr, EIO, OrvuErr::IoError},
      {storesys::Call::kRename, EIO, OrvuErr::IoError},         {storesys::Call::kOpen, ENOSPC, OrvuErr::NoSpaceLeft},
      {storesys::Call::kRename, ENOSPC, OrvuErr::NoSpaceLeft},  {storesys::Call::kFsetxattr, ENOSPC, OrvuErr::NoSpaceLeft},
  };
  int n = 0;
  for (const auto& [failing, errnum, result] : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(failing)) + " errno " + std::to_string(errnum));
    const std::string id = "V" + std::to_string(n++);
    const std::string path = PersistFS::CalcInodePath(id, true);
    MakeParents(path);
    auto ctx = Ctx(MakeDentriesDir("vd" + id, true), true, "rec");
    // Drained after the directory is made, so the empty list at the end speaks only of the failed
    // creation.
    TakeReports();
    {
      FaultSeam seam([failing, errnum](storesys::Call call, const std::string&) { return call == failing ? errnum : 0; });
      EXPECT_EQ(PersistFS::CreateInodeEid(ctx, id), result);
    }
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(PersistFS::CalcInodeTempPath(path)));
    EXPECT_TRUE(TakeReports().empty());
  }
}

// Where the file system cannot move a file without replacing (EINVAL), the inode file is linked
// into place and its temporary name unlinked: the same outcome, a whole inode file kept.
TEST_F(StoreTest, AnInodeFileIsLinkedWhereItCannotBeMovedWithoutReplacing) {
  const std::string path = PersistFS::CalcInodePath("L1", false);
  MakeParents(path);
  // Stays in place for both passes, so the first creation as well as the refused second one take
  // the link road.
  FaultSeam seam([](storesys::Call call, const std::string&) { return call == storesys::Call::kRename ? EINVAL : 0; });
  // Both passes use the same id. The second one finds a whole inode file and must leave it, so the
  // record stays "first" both times.
  for (const char* record : {"first", "second"}) {
    SCOPED_TRACE(record);
    auto ctx = Ctx(MakeDentriesDir(std::string("ld") + record, false), false, record);
    EXPECT_EQ(PersistFS::CreateInodeEid(ctx, "L1"), record == std::string("first") ? OrvuErr::OK : OrvuErr::AlreadyExist);
    EXPECT_EQ(Record(path), "first");
    // Linking gives the file two names for a moment; the count falls back to 1 only if the
    // temporary name is unlinked, also when the link was refused.
    EXPECT_EQ(Nlink(path), 1u);
    EXPECT_FALSE(Exists(PersistFS::CalcInodeTempPath(path)));
  }
}

// The removal of what a cut-short creation left takes a file without record and a temporary
// file, never a whole inode file.
TEST_F(StoreTest, NeverMadeInodeFilesAreRemovedWholeOnesKept) {
  // The result speaks of the inode file only. A lone temporary file is removed, yet the answer is
  // DontExist, and a whole inode file also answers DontExist although it is there and stays.
  struct Case {
    const char* what;
    bool temp_left;
    const char* inode_left;  // null: none; "": without record
    OrvuErr result;
    bool inode_stays;
  };
  const Case cases[] = {
      {"nothing", false, nullptr, OrvuErr::DontExist, false},
      {"a temporary file", true, nullptr, OrvuErr::DontExist, false},
      {"an inode file without record", false, "", OrvuErr::OK, false},
      {"a whole inode file", true, "rec", OrvuErr::DontExist, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool m : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (m ? " mirrored" : " plain"));
      const std::string id = "N" + std::to_string(n++);
      const std::string path = PersistFS::CalcInodePath(id, m);
      const std::string temp = PersistFS::CalcInodeTempPath(path);
      MakeParents(path);
      if (c.temp_left) {
        // Checks both calls at once: had the open failed, close would get -1 and fail too.
        ASSERT_EQ(close(open(temp.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
      }
      if (c.inode_left != nullptr) {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        if (*c.inode_left != '\0') {
          ASSERT_EQ(fsetxattr(fd, PersistFS::kRecordXattr, "rec", 3, 0), 0);
        }
        close(fd);
      }
      TakeReports();
      EXPECT_EQ(PersistFS::RemoveUnmadeInode(id, m), c.result);
      EXPECT_EQ(Exists(path), c.inode_stays);
      EXPECT_FALSE(Exists(temp));
      std::vector<Report> want;
      // Only the removal of an inode file is reported. Clearing away a temporary file stays
      // silent, as its creation never was reported either.
      if (m && c.result == OrvuErr::OK) want = {{path, kEidType, true}};
      EXPECT_EQ(TakeReports(), want);
    }
  }
  EXPECT_EQ(PersistFS::RemoveUnmadeInode("a/b", false), OrvuErr::InvalidArgument);
}

// ---- loading ----

TEST_F(StoreTest, LoadsAndRecordlessFiles) {
  std::string dp = MakeDentriesDir("l1", false);
  auto c = Ctx(dp, false, "the-record");
  ASSERT_EQ(PersistFS::CreateDentryEidName(c, "A1", "a"), OrvuErr::OK);

  char buf[64];
  // Built by hand, so mirrored keeps its default of true although the directory is plain. The
  // loads by name and by entry id work all the same, since dentries_path already names the area.
  PersistFS::Context load;
  load.dentries_path = dp;
  load.buf = buf;
  // buf_len works both ways: it goes in as the room in the buffer and comes back as the length of
  // the record. "the-record" turns 64 into 10, so it has to be set again before each further load,
  // or the next record gets only the room the last one used.
  load.buf_len = sizeof(buf);
  ASSERT_EQ(PersistFS::LoadFromDentryName(load, "a"), OrvuErr::OK);
  EXPECT_EQ(std::string(buf, load.buf_len), "the-record");
  EXPECT_EQ(load.name_path, dp + "/a");
  load.buf_len = sizeof(buf);
  ASSERT_EQ(PersistFS::LoadFromDentryEid(load, "A1"), OrvuErr::OK);
  EXPECT_EQ(load.buf_len, 10u);

  // A record longer than the buffer is there, just not readable into it.
  load.buf_len = 4;
  EXPECT_EQ(PersistFS::LoadFromDentryName(load, "a"), OrvuErr::NumericalValueOutOfRange);
  EXPECT_TRUE(log_.Contains("Refused damaged record path=" + dp + "/a eid="));
  EXPECT_TRUE(log_.Contains(" failed=size size=10"));
  EXPECT_TRUE(Exists(dp + "/a"));

  // Name files without a record, or with an empty one, are damaged and stay; other files
  // without one were never made.
  std::vector<std::string> debris = {dp + "/bare", dp + "/empty", dp + "/#fSiDs#/bareid"};
  for (const std::string& p : debris) {
    int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // Gives this file an attribute of length zero, which is a different state from having none. Both
  // have to be answered as damaged.
  ASSERT_EQ(lsetxattr((dp + "/empty").c_str(), PersistFS::kRecordXattr, "", 0, 0), 0);
  for (const char* name : {"bare", "empty"}) {
    load.buf_len = sizeof(buf);
    EXPECT_EQ(PersistFS::LoadFromDentryName(load, name), OrvuErr::InternalError) << name;
    EXPECT_TRUE(Exists(dp + "/" + name)) << name;
    EXPECT_TRUE(log_.Contains(std::string("Refused damaged record path=") + dp + "/" + name));
  }
  load.buf_len = sizeof(buf);
  // The same lack of a record that counts as damage on a name file means "does not exist" for an
  // entry-id file. The load only reads: it leaves the file where it is.
  EXPECT_EQ(PersistFS::LoadFromDentryEid(load, "bareid"), OrvuErr::DontExist);
  EXPECT_TRUE(Exists(dp + "/#fSiDs#/bareid"));
  load.buf_len = sizeof(buf);
  // The entry-id folder does lie in this directory under that very name. The load has to refuse
  // the name rather than open the folder as if it were an entry.
  EXPECT_EQ(PersistFS::LoadFromDentryName(load, "#fSiDs#"), OrvuErr::DontExist);
  EXPECT_TRUE(Exists(dp + "/#fSiDs#/bareid"));
  // A name context reused for an inode load never removes the inode file.
  std::string ip = PersistFS::CalcInodePath("bareino", true);
  MakeParents(ip);
  close(open(ip.c_str(), O_CREAT | O_WRONLY, 0644));
  load.buf_len = sizeof(buf);
  // The mirrored flag is still at its default, so this load looks in the replica area, where the
  // file was just put. The context also still carries the dentries path and name of the earlier
  // loads, which must not affect what happens to the inode file.
  EXPECT_EQ(PersistFS::LoadFromInodeEid(load, "bareino"), OrvuErr::DontExist);
  EXPECT_TRUE(Exists(ip));

  load.buf_len = sizeof(buf);
  EXPECT_EQ(PersistFS::LoadFromDentryName(load, "missing"), OrvuErr::DontExist);
  EXPECT_TRUE(log_.Contains("Path " + dp + "/missing dont exist"));
  // Before a missing file is answered as absent, the disk is tested through this file. The path is
  // relative, as the store's paths are, so it lies in the current working directory.
  EXPECT_TRUE(Exists("diskcheck")) << "the disk was probed";
}

TEST_F(StoreTest, DiskErrorsFromTheSyscallSeam) {
  // Mirrored, so that the check for no reports at the end means something for the failed creations
  // in between.
  std::string dp = MakeDentriesDir("s1", true);
  auto c = Ctx(dp, true, "rec");
  ASSERT_EQ(PersistFS::CreateDentryEidName(c, "A1", "a"), OrvuErr::OK);
  TakeReports();
  char buf[64];
  PersistFS::Context load;
  load.dentries_path = dp;
  load.buf = buf;
  load.buf_len = sizeof(buf);
  {
    FaultSeam seam([](storesys::Call call, const std::string&) { return call == storesys::Call::kGetxattr ? EIO : 0; });
    EXPECT_EQ(PersistFS::LoadFromDentryName(load, "a"), OrvuErr::IoError);
  }
  EXPECT_TRUE(Exists(dp + "/a")) << "a failing disk removes nothing";
  {
    // A missing file on a failing disk: the probe tells it from an absent entry.
    FaultSeam seam([](storesys::Call call, const std::string& path) {
      // Only the open of the check file fails, so the missing entry itself is looked up as usual.
      // Without the probe the caller would be told that the entry does not exist, and might act on
      // it while the disk is failing.
      return call == storesys::Call::kOpen && path.ends_with("diskcheck") ? EIO : 0;
    });
    load.buf_len = sizeof(buf);
    EXPECT_EQ(PersistFS::LoadFromDentryName(load, "missing"), OrvuErr::IoError);
    auto s = Ctx(dp, true, "r");
    EXPECT_EQ(PersistFS::SaveToDentryName(s, "missing"), OrvuErr::IoError);
  }
  EXPECT_TRUE(log_.Contains("Failed to open checkfile="));

  // Out of descriptors while creating the entry-id file: an internal error, nothing removed.
  std::vector<std::string> before = List(dp + "/#fSiDs#");
  {
    FaultSeam seam([](storesys::Call call, const std::string&) { return call == storesys::Call::kOpen ? EMFILE : 0; });
    auto n = Ctx(dp, true, "r");
    EXPECT_EQ(PersistFS::CreateDentryEidName(n, "A2", "b"), OrvuErr::InternalError);
    // This pair already exists, but with every open failing the creation cannot answer
    // AlreadyExist. It must not clean up either: A1 was made by an earlier call and is not its to
    // remove.
    EXPECT_EQ(PersistFS::CreateDentryEidName(n, "A1", "a"), OrvuErr::InternalError);
  }
  EXPECT_EQ(List(dp + "/#fSiDs#"), before);
  EXPECT_TRUE(Exists(dp + "/a"));
  EXPECT_FALSE(Exists(dp + "/b"));

  // A record that cannot be written takes its new file away again.
  {
    FaultSeam seam([](storesys::Call call, const std::string&) { return call == storesys::Call::kFsetxattr ? EIO : 0; });
    auto n = Ctx(dp, true, "r");
    EXPECT_EQ(PersistFS::CreateDentryEidName(n, "A3", "c"), OrvuErr::IoError);
    // The same failure on the rof road, where the record goes into a temporary file first. That
    // file has to vanish as well.
    n.rof = true;
    EXPECT_EQ(PersistFS::CreateDentryEidName(n, "A4", "d"), OrvuErr::IoError);
  }
  EXPECT_EQ(List(dp + "/#fSiDs#"), before);
  EXPECT_FALSE(Exists(dp + "/c") || Exists(dp + "/d"));
  // The name link fails on a read-only disk: the entry-id file goes again, the error stays.
  {
    // By the time the name is linked, the entry-id file is already made and holds its record. The
    // caller gets the link's own error, whatever the cleanup does after it.
    FaultSeam seam([](storesys::Call call, const std::string&) { return call == storesys::Call::kLink ? EROFS : 0; });
    auto n = Ctx(dp, true, "r");
    EXPECT_EQ(PersistFS::CreateDentryEidName(n, "A5", "e"), OrvuErr::ReadonlyFilesystem);
  }
  EXPECT_EQ(List(dp + "/#fSiDs#"), before);
  // Covers all the failed calls since the last drain: none of them may log a change that did not
  // last.
  EXPECT_TRUE(TakeReports().empty());
}

// ---- a real ext4 file system ----

TEST_F(StoreTest, ReadOnlyExt4AnswersIoErrorForAMissingFile) {
  storetest::LoopExt4 loop;
  ORVU_REQUIRE_LOOP_EXT4(loop, "");
  UseMetaDir(loop.dir(), false);
  std::string dp = MakeDentriesDir("ro1", false);
  auto c = Ctx(dp, false, "rec");
  // The record has to be stored before the remount; afterwards no file can be made.
  ASSERT_EQ(PersistFS::CreateDentryEidName(c, "A1", "a"), OrvuErr::OK);
  ASSERT_TRUE(loop.RemountReadOnly()) << strerror(errno);

  char buf[64];
  PersistFS::Context load;
  load.dentries_path = dp;
  load.buf = buf;
  load.buf_len = sizeof(buf);
  // The check file cannot be opened on a read-only file system, so the missing entry answers
  // IoError instead of DontExist. The load of "a" below finds its file and succeeds.
  EXPECT_EQ(PersistFS::LoadFromDentryName(load, "missing"), OrvuErr::IoError);
  EXPECT_TRUE(log_.Contains("Failed to open checkfile=" + loop.dir() + "/diskcheck err=<Read-only file system>"));
  load.buf_len = sizeof(buf);
  EXPECT_EQ(PersistFS::LoadFromDentryName(load, "a"), OrvuErr::OK) << "existing records stay readable";
  auto n = Ctx(dp, false, "r");
  EXPECT_EQ(PersistFS::CreateDentryEidName(n, "A2", "b"), OrvuErr::ReadonlyFilesystem);
  EXPECT_EQ(PersistFS::SaveToDentryName(n, "a"), OrvuErr::ReadonlyFilesystem);
  // Leaves the mount before the loop object goes out of scope, as a process whose working
  // directory lies on a file system keeps it busy.
  ASSERT_EQ(chdir("/"), 0);
}

// On a full ext4 the record's attribute block is refused: NoSpaceLeft, and nothing stays.
TEST_F(StoreTest, ARecordOnAFullExt4IsRefusedWithNoSpaceLeft) {
  storetest::LoopExt4 loop;
  // In mke2fs's terms, -m 0 sets no blocks aside for the superuser, so "full" means the same
  // whoever runs the test.
  ORVU_REQUIRE_LOOP_EXT4(loop, "-m 0");
  UseMetaDir(loop.dir(), false);
  // Made while there is still room, since new directories need blocks of their own.
  std::string dp = MakeDentriesDir("full", false);
  {
    // Bounded: the file system holds 32 MB.
    const int fd = open((loop.dir() + "/filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> chunk(1 << 20, 'f');
    // Large writes fill the file system quickly until less than 1 MiB is left, then 4096-byte
    // writes use up the rest. The shift binds before the comparison, so the bound is 16384 rounds,
    // and even at 4096 bytes each that is 64 MiB, twice what the file system holds.
    for (size_t size : {chunk.size(), size_t{4096}}) {
      for (int i = 0; i < 64 << 8 && write(fd, chunk.data(), size) > 0; ++i) {
      }
    }
    close(fd);
  }
  // Larger than the room an inode has for attributes: the record needs a block of its own.
  auto c = Ctx(dp, false, std::string(2000, 'r'));
  // The files themselves can still be made; it is the record that finds no room. The creation
  // therefore has to remove what it had already put in place, which the next two checks confirm.
  EXPECT_EQ(PersistFS::CreateDentryEidName(c, "A1", "a"), OrvuErr::NoSpaceLeft);
  EXPECT_FALSE(Exists(dp + "/a"));
  EXPECT_FALSE(Exists(dp + "/#fSiDs#/A1"));
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(StoreTest, LargestRecordExt4TakesSavesAndOneByteMoreFailsCleanly) {
  storetest::LoopExt4 loop;
  ORVU_REQUIRE_LOOP_EXT4(loop, "");
  UseMetaDir(loop.dir(), false);
  std::string dp = MakeDentriesDir("big", false);
  // 4096-byte block: 32 header + 16 entry + 4 name ("orvu") + 4 end marker leave 4040 bytes.
  const std::string largest(4040, 'x');
  auto c = Ctx(dp, false, largest);
  ASSERT_EQ(PersistFS::CreateDentryEidName(c, "A1", "a"), OrvuErr::OK);
  EXPECT_EQ(Record(dp + "/a"), largest);
  // The same length with other bytes, so reading the record back later shows whether this save
  // replaced the first one.
  auto s = Ctx(dp, false, std::string(4040, 'y'));
  ASSERT_EQ(PersistFS::SaveToDentryName(s, "a"), OrvuErr::OK);

  auto over = Ctx(dp, false, std::string(4041, 'z'));
  // One byte above the limit. The code is left open here; what counts is that the save fails
  // without harming the 4040 bytes stored before.
  EXPECT_NE(PersistFS::SaveToDentryName(over, "a"), OrvuErr::OK);
  EXPECT_EQ(Record(dp + "/a"), std::string(4040, 'y')) << "the stored record stays whole";
  // A creation with a record too large for the block answers InternalError, unlike the NoSpaceLeft
  // of a full file system, so a caller can tell the two apart.
  EXPECT_EQ(PersistFS::CreateDentryEidName(over, "A2", "b"), OrvuErr::InternalError);
  EXPECT_FALSE(Exists(dp + "/b"));
  EXPECT_FALSE(Exists(dp + "/#fSiDs#/A2"));
  ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
