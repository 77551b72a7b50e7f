// Hard links against a model, over random steps through the server's own request handlers and
// a real metadata store (CreateMigrateRig.h): files made by the create (2053, inlined in their
// dentry), linked (2071) under a new name in their own directory (a second name of the inlined
// inode) and in another directory of this server (the inode moves to the rof area first),
// unlinked (2007) by any of their names, renamed (2023) within a directory onto a free name, onto
// another name of the same file and onto another file's name, stat-ed (2015), their mode (2025)
// and an extended attribute (2107, read back by 2103) set through one name and read through
// every other, and the store closed and opened again from its directory now and then. After
// every step each name must give the model's file with its link count and attributes, every
// file whose last name went must have left its inode to the collector (a disposal record
// naming the directory of that name, no inode file), every named file keeps its record, and no
// inode record is there that no name reaches. Failed calls answer the error the model expects
// and change nothing. ORVU_HARDLINK_MODEL_SEED=<n> runs that one seed alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <map>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/net/message/Decoder.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/net/handlers/migrate/CreateMigrateRig.h"

namespace hardlinkmodel {

using migraterig::CreateMigrateTest;
using testpeers::ClientReply;

const std::vector<std::string> kDirIds = {"D1", "D2"};
const std::vector<std::string> kNames = {"a", "b", "c", "d", "e"};
// A subdirectory of D1: a name no link, rename or create may take, and a source no link takes.
constexpr const char* kSubId = "S1";
constexpr const char* kSubName = "sub";
constexpr const char* kTag = "user.tag";
constexpr uint32_t kCreateMode = 0100600;
constexpr int kSteps = 400;

std::string DirName(const std::string& id) {
  return id == "D1" ? "d1" : "d2";
}
EntryInfo DirOf(const std::string& id) {
  return EntryInfo(1, "root", id, DirName(id), DirEntryType::kDirectory, 0);
}

using Name = std::pair<std::string, std::string>;  // (dir id, name)

std::string Text(const Name& n) {
  return n.first + "/" + n.second;
}

struct Inode {
  std::string eid;
  std::set<Name> names;
  uint32_t mode = kCreateMode;
  std::string tag;  // its "user.tag" value; empty while never set
  // A link into another directory was made or tried: the inode lives in the rof area from then
  // on (a link refused after the move leaves it there).
  bool rof = false;
  // Its last name went; last_dir is the directory of that name, which its disposal record names.
  bool gone = false;
  std::string last_dir;
  bool checked_gone = false;  // a gone inode's traces are checked once
};

struct Model {
  std::map<Name, size_t> names;  // -> index into inodes
  std::vector<Inode> inodes;

  const Inode* At(const Name& n) const {
    auto it = names.find(n);
    return it == names.end() ? nullptr : &inodes[it->second];
  }
  // Drops a name; the inode goes with its last one.
  void Drop(const Name& n) {
    const size_t ino = names.at(n);
    names.erase(n);
    Inode& inode = inodes[ino];
    inode.names.erase(n);
    if (inode.names.empty()) {
      inode.gone = true;
      inode.last_dir = n.first;
    }
  }
  void Add(const Name& n, size_t ino) {
    names[n] = ino;
    inodes[ino].names.insert(n);
  }
};

uint32_t SeedFromEnv(bool* set) {
  const char* v = std::getenv("ORVU_HARDLINK_MODEL_SEED");
  *set = v != nullptr && *v != '\0';
  return *set ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
}

class HardlinkModelTest : public CreateMigrateTest {
 protected:
  void SeedMore(testsupport::FileSeeder& seeder) override {
    ASSERT_EQ(seeder.MakeDir({"D2", "root", "d2"}), OrvuErr::OK);
    ASSERT_EQ(seeder.MakeDir({kSubId, "D1", kSubName}), OrvuErr::OK);
  }
  void SetUp() override {
    CreateMigrateTest::SetUp();
    UseFourNormalTargets();
  }

  // The store closed and opened again over the same directory and database: nothing cached.
  void Reload() {
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    seeder_ = Open();
    ASSERT_NE(seeder_, nullptr);
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    Thread::SetCurrentApp(&app_);
  }

