// The per-project inode counters of cf_project_quota against a model, through the handlers that
// keep them: file creation (MkFileWithPattern), unlink, hard links and rename within a directory
// (an overwritten name frees its inode), a move into another directory (the insert of the file's
// record over the name there, then the source's unlink), the project-id change of files and
// directories, and directory removal. Random steps over a real metadata store behind the
// server's factory (CreateMigrateRig.h); this rig has no server registry, so a rename between
// two directories is driven through its two halves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetProjectIDMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "tests/mds/net/handlers/migrate/CreateMigrateRig.h"

namespace quotamodel {

using migraterig::CreateMigrateTest;
using testpeers::ClientReply;

const std::vector<std::string> kDirIds = {"D1", "D2", "D3"};
const std::vector<std::string> kNames = {"a", "b", "c", "d"};
const std::vector<uint64_t> kProjects = {5, 6, 7};

std::string DirName(const std::string& id) {
  return id == "D1" ? "d1" : id == "D2" ? "d2" : "d3";
}
EntryInfo RootEi() {
  return EntryInfo(1, "", "root", "", DirEntryType::kDirectory, 0);
}
EntryInfo DirOf(const std::string& id) {
  return EntryInfo(1, "root", id, DirName(id), DirEntryType::kDirectory, 0);
}

// What the counters must say: the project of every directory and of every file inode, which
// all of its names share.
struct Model {
  using Name = std::pair<std::string, std::string>;  // (dir id, name)
  struct Inode {
    uint64_t project = 0;
  };
  std::map<std::string, uint64_t> dirs;  // dir id -> project
  std::map<Name, int> names;             // -> inode number
  std::map<int, Inode> inodes;
  int next = 0;

  int32_t Count(uint64_t project, char kind) const {
    int32_t n = 0;
    if (kind == 'd') {
      for (const auto& [id, p] : dirs) n += p == project ? 1 : 0;
    } else {
      for (const auto& [ino, inode] : inodes) n += inode.project == project ? 1 : 0;
    }
    return n;
  }
  int LinksOf(int ino) const {
    int n = 0;
    for (const auto& [name, i] : names) n += i == ino ? 1 : 0;
    return n;
  }
  // Drops a name; its inode goes with its last name.
  void DropName(const Name& name) {
    const int ino = names.at(name);
    names.erase(name);
    for (const auto& [other, i] : names) {
      if (i == ino) return;
    }
    inodes.erase(ino);
  }
};

// A change to the id there is changes nothing; else a named id to replace must be the current
// one, and without one the current id must be none or overridden.
bool ChangeAllowed(uint64_t current, uint64_t wanted, uint64_t replaces, bool force) {
  if (current == wanted) return true;
  if (replaces != 0) return replaces == current;
  return current == 0 || force;
}

class ProjectQuotaModelTest : public CreateMigrateTest {
 protected:
  void SeedMore(testsupport::FileSeeder& seeder) override {
    for (const std::string& id : {std::string("D2"), std::string("D3")}) {
      ASSERT_EQ(seeder.MakeDir({id, "root", DirName(id)}), OrvuErr::OK);
    }
  }
  void SetUp() override {
    CreateMigrateTest::SetUp();
    UseFourNormalTargets();
    for (const std::string& id : kDirIds) model_.dirs[id] = 0;
  }

  // The stored counter; a key never written counts 0.
  int32_t Stored(uint64_t project, char kind) {
    std::string v;
    const OrvuErr err = seeder_->kv().Get(kv::kCfProjectQuota, std::to_string(project) + ":" + kind, &v);
    if (err == OrvuErr::DontExist) return 0;
    EXPECT_EQ(err, OrvuErr::OK);
    EXPECT_EQ(v.size(), 4u);
    int32_t n = 0;
    if (v.size() == 4) std::memcpy(&n, v.data(), 4);
    return n;
  }
  void ExpectCounters() {
    // 0 is no project: creation and unlink count nothing for it, so nothing may count into it.
    for (char kind : {'f', 'd'}) EXPECT_EQ(Stored(0, kind), 0) << "no project, kind " << kind;
    for (uint64_t p : kProjects) {
      for (char kind : {'f', 'd'}) {
        EXPECT_EQ(Stored(p, kind), model_.Count(p, kind)) << "project " << p << " kind " << kind;
      }
    }
  }

