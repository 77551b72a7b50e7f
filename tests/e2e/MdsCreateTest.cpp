// File and directory-inode creation over the wire against the real orvu-mds: MkFile from a test
// client into the root the server made at start-up, MkLocalDir from a test client that connects
// from a registered metadata server's address, and both on a mirror pair, where the secondary
// must end with the master's records. Runs inside scripts/netns-run; skips elsewhere.
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/support/FileSeeder.h"

namespace {

namespace fs = std::filesystem;
using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

EntryInfo RootEi() { return EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0); }

// A regular file named name in parent, on one target of the directory's pool.
std::unique_ptr<MkFileMsg> FileReq(const EntryInfo& parent, const std::string& name) {
  auto req = std::make_unique<MkFileMsg>();
  req->uid = 1000;
  req->gid = 1000;
  req->mode = 0100644;
  req->mask = 022;
  req->target_count = 1;
  req->pei = parent;
  req->name = name;
  return req;
}

// What came back for a creation: the result (-1 for anything but the typed reply) and its entry.
template <class Resp>
std::pair<int, EntryInfo> Result(const ClientReply& reply) {
  const auto* resp = reply.As<Resp>();
  if (resp == nullptr) return {-1, EntryInfo()};
  return {static_cast<int>(resp->result), resp->entry};
}

std::pair<int, EntryInfo> MkFile(TestClient& client, MkFileMsg& req, uint16_t features, SendOpts opts = {}) {
  opts.feature_flags = features;
  ClientReply reply = client.Request(req, opts);
  EXPECT_EQ(reply.status, ClientReply::kReply) << reply.ToStr();
  return Result<MkFileRespMsg>(reply);
}

// A minimal POSIX ACL value: version 2, user::rwx, group::r-x, other::r-x.
std::vector<char> Acl(uint16_t other_perm) {
  std::vector<char> out;
  auto put = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(2, 4);
  put(0x01, 2), put(7, 2), put(0xFFFFFFFF, 4);
  put(0x04, 2), put(5, 2), put(0xFFFFFFFF, 4);
  put(0x20, 2), put(other_perm, 2), put(0xFFFFFFFF, 4);
  return out;
}

std::unique_ptr<MkLocalDirMsg> LocalDirReq(const std::string& eid, const std::string& name, bool mirrored,
                                           uint32_t chunk = 524288) {
  auto req = std::make_unique<MkLocalDirMsg>();
  req->u = 1000;
  req->g = 1000;
  req->m = 040755;
  req->ei = EntryInfo(1, "tesk", eid, name, DirEntryType::kDirectory, mirrored ? EntryInfo::kFlagMirrored : 0);
  req->pattern = std::make_unique<Raid0Pattern>(chunk, 1, 1);
  req->parent_mds = 1;
  req->client = 77;
  req->proj = 5;
  req->seek = false;
  req->link = 0;
  return req;
}

std::pair<int, EntryInfo> MkLocalDir(TestClient& client, MkLocalDirMsg& req, uint16_t features,
                                     SendOpts opts = {}) {
  opts.feature_flags = features;
  ClientReply reply = client.Request(req, opts);
  EXPECT_EQ(reply.status, ClientReply::kReply) << reply.ToStr();
  return Result<MkLocalDirRespMsg>(reply);
}

// A client that connects from server n's own address and names itself that metadata server.
std::unique_ptr<TestClient> MdsPeer(e2e::MdsCluster& cluster, unsigned from, unsigned to) {
  TestClient::Options opts;
  opts.node_type = NodeType::kMds;
  opts.node_id = from;
  opts.bind_addr = cluster.addr(from);
  return std::make_unique<TestClient>(cluster.addr(to), cluster.tcp_port(to), opts);
}

// Every path below root whose last component is name.
std::vector<fs::path> Find(const std::string& root, const std::string& name) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == name) out.push_back(it->path());
  }
  return out;
}

