// Records of the metadata tree damaged offline, then lookup, stat, unlink, rmdir and the creates
// over the wire against a real orvu-mds: a damaged record is answered with a clear error and one
// line naming its path, never taken for a missing name; unlink and rmdir remove the name and set
// the record aside in "damaged/"; the same name can then be made again; a directory that holds
// names goes aside whole when its name or its inode is damaged, its files with their disposal
// records; the directory's counts stay exact.
// Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/RecordXattr.h"

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;
using testsupport::FileSeeder;

constexpr const char* kDamagedDirId = "DMG";
// The parent of the full directories whose damaged names are unlinked: apart, so that no rmdir
// of a damaged name sets their directories aside first.
constexpr const char* kUnlinkedDirId = "DMU";
constexpr const char* kRefusedLine = "Refused damaged record path=";

// Where a damage is done: the name record of a file, the inode of an empty directory, or the
// name record or the inode of a directory that holds two files; kFullDirNameUnlinked is the
// name of a full directory that the client, not knowing its kind, removes with an unlink.
enum class DamagedKind { kFileName, kDirInode, kFullDirName, kFullDirInode, kFullDirNameUnlinked };

const char* DamagedParent(DamagedKind k) { return k == DamagedKind::kFullDirNameUnlinked ? kUnlinkedDirId : kDamagedDirId; }

struct DamageCase {
  const char* label;
  DamagedKind kind;
  // The stored record in, the damaged one out; false: this file system cannot hold it (skipped).
  std::function<bool(std::string& record, const std::string& eid)> damage;
};

bool DamagedFlipIn(std::string& record, const std::string& field) {
  const size_t at = field.empty() ? std::string::npos : record.find(field);
  if (at == std::string::npos) return false;
  record[at + field.size() / 2] ^= 0x01;
  return true;
}

// kRemove: the record is taken off the file (the file stays).
constexpr const char* kRemove = "\x01remove";

std::vector<DamageCase> DamagedCases() {
  std::vector<DamageCase> out;
  const DamagedKind kinds[] = {DamagedKind::kFileName, DamagedKind::kDirInode, DamagedKind::kFullDirName,
                               DamagedKind::kFullDirInode, DamagedKind::kFullDirNameUnlinked};
  for (DamagedKind k : kinds) {
    out.push_back({"empty", k, [](std::string& r, const std::string&) { r.clear(); return true; }});
    out.push_back({"missing", k, [](std::string& r, const std::string&) { r = kRemove; return true; }});
    out.push_back({"cut", k, [](std::string& r, const std::string&) { r.resize(r.size() / 2); return true; }});
    out.push_back({"random", k, [](std::string& r, const std::string&) {
                     uint32_t x = 2463534242u;
                     for (char& c : r) {
                       x ^= x << 13;
                       x ^= x >> 17;
                       x ^= x << 5;
                       c = static_cast<char>(x);
                     }
                     return true;
                   }});
    out.push_back({"kind byte", k, [](std::string& r, const std::string&) { r[0] ^= 0x55; return true; }});
    out.push_back({"version byte", k, [](std::string& r, const std::string&) { r[1] ^= 0x7F; return true; }});
    out.push_back({"entry id byte", k, DamagedFlipIn});
    out.push_back({"oversize", k, [](std::string& r, const std::string&) {
                     r.resize(DirInode::kInodeBufLen + 1, 'x');
                     return true;
                   }});
  }
  return out;
}

std::string DamagedName(size_t i) { return "n" + std::to_string(i); }
// The middle byte of an id flipped never gives another row's id ("DD1" becomes "DD0").
std::string DamagedDirId(size_t i) { return "DD" + std::to_string(100 + i); }

std::string DamagedGet(const std::string& path) { return testsupport::GetRecord(path); }

bool DamagedSet(const std::string& path, const std::string& value) {
  if (value == kRemove) return ::removexattr(path.c_str(), PersistFS::kRecordXattr) == 0;
  return testsupport::SetRecord(path, value);
}