  // The entry a name holds now, as the directory answers it.
  EntryInfo EntryOf(const std::string& dir, const std::string& name) {
    DirRefOut ref = seeder_->RefDir(dir, false);
    if (!ref.dir) return EntryInfo();
    auto [err, entry] = ref.dir->GetEntryInfo(name);
    return err == OrvuErr::OK ? entry : EntryInfo();
  }

  static OrvuErr SimpleResult(const ClientReply& reply) {
    auto* resp = dynamic_cast<SimpleIntMsg*>(reply.msg.get());
    EXPECT_NE(resp, nullptr) << "status=" << reply.status << " special=" << reply.special_text;
    return resp ? static_cast<OrvuErr>(resp->value()) : OrvuErr::InternalError;
  }

  OrvuErr Create(const std::string& dir, const std::string& name) {
    MkFileWithPatternMsg req;
    req.name = name;
    req.uid = 1;
    req.gid = 2;
    req.mode = 0100600;
    req.mask = 022;
    req.pei = DirOf(dir);
    req.pattern = StripePattern::Create(StripePatternType::kRaid0, 65536, 1, 1);
    req.link_key = "bucket/" + name;
    req.link_fsize = 0;
    req.etag = "etag";
    ClientReply reply = Run(req, MkFileWithPatternMsg::kFlagEtag);
    auto* resp = dynamic_cast<MkFileWithPatternRespMsg*>(reply.msg.get());
    EXPECT_NE(resp, nullptr) << "status=" << reply.status << " special=" << reply.special_text;
    return resp ? resp->result : OrvuErr::InternalError;
  }
  OrvuErr Unlink(const std::string& dir, const std::string& name) {
    UnlinkFileMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.pei = DirOf(dir);
    req.name = name;
    return SimpleResult(Run(req));
  }
  OrvuErr Rename(const std::string& dir, const std::string& from, const std::string& toDir,
                 const std::string& to) {
    RenameMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.type = DirEntryType::kRegularFile;
    req.from = DirOf(dir);
    req.to = DirOf(toDir);
    req.old_name = from;
    req.new_name = to;
    return SimpleResult(Run(req));
  }
  OrvuErr SetProject(const EntryInfo& parent, const std::string& name, const std::string& eid,
                     DirEntryType type, uint64_t project, uint64_t replaces, bool force) {
    SetProjectIDMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.set_user_id(0);
    req.parent_entry_info = parent;
    req.filename = name;
    req.file_eid = eid;
    req.file_type_id = static_cast<uint8_t>(type);
    req.projid = project;
    req.delete_projid = replaces;
    req.ignore_existing = force;
    ClientReply reply = Run(req);
    auto* resp = dynamic_cast<SetProjectIDRespMsg*>(reply.msg.get());
    EXPECT_NE(resp, nullptr) << "status=" << reply.status << " special=" << reply.special_text;
    return resp ? resp->result : OrvuErr::InternalError;
  }
  OrvuErr RemoveDir(const std::string& dir) {
    RmDirMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.pei = RootEi();
    req.name = DirName(dir);
    return SimpleResult(Run(req));
  }

  OrvuErr Link(const EntryInfo& file, const std::string& fromDir, const std::string& fromName,
               const std::string& toDir, const std::string& toName) {
    HardlinkMsg req;
    req.from = file;
    req.from_dir = DirOf(fromDir);
    req.from_name = fromName;
    req.to_dir = DirOf(toDir);
    req.to_name = toName;
    return SimpleResult(Run(req));
  }