std::map<std::string, std::string> Xattrs(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::vector<char> names(65536);
  ssize_t len = llistxattr(path.c_str(), names.data(), names.size());
  for (ssize_t pos = 0; len > 0 && pos < len;) {
    std::string name(names.data() + pos);
    pos += static_cast<ssize_t>(name.size()) + 1;
    std::vector<char> value(65536);
    ssize_t n = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    out[name] = n >= 0 ? std::string(value.data(), static_cast<size_t>(n)) : "<unreadable>";
  }
  return out;
}

// The project counters "<id>:d" and "<id>:f" of server n (stopped), as signed 32-bit values.
std::pair<int32_t, int32_t> ProjectCounts(e2e::MdsCluster& cluster, unsigned n, uint64_t project) {
  std::unique_ptr<MetaKV> kv = cluster.OpenMetaKV(n);
  if (!kv) return {-1, -1};
  std::vector<uint64_t> ids{project};
  std::vector<std::string> keys, values;
  if (kv->GetPartialProjectQuota(&ids, &keys, &values) != OrvuErr::OK || values.size() != 2) return {-1, -1};
  auto num = [](const std::string& v) {
    int32_t out = 0;
    if (v.size() == sizeof(out)) memcpy(&out, v.data(), sizeof(out));
    return out;
  };
  return {num(values[0]), num(values[1])};
}

constexpr uint16_t kHints = MkFileMsg::kFlagStripeHints;

// What the secondary must share with its master, read back offline through the server's store.
struct DirRecord {
  bool found = false;
  bool mirrored = false;
  std::vector<int64_t> times;  // btime, atime, mtime, ctime: seconds, nanoseconds
};

struct FileRecord {
  OrvuErr err = OrvuErr::InternalError;
  std::string entry_id;
  std::vector<uint16_t> targets;
  bool mirrored = false;
  std::vector<int64_t> btime;
};

std::vector<int64_t> Times(const StatData& st) {
  return {st.btime.sec, st.btime.nsec, st.atime.sec, st.atime.nsec,
          st.mtime.sec, st.mtime.nsec, st.ctime.sec, st.ctime.nsec};
}

DirRecord ReadDir(testsupport::FileSeeder& seeder, const std::string& id) {
  DirRecord out;
  DirRefOut ref = seeder.RefDir(id, true);
  if (!ref.dir) return out;
  out.found = true;
  out.mirrored = ref.dir->IsMirrored();
  StatData st;
  uint32_t parent_mds = 0;
  std::string parent_eid;
  ref.dir->Stat(st, &parent_mds, &parent_eid);
  out.times = Times(st);
  return out;
}

FileRecord ReadMirroredFile(testsupport::FileSeeder& seeder, const std::string& dir_id, const std::string& name) {
  FileRecord out;
  auto [err, file] = seeder.ReadFile(dir_id, true, name);
  out.err = err;
  if (err != OrvuErr::OK) return out;
  out.entry_id = file.entry.entry_id;
  out.targets = file.targets;
  out.mirrored = file.mirrored;
  FileRefOut ref = seeder.RefFile(file.entry);
  if (ref.file) {
    const StatData st = ref.file->GetStat(false).second;
    out.btime = {st.btime.sec, st.btime.nsec};
  }
  return out;
}