EntryInfo DamagedParentEi(const char* parent = kDamagedDirId) {
  return EntryInfo(1, "root", parent, "", DirEntryType::kDirectory, 0);
}

int DamagedLookup(TestClient& client, const std::string& name, const char* parent = kDamagedDirId) {
  LookupIntentMsg req;
  req.intent = 0;
  req.pei = DamagedParentEi(parent);
  req.name = name;
  req.client = 77;
  req.uid = 1000;
  req.gid = 1000;
  ClientReply reply = client.Request(req, SendOpts{});
  const auto* resp = reply.As<LookupIntentRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->lookup_result) : -1;
}

int DamagedStatDir(TestClient& client, const std::string& id, const std::string& name) {
  StatMsg req(EntryInfo(1, kDamagedDirId, id, name, DirEntryType::kDirectory, 0));
  ClientReply reply = client.Request(req, SendOpts{});
  const auto* resp = reply.As<StatRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->result) : -1;
}

int DamagedUnlink(TestClient& client, const std::string& name, const char* parent = kDamagedDirId) {
  UnlinkFileMsg req;
  req.pei = DamagedParentEi(parent);
  req.name = name;
  SendOpts opts;
  opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<UnlinkFileRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

int DamagedRmDir(TestClient& client, const std::string& name, const char* parent = kDamagedDirId) {
  RmDirMsg req;
  req.pei = DamagedParentEi(parent);
  req.name = name;
  ClientReply reply = client.Request(req, SendOpts{});
  const auto* resp = reply.As<RmDirRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

int DamagedMkFile(TestClient& client, const std::string& name) {
  MkFileMsg req;
  req.uid = 1000;
  req.gid = 1000;
  req.mode = 0100644;
  req.mask = 022;
  req.target_count = 1;
  req.pei = DamagedParentEi();
  req.name = name;
  SendOpts opts;
  opts.feature_flags = MkFileMsg::kFlagStripeHints;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<MkFileRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->result) : -1;
}

// Until the capacity layers are in (the control reply "retry").
int DamagedMkDir(TestClient& client, const std::string& name, const char* parent = kDamagedDirId) {
  int r = -1;
  for (int i = 0; i < e2e::kPollRounds; ++i) {
    MkDirMsg req;
    req.u = 1000;
    req.g = 1000;
    req.m = 040777;
    req.umask = 022;
    req.pei = DamagedParentEi(parent);
    req.name = name;
    ClientReply reply = client.Request(req, SendOpts{});
    if (reply.status != ClientReply::kSpecial) {
      const auto* resp = reply.As<MkDirRespMsg>();
      return resp != nullptr ? static_cast<int>(resp->result) : -1;
    }
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return r;
}

// The seed every case starts from: the hash directories and the directory the damaged records
// lie in; null with *error set when it could not be made.
std::unique_ptr<FileSeeder> SeedDamagedDir(const std::string& meta, std::string* error) {
  *error = e2e::SeedHashDirs(meta, {"dentries", "inodes"});
  if (!error->empty()) return nullptr;
  std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, 1, 0, error);
  if (!s) return nullptr;
  testsupport::DirSeed top;
  top.id = kDamagedDirId;
  if (s->MakeDir(top) != OrvuErr::OK) {
    *error = "cannot make the directory";
    return nullptr;
  }
  return s;
}

}  // namespace

