// Start-up recovery of the store's intents over large directories: whatever the number of
// intents, each directory they touch reads its names once, and an intent goes only once its
// directory has counted them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "MetaStoreTestUtil.h"
#include "mds/kv/StoreIntent.h"

using storetest::FaultSeam;
using storetest::MetaStoreTest;

namespace {

class MetaStoreRecoverTest : public MetaStoreTest {
 protected:
  struct Dir {
    std::shared_ptr<DirInode> inode;
    std::string dentries;
    std::vector<EntryInfo> files;
  };

  // A directory of `names` files whose creates finished (their intents flushed away).
  Dir MakeDir(const std::string& id, int names) {
    Dir d;
    d.inode = NewDir(id);
    d.dentries = d.inode->dentry_cache().dentries_path();
    for (int i = 0; i < names; ++i) d.files.push_back(NewFile(d.inode, "f" + std::to_string(i)));
    EXPECT_EQ(kv_->FlushDeferredDeletes(), OrvuErr::OK);
    return d;
  }

  // What a kill under a create/unlink load leaves: `finished` creates whose intents' deferred
  // deletes were lost, and one unlink cut after its name went and before the count was saved.
  void LeaveIntents(Dir& d, int finished) {
    for (int i = 0; i < finished; ++i) {
      kv::StoreIntent in;
      in.op = kv::StoreIntent::Op::kCreate;
      in.peid = d.inode->disk_inode().eid;
      in.name = d.files[static_cast<size_t>(i) + 1].file_name;
      in.eid = d.files[static_cast<size_t>(i) + 1].entry_id;
      ASSERT_EQ(kv::PutStoreIntent(*kv_, in, false), OrvuErr::OK);
    }
    const EntryInfo& gone = d.files.front();
    kv::StoreIntent in;
    in.op = kv::StoreIntent::Op::kUnlinkFile;
    in.flags = kv::StoreIntent::kRemoveInode;
    in.peid = d.inode->disk_inode().eid;
    in.name = gone.file_name;
    in.eid = gone.entry_id;
    ASSERT_EQ(kv::PutStoreIntent(*kv_, in, false), OrvuErr::OK);
    ASSERT_EQ(::unlink((d.dentries + "/" + gone.file_name).c_str()), 0);
  }

  // The directory scans (opendir of a dentries folder) the call makes, by folder; `failing`
  // fails those of one folder with EIO.
  std::map<std::string, int> Scans(const std::function<void()>& call, const std::string& failing = "") {
    std::map<std::string, int> scans;
    FaultSeam seam([&](storesys::Call c, const std::string& path) {
      if (c != storesys::Call::kOpendir) return 0;
      ++scans[path];
      return path == failing ? EIO : 0;
    });
    call();
    return scans;
  }

  static uint32_t StoredFiles(const std::string& id) {
    DirInode probe(id, false);
    EXPECT_EQ(probe.LoadFromDisk(), OrvuErr::OK);
    return probe.disk_inode().nr_subfiles;
  }
};

// Before, every intent recounted its directory: 40 intents over 600 names read the folder 40
// times over.
TEST_F(MetaStoreRecoverTest, EachTouchedDirectoryIsCountedOnceWhateverTheIntents) {
  struct Case {
    std::string id;
    int names;
    int intents;
  };
  const std::vector<Case> cases = {{"D-big", 600, 40}, {"D-few", 300, 1}, {"D-mid", 200, 8}};
  std::map<std::string, int> pass;  // the scans of one recount, by folder
  std::vector<Dir> dirs;
  for (const Case& c : cases) {
    dirs.push_back(MakeDir(c.id, c.names));
    Dir& d = dirs.back();
    pass[d.dentries] = Scans([&] { ASSERT_EQ(d.inode->RefreshDentNr(), OrvuErr::OK); })[d.dentries];
    ASSERT_GT(pass[d.dentries], 1) << "a folder this size takes several batches";
    LeaveIntents(d, c.intents);
  }
  ASSERT_EQ(Keys(kv::kCfDefault, "store_intent/").size(), 52u);

  size_t found = 0;
  const std::map<std::string, int> scans = Scans([&] { found = store_->RecoverIntents(); });
  EXPECT_EQ(found, 52u);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    const Dir& d = dirs[i];
    EXPECT_EQ(scans.count(d.dentries) ? scans.at(d.dentries) : 0, pass[d.dentries])
        << "one pass over the folder for " << cases[i].intents + 1 << " intents";
    EXPECT_EQ(StoredFiles(cases[i].id), static_cast<uint32_t>(cases[i].names - 1)) << "the cut unlink is counted";
    EXPECT_TRUE(::access((d.dentries + "/f1").c_str(), F_OK) == 0) << "a finished create keeps its name";
  }
  EXPECT_TRUE(Keys(kv::kCfDefault, "store_intent/").empty());
}