TEST(MdsCreateTest, MkFileIntoTheRootAndItsRefusals) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster cluster(e2e::MdsCluster::Options{});
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  EXPECT_EQ(Count(Slurp(cluster.log_path(1)), "Will create new root"), 1u);
  TestClient client(cluster.addr(1), cluster.tcp_port(1));

  auto ok = FileReq(RootEi(), "plain");
  auto [result, entry] = MkFile(client, *ok, kHints);
  ASSERT_EQ(result, 0) << Slurp(cluster.log_path(1));
  EXPECT_EQ(entry.file_name, "plain");
  EXPECT_EQ(entry.parent_entry_id, "tesk");
  EXPECT_EQ(entry.entry_type, DirEntryType::kRegularFile);
  EXPECT_FALSE(entry.entry_id.empty());
  // The same name again: the store refuses, and the reply names the entry it attempted.
  auto again = FileReq(RootEi(), "plain");
  auto [again_result, again_entry] = MkFile(client, *again, kHints);
  EXPECT_EQ(again_result, static_cast<int>(OrvuErr::AlreadyExist));
  EXPECT_EQ(again_entry.file_name, "plain");

  struct Case {
    const char* what;
    std::string name;
    uint32_t chunk;
    int result;
  } cases[] = {
      {"invalid chunk size", "chunky", 100000, static_cast<int>(OrvuErr::InternalError)},
      {"slash", "a/b", 0, static_cast<int>(OrvuErr::InvalidArgument)},
      {"256 bytes", std::string(256, 'n'), 0, static_cast<int>(OrvuErr::NameTooLong)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto req = FileReq(RootEi(), c.name);
    req->chunk_size = c.chunk;
    EXPECT_EQ(MkFile(client, *req, kHints).first, c.result);
  }
  // The entries of the root after start-up: "plain" alone.
  const std::string meta = cluster.meta_dir(1);
  EXPECT_EQ(Find(meta + "/dentries", "plain").size(), 1u);
  for (const char* name : {"chunky", "a", "b"}) EXPECT_TRUE(Find(meta + "/dentries", name).empty()) << name;
  EXPECT_TRUE(Find(meta + "/dentries", std::string(256, 'n')).empty());

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string log = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(log, "Failed to create stripe pattern finfo=(name=chunky"), 1u) << log;
  EXPECT_NE(log.find("IOWARN \"MkFile err="), std::string::npos) << log;

  // The next start loads the root it made instead of making another.
}

TEST(MdsCreateTest, MkFileInAPoolWithoutTargetsFindsNoSpace) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.oss_in_pool = false;
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  auto req = FileReq(RootEi(), "nowhere");
  EXPECT_EQ(MkFile(client, *req, kHints).first, static_cast<int>(OrvuErr::NoSpaceLeft));
  EXPECT_TRUE(Find(cluster.meta_dir(1) + "/dentries", "nowhere").empty());

  // A restart loads the root it made.
  ASSERT_EQ(cluster.StopServer(1), 0);
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  EXPECT_EQ(Count(Slurp(cluster.log_path(1)), "Will create new root"), 1u);
  EXPECT_EQ(Count(Slurp(cluster.log_path(1)), "Loaded root dir local=1 "), 1u);
  TestClient again(cluster.addr(1), cluster.tcp_port(1));
  auto second = FileReq(RootEi(), "nowhere");
  EXPECT_EQ(MkFile(again, *second, kHints).first, static_cast<int>(OrvuErr::NoSpaceLeft));
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
}