TEST(MdsDamagedRecordTest, EveryDamagedRecordIsRefusedThenRemovableAndReplaceable) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const std::vector<DamageCase> cases = DamagedCases();
  std::vector<std::string> paths(cases.size());  // the damaged record's file
  std::vector<bool> skipped(cases.size(), false);
  std::vector<std::string> eids(cases.size());  // the entry's own id
  std::vector<std::vector<std::string>> below(cases.size());  // the ids of a full directory's files
  e2e::MdsCluster::Options options;
  options.seed = [&](unsigned, const std::string& meta) -> std::string {
    std::string error;
    std::unique_ptr<FileSeeder> s = SeedDamagedDir(meta, &error);
    if (!s) return error;
    testsupport::DirSeed apart;
    apart.id = kUnlinkedDirId;
    if (s->MakeDir(apart) != OrvuErr::OK) return std::string("cannot make ") + kUnlinkedDirId;
    for (size_t i = 0; i < cases.size(); ++i) {
      const DamageCase& c = cases[i];
      const std::string dentries = meta + "/" + PersistFS::CalcDirDentriesPath(DamagedParent(c.kind), false);
      std::string eid;
      if (c.kind == DamagedKind::kFileName) {
        testsupport::FileSeed f;
        f.dir_id = kDamagedDirId;
        f.name = DamagedName(i);
        auto [err, entry] = s->MakeFile(f);
        if (err != OrvuErr::OK) return "cannot make " + f.name;
        eid = entry.entry_id;
        paths[i] = dentries + "/" + f.name;
      } else {
        testsupport::DirSeed d;
        d.id = DamagedDirId(i);
        d.parent_id = DamagedParent(c.kind);
        d.name = DamagedName(i);
        if (s->MakeDir(d) != OrvuErr::OK) return "cannot make " + d.name;
        eid = d.id;
        if (c.kind != DamagedKind::kDirInode) {
          for (const char* file : {"a", "b"}) {
            testsupport::FileSeed f;
            f.dir_id = d.id;
            f.name = file;
            auto [err, entry] = s->MakeFile(f);
            if (err != OrvuErr::OK) return "cannot make a file below " + d.name;
            below[i].push_back(entry.entry_id);
          }
        }
        if (c.kind == DamagedKind::kFullDirName || c.kind == DamagedKind::kFullDirNameUnlinked) {
          paths[i] = dentries + "/" + d.name;
        } else {
          paths[i] = meta + "/" + PersistFS::CalcInodePath(d.id, false);
        }
      }
      eids[i] = eid;
    }
    // Damaged once the store is closed, so nothing it holds is written over them.
    s.reset();
    for (size_t i = 0; i < cases.size(); ++i) {
      std::string record = DamagedGet(paths[i]);
      if (record.size() < 8) return "no record at " + paths[i];
      if (!cases[i].damage(record, eids[i]) || !DamagedSet(paths[i], record)) skipped[i] = true;
    }
    return {};
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  const std::string meta = cluster.meta_dir(1);
  size_t set_aside = 0;  // records the log says moved into "damaged/"

  for (size_t i = 0; i < cases.size(); ++i) {
    const DamageCase& c = cases[i];
    const char* what = c.kind == DamagedKind::kFileName               ? "file name"
                       : c.kind == DamagedKind::kDirInode             ? "directory inode"
                       : c.kind == DamagedKind::kFullDirInode         ? "inode of a full directory"
                       : c.kind == DamagedKind::kFullDirNameUnlinked ? "name of a full directory, unlinked"
                                                                      : "name of a full directory";
    SCOPED_TRACE(std::string(what) + ", " + c.label);
    if (skipped[i]) {
      std::cout << "[ SKIPPED  ] " << what << ", " << c.label << ": not stored here\n";
      continue;
    }
    const std::string name = DamagedName(i);
    const std::string rel = paths[i].substr(meta.size() + 1);
    const size_t lines = e2e::Count(e2e::Slurp(cluster.log_path(1)), kRefusedLine + rel + " eid=");
    int probe = -1;
    int remove = -1;
    int make = -1;
    if (c.kind == DamagedKind::kFileName) {
      // A record whose entry id changed still decodes, but names an id its name is not linked
      // to: refused like the others.
      const int looked = probe = DamagedLookup(client, name);
      EXPECT_NE(looked, 0) << "a damaged record answered as whole";
      EXPECT_NE(looked, static_cast<int>(OrvuErr::DontExist)) << "a damaged record taken for a missing name";
      EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)), kRefusedLine + rel + " eid="), lines + 1)
          << cluster.Diagnostics(1);
      EXPECT_EQ(remove = DamagedUnlink(client, name), 0) << cluster.Diagnostics(1);
      EXPECT_GE(e2e::Count(e2e::Slurp(cluster.log_path(1)), "Moved damaged record path=" + rel + " to="), 1u);
      EXPECT_EQ(make = DamagedMkFile(client, name), 0);
    } else if (c.kind == DamagedKind::kDirInode || c.kind == DamagedKind::kFullDirInode) {
      const int stated = probe = DamagedStatDir(client, DamagedDirId(i), name);
      EXPECT_NE(stated, 0) << "a damaged record answered as whole";
      // An inode file without record is what an older server's cut creation left: never made.
      const bool unmade = std::string(c.label) == "empty" || std::string(c.label) == "missing";
      if (!unmade) {
        EXPECT_NE(stated, static_cast<int>(OrvuErr::DontExist)) << "a damaged record taken for a missing directory";
      }
      EXPECT_GE(e2e::Count(e2e::Slurp(cluster.log_path(1)), kRefusedLine + rel + " eid="), lines + 1) << cluster.Diagnostics(1);
      EXPECT_EQ(remove = DamagedRmDir(client, name), 0) << cluster.Diagnostics(1);
      if (c.kind == DamagedKind::kFullDirInode) {
        // Never made or damaged: with names below, the directory goes aside whole.
        EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)),
                             "Set aside damaged directory path=" + rel + " eid=" + DamagedDirId(i) + " to="),
                  1u);
      } else if (!unmade) {
        EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)), "Moved damaged record path=" + rel + " to="), 1u);
      }
      EXPECT_EQ(make = DamagedMkDir(client, name), 0);
    } else {
      // The name of a full directory, removed by rmdir or, by a client that cannot read its kind,
      // by unlink. The directory behind a name it cannot be read from goes aside whole (with the
      // first damaged name removed when several names of the parent are damaged).
      const char* parent = DamagedParent(c.kind);
      const bool unlinked = c.kind == DamagedKind::kFullDirNameUnlinked;
      // A name whose id changed still decodes: it names a directory that is not there.
      const bool decodes = std::string(c.label) == "entry id byte";
      probe = DamagedLookup(client, name, parent);
      if (!decodes) {
        EXPECT_NE(probe, 0) << "a damaged record answered as whole";
        EXPECT_NE(probe, static_cast<int>(OrvuErr::DontExist)) << "a damaged record taken for a missing name";
        EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)), kRefusedLine + rel + " eid="), lines + 1)
            << cluster.Diagnostics(1);
      } else if (unlinked) {
        // Read as a directory's name: not a file to unlink; it goes by rmdir.
        EXPECT_EQ(DamagedUnlink(client, name, parent), static_cast<int>(OrvuErr::InvalidArgument))
            << cluster.Diagnostics(1);
      }
      remove = unlinked && !decodes ? DamagedUnlink(client, name, parent) : DamagedRmDir(client, name, parent);
      EXPECT_EQ(remove, 0) << cluster.Diagnostics(1);
      if (!decodes) {
        EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)), "Moved damaged record path=" + rel + " to="), 1u);
      }
      EXPECT_EQ(make = DamagedMkDir(client, name, parent), 0);
    }
    set_aside += e2e::Count(e2e::Slurp(cluster.log_path(1)), "Moved damaged record path=" + rel + " to=");
    auto text = [](int r) { return r < 0 ? std::string("-") : std::string(OrvuErrToStr(static_cast<OrvuErr>(r))); };
    std::cout << "| " << what << " | " << c.label << " | " << text(probe) << " | " << text(remove) << " | "
              << text(make) << " |\n";
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  // Offline: each removed record is in "damaged/", and the directory counts what it holds.
  size_t aside = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(meta + "/" + PersistFS::kDamagedArea, ec)) {
    aside += e.path().extension() == ".name" || e.path().extension() == ".inode";
  }
  EXPECT_EQ(aside, set_aside);
  // Each full directory went aside whole, once, with a disposal record for each of its files.
  const std::string log = e2e::Slurp(cluster.log_path(1));
  size_t full = 0;
  size_t trees = 0;
  for (const auto& e : std::filesystem::directory_iterator(meta + "/" + PersistFS::kDamagedArea, ec)) {
    trees += e.path().extension() == ".tree";
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (skipped[i] || below[i].empty()) continue;
    SCOPED_TRACE(DamagedDirId(i));
    ++full;
    EXPECT_EQ(e2e::Count(log, " eid=" + DamagedDirId(i) + " to=damaged/" + DamagedDirId(i) + ".tree "), 1u);
    EXPECT_FALSE(std::filesystem::exists(meta + "/" + PersistFS::CalcInodePath(DamagedDirId(i), false)));
    EXPECT_FALSE(std::filesystem::exists(meta + "/" + PersistFS::CalcDirDentriesPath(DamagedDirId(i), false)));
  }
  EXPECT_EQ(trees, full);
  EXPECT_EQ(e2e::Count(log, "Set aside damaged directory path="), full);
  std::string error;
  std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, 1, 0, &error);
  ASSERT_NE(s, nullptr) << error;
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const std::string& eid : below[i]) {
      if (skipped[i]) continue;
      std::string value;
      EXPECT_EQ(s->kv().Get(kv::kCfDisposal, eid, &value), OrvuErr::OK) << "no disposal record for " << eid;
    }
  }
  // A file record still readable names its chunks: the collector gets them under the file's id.
  for (size_t i = 0; i < cases.size(); ++i) {
    if (skipped[i] || cases[i].kind != DamagedKind::kFileName || std::string(cases[i].label) != "entry id byte") continue;
    std::string value;
    EXPECT_EQ(s->kv().Get(kv::kCfDisposal, eids[i], &value), OrvuErr::OK) << "no disposal record for " << eids[i];
  }
  for (const char* parent : {kDamagedDirId, kUnlinkedDirId}) {
    SCOPED_TRACE(parent);
    DirRefOut dir = s->RefDir(parent, false);
    ASSERT_TRUE(dir.dir);
    size_t files = 0;
    size_t dirs = 0;
    for (const auto& e : std::filesystem::directory_iterator(meta + "/" + PersistFS::CalcDirDentriesPath(parent, false))) {
      if (e.path().filename() == PersistFS::kEidDirName) continue;
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      (st.st_nlink >= 2 ? files : dirs) += 1;
    }
    std::shared_lock lock(dir.dir->lock());
    EXPECT_EQ(dir.dir->disk_inode().nr_subfiles + dir.dir->disk_inode().nr_subdirs, files + dirs);
  }
}