// The count comes before the intents go: a directory that cannot be counted keeps its intents
// for the next start, the others' go.
TEST_F(MetaStoreRecoverTest, AnIntentStaysWhileItsDirectoryCannotBeCounted) {
  Dir bad = MakeDir("D-bad", 130);
  Dir good = MakeDir("D-good", 130);
  LeaveIntents(bad, 3);
  LeaveIntents(good, 3);
  (void)Scans([&] { (void)store_->RecoverIntents(); }, bad.dentries);
  const std::vector<std::string> left = Keys(kv::kCfDefault, "store_intent/");
  EXPECT_EQ(left.size(), 4u);
  std::set<std::string> bad_ids;
  for (size_t i = 0; i < 4; ++i) bad_ids.insert(bad.files[i].entry_id);
  for (const std::string& key : left) {
    const std::string eid = key.substr(std::string("store_intent/").size(), bad.files[0].entry_id.size());
    EXPECT_EQ(bad_ids.count(eid), 1u) << key;
  }
  EXPECT_EQ(StoredFiles("D-good"), 129u);

  // The next start, with the folder readable again, finishes them.
  (void)store_->RecoverIntents();
  EXPECT_TRUE(Keys(kv::kCfDefault, "store_intent/").empty());
  EXPECT_EQ(StoredFiles("D-bad"), 129u);
}

// A far directory's intent (its inode at another server) ends at start-up only when its name
// holds the entry. Otherwise it stays, counted, for the take-back at the inode's owner; and
// while the name's record cannot be read it stays open: whether a name holds the inode is not
// known, so nothing may take it back yet.
TEST_F(MetaStoreRecoverTest, AFarDirectoryIsLeftForItsTakeBackOnlyWhileItsNameDoesNotHoldIt) {
  Dir d = MakeDir("D-far", 1);
  const std::string peid = d.inode->disk_inode().eid;
  for (const auto& [name, eid] :
       {std::pair<const char*, const char*>{"named", "E-named"}, {"other", "E-other"}}) {
    Dentry dentry(DirEntryType::kDirectory, name, eid, 3);
    ASSERT_EQ(d.inode->CreateDentry(dentry, "", false), OrvuErr::OK) << name;
  }
  // A name file without its record.
  { std::ofstream(d.dentries + "/damaged").put('x'); }
  struct Case {
    const char* name;
    const char* eid;
    bool kept;
    bool counted;
  };
  const Case cases[] = {
      {"named", "E-named", false, false},
      {"other", "E-mine", true, true},  // the name holds another entry
      {"absent", "E-absent", true, true},
      {"damaged", "E-damaged", true, false},
  };
  const auto intent_of = [&](const Case& c) {
    kv::StoreIntent in;
    in.op = kv::StoreIntent::Op::kMkDirFar;
    in.peid = peid;
    in.name = c.name;
    in.eid = c.eid;
    in.to_owner = 3;
    return in;
  };
  for (const Case& c : cases) ASSERT_EQ(kv::PutStoreIntent(*kv_, intent_of(c), true), OrvuErr::OK);
  (void)store_->RecoverIntents();
  for (const Case& c : cases) {
    const kv::StoreIntent in = intent_of(c);
    std::string value;
    const bool kept = kv_->Get(kv::kCfDefault, in.Key(), &value) == OrvuErr::OK;
    EXPECT_EQ(kept, c.kept) << c.name;
    kv::StoreIntent read;
    std::string what;
    if (kept && kv::StoreIntent::Decode(value, read, &what)) {
      EXPECT_EQ((read.flags & kv::StoreIntent::kCounted) != 0, c.counted) << c.name;
    }
  }
}

}  // namespace
