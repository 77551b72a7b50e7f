// File moves to another directory (2023 on the file road, 2041 at the destination) against real
// orvu-mds processes whose trees the test seeds before they start: a closed file with three
// attributes moved from server 2 into a directory of server 1, then on server 1 between two of
// its directories (the insert over the in-process connection), and a file with two links that
// cannot move whole; open files whose dentry alone moves (2061) while the inode stays with its
// keeper in the renamed-open area until the last name and the last close are gone; a session
// block merged under new ids; a mirrored destination, and a saved answer replayed after a
// restart. Runs inside scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/Decoder.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatData.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "common/toolkit/StringTk.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionFileOps.h"
#include "mds/session/SessionFileStore.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/XattrTk.h"
#include "tests/e2e/DirMoves.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/NoFileOps.h"

namespace {

using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::TestClient;
using testsupport::FileSeeder;

std::unique_ptr<FileSeeder> Seeder(const std::string& meta, uint32_t node, uint16_t group = 0) {
  std::string error;
  std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(meta, node, group, &error);
  EXPECT_NE(seeder, nullptr) << error;
  return seeder;
}

EntryInfo Dir(uint32_t owner, const std::string& id) {
  return EntryInfo(owner, "tesk", id, id, DirEntryType::kDirectory, 0);
}

constexpr uint32_t kClientId = 77;

int MoveFile(TestClient& client, const EntryInfo& from, const std::string& old_name, const EntryInfo& to,
             const std::string& new_name, std::string* text = nullptr, uint16_t features = 0x20,
             uint16_t* reply_features = nullptr) {
  RenameMsg req;
  req.type = DirEntryType::kRegularFile;
  req.from = from;
  req.to = to;
  req.old_name = old_name;
  req.new_name = new_name;
  testpeers::SendOpts opts;
  opts.feature_flags = features;
  ClientReply reply = client.Request(req, opts);
  if (text != nullptr) *text = reply.ToStr();
  const auto* resp = reply.As<RenameRespMsg>();
  if (resp != nullptr && reply_features != nullptr) *reply_features = resp->feature_flags();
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
std::vector<std::string> AttrsOf(const std::string& meta, const std::string& dir_id, const std::string& name,
                                 bool mirrored = false) {
  const std::string path = meta + "/" + PersistFS::CalcDirDentriesPath(dir_id, mirrored) + "/" + name;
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
        if (s->MakeDir(e2e::moves::Seed(id)) != OrvuErr::OK) return std::string("seed ") + id;
      }
      return "";
    }
    if (s->MakeDir(e2e::moves::Seed("S2")) != OrvuErr::OK) return "seed S2";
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

// An open handle of kClientId on the file; empty when the open failed.
std::string OpenFile(TestClient& client, const EntryInfo& file) {
  OpenFileMsg req;
  req.ei = file;
  req.client_id = kClientId;
  req.flags = 1;
  testpeers::SendOpts opts;
  opts.feature_flags = 0;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<OpenFileRespMsg>();
  EXPECT_NE(resp, nullptr) << reply.ToStr();
  return resp != nullptr && resp->result == OrvuErr::OK ? resp->fh : std::string();
}

int CloseFile(TestClient& client, const EntryInfo& file, const std::string& fh,
              uint32_t client_id = kClientId) {
  CloseFileMsg req;
  req.client_id = client_id;
  req.fh = fh;
  req.ei = file;
  req.maxidx = -1;
  testpeers::SendOpts opts;
  opts.feature_flags = 0;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<CloseFileRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->result) : -1;
}

