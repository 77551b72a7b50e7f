// File moves to another directory (2023 on the file road, 2041 at the destination) against real
// orvu-mds processes whose trees the test seeds before they start: a closed file with three
// attributes moved from server 2 into a directory of server 1, then on server 1 between two of
// its directories (the insert over the in-process connection), and a file with two links that
// cannot move whole. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/XAttrMsgs.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/XattrTk.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/support/FileSeeder.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::TestClient;
using testsupport::FileSeeder;

std::unique_ptr<FileSeeder> Seeder(const std::string& meta, uint32_t node) {
  std::string error;
  std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(meta, node, 0, &error);
  EXPECT_NE(seeder, nullptr) << error;
  return seeder;
}

testsupport::DirSeed Seed(const std::string& id) {
  testsupport::DirSeed d;
  d.id = id;
  d.parent_id = "tesk";
  return d;
}

EntryInfo Dir(uint32_t owner, const std::string& id) {
  return EntryInfo(owner, "tesk", id, id, DirEntryType::kDirectory, 0);
}

int MoveFile(TestClient& client, const EntryInfo& from, const std::string& old_name, const EntryInfo& to,
             const std::string& new_name, std::string* text = nullptr) {
  RenameMsg req;
  req.type = DirEntryType::kRegularFile;
  req.from = from;
  req.to = to;
  req.old_name = old_name;
  req.new_name = new_name;
  testpeers::SendOpts opts;
  opts.feature_flags = 0x20;
  ClientReply reply = client.Request(req, opts);
  if (text != nullptr) *text = reply.ToStr();
  const auto* resp = reply.As<RenameRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

int SetXAttr(TestClient& client, const EntryInfo& ei, const std::string& name, const std::string& value) {
  SetXAttrMsg req;
  req.ei = ei;
  req.name = name;
  req.value.assign(value.begin(), value.end());
  ClientReply reply = client.Request(req);
  const auto* resp = reply.As<SetXAttrRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

std::string NameEid(FileSeeder& s, const std::string& dir_id, const std::string& name) {
  DirRefOut dir = s.RefDir(dir_id, false);
  if (!dir.dir) return "<no dir>";
  auto [err, dentry] = dir.dir->GetDentry(name);
  return err == OrvuErr::OK && dentry ? dentry->eid() : "<none>";
}

// The user attributes of an inlined file, read from its dentry's name file: name=value, sorted;
// the record attribute left out.
std::vector<std::string> AttrsOf(const std::string& meta, const std::string& dir_id, const std::string& name) {
  const std::string path = meta + "/" + PersistFS::CalcDirDentriesPath(dir_id, false) + "/" + name;
  xattr::ListResult listed = xattr::ListUserXattrs(path);
  std::vector<std::string> out;
  for (const std::string& n : listed.names) {
    if (n == "orvu") continue;
    xattr::ValueResult v = xattr::GetXattr(path, std::string(xattr::kUserXattrPrefix) + n, 65536);
    out.push_back(n + "=" + std::string(v.value.begin(), v.value.end()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Server 2: S2 with "f" (closed) and "g" (two links). Server 1: D1 and E1.
TEST(MdsFileMoveTest, MovesAFileWholeAcrossServersAndWithinOne) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  // Only a multi-channel pool binds a server's own address, which the receivers' sender check needs.
  options.server_args = {"enable_multi_channel=true", "log_level=5"};
  EntryInfo f;
  EntryInfo g;
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::unique_ptr<FileSeeder> s = Seeder(meta, n);
    if (!s) return "no seeder";
    if (n == 1) {
      for (const char* id : {"D1", "E1"}) {
        if (s->MakeDir(Seed(id)) != OrvuErr::OK) return std::string("seed ") + id;
      }
      return "";
    }
    if (s->MakeDir(Seed("S2")) != OrvuErr::OK) return "seed S2";
    testsupport::FileSeed fs;
    fs.dir_id = "S2";
    fs.name = "f";
    auto made = s->MakeFile(fs);
    if (made.first != OrvuErr::OK) return "seed f";
    f = made.second;
    fs.name = "g";
    made = s->MakeFile(fs);
    if (made.first != OrvuErr::OK) return "seed g";
    g = made.second;
    FileRefOut ref = s->RefFile(g);
    if (!ref.file || ref.file->AddNrHardlinks(&g, 1) != OrvuErr::OK) return "link g";
    return "";
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  TestClient client2(cluster.addr(2), cluster.tcp_port(2));
  ASSERT_EQ(SetXAttr(client2, f, "color", "red"), 0) << cluster.Diagnostics(2);
  ASSERT_EQ(SetXAttr(client2, f, "empty", ""), 0);
  ASSERT_EQ(SetXAttr(client2, f, "size", std::string(1000, 's')), 0);

  std::string text;
  EXPECT_EQ(MoveFile(client2, Dir(2, "S2"), "f", Dir(1, "D1"), "nf", &text), 0) << text << cluster.Diagnostics();
  EXPECT_EQ(MoveFile(client2, Dir(2, "S2"), "g", Dir(1, "D1"), "ng"), static_cast<int>(OrvuErr::InUse));
  TestClient client1(cluster.addr(1), cluster.tcp_port(1));
  EXPECT_EQ(MoveFile(client1, Dir(1, "D1"), "nf", Dir(1, "E1"), "mf", &text), 0) << text << cluster.Diagnostics(1);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  const std::string log1 = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(log1, "Received a MovingFileInsertMsg"), 2u) << log1;
  {
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(NameEid(*s, "D1", "nf"), "<none>");
    EXPECT_EQ(NameEid(*s, "D1", "ng"), "<none>");
    EXPECT_EQ(NameEid(*s, "E1", "mf"), f.entry_id);
    std::string value;
    EXPECT_NE(s->kv().Get(kv::kCfDisposal, f.entry_id, &value), OrvuErr::OK);
  }
  const std::vector<std::string> want = {"color=red", "empty=", "size=" + std::string(1000, 's')};
  EXPECT_EQ(AttrsOf(cluster.meta_dir(1), "E1", "mf"), want);
  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(2), 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(NameEid(*s, "S2", "f"), "<none>");
  EXPECT_EQ(NameEid(*s, "S2", "g"), g.entry_id);
  std::string value;
  EXPECT_NE(s->kv().Get(kv::kCfDisposal, f.entry_id, &value), OrvuErr::OK);
}

}  // namespace