TEST(MdsCreateTest, MkLocalDirFromAServerThenFilesInTheLinkedDirectory) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.entry_ids = {"B2000165"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  // Server 1 started before server 2 registered: a restart has it download server 2.
  ASSERT_EQ(cluster.StopServer(1), 0);
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.Diagnostics(1);
  const std::string meta = cluster.meta_dir(1);

  // Only registered metadata servers may have directory inodes made, each under a parent whose
  // name it holds (server 2 here); a client is refused.
  TestClient plain(cluster.addr(1), cluster.tcp_port(1));
  auto refused = LocalDirReq("A1000165", "refused", false);
  EXPECT_EQ(MkLocalDir(plain, *refused, MkLocalDirMsg::kSenderFlags).first,
            static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(Find(meta, "A1000165").empty());

  std::unique_ptr<TestClient> peer = MdsPeer(cluster, 2, 1);
  for (const char* bad : {"", "../x", "a1000165", "123456789012345678901234567890123"}) {
    SCOPED_TRACE(bad);
    auto req = LocalDirReq(bad, "bad", false);
    req->parent_mds = 2;
    EXPECT_EQ(MkLocalDir(*peer, *req, MkLocalDirMsg::kSenderFlags).first,
              static_cast<int>(OrvuErr::InvalidArgument));
  }

  // Files of a bucket link need the large chunks of the object store.
  auto dir = LocalDirReq("B2000165", "linked", false, MetaStore::kMinS3ChunkSize);
  dir->parent_mds = 2;
  dir->link = 7;
  dir->default_acl = Acl(5);
  dir->access_acl = Acl(1);
  auto [result, entry] = MkLocalDir(*peer, *dir, MkLocalDirMsg::kSenderFlags);
  ASSERT_EQ(result, 0) << Slurp(cluster.log_path(1));
  EXPECT_EQ(entry, dir->ei);
  std::vector<fs::path> dentries = Find(meta + "/dentries", "B2000165");
  ASSERT_EQ(dentries.size(), 1u);
  std::map<std::string, std::string> attrs = Xattrs(dentries[0]);
  const std::vector<char> def = Acl(5), acc = Acl(1);
  EXPECT_EQ(attrs["user.zoXA.system.posix_acl_default"], std::string(def.begin(), def.end()));
  EXPECT_EQ(attrs["user.zoXA.system.posix_acl_access"], std::string(acc.begin(), acc.end()));

  // A client that does not know bucket links may not create in a linked directory.
  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  EntryInfo linked(1, "tesk", "B2000165", "linked", DirEntryType::kDirectory, 0);
  auto old = FileReq(linked, "old-client");
  old->fe.path = "/linked/old-client";
  EXPECT_EQ(MkFile(client, *old, kHints | MkFileMsg::kFlagFileEvent).first, static_cast<int>(OrvuErr::NotSupported));
  // One that does (without link fields of its own) creates there, counted in project 5.
  auto knows = FileReq(linked, "new-client");
  EXPECT_EQ(MkFile(client, *knows, kHints | MkFileMsg::kFlagLink | MkFileMsg::kFlagNoLinkFields).first, 0)
      << Slurp(cluster.log_path(1));

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string log = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(log, "Avoid mk link file for old client link=7 msg=MkFile"), 1u) << log;
  EXPECT_EQ(Count(log, "file=old-client"), 0u) << "no audit line for a refused link";
  EXPECT_NE(log.find("Refused MkLocalDirMsg from unknown sender"), std::string::npos) << log;
  EXPECT_EQ(ProjectCounts(cluster, 1, 5), std::make_pair(1, 1));
}

