// Project-id changes (2173) against real orvu-mds processes on seeded trees: the inode counters
// the change moves (read back with 2125), the root on its owner and elsewhere, the chunk files
// on the test storage server (2175 per stripe id, in the one-by-one or the parallel form), the
// S3 usage of a file on S3, renamed open files found by name, the refusals, and on a mirror pair
// the forwarded copy and the saved outcome. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/QuotaMsgs.h"
#include "common/net/message/SetLocalProjectIDMsg.h"
#include "common/net/message/SetProjectIDMsg.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DiskDentryAndFileInode.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::OssAnswer;
using testpeers::OssRecord;
using testpeers::SendOpts;
using testpeers::TestClient;
using testsupport::FileSeeder;

constexpr uint16_t kOssGroup = 201;  // storage-target mirror group over 101 and 102
constexpr const char* kRofEid = "5F00AA01B2C3D4";
constexpr uint32_t kPathUid = 4321;
constexpr const char* kPathPeid = "OLDP";
constexpr uint64_t kS3Size = 4096;

std::unique_ptr<FileSeeder> Seeder(const std::string& meta, uint32_t node, uint16_t group) {
  std::string error;
  std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(meta, node, group, &error);
  EXPECT_NE(seeder, nullptr) << error;
  return seeder;
}

EntryInfo DirEi(uint32_t owner, const std::string& parent, const std::string& id, const std::string& name,
                bool mirrored = false) {
  return EntryInfo(owner, parent, id, name, DirEntryType::kDirectory, mirrored ? EntryInfo::kFlagMirrored : 0);
}

struct Ask {
  EntryInfo parent;
  std::string name;  // empty: the parent itself
  std::string eid;   // empty: the parent's
  DirEntryType type = DirEntryType::kDirectory;
  uint64_t projid = 0;
  uint64_t del = 0;
  bool ignore = false;
  std::optional<EntryInfo> file_ei;  // sent with use_file_ei
  std::string path;                  // a file event when not empty
};

struct Answer {
  int result = -1;  // -1: no typed reply (see text)
  int chunk = -1;
  std::optional<EntryInfo> file_ei;
  std::string text;
};

Answer SetProject(TestClient& client, const Ask& a, SendOpts opts = {}) {
  SetProjectIDMsg req;
  req.parent_entry_info = a.parent;
  req.filename = a.name;
  req.file_eid = a.eid.empty() ? a.parent.entry_id : a.eid;
  req.file_type_id = static_cast<uint8_t>(a.type);
  req.projid = a.projid;
  req.delete_projid = a.del;
  req.ignore_existing = a.ignore;
  uint16_t features = 0;
  if (a.file_ei) {
    features |= SetProjectIDMsg::kFlagFileEntry;
    req.file_ei = *a.file_ei;
    req.use_file_ei = true;
  }
  if (!a.path.empty()) {
    features |= SetProjectIDMsg::kFlagFileEvent;
    req.fe.type_word = 2;
    req.fe.path = a.path;
  }
  opts.feature_flags = features;
  if (!opts.user_id) opts.user_id = 0;
  ClientReply reply = client.Request(req, opts);
  Answer out;
  out.text = reply.ToStr();
  if (const auto* resp = reply.As<SetProjectIDRespMsg>()) {
    out.result = static_cast<int>(resp->result);
    out.chunk = static_cast<int>(resp->chunk_result);
    if (reply.header.feature_flags & SetProjectIDRespMsg::kFlagFileEntry) out.file_ei = resp->file_ei;
  }
  return out;
}

// The 2125 counters of the projects, by id; a project without counters is absent.
std::map<uint64_t, ProjectQuotaDataUsed> Usage(e2e::MdsCluster& cluster, unsigned n, std::list<uint64_t> ids) {
  TestClient client(cluster.addr(n), cluster.tcp_port(n));
  GetProjectQuotaDataMsg req;
  req.project_ids = std::move(ids);
  ClientReply reply = client.Request(req);
  std::map<uint64_t, ProjectQuotaDataUsed> out;
  const auto* resp = reply.As<GetProjectQuotaDataRespMsg>();
  EXPECT_NE(resp, nullptr) << reply.ToStr();
  if (resp == nullptr) return out;
  for (const ProjectQuotaDataUsed& r : resp->records) out[r.project_id] = r;
  return out;
}