int UnlinkName(TestClient& client, const EntryInfo& dir, const std::string& name) {
  UnlinkFileMsg req;
  req.pei = dir;
  req.name = name;
  testpeers::SendOpts opts;
  opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<UnlinkFileRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

bool HasRofInode(const std::string& meta, const std::string& eid) {
  struct stat st;
  return lstat((meta + "/" + PersistFS::CalcRofInodePath(eid)).c_str(), &st) == 0;
}

// Server 1: D1 with "o" and "p" (both opened by the client) and "h" (two links). Server 2: D2.
// "o" and "h" move to 2 and stay; "p" moves, its new name is unlinked at 2 (one removal sent to
// its keeper 1), and the last close at 1 disposes of it.
TEST(MdsFileMoveTest, OpenFileMovesItsDentryAndItsKeeperDisposesAfterTheLastClose) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  options.server_args = {"enable_multi_channel=true", "log_level=5"};
  EntryInfo o;
  EntryInfo p;
  EntryInfo h;
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::unique_ptr<FileSeeder> s = Seeder(meta, n);
    if (!s) return "no seeder";
    if (n == 2) return s->MakeDir(e2e::moves::Seed("D2")) == OrvuErr::OK ? "" : "seed D2";
    if (s->MakeDir(e2e::moves::Seed("D1")) != OrvuErr::OK) return "seed D1";
    testsupport::FileSeed fs;
    fs.dir_id = "D1";
    for (auto [name, out] : {std::pair<const char*, EntryInfo*>{"o", &o}, {"p", &p}, {"h", &h}}) {
      fs.name = name;
      auto made = s->MakeFile(fs);
      if (made.first != OrvuErr::OK) return std::string("seed ") + name;
      *out = made.second;
      // The hash directories of its inode in the renamed-open area and, once unlinked while
      // open, in the inode tree, as a started server has them (the fixture's trees are stubs).
      for (const std::string& at : {PersistFS::CalcRofInodePath(out->entry_id),
                                    PersistFS::CalcInodePath(out->entry_id, false)}) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(meta + "/" + at).parent_path(), ec);
      }
    }
    FileRefOut ref = s->RefFile(h);
    if (!ref.file || ref.file->AddNrHardlinks(&h, 1) != OrvuErr::OK) return "link h";
    return "";
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.oss().UseChunkFiles(cluster.dir() + "/chunks");
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  TestClient client1(cluster.addr(1), cluster.tcp_port(1), copts);
  const std::string fh_o = OpenFile(client1, o);
  const std::string fh_p = OpenFile(client1, p);
  ASSERT_FALSE(fh_o.empty()) << cluster.Diagnostics(1);
  ASSERT_FALSE(fh_p.empty());

  // Without the client's 0x200 an open file cannot move; with it only the dentry goes.
  EXPECT_EQ(MoveFile(client1, Dir(1, "D1"), "o", Dir(2, "D2"), "mo"), static_cast<int>(OrvuErr::InUse));
  std::string text;
  uint16_t reply_features = 0;
  EXPECT_EQ(MoveFile(client1, Dir(1, "D1"), "o", Dir(2, "D2"), "mo", &text, 0x20 | 0x200, &reply_features), 0)
      << text << cluster.Diagnostics();
  EXPECT_EQ(reply_features & 0x1, 0x1);
  EXPECT_EQ(MoveFile(client1, Dir(1, "D1"), "p", Dir(2, "D2"), "mp", &text, 0x20 | 0x200), 0) << text;
  EXPECT_EQ(MoveFile(client1, Dir(1, "D1"), "h", Dir(2, "D2"), "mh", &text, 0x20 | 0x200), 0) << text;

  TestClient client2(cluster.addr(2), cluster.tcp_port(2));
  EXPECT_EQ(UnlinkName(client2, Dir(2, "D2"), "mp"), 0) << cluster.Diagnostics();
  EXPECT_EQ(CloseFile(client1, p, fh_p), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  const std::string log1 = Slurp(cluster.log_path(1));
  EXPECT_EQ(Count(log1, "Received RmRofFileInodeMsg"), 1u) << log1;
  EXPECT_EQ(Count(Slurp(cluster.log_path(2)), "Received a MovingDentryInsertMsg"), 3u);
  {
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1);
    ASSERT_NE(s, nullptr);
    for (const char* name : {"o", "p", "h"}) EXPECT_EQ(NameEid(*s, "D1", name), "<none>") << name;
    EXPECT_TRUE(HasRofInode(cluster.meta_dir(1), o.entry_id));
    EXPECT_TRUE(HasRofInode(cluster.meta_dir(1), h.entry_id));
    EXPECT_FALSE(HasRofInode(cluster.meta_dir(1), p.entry_id));
    std::string value;
    EXPECT_EQ(s->kv().Get(kv::kCfDisposal, p.entry_id, &value), OrvuErr::OK);
    EXPECT_NE(s->kv().Get(kv::kCfDisposal, o.entry_id, &value), OrvuErr::OK);
  }
  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(2), 2);
  ASSERT_NE(s, nullptr);
  DirRefOut d2 = s->RefDir("D2", false);
  ASSERT_NE(d2.dir, nullptr);
  for (auto [name, eid] : {std::pair<const char*, std::string>{"mo", o.entry_id}, {"mh", h.entry_id}}) {
    auto [err, dentry] = d2.dir->GetDentry(name);
    ASSERT_EQ(err, OrvuErr::OK) << name;
    EXPECT_EQ(dentry->eid(), eid);
    EXPECT_TRUE(dentry->rof()) << name;
    EXPECT_EQ(dentry->owner(), 1u) << name;
  }
  EXPECT_EQ(d2.dir->GetDentry("mp").first, OrvuErr::DontExist);
}