TEST(MdsCreateTest, MirroredDirectoryAndFileAreTheSameOnTheSecondary) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options = e2e::MdsCluster::MirrorPair();
  options.entry_ids = {"C3000165", "D4000165"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  // The pair came up clean: the master serves at once, nobody waits for a resync.
  for (unsigned n = 1; n <= 2; ++n) {
    EXPECT_EQ(Count(Slurp(cluster.log_path(n)), "my_initial_consistency_state=clean"), 1u) << n;
  }

  // The mirrored test directory, made on the master from a registered metadata server.
  std::unique_ptr<TestClient> peer = MdsPeer(cluster, 2, 1);
  SendOpts seq;
  seq.seqno = 40;
  seq.seqdone = 0;
  auto dir = LocalDirReq("C3000165", "mirrored", true);
  auto [result, entry] = MkLocalDir(*peer, *dir, MkLocalDirMsg::kSenderFlags, seq);
  ASSERT_EQ(result, 0) << cluster.Diagnostics();
  EXPECT_EQ(entry, dir->ei);
  // The same number and entry again: answered from the saved outcome; another entry runs anew.
  auto same = LocalDirReq("C3000165", "mirrored", true);
  EXPECT_EQ(MkLocalDir(*peer, *same, MkLocalDirMsg::kSenderFlags, seq).first, 0);
  auto other = LocalDirReq("D4000165", "other", true);
  auto [other_result, other_entry] = MkLocalDir(*peer, *other, MkLocalDirMsg::kSenderFlags, seq);
  EXPECT_EQ(other_result, 0);
  EXPECT_EQ(other_entry.entry_id, "D4000165");

  TestClient client(cluster.addr(1), cluster.tcp_port(1));
  EntryInfo mirrored(1, "tesk", "C3000165", "mirrored", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  auto file = FileReq(mirrored, "twin");
  SendOpts file_seq;
  file_seq.seqno = 1;
  file_seq.seqdone = 0;
  auto [file_result, file_entry] = MkFile(client, *file, kHints, file_seq);
  ASSERT_EQ(file_result, 0) << cluster.Diagnostics();
  EXPECT_TRUE(file_entry.IsMirrored());

  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  const std::string master_log = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(master_log, "Found a conflict MkLocalDirMsg"), 1u) << master_log;
  EXPECT_EQ(Count(master_log, "Master node needs a resync"), 0u);
  EXPECT_EQ(Count(Slurp(cluster.log_path(2)), "Failed to update dir timestamps"), 0u);

  // Read back through each server's own store: the directories mirrored with the master's four
  // times (nanoseconds included; the directory of the file has its times after the file went
  // in), the file with the master's entry id, targets and creation time.
  std::map<unsigned, std::map<std::string, DirRecord>> dirs;
  std::map<unsigned, FileRecord> files;
  for (unsigned n = 1; n <= 2; ++n) {
    std::string error;
    auto seeder = testsupport::FileSeeder::Open(cluster.meta_dir(n), n, 1, &error);
    ASSERT_TRUE(seeder) << error;
    for (const char* id : {"C3000165", "D4000165"}) dirs[n][id] = ReadDir(*seeder, id);
    files[n] = ReadMirroredFile(*seeder, "C3000165", "twin");
  }
  for (const char* id : {"C3000165", "D4000165"}) {
    SCOPED_TRACE(id);
    const DirRecord& master = dirs[1][id];
    const DirRecord& secondary = dirs[2][id];
    ASSERT_TRUE(master.found && secondary.found);
    EXPECT_TRUE(master.mirrored && secondary.mirrored);
    EXPECT_EQ(master.times, secondary.times);
    EXPECT_TRUE(master.times[1] != 0 || master.times[3] != 0) << "times without nanoseconds";
  }
  ASSERT_EQ(files[1].err, OrvuErr::OK);
  ASSERT_EQ(files[2].err, OrvuErr::OK);
  EXPECT_EQ(files[1].entry_id, file_entry.entry_id);
  EXPECT_EQ(files[2].entry_id, file_entry.entry_id);
  EXPECT_FALSE(files[1].targets.empty());
  EXPECT_EQ(files[1].targets, files[2].targets);
  EXPECT_TRUE(files[1].mirrored && files[2].mirrored);
  EXPECT_EQ(files[1].btime, files[2].btime);
  ASSERT_EQ(files[1].btime.size(), 2u);

  // And byte for byte: every on-disk record of the three, master against secondary.
  size_t records = 0;
  for (const std::string& name : {std::string("C3000165"), std::string("D4000165"), std::string("twin")}) {
    SCOPED_TRACE(name);
    std::vector<fs::path> master = Find(cluster.meta_dir(1) + "/replica", name);
    std::vector<fs::path> secondary = Find(cluster.meta_dir(2) + "/replica", name);
    ASSERT_EQ(master.size(), secondary.size());
    ASSERT_FALSE(master.empty());
    for (size_t i = 0; i < master.size(); ++i) {
      EXPECT_EQ(fs::relative(master[i], cluster.meta_dir(1)), fs::relative(secondary[i], cluster.meta_dir(2)));
      std::map<std::string, std::string> a = Xattrs(master[i]);
      records += a.size();
      EXPECT_EQ(a, Xattrs(secondary[i])) << master[i];
    }
  }
  EXPECT_GT(records, 0u) << "no record compared";
  EXPECT_TRUE(Find(cluster.meta_dir(1) + "/dentries", "twin").empty()) << "mirrored entries live in replica/";
  // Two directories and one file in project 5, on both.
  for (unsigned n = 1; n <= 2; ++n) EXPECT_EQ(ProjectCounts(cluster, n, 5), std::make_pair(2, 1)) << n;
}

}  // namespace