  std::shared_ptr<DirInode> Dir(const std::string& id) {
    DirRefOut ref = seeder_->RefDir(id, false);
    EXPECT_NE(ref.dir, nullptr) << id << ": " << OrvuErrToStr(ref.err);
    return ref.dir;
  }
  // The entry a name gives, as a client's lookup hands it on; empty when there is none.
  EntryInfo EntryOf(const Name& n) {
    std::shared_ptr<DirInode> dir = Dir(n.first);
    if (!dir) return EntryInfo();
    auto [err, entry] = dir->GetEntryInfo(n.second);
    return err == OrvuErr::OK ? entry : EntryInfo();
  }

  static OrvuErr Int(const ClientReply& reply) {
    auto* resp = dynamic_cast<SimpleIntMsg*>(reply.msg.get());
    EXPECT_NE(resp, nullptr) << "status=" << reply.status << " special=" << reply.special_text;
    return resp ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
  }

  std::pair<OrvuErr, EntryInfo> Create(const Name& n) {
    MkFileWithPatternMsg req;
    req.name = n.second;
    req.uid = 1;
    req.gid = 2;
    req.mode = kCreateMode;
    req.mask = 022;
    req.pei = DirOf(n.first);
    req.pattern = StripePattern::Create(StripePatternType::kRaid0, 65536, 1, 1);
    req.link_key = "bucket/" + n.second;
    req.link_fsize = 0;
    req.etag = "etag";
    ClientReply reply = Run(req, MkFileWithPatternMsg::kFlagEtag);
    auto* resp = dynamic_cast<MkFileWithPatternRespMsg*>(reply.msg.get());
    EXPECT_NE(resp, nullptr) << "status=" << reply.status << " special=" << reply.special_text;
    if (resp == nullptr) return {OrvuErr::InternalError, EntryInfo()};
    return {resp->result, resp->result == OrvuErr::OK ? EntryOf(n) : EntryInfo()};
  }
  OrvuErr Link(const EntryInfo& file, const Name& from, const Name& to) {
    HardlinkMsg req;
    req.from = file;
    req.from_dir = DirOf(from.first);
    req.from_name = from.second;
    req.to_dir = DirOf(to.first);
    req.to_name = to.second;
    return Int(Run(req));
  }
  OrvuErr Unlink(const Name& n) {
    UnlinkFileMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.pei = DirOf(n.first);
    req.name = n.second;
    return Int(Run(req));
  }
  OrvuErr Rename(const std::string& dir, const std::string& from, const std::string& to) {
    RenameMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.type = DirEntryType::kRegularFile;
    req.from = DirOf(dir);
    req.to = DirOf(dir);
    req.old_name = from;
    req.new_name = to;
    return Int(Run(req));
  }
  std::pair<OrvuErr, StatData> Stat(const EntryInfo& e) { return StatOf(e); }
  OrvuErr SetMode(const EntryInfo& e, uint32_t mode) { return Int(SetModeOf(e, mode)); }
  OrvuErr SetTag(const EntryInfo& e, const std::string& value) { return Int(SetXattrOf(e, kTag, value)); }
  std::pair<OrvuErr, std::string> GetTag(const EntryInfo& e) { return XattrOf(e, kTag); }