int64_t Dirs(const std::map<uint64_t, ProjectQuotaDataUsed>& u, uint64_t id) {
  auto it = u.find(id);
  return it == u.end() ? 0 : it->second.dir_inode_used;
}
int64_t Files(const std::map<uint64_t, ProjectQuotaDataUsed>& u, uint64_t id) {
  auto it = u.find(id);
  return it == u.end() ? 0 : it->second.file_inode_used;
}
int64_t S3(const std::map<uint64_t, ProjectQuotaDataUsed>& u, uint64_t id) {
  auto it = u.find(id);
  return it == u.end() ? 0 : it->second.s3_size_used;
}

std::vector<OssRecord> ProjectIdsSince(testpeers::TestOss& oss, size_t mark) {
  std::vector<OssRecord> all = oss.records(SetLocalProjectIDMsg::kMsgType);
  return std::vector<OssRecord>(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
}

uint64_t ProjectOf(FileSeeder& s, const EntryInfo& ei) {
  FileRefOut ref = s.RefFile(ei);
  EXPECT_NE(ref.file, nullptr) << ei.str();
  if (!ref.file) return ~uint64_t{0};
  std::shared_lock lock(ref.file->inode_lock());
  return ref.file->disk_inode().project_id;
}

// Tiering layer, S3 size and bucket link written into a seeded file.
bool Tier(FileSeeder& s, EntryInfo& ei, uint32_t layer, uint64_t s3_size, uint32_t link) {
  FileRefOut ref = s.RefFile(ei);
  if (!ref.file) return false;
  {
    std::unique_lock lock(ref.file->inode_lock());
    ref.file->disk_inode().tiering_layer = layer;
    ref.file->disk_inode().s3_size = s3_size;
  }
  {
    std::unique_lock lock(ref.file->s3_lock());
    ref.file->disk_inode().s3link_id = link;
  }
  return ref.file->SaveToDisk(&ei, false) == OrvuErr::OK;
}

// A name in dir marked as a renamed open file, whose inode the owner keeps in its rof area.
bool MakeRofDentry(FileSeeder& seeder, const std::string& dir_id, bool mirrored, const std::string& name,
                   const std::string& eid, uint32_t owner) {
  DirRefOut dir = seeder.RefDir(dir_id, mirrored);
  if (!dir.dir) return false;
  Dentry d(DirEntryType::kRegularFile, name, eid, owner);
  d.set_feature_flags(DiskDentry::kFlagInlined | (mirrored ? DiskDentry::kFlagMirrored : 0));
  d.mutable_inode() = DiskFileInode(eid);
  d.mutable_inode().stat.mode = 0100644;
  d.mutable_inode().pattern = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
  d.set_rof(true);
  return dir.dir->CreateDentry(d, "/" + name, true) == OrvuErr::OK;
}

// The file's inode moved into the rof area, as a rename of an open file leaves it.
bool MoveToRof(FileSeeder& seeder, const std::string& dir_id, EntryInfo& entry) {
  DirRefOut dir = seeder.RefDir(dir_id, false);
  if (!dir.dir) return false;
  if (!StorageTk::CreatePathOnDisk(Path(PersistFS::CalcRofInodePath(entry.entry_id)), true)) return false;
  if (!StorageTk::CreatePathOnDisk(Path(PersistFS::CalcInodePath(entry.entry_id, false)), true)) return false;
  FileRefOut ref = seeder.store().RefFile(dir.dir, &entry, true, false);
  if (!ref.file) return false;
  return seeder.store().TransferToRofFiles(dir.dir, ref.file, entry) == OrvuErr::OK;
}

struct Seeded {
  std::map<std::string, EntryInfo> ei;
};

std::string SeedPlainTree(FileSeeder& s, Seeded* out) {
  testsupport::DirSeed a1;
  a1.id = "A1";
  if (s.MakeDir(a1) != OrvuErr::OK) return "dir A1";
  testsupport::DirSeed d1;
  d1.id = "D1";
  d1.parent_id = "A1";
  d1.name = "d1";
  if (s.MakeDir(d1) != OrvuErr::OK) return "dir D1";
  testsupport::DirSeed k1;
  k1.id = "K1";
  if (s.MakeDir(k1) != OrvuErr::OK) return "dir K1";

  const struct {
    const char* name;
    std::vector<uint16_t> targets;
    StripePatternType pattern = StripePatternType::kRaid0;
  } files[] = {
      {"one", {101}}, {"two", {101, 102}}, {"mir", {kOssGroup}, StripePatternType::kMirror},
      {"none", {}},   {"s3", {101}},       {"linked", {101}},
  };
  for (const auto& f : files) {
    testsupport::FileSeed seed;
    seed.dir_id = "A1";
    seed.name = f.name;
    seed.targets = f.targets;
    seed.pattern = f.pattern;
    seed.uid = 1000;
    seed.gid = 1000;
    auto [err, entry] = s.MakeFile(seed);
    if (err != OrvuErr::OK) return std::string("file ") + f.name;
    out->ei[f.name] = entry;
  }
  // The chunk path names the file's first parent and owner, not its current ones.
  {
    FileRefOut ref = s.RefFile(out->ei["one"]);
    if (!ref.file) return "one ref";
    {
      std::unique_lock lock(ref.file->inode_lock());
      DiskFileInode& rec = ref.file->disk_inode();
      rec.orig_parent_uid = kPathUid;
      rec.orig_peid = kPathPeid;
      rec.feature_flags |= DiskFileInode::kFlagOrigPeid | DiskFileInode::kFlagOrigUid;
    }
    if (ref.file->SaveToDisk(&out->ei["one"], false) != OrvuErr::OK) return "one save";
  }
  if (!Tier(s, out->ei["s3"], 2, kS3Size, 0)) return "s3 tier";
  if (!Tier(s, out->ei["linked"], 2, kS3Size, 7)) return "linked tier";

  EntryInfo kept;
  if (s.MakeFileWithId("K1", false, "kept", kRofEid, &kept) != OrvuErr::OK) return "kept";
  if (!MoveToRof(s, "K1", kept)) return "rof move";
  if (!MakeRofDentry(s, "A1", false, "moved", kRofEid, 1)) return "rof dentry";
  out->ei["kept"] = kept;
  return "";
}

EntryInfo RootEi() { return DirEi(1, "", "tesk", ""); }

TEST(MdsSetProjectIDTest, DirectoriesFilesChunkFilesAndRefusalsOnUnmirroredServers) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.oss_groups = {{kOssGroup, 101, 102}};
  Seeded seeded;
  options.seed = [&seeded](unsigned n, const std::string& meta) -> std::string {
    if (n != 1) return "";
    std::unique_ptr<FileSeeder> s = Seeder(meta, 1, 0);
    return s ? SeedPlainTree(*s, &seeded) : "open";
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  testpeers::TestOss& oss = cluster.oss();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  std::map<std::string, EntryInfo>& ei = seeded.ei;
  const EntryInfo a1 = DirEi(1, "root", "A1", "a1");

  // The root on its owner counts one directory for the new project; elsewhere NotOwner.
  Ask root;
  root.parent = RootEi();
  root.projid = 9;
  Answer got = SetProject(client, root);
  EXPECT_EQ(got.result, 0) << got.text << cluster.Diagnostics(1);
  EXPECT_EQ(got.chunk, 0);
  EXPECT_EQ(Dirs(Usage(cluster, 1, {9}), 9), 1);
  TestClient other(cluster.addr(2), cluster.tcp_port(2));
  EXPECT_EQ(SetProject(other, root).result, static_cast<int>(OrvuErr::NotOwner));

  // A directory found by name: the counts move with each real change; the same id again
  // changes nothing; a wrong delete_projid, or 0 over an id without ignore_existing, is refused.
  const size_t before_dirs = oss.Count(SetLocalProjectIDMsg::kMsgType);
  const struct {
    uint64_t projid, del;
    bool ignore;
    int result;
    std::map<uint64_t, int64_t> dirs;  // the counters afterwards
  } dir_steps[] = {
      {5, 0, false, 0, {{5, 1}, {6, 0}}},
      {6, 5, false, 0, {{5, 0}, {6, 1}}},
      {6, 5, false, 0, {{5, 0}, {6, 1}}},
      {7, 5, false, static_cast<int>(OrvuErr::NotEmpty), {{6, 1}, {7, 0}}},
      {7, 0, false, static_cast<int>(OrvuErr::NotEmpty), {{6, 1}, {7, 0}}},
      {7, 0, true, 0, {{6, 0}, {7, 1}}},
  };
  for (const auto& step : dir_steps) {
    SCOPED_TRACE(testing::Message() << step.projid << " del " << step.del << " ignore " << step.ignore);
    Ask d;
    d.parent = a1;
    d.name = "d1";
    d.eid = "D1";
    d.projid = step.projid;
    d.del = step.del;
    d.ignore = step.ignore;
    got = SetProject(client, d);
    EXPECT_EQ(got.result, step.result) << got.text;
    EXPECT_EQ(got.chunk, 0);
    EXPECT_FALSE(got.file_ei);
    const auto usage = Usage(cluster, 1, {5, 6, 7});
    for (const auto& [id, n] : step.dirs) EXPECT_EQ(Dirs(usage, id), n) << id;
  }
  EXPECT_EQ(oss.Count(SetLocalProjectIDMsg::kMsgType), before_dirs) << "a directory has no chunk files";

  auto file_ask = [&](const std::string& name, uint64_t projid) {
    Ask f;
    f.parent = a1;
    f.name = name;
    f.eid = ei[name].entry_id;
    f.type = DirEntryType::kRegularFile;
    f.projid = projid;
    f.ignore = true;
    return f;
  };

  // One Raid0 target: the one-by-one form, as the file's owner, with the chunk path's owner and
  // parent.
  size_t mark = oss.Count(SetLocalProjectIDMsg::kMsgType);
  got = SetProject(client, file_ask("one", 21));
  EXPECT_EQ(got.result, 0) << got.text << cluster.Diagnostics(1);
  EXPECT_EQ(got.chunk, 0);
  std::vector<OssRecord> sent = ProjectIdsSince(oss, mark);
  ASSERT_EQ(sent.size(), 1u);
  {
    const auto* m = sent[0].As<SetLocalProjectIDMsg>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(sent[0].target(), 101);
    EXPECT_EQ(sent[0].header.feature_flags, 0);
    EXPECT_EQ(sent[0].header.user_id, 1000u) << "the one-by-one form sends as the file's owner";
    EXPECT_EQ(m->entry_id, ei["one"].entry_id);
    EXPECT_EQ(m->target_id, 101);
    EXPECT_EQ(m->path.orig_parent_uid, kPathUid);
    EXPECT_EQ(m->path.orig_parent_eid, kPathPeid);
    EXPECT_EQ(m->project_id, 21u);
  }
  EXPECT_EQ(Files(Usage(cluster, 1, {21}), 21), 1);

  // Two targets and a mirror group: the parallel form, as no user, with the group's flag.
  const struct {
    const char* file;
    std::vector<uint16_t> ids;
    uint16_t features;
  } parallel[] = {{"two", {101, 102}, 0}, {"mir", {kOssGroup}, SetLocalProjectIDMsg::kFlagMirror}};
  for (const auto& p : parallel) {
    SCOPED_TRACE(p.file);
    mark = oss.Count(SetLocalProjectIDMsg::kMsgType);
    got = SetProject(client, file_ask(p.file, 22));
    EXPECT_EQ(got.result, 0) << got.text;
    EXPECT_EQ(got.chunk, 0);
    sent = ProjectIdsSince(oss, mark);
    ASSERT_EQ(sent.size(), p.ids.size());
    std::vector<uint16_t> ids;
    for (const OssRecord& r : sent) {
      const auto* m = r.As<SetLocalProjectIDMsg>();
      ASSERT_NE(m, nullptr);
      ids.push_back(m->target_id);
      EXPECT_EQ(r.header.feature_flags, p.features);
      EXPECT_EQ(r.header.user_id, 0xFFFFFFFFu);
      EXPECT_EQ(m->project_id, 22u);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, p.ids);
  }

  // No stripe ids: nothing sent. A bucket-link file on S3 still takes the chunk-file step.
  mark = oss.Count(SetLocalProjectIDMsg::kMsgType);
  got = SetProject(client, file_ask("none", 23));
  EXPECT_EQ(got.result, 0) << got.text;
  EXPECT_EQ(got.chunk, 0);
  EXPECT_EQ(oss.Count(SetLocalProjectIDMsg::kMsgType), mark);
  got = SetProject(client, file_ask("linked", 23));
  EXPECT_EQ(got.result, 0) << got.text;
  EXPECT_EQ(ProjectIdsSince(oss, mark).size(), 1u);

  // What the targets answer decides chunk_result; the id is set either way.
  const struct {
    const char* file;
    std::vector<std::pair<uint16_t, OssAnswer>> answers;
    uint64_t projid;
    OrvuErr chunk;
  } failing[] = {
      {"two", {{101, OssAnswer::Result(OrvuErr::DontExist)}, {102, OssAnswer::Result(OrvuErr::OK)}}, 31,
       OrvuErr::DontExist},
      {"two", {{101, OssAnswer::Result(OrvuErr::DontExist)}, {102, OssAnswer::Result(OrvuErr::IoError)}}, 32,
       OrvuErr::IoError},
  };
  for (const auto& f : failing) {
    SCOPED_TRACE(testing::Message() << f.file << " " << f.projid);
    for (const auto& [target, answer] : f.answers) oss.QueueAnswer(SetLocalProjectIDMsg::kMsgType, target, answer);
    got = SetProject(client, file_ask(f.file, f.projid));
    oss.ClearAnswers();
    EXPECT_EQ(got.result, 0) << got.text;
    EXPECT_EQ(got.chunk, static_cast<int>(f.chunk));
    EXPECT_EQ(Files(Usage(cluster, 1, {f.projid}), f.projid), 1);
  }

  // A file on S3: its S3 size moves from the old project to the new one, once per change.
  const struct {
    uint64_t projid;
    std::map<uint64_t, int64_t> s3;
  } s3_steps[] = {{41, {{41, kS3Size}}}, {42, {{41, 0}, {42, kS3Size}}}, {42, {{41, 0}, {42, kS3Size}}}};
  mark = oss.Count(SetLocalProjectIDMsg::kMsgType);
  for (const auto& step : s3_steps) {
    SCOPED_TRACE(step.projid);
    got = SetProject(client, file_ask("s3", step.projid));
    EXPECT_EQ(got.result, 0) << got.text;
    EXPECT_EQ(got.chunk, 0);
    const auto usage = Usage(cluster, 1, {41, 42});
    for (const auto& [id, bytes] : step.s3) EXPECT_EQ(S3(usage, id), bytes) << id;
  }
  EXPECT_EQ(oss.Count(SetLocalProjectIDMsg::kMsgType), mark) << "a file on S3 has no chunk files";

  // A renamed open file found by name: 55 with the entry, nothing changed; the retry with that
  // entry reaches the inode in the rof area.
  Ask rof;
  rof.parent = a1;
  rof.name = "moved";
  rof.eid = kRofEid;
  rof.type = DirEntryType::kRegularFile;
  rof.projid = 51;
  mark = oss.Count(SetLocalProjectIDMsg::kMsgType);
  got = SetProject(client, rof);
  EXPECT_EQ(got.result, static_cast<int>(OrvuErr::RofFile)) << got.text;
  ASSERT_TRUE(got.file_ei);
  EXPECT_EQ(got.file_ei->entry_id, kRofEid);
  EXPECT_EQ(got.file_ei->parent_entry_id, "A1");
  EXPECT_EQ(got.file_ei->file_name, "moved");
  EXPECT_EQ(Files(Usage(cluster, 1, {51}), 51), 0);
  rof.file_ei = *got.file_ei;
  got = SetProject(client, rof);
  EXPECT_EQ(got.result, 0) << got.text << cluster.Diagnostics(1);
  EXPECT_FALSE(got.file_ei);
  EXPECT_EQ(Files(Usage(cluster, 1, {51}), 51), 1);
  EXPECT_EQ(ProjectIdsSince(oss, mark).size(), 1u) << "the rof inode's chunk file";

  // An oss that drops the connection on every try: the transport error in chunk_result, the new
  // id kept (last: the server's pool to the oss backs off afterwards).
  oss.SetAnswer(SetLocalProjectIDMsg::kMsgType, 101, OssAnswer::Drop());
  got = SetProject(client, file_ask("one", 33));
  oss.ClearAnswers();
  EXPECT_EQ(got.result, 0) << got.text;
  EXPECT_NE(got.chunk, 0);
  EXPECT_EQ(Files(Usage(cluster, 1, {33}), 33), 1);

  // Refusals, before anything changes: a user other than 0; a name resolving to another entry
  // than the one the request locks; a retry whose entry is not that one; an id leaving the tree.
  Ask wrong = file_ask("one", 61);
  SendOpts as_user;
  as_user.user_id = 1000;
  EXPECT_EQ(SetProject(client, wrong, as_user).result, static_cast<int>(OrvuErr::PermissionDenied));
  Ask as_root;
  as_root.parent = RootEi();
  as_root.projid = 61;
  as_root.ignore = true;
  EXPECT_EQ(SetProject(client, as_root, as_user).result, static_cast<int>(OrvuErr::PermissionDenied));
  wrong.eid = ei["two"].entry_id;
  EXPECT_EQ(SetProject(client, wrong).result, static_cast<int>(OrvuErr::InvalidArgument));
  Ask dir_as_file;
  dir_as_file.parent = a1;
  dir_as_file.name = "d1";
  dir_as_file.eid = "D1";
  dir_as_file.type = DirEntryType::kRegularFile;
  dir_as_file.projid = 61;
  dir_as_file.ignore = true;
  EXPECT_EQ(SetProject(client, dir_as_file).result, static_cast<int>(OrvuErr::InvalidArgument));
  Ask other_rof = rof;
  other_rof.eid = ei["one"].entry_id;
  other_rof.projid = 61;
  EXPECT_EQ(SetProject(client, other_rof).result, static_cast<int>(OrvuErr::InvalidArgument));
  Ask escape = file_ask("one", 61);
  escape.name = "../one";
  EXPECT_EQ(SetProject(client, escape).result, static_cast<int>(OrvuErr::InvalidArgument));
  Ask missing = file_ask("one", 61);
  missing.name = "ghost";
  got = SetProject(client, missing);
  EXPECT_EQ(got.result, static_cast<int>(OrvuErr::DontExist)) << got.text;
  EXPECT_FALSE(got.file_ei);
  const auto after = Usage(cluster, 1, {9, 61});
  EXPECT_EQ(Dirs(after, 61) + Files(after, 61), 0) << "the refusals changed nothing";
  EXPECT_EQ(Dirs(after, 9), 1);

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string log = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(log, "No comm worker runs"), 0u) << "the parallel form runs on the comm workers";
  EXPECT_EQ(Count(log, "Refused set project id msg from="), 2u) << log;
  EXPECT_NE(log.find("Failed to set project id. Failed to lookup. err=DontExist"), std::string::npos) << log;

  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ProjectOf(*s, ei["one"]), 33u) << "a failed chunk step keeps the new id";
  EXPECT_EQ(ProjectOf(*s, ei["two"]), 32u);
  EXPECT_EQ(ProjectOf(*s, ei["s3"]), 42u);
}