  // A move from another server, as its source runs it (RenameMsgEx::renameFile): the insert of
  // the file's record under the new name, with the file's project, then the source's name goes.
  // Both halves run here, as a move between two directories of one server does.
  std::pair<OrvuErr, OrvuErr> Move(const std::string& fromDir, const std::string& fromName,
                                   const std::string& toDir, const std::string& toName, uint64_t project) {
    MovingFileInsertMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.from_ei = EntryOf(fromDir, fromName);
    req.to_dir = DirOf(toDir);
    req.new_name = toName;
    req.client = 7;
    {
      FileRefOut ref = seeder_->RefFile(req.from_ei);
      if (!ref.file) return {OrvuErr::DontExist, OrvuErr::DontExist};
      req.serialized_file.resize(FileInode::kInodeBufLen);
      auto [err, len] = ref.file->EncodeSelf(req.serialized_file.data(),
                                             static_cast<unsigned>(req.serialized_file.size()), false, false);
      if (err != OrvuErr::OK) return {err, err};
      req.serialized_file.resize(len);
    }
    req.project_id = project;
    ClientReply reply = Run(
        req, MovingFileInsertMsg::kFlagTimestampsNs | (project != 0 ? MovingFileInsertMsg::kFlagProject : 0));
    auto* resp = dynamic_cast<MovingFileInsertRespMsg*>(reply.msg.get());
    EXPECT_NE(resp, nullptr) << "status=" << reply.status << " special=" << reply.special_text;
    const OrvuErr inserted = resp ? resp->result : OrvuErr::InternalError;
    if (inserted != OrvuErr::OK) return {inserted, OrvuErr::OK};
    return {inserted, Unlink(fromDir, fromName)};
  }

  // One random step: the call, what the model says it answers, and the model's change.
  void Step(std::mt19937& rng, int step) {
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::string dir = kDirIds[pick(kDirIds.size())];
    const std::string name = kNames[pick(kNames.size())];
    const std::string name2 = kNames[pick(kNames.size())];
    const Model::Name key{dir, name};
    const bool exists = model_.names.count(key) != 0;
    // Now and then 0, which takes the entry out of its project.
    const uint64_t project = pick(8) == 0 ? 0 : kProjects[pick(kProjects.size())];
    const bool force = pick(2) == 0;
    // The id the change may replace: none, or one of the projects.
    const uint64_t replaces = pick(2) == 0 ? 0 : kProjects[pick(kProjects.size())];
    const size_t action = pick(9);
    OrvuErr err = OrvuErr::OK;
    const auto trace = [step](const std::string& text) {
      return testing::Message() << "step " << step << ": " << text;
    };
    switch (action) {
      case 0:
      case 1: {
        SCOPED_TRACE(trace("create " + dir + "/" + name));
        err = Create(dir, name);
        if (exists) {
          EXPECT_NE(err, OrvuErr::OK);
        } else {
          ASSERT_EQ(err, OrvuErr::OK);
          const int ino = model_.next++;
          model_.inodes[ino] = Model::Inode{model_.dirs[dir]};
          model_.names[key] = ino;
        }
        ExpectCounters();
        break;
      }
      case 2: {
        SCOPED_TRACE(trace("unlink " + dir + "/" + name));
        err = Unlink(dir, name);
        if (!exists) {
          EXPECT_NE(err, OrvuErr::OK);
        } else {
          ASSERT_EQ(err, OrvuErr::OK);
          model_.DropName(key);
        }
        ExpectCounters();
        break;
      }
      case 3:
      case 4: {
        // Within the directory (a move to another one needs the server registry this rig
        // lacks); an existing target name is replaced.
        const Model::Name to{dir, name2};
        const bool taken = model_.names.count(to) != 0;
        SCOPED_TRACE(trace("rename " + dir + "/" + name + " -> " + name2));
        err = Rename(dir, name, dir, name2);
        if (!exists) {
          EXPECT_NE(err, OrvuErr::OK);
        } else if (key == to || (taken && model_.names[key] == model_.names[to])) {
          // One name, or two names of one inode: nothing changes.
          EXPECT_EQ(err, OrvuErr::OK);
        } else {
          ASSERT_EQ(err, OrvuErr::OK);
          const int ino = model_.names[key];
          if (taken) model_.DropName(to);
          model_.names.erase(key);
          model_.names[to] = ino;
        }
        ExpectCounters();
        break;
      }
      case 5: {
        // Within the directory, as the rename.
        const Model::Name to{dir, name2};
        SCOPED_TRACE(trace("link " + dir + "/" + name + " as " + name2));
        if (!exists) break;
        err = Link(EntryOf(dir, name), dir, name, dir, name2);
        if (model_.names.count(to) != 0) {
          EXPECT_NE(err, OrvuErr::OK);
        } else {
          ASSERT_EQ(err, OrvuErr::OK);
          model_.names[to] = model_.names[key];
        }
        ExpectCounters();
        break;
      }
      case 6: {
        SCOPED_TRACE(trace("set project " + std::to_string(project) + (force ? " (forced)" : "") +
                           " replacing " + std::to_string(replaces) + " of file " + dir + "/" + name));
        const std::string eid = exists ? EntryOf(dir, name).entry_id : "1-1-1";
        err = SetProject(DirOf(dir), name, eid, DirEntryType::kRegularFile, project, replaces, force);
        if (!exists) {
          EXPECT_NE(err, OrvuErr::OK);
        } else if (Model::Inode& inode = model_.inodes[model_.names[key]];
                   !ChangeAllowed(inode.project, project, replaces, force)) {
          EXPECT_EQ(err, OrvuErr::NotEmpty);
        } else {
          ASSERT_EQ(err, OrvuErr::OK);
          inode.project = project;
        }
        ExpectCounters();
        break;
      }
      case 7: {
        // Into the same name of the next directory, whose file there it replaces.
        const std::string toDir =
            kDirIds[(std::find(kDirIds.begin(), kDirIds.end(), dir) - kDirIds.begin() + 1) % kDirIds.size()];
        const Model::Name to{toDir, name};
        SCOPED_TRACE(trace("move " + dir + "/" + name + " -> " + toDir + "/" + name));
        if (!exists) break;
        const int ino = model_.names[key];
        // A file of several names does not move (RenameMsgEx answers InUse).
        if (model_.LinksOf(ino) > 1) break;
        const auto [inserted, unlinked] = Move(dir, name, toDir, name, model_.inodes[ino].project);
        ASSERT_EQ(inserted, OrvuErr::OK);
        ASSERT_EQ(unlinked, OrvuErr::OK);
        if (model_.names.count(to) != 0) model_.DropName(to);
        model_.names.erase(key);
        model_.names[to] = ino;
        ExpectCounters();
        break;
      }
      default: {
        SCOPED_TRACE(trace("set project " + std::to_string(project) + (force ? " (forced)" : "") +
                           " replacing " + std::to_string(replaces) + " of directory " + dir));
        err = SetProject(RootEi(), DirName(dir), dir, DirEntryType::kDirectory, project, replaces, force);
        if (!ChangeAllowed(model_.dirs[dir], project, replaces, force)) {
          EXPECT_EQ(err, OrvuErr::NotEmpty);
        } else {
          ASSERT_EQ(err, OrvuErr::OK);
          model_.dirs[dir] = project;
        }
        ExpectCounters();
        break;
      }
    }
  }