  // The store's paths are relative to the metadata directory.
  std::string Abs(const std::string& path) const {
    return !path.empty() && path[0] == '/' ? path : dir_ + "/" + path;
  }
  bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  }
  uint64_t Nlink(const std::string& path) {
    std::error_code ec;
    const uint64_t n = std::filesystem::hard_link_count(path, ec);
    return ec ? 0 : n;
  }
  std::set<std::string> List(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename());
    return out;
  }
  // The file names anywhere below a tree of hash directories.
  std::set<std::string> Records(const std::string& tree) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Abs(tree), ec)) {
      if (!e.is_directory()) out.insert(e.path().filename());
    }
    return out;
  }
  bool Has(kv::MdsCf cf, const std::string& key) {
    std::string v;
    return seeder_->kv().Get(cf, key, &v) == OrvuErr::OK;
  }
  std::string DisposalPeid(const std::string& eid) {
    std::string v;
    if (seeder_->kv().Get(kv::kCfDisposal, eid, &v) != OrvuErr::OK) return "<none>";
    DisposalEntry e;
    Decoder dec(v.data(), v.size());
    DisposalEntry::Encode(&e, dec);
    return dec.Good() ? e.peid : "<undecodable>";
  }

  // Every name through the handlers, every file and directory on disk, against the model.
  void CheckAll() {
    // Each name: the model's file, its link count and attributes through this name.
    for (const auto& [name, ino] : model_.names) {
      const Inode& inode = model_.inodes[ino];
      SCOPED_TRACE("name " + Text(name) + " eid=" + inode.eid);
      const EntryInfo e = EntryOf(name);
      ASSERT_EQ(e.entry_id, inode.eid) << "the name holds another file";
      EXPECT_EQ(e.entry_type, DirEntryType::kRegularFile);
      {
        // The unlink and rename roads go by it: a name of a rof inode says so.
        std::shared_ptr<DirInode> dir = Dir(name.first);
        auto [derr, dentry] = dir ? dir->GetDentry(name.second) : std::make_pair(OrvuErr::DontExist, nullptr);
        ASSERT_EQ(derr, OrvuErr::OK);
        EXPECT_EQ(dentry->rof(), inode.rof) << "the dentry's rof mark";
      }
      auto [err, st] = Stat(e);
      ASSERT_EQ(err, OrvuErr::OK) << log_.Read();
      EXPECT_EQ(st.nlink, inode.names.size()) << "link count";
      EXPECT_EQ(st.mode, inode.mode) << "mode set through another name";
      auto [xerr, tag] = GetTag(e);
      if (inode.tag.empty()) {
        EXPECT_NE(xerr, OrvuErr::OK) << "an attribute never set: " << tag;
      } else {
        EXPECT_EQ(xerr, OrvuErr::OK);
        EXPECT_EQ(tag, inode.tag) << "attribute set through another name";
      }
    }
    // Each directory: exactly the model's names, its count of files, an entry-id file for each
    // inlined file named there and for nothing else.
    for (const std::string& d : kDirIds) {
      SCOPED_TRACE("dir " + d);
      std::shared_ptr<DirInode> dir = Dir(d);
      ASSERT_NE(dir, nullptr);
      std::string dentries;
      uint32_t subfiles = 0;
      {
        std::shared_lock lock(dir->lock());
        dentries = dir->dentry_cache().dentries_path();
        subfiles = dir->disk_inode().nr_subfiles;
      }
      std::set<std::string> names = {PersistFS::kEidDirName};
      if (d == "D1") names.insert(kSubName);
      std::set<std::string> twins;
      uint32_t files = 0;
      for (const auto& [name, ino] : model_.names) {
        if (name.first != d) continue;
        names.insert(name.second);
        ++files;
        if (!model_.inodes[ino].rof) twins.insert(model_.inodes[ino].eid);
      }
      EXPECT_EQ(List(Abs(dentries)), names);
      EXPECT_EQ(List(Abs(dentries) + "/" + PersistFS::kEidDirName), twins)
          << "entry-id files of the inlined files named here";
      EXPECT_EQ(subfiles, files) << "the directory's count of files";
    }
    // Each file: its record where the model puts it, or, gone, the collector's record instead.
    std::set<std::string> rof_live;
    for (Inode& inode : model_.inodes) {
      if (inode.gone && inode.checked_gone) continue;
      SCOPED_TRACE("file " + inode.eid + (inode.gone ? " gone from " + inode.last_dir : ""));
      const std::string rof_path = Abs(PersistFS::CalcRofInodePath(inode.eid));
      const std::string inode_path = Abs(PersistFS::CalcInodePath(inode.eid, false));
      EXPECT_FALSE(Exists(inode_path)) << "no file is open: no inode is set aside";
      EXPECT_FALSE(Has(kv::kCfPendingDisposal, inode.eid)) << "no file is open";
      if (inode.gone) {
        EXPECT_FALSE(Exists(rof_path)) << "the rof record of a file without names is left";
        EXPECT_TRUE(Has(kv::kCfDisposal, inode.eid)) << "no record gives the data to the collector";
        EXPECT_EQ(DisposalPeid(inode.eid), inode.last_dir);
        inode.checked_gone = true;
        continue;
      }
      EXPECT_FALSE(Has(kv::kCfDisposal, inode.eid)) << "the collector may take the data of a named file";
      EXPECT_EQ(Exists(rof_path), inode.rof) << "the rof record";
      if (inode.rof) {
        rof_live.insert(inode.eid);
        continue;
      }
      // An inlined file's names are links of one record file, with its entry-id file.
      const std::string dir = inode.names.begin()->first;
      for (const Name& n : inode.names) {
        EXPECT_EQ(n.first, dir) << "an inlined file named in two directories";
        std::shared_ptr<DirInode> d = Dir(n.first);
        if (!d) continue;
        EXPECT_EQ(Nlink(Abs(d->dentry_cache().dentries_path()) + "/" + n.second), inode.names.size() + 1)
            << Text(n) << ": the names and the entry-id file are links of one record";
      }
    }
    // No inode record that no name reaches: the inode tree holds the directories only, the rof
    // area the rof files that have names.
    EXPECT_EQ(Records("inodes"), (std::set<std::string>{"root", "D1", "D2", kSubId}));
    EXPECT_EQ(Records("replica/rof"), rof_live);
  }

  // Only the intent of a file's create may outlive its step (it goes with a later synced batch).
  void CheckIntents() {
    LocalKV::KeyValueList intents;
    ASSERT_EQ(kv::ListStoreIntents(seeder_->kv(), 1000, intents), OrvuErr::OK);
    for (const auto& [key, value] : intents) {
      kv::StoreIntent in;
      std::string why;
      ASSERT_TRUE(kv::StoreIntent::Decode(value, in, &why)) << key << ": " << why;
      if (in.op == kv::StoreIntent::Op::kCreate) continue;
      if (in.op == kv::StoreIntent::Op::kUnlinkFile && (in.flags & kv::StoreIntent::kOverwrite) == 0)
        continue;
      ADD_FAILURE() << "an intent outlived its change: " << key << " op=" << static_cast<uint32_t>(in.op)
                    << " eid=" << in.eid << " name=" << in.name;
    }
  }

  // The stat of a named file, to see that a refused call left it alone.
  StatData StatOfName(const Name& n) {
    auto [err, st] = Stat(EntryOf(n));
    EXPECT_EQ(err, OrvuErr::OK) << Text(n);
    return st;
  }
  void ExpectUnchanged(const Name& n, const StatData& before) {
    const StatData after = StatOfName(n);
    EXPECT_EQ(after.nlink, before.nlink) << Text(n) << ": a refused call changed the link count";
    EXPECT_EQ(after.mode, before.mode) << Text(n);
    EXPECT_EQ(after.ctime, before.ctime) << Text(n) << ": a refused call changed the change time";
  }

  // One random step; its text for the traces.
  std::string Step(std::mt19937& rng) {
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    auto any_name = [&](const std::string& d) { return Name{d, kNames[pick(kNames.size())]}; };
    // Mostly a name that holds a file, now and then any.
    auto source = [&]() {
      if (!model_.names.empty() && pick(8) != 0) {
        auto it = model_.names.begin();
        std::advance(it, pick(model_.names.size()));
        return it->first;
      }
      return any_name(kDirIds[pick(kDirIds.size())]);
    };
    // Few names left: mostly a create, so that the files have names to link and lose.
    const size_t action = model_.names.size() < 3 && pick(2) == 0 ? 0 : pick(100);
    if (action < 18) {
      const Name n = any_name(kDirIds[pick(kDirIds.size())]);
      SCOPED_TRACE("create " + Text(n));
      const bool taken = model_.names.count(n) != 0;
      const StatData before = taken ? StatOfName(n) : StatData();
      auto [err, e] = Create(n);
      if (taken) {
        EXPECT_EQ(err, OrvuErr::AlreadyExist);
        ExpectUnchanged(n, before);
      } else {
        EXPECT_EQ(err, OrvuErr::OK) << log_.Read();
        if (err == OrvuErr::OK) {
          // The hash directories below the inode tree and the rof area are start-up's; the
          // file's own are made here.
          for (const std::string& path :
               {PersistFS::CalcRofInodePath(e.entry_id), PersistFS::CalcInodePath(e.entry_id, false)}) {
            EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path(Abs(path)), true)) << path;
          }
          Inode inode;
          inode.eid = e.entry_id;
          model_.inodes.push_back(inode);
          model_.Add(n, model_.inodes.size() - 1);
        }
      }
      return "create " + Text(n);
    }
    if (action < 42) {
      // A new name in the same directory or in the other one.
      const Name from = source();
      const bool same = pick(2) == 0;
      const std::string to_dir = same ? from.first : (from.first == "D1" ? "D2" : "D1");
      // Now and then onto the subdirectory's name.
      const Name to = to_dir == "D1" && pick(12) == 0 ? Name{"D1", kSubName} : any_name(to_dir);
      const std::string what = "link " + Text(from) + " as " + Text(to);
      SCOPED_TRACE(what);
      const Inode* src = model_.At(from);
      if (src == nullptr) {
        // A name that holds nothing: an inlined file's entry under it is refused (its name is
        // elsewhere), as is a gone file's stale entry. (A rof inode's entry is linked as it
        // is: the handler looks at no source name for it.)
        EntryInfo e;
        std::vector<size_t> gone;
        std::vector<Name> inlined;
        for (size_t i = 0; i < model_.inodes.size(); ++i) {
          if (model_.inodes[i].gone) gone.push_back(i);
        }
        for (const auto& [n, i] : model_.names) {
          if (!model_.inodes[i].rof) inlined.push_back(n);
        }
        if (!inlined.empty() && (gone.empty() || pick(2) == 0)) {
          e = EntryOf(inlined[pick(inlined.size())]);
          e.file_name = from.second;
          e.parent_entry_id = from.first;
        } else if (!gone.empty()) {
          const Inode& g = model_.inodes[gone[pick(gone.size())]];
          e = EntryInfo(1, g.last_dir, g.eid, from.second, DirEntryType::kRegularFile,
                        EntryInfo::kFlagInlined);
        } else {
          return "";
        }
        EXPECT_EQ(Link(e, from, to), OrvuErr::DontExist) << "a link of a name that holds nothing";
        return what + " (no such name)";
      }
      const size_t ino = model_.names.at(from);
      const EntryInfo e = EntryOf(from);
      const bool taken = model_.names.count(to) != 0 || to.second == kSubName;
      const StatData before = StatOfName(from);
      const OrvuErr err = Link(e, from, to);
      // A link into another directory moves the inode to the rof area first, also when the new
      // name is then refused.
      if (to.first != from.first) model_.inodes[ino].rof = true;
      if (taken) {
        EXPECT_EQ(err, OrvuErr::AlreadyExist) << "a link onto a taken name";
        ExpectUnchanged(from, before);
      } else {
        EXPECT_EQ(err, OrvuErr::OK) << log_.Read();
        if (err == OrvuErr::OK) model_.Add(to, ino);
      }
      return what;
    }
    if (action < 46) {
      // A directory is not linked: its entry and name as the client has them.
      const Name to = any_name(kDirIds[pick(kDirIds.size())]);
      const std::string what = "link the directory D1/" + std::string(kSubName) + " as " + Text(to);
      SCOPED_TRACE(what);
      EntryInfo e = EntryOf({"D1", kSubName});
      EXPECT_EQ(e.entry_id, kSubId);
      if (e.entry_id != kSubId) return what;
      const bool taken = model_.names.count(to) != 0;
      const StatData before = taken ? StatOfName(to) : StatData();
      EXPECT_EQ(Link(e, {"D1", kSubName}, to), OrvuErr::DontExist) << "a directory was linked";
      if (taken) ExpectUnchanged(to, before);
      return what;
    }
    if (action < 62) {
      const Name n = source();
      SCOPED_TRACE("unlink " + Text(n));
      const OrvuErr err = Unlink(n);
      if (model_.names.count(n) == 0) {
        EXPECT_EQ(err, OrvuErr::DontExist);
      } else {
        EXPECT_EQ(err, OrvuErr::OK) << log_.Read();
        if (err == OrvuErr::OK) model_.Drop(n);
      }
      return "unlink " + Text(n);
    }
    if (action < 80) {
      // Within the directory: onto a free name, another name of the same file, another file's
      // name (which loses that link), the subdirectory; from a name that holds nothing.
      const Name from = source();
      Name to = any_name(from.first);
      // Mostly onto a taken name, the interesting case.
      if (pick(3) != 0) {
        std::vector<Name> taken;
        for (const auto& [n, i] : model_.names) {
          if (n.first == from.first && n != from) taken.push_back(n);
        }
        if (!taken.empty()) to = taken[pick(taken.size())];
      }
      if (from.first == "D1" && pick(15) == 0) to = {"D1", kSubName};
      const std::string what = "rename " + Text(from) + " to " + to.second;
      SCOPED_TRACE(what);
      const Inode* src = model_.At(from);
      const Inode* dst = model_.At(to);
      const StatData before = src != nullptr ? StatOfName(from) : StatData();
      const OrvuErr err = Rename(from.first, from.second, to.second);
      if (src == nullptr) {
        EXPECT_EQ(err, OrvuErr::DontExist) << "a rename of a name that holds nothing";
      } else if (to.second == kSubName) {
        EXPECT_NE(err, OrvuErr::OK) << "a file renamed over a directory";
        ExpectUnchanged(from, before);
      } else if (from == to || (dst != nullptr && dst->eid == src->eid)) {
        // Two names of one file: nothing changes.
        EXPECT_EQ(err, OrvuErr::OK) << log_.Read();
        ExpectUnchanged(from, before);
      } else {
        EXPECT_EQ(err, OrvuErr::OK) << log_.Read();
        if (err == OrvuErr::OK) {
          const size_t ino = model_.names.at(from);
          if (dst != nullptr) model_.Drop(to);
          model_.names.erase(from);
          model_.inodes[ino].names.erase(from);
          model_.Add(to, ino);
        }
      }
      return what;
    }
    if (action < 88) {
      const Name n = source();
      const uint32_t mode = 0100000 | (0400 + static_cast<uint32_t>(pick(0400)));
      char text[16];
      std::snprintf(text, sizeof(text), "%o", mode);
      const std::string what = "mode " + std::string(text) + " through " + Text(n);
      SCOPED_TRACE(what);
      auto it = model_.names.find(n);
      if (it == model_.names.end()) return "";
      EXPECT_EQ(SetMode(EntryOf(n), mode), OrvuErr::OK) << log_.Read();
      model_.inodes[it->second].mode = mode;
      return what;
    }
    if (action < 96) {
      const Name n = source();
      auto it = model_.names.find(n);
      if (it == model_.names.end()) return "";
      const std::string value = "v" + std::to_string(++serial_);
      const std::string what = "tag " + value + " through " + Text(n);
      SCOPED_TRACE(what);
      EXPECT_EQ(SetTag(EntryOf(n), value), OrvuErr::OK) << log_.Read();
      model_.inodes[it->second].tag = value;
      return what;
    }
    SCOPED_TRACE("reload");
    Reload();
    return "reload";
  }

  void RunSeed(uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    for (int step = 0; step < steps && !HasFailure(); ++step) {
      std::string what;
      {
        SCOPED_TRACE(testing::Message() << "step " << step);
        what = Step(rng);
      }
      if (!what.empty()) history_.push_back("step " + std::to_string(step) + ": " + what);
      if (what.empty() || HasFailure()) continue;
      SCOPED_TRACE(testing::Message() << "after step " << step << ": " << what);
      CheckAll();
      if (step % 10 == 9) CheckIntents();
    }
    if (HasFailure()) {
      // The road to the failure, to read beside the seed.
      std::string road;
      for (size_t i = history_.size() > 40 ? history_.size() - 40 : 0; i < history_.size(); ++i) {
        road += history_[i] + "\n";
      }
      const std::string log = log_.Read();
      size_t from = log.size();
      for (int lines = 0; from > 0 && lines < 80; ++lines) from = log.rfind('\n', from - 1);
      ADD_FAILURE() << "the last steps:\n"
                    << road << "the end of the log:\n"
                    << log.substr(from == std::string::npos ? 0 : from);
      return;
    }
    // The last check after a reload, then every name goes and every file with its last one.
    Reload();
    CheckAll();
    CheckIntents();
    while (!model_.names.empty() && !HasFailure()) {
      const Name n = model_.names.begin()->first;
      SCOPED_TRACE("final unlink " + Text(n));
      ASSERT_EQ(Unlink(n), OrvuErr::OK) << log_.Read();
      model_.Drop(n);
      CheckAll();
    }
    CheckIntents();
  }

  Model model_;
  int serial_ = 0;
  std::vector<std::string> history_;
};

