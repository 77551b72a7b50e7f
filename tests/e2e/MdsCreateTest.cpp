// File and directory-inode creation over the wire against the real orvu-mds: MkFile from a test
// client into the root the server made at start-up, MkLocalDir from a test client that connects
// from a registered metadata server's address. Runs inside scripts/netns-run; skips elsewhere.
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
#include "mds/storage/MetaStore.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"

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

  // Only registered metadata servers may have directory inodes made; a client is refused.
  TestClient plain(cluster.addr(1), cluster.tcp_port(1));
  auto refused = LocalDirReq("A1000165", "refused", false);
  EXPECT_EQ(MkLocalDir(plain, *refused, MkLocalDirMsg::kSenderFlags).first,
            static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(Find(meta, "A1000165").empty());

  std::unique_ptr<TestClient> peer = MdsPeer(cluster, 2, 1);
  for (const char* bad : {"", "../x", "a1000165", "123456789012345678901234567890123"}) {
    SCOPED_TRACE(bad);
    auto req = LocalDirReq(bad, "bad", false);
    EXPECT_EQ(MkLocalDir(*peer, *req, MkLocalDirMsg::kSenderFlags).first,
              static_cast<int>(OrvuErr::InvalidArgument));
  }

  // Files of a bucket link need the large chunks of the object store.
  auto dir = LocalDirReq("B2000165", "linked", false, MetaStore::kMinS3ChunkSize);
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

}  // namespace