// A kill while a damaged directory goes aside whole: after the files' disposal records, and after
// the deepest directory moved. The next removal finishes it into the same folder: nothing below
// is left without a name, and every file has its disposal record.
TEST(MdsDamagedRecordTest, ASetAsideCutByAKillIsFinishedByTheNextRemoval) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  for (const char* point : {"damaged_disposals_saved", "damaged_dir_moved"}) {
    SCOPED_TRACE(point);
    std::vector<std::string> files;
    e2e::MdsCluster::Options options;
    options.seed = [&](unsigned, const std::string& meta) -> std::string {
      std::string error;
      std::unique_ptr<FileSeeder> s = SeedDamagedDir(meta, &error);
      if (!s) return error;
      for (const auto& [id, parent, name] : {std::tuple{"KD", kDamagedDirId, "k"}, std::tuple{"KS", "KD", "sub"}}) {
        testsupport::DirSeed d;
        d.id = id;
        d.parent_id = parent;
        d.name = name;
        if (s->MakeDir(d) != OrvuErr::OK) return std::string("cannot make ") + name;
        testsupport::FileSeed f;
        f.dir_id = id;
        f.name = "a";
        auto [err, entry] = s->MakeFile(f);
        if (err != OrvuErr::OK) return std::string("cannot make a file in ") + name;
        files.push_back(entry.entry_id);
      }
      s.reset();
      const std::string name = meta + "/" + PersistFS::CalcDirDentriesPath(kDamagedDirId, false) + "/k";
      return DamagedSet(name, std::string(16, '\xFF')) ? std::string() : "cannot damage " + name;
    };
    e2e::MdsCluster cluster(options);
    setenv("ORVU_KILL_POINT", point, 1);
    const bool started = cluster.Start();
    unsetenv("ORVU_KILL_POINT");
    ASSERT_TRUE(started) << cluster.error();
    {
      TestClient client(cluster.addr(1), cluster.tcp_port(1));
      EXPECT_EQ(DamagedRmDir(client, "k"), -1) << "answered although the kill point should have fired";
    }
    cluster.KillServer(1);
    ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
    {
      TestClient client(cluster.addr(1), cluster.tcp_port(1));
      EXPECT_EQ(DamagedRmDir(client, "k"), 0) << cluster.Diagnostics(1);
      EXPECT_EQ(DamagedMkDir(client, "k"), 0) << cluster.Diagnostics(1);
    }
    ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

    const std::string meta = cluster.meta_dir(1);
    const std::string tree = meta + "/" + PersistFS::kDamagedArea + "/KD.tree";
    for (const char* id : {"KD", "KS"}) {
      EXPECT_FALSE(std::filesystem::exists(meta + "/" + PersistFS::CalcInodePath(id, false))) << id;
      EXPECT_FALSE(std::filesystem::exists(meta + "/" + PersistFS::CalcDirDentriesPath(id, false))) << id;
      EXPECT_TRUE(std::filesystem::exists(tree + "/" + id + ".inode")) << id;
      EXPECT_TRUE(std::filesystem::exists(tree + "/" + id + ".dentries/a")) << id;
    }
    std::string error;
    std::unique_ptr<FileSeeder> s = FileSeeder::Open(meta, 1, 0, &error);
    ASSERT_NE(s, nullptr) << error;
    for (const std::string& eid : files) {
      std::string value;
      EXPECT_EQ(s->kv().Get(kv::kCfDisposal, eid, &value), OrvuErr::OK) << "no disposal record for " << eid;
    }
  }
}