// The sending server's side of a session block: files without inodes, so no lock states.
using NoFileOps = testsupport::NoFileOps;

// A moving file insert from server 2's address carrying a session block: two open files of
// client 7, which already has a file open at server 1 under the first of their ids. Server 1
// merges them under new ids, answers the map (bit 0x2), and the client can close the moved
// file there with the new handles.
TEST(MdsFileMoveTest, SessionBlockMergesTheOpenFilesUnderNewIds) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  constexpr uint32_t kClient = 7;
  e2e::MdsCluster::Options options;
  options.servers = 2;
  options.list_servers = true;
  options.server_args = {"enable_multi_channel=true"};
  EntryInfo known;
  EntryInfo moved;
  std::vector<char> record(8192);
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::unique_ptr<FileSeeder> s = Seeder(meta, n);
    if (!s) return "no seeder";
    testsupport::FileSeed fs;
    if (n == 1) {
      if (s->MakeDir(e2e::moves::Seed("D1")) != OrvuErr::OK) return "seed D1";
      fs.dir_id = "D1";
      fs.name = "known";
      auto made = s->MakeFile(fs);
      known = made.second;
      return made.first == OrvuErr::OK ? "" : "seed known";
    }
    if (s->MakeDir(e2e::moves::Seed("S2")) != OrvuErr::OK) return "seed S2";
    fs.dir_id = "S2";
    fs.name = "f";
    auto made = s->MakeFile(fs);
    if (made.first != OrvuErr::OK) return "seed f";
    moved = made.second;
    FileRefOut ref = s->RefFile(moved);
    if (!ref.file) return "ref f";
    auto [err, len] = ref.file->EncodeSelf(record.data(), static_cast<unsigned>(record.size()), false, false);
    if (err != OrvuErr::OK) return "encode f";
    record.resize(len);
    return "";
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.oss().UseChunkFiles(cluster.dir() + "/chunks");
  cluster.mgr().ListClient(kClient, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClient;
  TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
  OpenFileMsg open;
  open.ei = known;
  open.client_id = kClient;
  open.flags = 1;
  testpeers::SendOpts plain;
  plain.feature_flags = 0;
  ClientReply opened = client.Request(open, plain);
  ASSERT_NE(opened.As<OpenFileRespMsg>(), nullptr) << opened.ToStr() << cluster.Diagnostics(1);
  ASSERT_EQ(opened.As<OpenFileRespMsg>()->result, OrvuErr::OK);
  const std::string known_fh = opened.As<OpenFileRespMsg>()->fh;
  const uint32_t taken =
      static_cast<uint32_t>(std::stoul(known_fh.substr(0, known_fh.find('#')), nullptr, 16));

  NoFileOps ops;
  SessionStore source(&ops);
  Session* session = source.RefSession(kClient, true);
  for (uint32_t id : {taken, taken + 1}) {
    ASSERT_TRUE(session->file_store()->AddFile(new SessionFile(moved, nullptr, nullptr, 1, 1, true), id));
  }
  source.UnrefSession(session);
  int files = 0;
  auto [block, block_len] = source.EncodeRelated(moved.entry_id, files);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(files, 2);

  MovingFileInsertMsg req;
  req.from_ei = moved;
  req.to_dir = Dir(1, "D1");
  req.new_name = "nf";
  req.client = 2;
  req.serialized_file = record;
  req.session_len = block_len;
  testpeers::SendOpts opts;
  opts.feature_flags = MovingFileInsertMsg::kFlagXattrStream | MovingFileInsertMsg::kFlagTimestampsNs |
                       MovingFileInsertMsg::kFlagSessions | MovingFileInsertMsg::kFlagEventPath;
  opts.user_id = 0xFFFFFFFF;
  std::vector<char> wire = TestClient::Encode(req, opts);
  wire.insert(wire.end(), block.get(), block.get() + block_len);
  wire.insert(wire.end(), 4, '\0');  // the attribute stream's end marker
  TestClient::Options peer;
  peer.node_type = NodeType::kMds;
  peer.node_id = 2;
  peer.bind_addr = cluster.addr(2);
  TestClient server2(cluster.addr(1), cluster.tcp_port(1), peer);
  ClientReply reply = server2.RequestRaw(wire);
  const auto* resp = reply.As<MovingFileInsertRespMsg>();
  ASSERT_NE(resp, nullptr) << reply.ToStr() << cluster.Diagnostics(1);
  ASSERT_EQ(resp->result, OrvuErr::OK) << cluster.Diagnostics(1);
  EXPECT_TRUE(resp->IsFeatureFlagSet(MovingFileInsertRespMsg::kFlagSessionMap));
  ASSERT_EQ(resp->session_files.size(), 1u);
  ASSERT_EQ(resp->session_files.count(kClient), 1u);
  const auto& ids = resp->session_files.at(kClient);
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(ids.count(taken), 1u);
  EXPECT_NE(ids.at(taken), taken) << "the id is taken at the destination";

  // The moved file's handles live at server 1 now; the first file's old one names the other file.
  EntryInfo landed = moved;
  landed.owner_node_id = 1;
  landed.parent_entry_id = "D1";
  landed.file_name = "nf";
  for (const auto& [old_id, new_id] : ids) {
    EXPECT_EQ(CloseFile(client, landed, StringTk::UIntToHexStr(new_id) + "#" + moved.entry_id, kClient), 0)
        << old_id;
  }
  EXPECT_EQ(CloseFile(client, known, known_fh, kClient), 0);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(1), 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(NameEid(*s, "D1", "nf"), moved.entry_id);
}