  // Everything goes; then no counter of the family is other than 0.
  void RemoveAll() {
    while (!model_.names.empty()) {
      const Model::Name key = model_.names.begin()->first;
      SCOPED_TRACE("final unlink " + key.first + "/" + key.second);
      ASSERT_EQ(Unlink(key.first, key.second), OrvuErr::OK);
      model_.DropName(key);
      ExpectCounters();
      if (HasFailure()) return;
    }
    for (const std::string& dir : kDirIds) {
      SCOPED_TRACE("final rmdir " + dir);
      ASSERT_EQ(RemoveDir(dir), OrvuErr::OK);
      model_.dirs.erase(dir);
      ExpectCounters();
      if (HasFailure()) return;
    }
    std::string start;
    bool more = false;
    LocalKV::KeyValueList all;
    ASSERT_EQ(seeder_->kv().GetBatch(kv::kCfProjectQuota, 1000, start, more, all, ""), OrvuErr::OK);
    for (const auto& [key, value] : all) {
      int32_t n = 0;
      if (value.size() == 4) std::memcpy(&n, value.data(), 4);
      EXPECT_EQ(n, 0) << "counter " << key;
    }
  }

  Model model_;
};

class ProjectQuotaModelSeeds : public ProjectQuotaModelTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(ProjectQuotaModelSeeds, CountsFollowEveryStepAndAllEndAtZeroWhenEverythingIsRemoved) {
  const uint32_t seed = GetParam();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int step = 0; step < 80 && !HasFailure(); ++step) Step(rng, step);
  if (HasFailure()) return;
  RemoveAll();
}

INSTANTIATE_TEST_SUITE_P(FixedAndRandom, ProjectQuotaModelSeeds,
                         testing::Values(1u, 2u, 3u, static_cast<uint32_t>(std::random_device{}())));

}  // namespace quotamodel