// A name the running server made and looked up is taken as linked to its entry-id file without
// looking again; a record whose entry id changes beneath it is refused at the next lookup all
// the same, with its one line, since the id the lookup reads is part of what the server knows.
TEST(MdsDamagedRecordTest, ARecordWhoseIdChangesWhileServingIsRefusedAtTheNextLookup) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.seed = [](unsigned, const std::string& meta) -> std::string {
    std::string error;
    return SeedDamagedDir(meta, &error) ? std::string() : error;
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  const std::string meta = cluster.meta_dir(1);
  ASSERT_EQ(DamagedMkFile(client, "live"), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(DamagedLookup(client, "live"), 0) << cluster.Diagnostics(1);

  const std::string rel = PersistFS::CalcDirDentriesPath(kDamagedDirId, false) + "/live";
  std::string record = DamagedGet(meta + "/" + rel);
  ASSERT_GE(record.size(), 8u);
  std::string eid;
  for (const auto& e : std::filesystem::directory_iterator(
           meta + "/" + PersistFS::CalcDirDentriesPath(kDamagedDirId, false) + "/" + PersistFS::kEidDirName)) {
    eid = e.path().filename().string();
  }
  ASSERT_FALSE(eid.empty());
  ASSERT_TRUE(DamagedFlipIn(record, eid));
  ASSERT_TRUE(DamagedSet(meta + "/" + rel, record));

  const int looked = DamagedLookup(client, "live");
  EXPECT_NE(looked, 0) << "a record damaged while serving answered as whole";
  EXPECT_NE(looked, static_cast<int>(OrvuErr::DontExist));
  EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)), kRefusedLine + rel + " eid="), 1u) << cluster.Diagnostics(1);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}