// A client whose entry of a file dates from before another client unlinked its last name, while
// the file is still open: a link through that entry would give a name to an inode the collector
// takes at the last close, leaving the name with no data.
TEST_F(HardlinkModelTest, ALinkOfAFileWhoseLastNameWentWhileOpenIsRefused) {
  const Name a{"D1", "a"}, x{"D2", "x"}, b{"D1", "b"};
  auto [made, created] = Create(a);
  ASSERT_EQ(made, OrvuErr::OK);
  for (const std::string& path :
       {PersistFS::CalcRofInodePath(created.entry_id), PersistFS::CalcInodePath(created.entry_id, false)}) {
    ASSERT_TRUE(StorageTk::CreatePathOnDisk(Path(Abs(path)), true)) << path;
  }
  for (bool separate : {false, true}) {
    SCOPED_TRACE(separate ? "a rof inode" : "an inlined inode");
    if (separate) {
      auto [again, e] = Create(a);
      ASSERT_EQ(again, OrvuErr::OK);
      for (const std::string& path :
           {PersistFS::CalcRofInodePath(e.entry_id), PersistFS::CalcInodePath(e.entry_id, false)}) {
        ASSERT_TRUE(StorageTk::CreatePathOnDisk(Path(Abs(path)), true)) << path;
      }
      ASSERT_EQ(Link(EntryOf(a), a, x), OrvuErr::OK) << log_.Read();
    }
    const Name last = separate ? x : a;
    EntryInfo kept = EntryOf(last);
    ASSERT_FALSE(kept.entry_id.empty());
    EntryInfo opened = kept;
    OpenContext open;
    open.entry = &opened;
    open.access_flags = 1;  // a reader
    open.s3_capable = true;
    ASSERT_EQ(seeder_->store().OpenFile(open), OrvuErr::OK);
    ASSERT_NE(open.file, nullptr);
    if (separate) {
      ASSERT_EQ(Unlink(a), OrvuErr::OK);
    }
    ASSERT_EQ(Unlink(last), OrvuErr::OK);

    EXPECT_EQ(Link(kept, last, b), OrvuErr::DontExist) << log_.Read();
    EXPECT_TRUE(EntryOf(b).entry_id.empty()) << "a name was given to an unlinked file";

    EXPECT_EQ(seeder_->store().CloseFile(open.file, &opened, 1, 1, false, false), OrvuErr::OK);
    open.file.reset();
    if (!EntryOf(b).entry_id.empty()) {
      ASSERT_EQ(Unlink(b), OrvuErr::OK);
    }
  }
}

class HardlinkModelSeeds : public HardlinkModelTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(HardlinkModelSeeds, NamesLinkCountsAttributesAndDisposalFollowTheModel) {
  bool from_env = false;
  const uint32_t env_seed = SeedFromEnv(&from_env);
  if (from_env && GetParam() != 1) GTEST_SKIP() << "ORVU_HARDLINK_MODEL_SEED runs one seed";
  const uint32_t seed = from_env ? env_seed : GetParam();
  SCOPED_TRACE(testing::Message() << "seed " << seed << " (ORVU_HARDLINK_MODEL_SEED=" << seed
                                  << " repeats it)");
  RunSeed(seed, kSteps);
}

INSTANTIATE_TEST_SUITE_P(FixedAndRandom, HardlinkModelSeeds,
                         testing::Values(1u, 2u, 3u, static_cast<uint32_t>(std::random_device{}())));

}  // namespace hardlinkmodel