// The mirror pair: a mirrored directory and file changed through the master change on both
// (the counters of each server); the secondary tells no storage server; a retry under the same
// sequence number gets the saved outcome, the found entry of a renamed open file included.
TEST(MdsSetProjectIDTest, MirroredChangesReachTheSecondaryAndRetriesGetTheSavedOutcome) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.entry_ids = {"DM", "5F00BB01", "5F00BB02", kRofEid};
  options.seed = [](unsigned n, const std::string& meta) -> std::string {
    std::unique_ptr<FileSeeder> s = Seeder(meta, n, 1);
    if (!s) return "open";
    testsupport::DirSeed dm;
    dm.id = "DM";
    dm.mirrored = true;
    if (s->MakeDir(dm) != OrvuErr::OK) return "dir";
    EntryInfo entry;
    if (s->MakeFileWithId("DM", true, "chunks", "5F00BB01", &entry) != OrvuErr::OK) return "chunks";
    if (s->MakeFileWithId("DM", true, "ons3", "5F00BB02", &entry) != OrvuErr::OK) return "ons3";
    if (!Tier(*s, entry, 2, kS3Size, 0)) return "tier";
    return MakeRofDentry(*s, "DM", true, "moved", kRofEid, 1) ? "" : "rof";
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  const EntryInfo dm = DirEi(1, "root", "DM", "dm", true);
  uint64_t seq = 1;
  auto next = [&seq] {
    SendOpts o;
    o.seqno = seq;
    o.seqdone = seq - 1;
    ++seq;
    return o;
  };

  Ask dir;
  dir.parent = dm;
  dir.projid = 71;
  dir.path = "/dm";
  Answer got = SetProject(client, dir, next());
  EXPECT_EQ(got.result, 0) << got.text << cluster.Diagnostics();
  const size_t before = cluster.oss().Count(SetLocalProjectIDMsg::kMsgType);
  const auto file = [&](const std::string& name, const std::string& eid, uint64_t projid) {
    Ask f;
    f.parent = dm;
    f.name = name;
    f.eid = eid;
    f.type = DirEntryType::kRegularFile;
    f.projid = projid;
    return f;
  };
  got = SetProject(client, file("chunks", "5F00BB01", 72), next());
  EXPECT_EQ(got.result, 0) << got.text;
  EXPECT_EQ(got.chunk, 0);
  EXPECT_EQ(cluster.oss().Count(SetLocalProjectIDMsg::kMsgType), before + 1) << "the master alone tells the oss";
  got = SetProject(client, file("ons3", "5F00BB02", 73), next());
  EXPECT_EQ(got.result, 0) << got.text;

  // The same sequence number again: the saved answer, nothing executed anew.
  SendOpts again = next();
  Ask rof = file("moved", kRofEid, 74);
  got = SetProject(client, rof, again);
  EXPECT_EQ(got.result, static_cast<int>(OrvuErr::RofFile)) << got.text;
  ASSERT_TRUE(got.file_ei);
  Answer replayed = SetProject(client, rof, again);
  EXPECT_EQ(replayed.result, static_cast<int>(OrvuErr::RofFile)) << replayed.text;
  ASSERT_TRUE(replayed.file_ei);
  EXPECT_EQ(replayed.file_ei->entry_id, kRofEid);
  EXPECT_EQ(replayed.file_ei->parent_entry_id, "DM");
  SendOpts dir_again = next();
  dir.projid = 75;
  dir.ignore = true;
  EXPECT_EQ(SetProject(client, dir, dir_again).result, 0);
  dir.projid = 76;
  EXPECT_EQ(SetProject(client, dir, dir_again).result, 0);

  for (unsigned n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const auto usage = Usage(cluster, n, {71, 72, 73, 75, 76});
    EXPECT_EQ(Dirs(usage, 71), 0);
    EXPECT_EQ(Dirs(usage, 75), 1);
    EXPECT_EQ(Dirs(usage, 76), 0) << "the replayed request did not run";
    EXPECT_EQ(Files(usage, 72), 1);
    EXPECT_EQ(Files(usage, 73), 1);
    EXPECT_EQ(S3(usage, 73), static_cast<int64_t>(kS3Size)) << "each server counts the S3 size in its own database";
  }
  EXPECT_EQ(cluster.oss().Count(SetLocalProjectIDMsg::kMsgType), before + 1);

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string master_log = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(master_log, "Different return codes"), 0u) << master_log;
  EXPECT_EQ(Count(master_log, "Master node needs a resync"), 0u) << master_log;
  EXPECT_GE(Count(master_log, "Will send result saved in session"), 2u) << master_log;
}

}  // namespace