// Servers 1, 2, 3 with the mirror group {1 master, 3}; server 2 holds D2 with an open file "o",
// a closed file "c" with two attributes and a file "r" whose renamed-open record a test peer
// sends, and "s" whose record travels with a session block. Every insert into the group's
// directory DM reaches 3 through 1: the members end with the same entries, attributes,
// directory times and session-file ids. A dentry insert with a sequence number is
// answered from the saved outcome after the pair restarted, not run again.
// The lines of a server's log that tell what happened to its sessions and its mirror state.
std::string SessionTrail(const std::string& log_path) {
  static const char* const kMarks[] = {"Stored.", "Restore.", "purge", "esync", "MovingFileInsert", "Failed rpc",
                                       "Notified peer", "consistency", "bad state", "slave"};
  std::ifstream in(log_path);
  std::string out = "--- " + log_path + " (session and mirror lines)\n";
  for (std::string line; std::getline(in, line);) {
    for (const char* mark : kMarks) {
      if (line.find(mark) == std::string::npos || line.find("PrintConfig") != std::string::npos) continue;
      out += line.substr(0, 300) + "\n";
      break;
    }
  }
  return out;
}

TEST(MdsFileMoveTest, MirroredDestinationAgreesAndReplaysAfterARestart) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.servers = 3;
  options.groups = {e2e::MdsGroup{1, 1, 3}};
  options.list_servers = true;
  options.clean_stop = true;
  options.server_args = {"enable_multi_channel=true", "log_level=4"};
  options.feature_bits = {{1, {0, 3}}, {2, {0}}, {3, {0, 3}}};
  EntryInfo o;
  EntryInfo c;
  EntryInfo r;
  EntryInfo sf;
  std::vector<char> r_record;
  std::vector<char> sf_record(8192);
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::unique_ptr<FileSeeder> s = Seeder(meta, n, n == 2 ? 0 : 1);
    if (!s) return "no seeder";
    if (n != 2) {
      testsupport::DirSeed dm = e2e::moves::Seed("DM");
      dm.mirrored = true;
      return s->MakeDir(dm) == OrvuErr::OK ? "" : "seed DM";
    }
    if (s->MakeDir(e2e::moves::Seed("D2")) != OrvuErr::OK) return "seed D2";
    testsupport::FileSeed fs;
    fs.dir_id = "D2";
    for (auto [name, out] :
         {std::pair<const char*, EntryInfo*>{"o", &o}, {"c", &c}, {"r", &r}, {"s", &sf}}) {
      fs.name = name;
      auto made = s->MakeFile(fs);
      if (made.first != OrvuErr::OK) return std::string("seed ") + name;
      *out = made.second;
    }
    std::error_code ec;
    std::filesystem::create_directories(
        std::filesystem::path(meta + "/" + PersistFS::CalcRofInodePath(o.entry_id)).parent_path(), ec);
    DirRefOut d2 = s->RefDir("D2", false);
    if (!d2.dir) return "ref D2";
    auto [found, dentry] = d2.dir->GetDentry("r");
    if (found != OrvuErr::OK || !dentry) return "dentry r";
    std::vector<char> buf(8192);
    auto [enc, len] = dentry->EncodeDentry(buf.data(), static_cast<unsigned>(buf.size()));
    Dentry copy;
    if (enc != OrvuErr::OK || copy.DecodeToSelf(buf.data(), len, nullptr, nullptr) != OrvuErr::OK)
      return "record r";
    copy.set_rof(true);
    auto [again, rof_len] = copy.EncodeDentry(buf.data(), static_cast<unsigned>(buf.size()));
    if (again != OrvuErr::OK) return "rof record r";
    buf.resize(rof_len);
    r_record = buf;
    FileRefOut ref = s->RefFile(sf);
    if (!ref.file) return "ref s";
    auto [sf_err, sf_len] =
        ref.file->EncodeSelf(sf_record.data(), static_cast<unsigned>(sf_record.size()), false, false);
    if (sf_err != OrvuErr::OK) return "encode s";
    sf_record.resize(sf_len);
    return "";
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  cluster.oss().UseChunkFiles(cluster.dir() + "/chunks");
  cluster.mgr().ListClient(kClientId, e2e::MdsCluster::kMgrAddr);
  // A client the mgr does not list loses its sessions at the next client-list pass.
  cluster.mgr().ListClient(7, e2e::MdsCluster::kMgrAddr);
  TestClient::Options copts;
  copts.node_id = kClientId;
  TestClient client2(cluster.addr(2), cluster.tcp_port(2), copts);
  ASSERT_EQ(SetXAttr(client2, c, "color", "red"), 0) << cluster.Diagnostics(2);
  ASSERT_EQ(SetXAttr(client2, c, "empty", ""), 0);
  const std::string fh = OpenFile(client2, o);
  ASSERT_FALSE(fh.empty()) << cluster.Diagnostics(2);

  const EntryInfo dm(1, "tesk", "DM", "DM", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  std::string text;
  EXPECT_EQ(MoveFile(client2, Dir(2, "D2"), "o", dm, "mo", &text, 0x20 | 0x200), 0)
      << text << cluster.Diagnostics();
  EXPECT_EQ(MoveFile(client2, Dir(2, "D2"), "c", dm, "mc", &text), 0) << text << cluster.Diagnostics();

  // A file insert from server 2's address with a session block of client 7's two open files:
  // the secondary takes the primary's ids.
  NoFileOps ops;
  SessionStore source(&ops);
  Session* session = source.RefSession(7, true);
  for (uint32_t id : {5u, 6u}) {
    ASSERT_TRUE(session->file_store()->AddFile(new SessionFile(sf, nullptr, nullptr, 1, 1, true), id));
  }
  source.UnrefSession(session);
  int files = 0;
  auto [block, block_len] = source.EncodeRelated(sf.entry_id, files);
  ASSERT_NE(block, nullptr);
  std::map<uint32_t, uint32_t> given;
  {
    MovingFileInsertMsg req;
    req.from_ei = sf;
    req.to_dir = dm;
    req.new_name = "ms";
    req.client = 2;
    req.serialized_file = sf_record;
    req.session_len = block_len;
    testpeers::SendOpts opts;
    opts.feature_flags = MovingFileInsertMsg::kFlagXattrStream | MovingFileInsertMsg::kFlagTimestampsNs |
                         MovingFileInsertMsg::kFlagSessions | MovingFileInsertMsg::kFlagEventPath;
    opts.user_id = 0xFFFFFFFF;
    std::vector<char> wire = TestClient::Encode(req, opts);
    wire.insert(wire.end(), block.get(), block.get() + block_len);
    wire.insert(wire.end(), 4, '\0');  // the attribute stream's end marker
    TestClient::Options peer;
    peer.node_type = NodeType::kMds;
    peer.node_id = 2;
    peer.bind_addr = cluster.addr(2);
    TestClient sender(cluster.addr(1), cluster.tcp_port(1), peer);
    ClientReply reply = sender.RequestRaw(wire);
    const auto* resp = reply.As<MovingFileInsertRespMsg>();
    ASSERT_NE(resp, nullptr) << reply.ToStr() << cluster.Diagnostics(1);
    ASSERT_EQ(resp->result, OrvuErr::OK) << cluster.Diagnostics();
    ASSERT_EQ(resp->session_files.count(7), 1u);
    given = resp->session_files.at(7);
    ASSERT_EQ(given.size(), 2u);
  }

  // A dentry insert from server 2's address under a sequence number, then the pair restarts.
  TestClient::Options peer;
  peer.node_type = NodeType::kMds;
  peer.node_id = 2;
  peer.bind_addr = cluster.addr(2);
  auto insert = [&](const std::string& name) {
    MovingDentryInsertMsg req;
    req.from_ei = r;
    req.to_dir = dm;
    req.new_name = name;
    req.client = kClientId;
    req.serialized_dentry = r_record;
    testpeers::SendOpts opts;
    opts.feature_flags = MovingDentryInsertMsg::kFlagTimestampsNs | MovingDentryInsertMsg::kFlagSenderString |
                         MovingDentryInsertMsg::kFlagLinkId;
    opts.user_id = 0xFFFFFFFF;
    opts.seqno = 500;
    opts.seqdone = 0;
    TestClient sender(cluster.addr(1), cluster.tcp_port(1), peer);
    ClientReply reply;
    // The restarted pair may still be finding its buddy: retried within a bound.
    for (int i = 0; i < 60; ++i) {
      reply = sender.Request(req, opts);
      if (reply.As<MovingDentryInsertRespMsg>() != nullptr) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const auto* resp = reply.As<MovingDentryInsertRespMsg>();
    return resp != nullptr ? static_cast<int>(resp->value()) : -1;
  };
  EXPECT_EQ(insert("mr"), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(cluster.StopServer(3), 0) << cluster.Diagnostics(3);
  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  ASSERT_TRUE(cluster.StartServer(3)) << cluster.Diagnostics(3);
  ASSERT_TRUE(cluster.StartServer(1)) << cluster.Diagnostics(1);
  // Same number, another name: the saved answer, nothing made.
  EXPECT_EQ(insert("mr2"), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  EXPECT_NE(Slurp(cluster.log_path(1)).find("Will send result saved in session"), std::string::npos);
  std::vector<int64_t> dir_times[2];
  for (unsigned i = 0; i < 2; ++i) {
    const unsigned n = i == 0 ? 1 : 3;
    SCOPED_TRACE(n);
    std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(n), n, 1);
    ASSERT_NE(s, nullptr);
    DirRefOut d = s->RefDir("DM", true);
    ASSERT_NE(d.dir, nullptr);
    EXPECT_EQ(d.dir->GetDentry("ms").first, OrvuErr::OK) << SessionTrail(cluster.log_path(n));
    for (auto [name, eid] : {std::pair<const char*, std::string>{"mo", o.entry_id}, {"mr", r.entry_id}}) {
      auto [err, dentry] = d.dir->GetDentry(name);
      ASSERT_EQ(err, OrvuErr::OK) << name;
      EXPECT_EQ(dentry->eid(), eid);
      EXPECT_TRUE(dentry->rof()) << name;
      EXPECT_EQ(dentry->owner(), 2u) << name;
    }
    EXPECT_EQ(d.dir->GetDentry("mr2").first, OrvuErr::DontExist);
    auto [err, moved] = d.dir->GetDentry("mc");
    ASSERT_EQ(err, OrvuErr::OK);
    EXPECT_EQ(moved->eid(), c.entry_id);
    EXPECT_EQ(AttrsOf(cluster.meta_dir(n), "DM", "mc", true),
              (std::vector<std::string>{"color=red", "empty="}));
    // Client 7's moved files under the primary's ids, from the saved mirrored client sessions.
    std::ifstream in(cluster.meta_dir(n) + "/mirroredClientSessions", std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    NoFileOps none;
    SessionStore saved(&none);
    {
      std::unique_lock lock(saved.client_sessions_lock());
      Decoder dec(image.data(), image.size());
      saved.Decode(dec, NodeType::kClient);
      ASSERT_TRUE(dec.Good());
    }
    Session* client7 = saved.RefSession(7, false);
    ASSERT_NE(client7, nullptr) << SessionTrail(cluster.log_path(1)) << SessionTrail(cluster.log_path(3));
    for (const auto& [old_id, new_id] : given) {
      SessionFile* file = client7->file_store()->RefFile(new_id);
      ASSERT_NE(file, nullptr) << old_id << " -> " << new_id;
      EXPECT_EQ(file->ei.entry_id, sf.entry_id);
      client7->file_store()->ReleaseFile(file, nullptr);
    }
    saved.UnrefSession(client7);
    StatData st;
    d.dir->Stat(st, nullptr, nullptr);
    dir_times[i] = {st.ctime.sec, st.ctime.nsec, st.mtime.sec, st.mtime.nsec};
  }
  EXPECT_EQ(dir_times[0], dir_times[1]);
  std::unique_ptr<FileSeeder> s = Seeder(cluster.meta_dir(2), 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(NameEid(*s, "D2", "o"), "<none>");
  EXPECT_EQ(NameEid(*s, "D2", "c"), "<none>");
  EXPECT_TRUE(HasRofInode(cluster.meta_dir(2), o.entry_id));
}

// Server 1: D1 with "a", and E1; server 2: S2 with "b". The destination of each move is killed
// once the new name is durable and before the insert's own attribute loop: start-up (a move
// within server 1) or the source's resolver (from server 2, through the source asking again or
// the retry) finishes the move and removes the source, whose attributes must be on the new name
// by then.
TEST(MdsFileMoveTest, AMoveKilledOnceItsNameLandedKeepsTheAttributes) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  std::map<std::string, EntryInfo> files;
  e2e::MdsCluster::Options options = e2e::moves::TwoServers({"mirror_rpc_timeout_ms=20000"});
  options.seed = [&](unsigned n, const std::string& meta) -> std::string {
    std::unique_ptr<FileSeeder> s = Seeder(meta, n);
    if (!s) return "no seeder";
    const std::string made =
        n == 1 ? e2e::moves::MakeDirs(*s, {e2e::moves::Seed("D1"), e2e::moves::Seed("E1")})
               : e2e::moves::MakeDirs(*s, {e2e::moves::Seed("S2")});
    if (!made.empty()) return made;
    testsupport::FileSeed fs;
    fs.dir_id = n == 1 ? "D1" : "S2";
    fs.name = n == 1 ? "a" : "b";
    auto file = s->MakeFile(fs);
    if (file.first != OrvuErr::OK) return "seed " + fs.name;
    files[fs.name] = file.second;
    return "";
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();

  struct Row {
    const char* what;
    unsigned source;
    std::string from_dir, old_name, to_dir, new_name;
  };
  const std::vector<Row> rows = {
      {"within one server", 1, "D1", "a", "E1", "ma"},
      {"from another server", 2, "S2", "b", "D1", "nb"},
  };
  const std::vector<std::string> want = {"color=red", "empty=", "size=" + std::string(1000, 's')};
  for (const Row& row : rows) {
    TestClient setter(cluster.addr(row.source), cluster.tcp_port(row.source));
    const EntryInfo& file = files[row.old_name];
    ASSERT_EQ(SetXAttr(setter, file, "color", "red"), 0) << row.what << cluster.Diagnostics(row.source);
    ASSERT_EQ(SetXAttr(setter, file, "empty", ""), 0) << row.what;
    ASSERT_EQ(SetXAttr(setter, file, "size", std::string(1000, 's')), 0) << row.what;

    ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
    ::setenv("ORVU_TEST_KILL_AT", "file-insert-named", 1);
    const bool armed = cluster.StartServer(1);
    ::unsetenv("ORVU_TEST_KILL_AT");
    ASSERT_TRUE(armed) << cluster.error();
    int answer = -2;
    std::thread mover([&] {
      TestClient::Options patient;
      patient.timeout_ms = 60000;
      TestClient c(cluster.addr(row.source), cluster.tcp_port(row.source), patient);
      answer = MoveFile(c, Dir(row.source, row.from_dir), row.old_name, Dir(1, row.to_dir), row.new_name);
    });
    const bool died = e2e::moves::DiedByItself(cluster.pid(1));
    if (died) {
      cluster.KillServer(1);
      EXPECT_TRUE(cluster.StartServer(1)) << cluster.error();
    }
    mover.join();
    ASSERT_TRUE(died) << row.what << ": the destination did not die at its kill point";
    // The retry hears the move's end once the source settled it; it moves nothing again.
    TestClient c(cluster.addr(row.source), cluster.tcp_port(row.source));
    int retried = static_cast<int>(OrvuErr::TryAgain);
    for (int round = 0; round < 150 && retried == static_cast<int>(OrvuErr::TryAgain); ++round) {
      retried = MoveFile(c, Dir(row.source, row.from_dir), row.old_name, Dir(1, row.to_dir), row.new_name);
      if (retried == static_cast<int>(OrvuErr::TryAgain)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_NE(retried, static_cast<int>(OrvuErr::TryAgain)) << row.what << " (first answer " << answer << ")";
  }
  ASSERT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  for (const Row& row : rows) {
    std::unique_ptr<FileSeeder> dest = Seeder(cluster.meta_dir(1), 1);
    ASSERT_NE(dest, nullptr);
    EXPECT_EQ(NameEid(*dest, row.to_dir, row.new_name), files[row.old_name].entry_id) << row.what;
    dest.reset();
    EXPECT_EQ(AttrsOf(cluster.meta_dir(1), row.to_dir, row.new_name), want) << row.what;
    std::unique_ptr<FileSeeder> src = Seeder(cluster.meta_dir(row.source), row.source);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(NameEid(*src, row.from_dir, row.old_name), "<none>") << row.what;
  }
}

}  // namespace
