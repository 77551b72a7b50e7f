// A full resync of a random mirrored tree and database from the master to a secondary whose copy
// diverged the way a failover leaves one. The master runs its real job against the test
// secondary, which records every stream; the recorded start and streams are then fed, in their
// order, to the secondary's own handlers (OssResyncStartedMsgEx, ResyncRawInodesMsgEx,
// ResyncKVMsgEx) over a socket pair, on the secondary's own metadata directory and database.
// Both trees are read back file by file (names, inode sharing, link counts, contents, xattrs)
// and both databases family by family: after the job the secondary must hold exactly the
// master's copy, the master must be unchanged, and a second job must change nothing.
// The two sides cannot be live at once: both read and write "replica" below the working
// directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdState.h"
#include "common/cluster/OsdStateStore.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/OssResyncStartedMsg.h"
#include "common/net/message/ResyncKVMsg.h"
#include "common/net/message/ResyncRawInodesMsg.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/StripePattern.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/Thread.h"
#include "common/toolkit/SocketTk.h"
#include "mds/kv/Cache.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/net/handlers/resync/OssResyncStartedMsgEx.h"
#include "mds/net/handlers/resync/ResyncKVMsgEx.h"
#include "mds/net/handlers/resync/ResyncRawInodesMsgEx.h"
#include "mds/resync/MirrorResyncJob.h"
#include "mds/resync/MirrorResyncer.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/resync/StaleCleaners.h"
#include "mds/session/SessionFileOps.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/XattrTk.h"
#include "tests/mds/kv/KvTestUtil.h"
#include "tests/mds/resync/ResyncNetFixture.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MirrorCommEnvDefaults.h"
#include "tests/support/NoFileOps.h"
#include "tests/support/StoreAppDefaults.h"

namespace resyncmodel {

namespace fs = std::filesystem;

using resynctest::kSecondaryId;
using resynctest::ResyncTestApp;
using testpeers::SecondaryAck;
using testpeers::SecondaryControl;
using testpeers::SecondaryStream;
using testpeers::TestSecondary;

constexpr long kExt4Magic = 0xEF53;
constexpr int kWaitMs = 30000;
constexpr uint32_t kMasterId = 1;
// The families a job copies whole (the default family only in part, and not used here).
const std::vector<int> kCopiedCfs = {kv::kCfProjectQuota, kv::kCfS3Space,     kv::kCfS3Quota,
                                     kv::kCfS3File,       kv::kCfDisposal,    kv::kCfPendingDisposal,
                                     kv::kCfErrDisposal,  kv::kCfS3Mirror,    kv::kCfRecycle,
                                     kv::kCfRedoLog,      kv::kCfLinkExport};
// Families the test gives records (redo records must be rmdir records of the group to be kept).
const std::vector<int> kSeededCfs = {kv::kCfProjectQuota, kv::kCfDisposal, kv::kCfPendingDisposal,
                                     kv::kCfErrDisposal, kv::kCfRecycle};

bool WaitFor(const std::function<bool()>& cond, int ms = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using NoFileOps = testsupport::NoFileOps;

// The master's application: the streams' test app plus what the job asks of its server.
class MasterApp : public ResyncTestApp, public testsupport::MirrorCommEnvDefaults {
 public:
  MetaKV* resync_meta_kv() override { return meta; }
  uint32_t mirror_buddy_id() override { return kSecondaryId; }
  OsdStateStore* mds_states() override { return &states; }
  SessionStore* resync_session_store() override { return &sessions; }
  std::shared_ptr<Node> resync_master_mgr() override { return mgr; }
  MirrorResyncer* mirror_resyncer() override { return holder; }
  bool mirror_resync_running() override { return running.load(); }
  void set_mirror_resync_running(bool on) override { running = on; }
  bool SetMirrorNeedsResyncAtEnd(bool needs, uint64_t) override { return needs; }
  NodeStoreServers* mds_nodes() override { return &nodes; }
  bool ListMoveRecordCopies(std::vector<MoveRecordCopy>* out) override {
    out->clear();
    return true;
  }

  MetaKV* meta = nullptr;
  OsdStateStore states{NodeType::kMds};
  NoFileOps file_ops;
  SessionStore sessions{&file_ops};
  std::shared_ptr<Node> mgr;
  MirrorResyncer* holder = nullptr;
  std::atomic<bool> running{false};
};

// The secondary's application: node kSecondaryId of group 1, whose master is kMasterId at
// 10.250.0.1, with its own database, start record and stale cleaners.
class SecondaryApp : public AbstractApp,
                     public testsupport::StoreAppDefaults,
                     public testsupport::ResyncAppDefaults,
                     public testsupport::MirrorCommEnvDefaults {
 public:
  SecondaryApp() {
    std::list<uint16_t> promoted;
    groups.SyncGroupsFromLists({1}, {OsdGroup{static_cast<uint16_t>(kMasterId), static_cast<uint16_t>(kSecondaryId)}},
                               0, nullptr, promoted);
    auto master = std::make_shared<Node>("master", kMasterId, 0, 9,
                                         std::list<NicAddress>{nodestest::MakeNic("10.250.0.1")}, nullptr);
    master->SetVersion(1, "7.3.0.0.B.R");
    nodes.AddNode(master);
  }
  ~SecondaryApp() override { nodes.DelNode(kMasterId); }
  void Run() override {}
  void StopModules() override {}

  uint32_t local_node_id() override { return kSecondaryId; }
  NodeStoreServers* mds_nodes() override { return &nodes; }
  MirrorMapper* mds_mirror_map() override { return &groups; }
  OsdStateStore* mds_states() override { return &states; }
  bool mirror_resync_running() override { return false; }
  bool LocalMirrorGroup(uint32_t* master, uint32_t* secondary) override {
    *master = kMasterId;
    *secondary = kSecondaryId;
    return true;
  }
  MetaKV* meta_kv() override { return kv; }
  LocalKV* resync_kv() override { return kv; }
  std::string meta_dir() override { return dir; }
  uint16_t own_mirror_group_id() override { return 1; }
  SecondaryResyncState* secondary_resync_state() override { return &state; }
  StaleCleaners* stale_cleaners() override { return stale; }
  bool enable_client_xattr() override { return true; }

  MetaKV* kv = nullptr;
  StaleCleaners* stale = nullptr;
  std::string dir;
  SecondaryResyncState state;
  NodeStoreServers nodes{NodeType::kMds, true};
  OsdStateStore states{NodeType::kMds};
  MirrorMapper groups{nullptr};
};

// ---- The random tree, written with the store's own dentry and inode files.

using Xattrs = std::map<std::string, std::string>;

// Client attributes, stored under the local user prefix.
std::string ClientXattr(const std::string& name) { return std::string(xattr::kUserXattrPrefix) + name; }

void SetXattrs(const std::string& path, const Xattrs& xattrs) {
  for (const auto& [k, v] : xattrs) {
    const std::string full = ClientXattr(k);
    ASSERT_EQ(lsetxattr(path.c_str(), full.c_str(), v.data(), v.size(), 0), 0) << path;
  }
}

// A separate inode file (a directory's or a not inlined file's) with its record.
void WriteInode(const std::string& id, const std::string& record, const Xattrs& xattrs) {
  const std::string p = PersistFS::CalcInodePath(id, true);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream{p};  // the record lives in the attribute; the file stays empty
  ASSERT_EQ(setxattr(p.c_str(), ResyncHelper::kRawXattrName, record.data(), record.size(), 0), 0) << p;
  SetXattrs(p, xattrs);
}

void AddInlined(const std::string& dp, const std::string& name, const std::string& eid, uint32_t chunk,
                uint16_t osd, unsigned mode, const Xattrs& xattrs) {
  Dentry file(DirEntryType::kRegularFile, name, eid, 1);
  file.set_feature_flags(DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
  file.mutable_inode() = DiskFileInode(eid);
  std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, chunk, 1, 2);
  p->MutableStripeOsds().assign({osd, static_cast<uint16_t>(osd + 1)});
  file.mutable_inode().pattern = p;
  file.mutable_inode().stat.mode = mode;
  file.mutable_inode().stat.nlink = 1;
  ASSERT_EQ(file.CreateSelf(dp, false), OrvuErr::OK) << dp << "/" << name;
  SetXattrs(dp + "/" + name, xattrs);
}

void AddPlainDentry(const std::string& dp, DirEntryType type, const std::string& name, const std::string& eid) {
  Dentry d(type, name, eid, 1);
  d.set_feature_flags(DiskDentry::kFlagMirrored);
  if (type == DirEntryType::kRegularFile) {
    d.mutable_inode() = DiskFileInode(eid);
    std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 0x10000, 1, 2);
    p->MutableStripeOsds().assign({101, 102});
    d.mutable_inode().pattern = p;
  }
  ASSERT_EQ(d.CreateSelf(dp, false), OrvuErr::OK) << dp << "/" << name;
  // A file whose inode lives in the inodes area is reached by its name alone, as the store
  // leaves it once the inode moved out of the dentry.
  if (type == DirEntryType::kRegularFile) fs::remove(dp + "/#fSiDs#/" + eid);
}

// What the generator made, for the divergence.
struct Made {
  std::vector<std::string> dirs;  // directory ids, root first
  struct Name {
    std::string dir;
    std::string name;
    std::string eid;
    bool inlined = false;
    bool is_dir = false;
  };
  std::vector<Name> names;
  std::map<int, std::map<std::string, std::string>> records;
};

// A random tree below the working directory's "replica" and random records in db.
void MakeTree(uint32_t seed, MetaKV* db, Made* made) {
  std::mt19937 rng(seed);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  fs::create_directories("replica/rof");
  made->dirs.push_back("root");
  const int nDirs = 3 + pick(5);
  // Directories come only as names of their parents: the loop ends with the last one named.
  for (size_t d = 0; d < made->dirs.size(); ++d) {
    const std::string id = made->dirs[d];
    const std::string dp = PersistFS::CalcDirDentriesPath(id, true);
    fs::create_directories(dp + "/#fSiDs#");
    WriteInode(id, "dir-record-" + id + "-" + std::to_string(pick(1000)),
               pick(2) ? Xattrs{{"dirtag", std::to_string(pick(100))}} : Xattrs{});
    // The root holds a few names, so a tree stream of several packets always exists.
    const int nNames = (d == 0 ? 3 : 1) + pick(6);
    for (int i = 0; i < nNames; ++i) {
      const std::string name = "n" + std::to_string(i);
      const std::string eid = id + "-E" + std::to_string(i);
      const int kind = pick(10);
      if (kind < 5) {
        Xattrs x;
        if (pick(2)) x["tag"] = std::string(static_cast<size_t>(1 + pick(40)), static_cast<char>('a' + pick(26)));
        if (pick(3) == 0) x["other"] = "o" + std::to_string(pick(9));
        AddInlined(dp, name, eid, 0x10000u << pick(4), static_cast<uint16_t>(100 + pick(50)),
                   pick(2) ? 0100644 : 0100600, x);
        made->names.push_back({id, name, eid, true, false});
        // A hard link: a second name of the same entry-id file.
        if (pick(4) == 0) {
          const std::string link = name + "-hl";
          ASSERT_EQ(::link((dp + "/#fSiDs#/" + eid).c_str(), (dp + "/" + link).c_str()), 0);
          made->names.push_back({id, link, eid, true, false});
        }
      } else if (kind < 7) {
        // A file with an inode of its own.
        AddPlainDentry(dp, DirEntryType::kRegularFile, name, eid);
        WriteInode(eid, "file-record-" + eid + "-" + std::to_string(pick(1000)),
                   pick(2) ? Xattrs{{"f", "v" + std::to_string(pick(9))}} : Xattrs{});
        made->names.push_back({id, name, eid, false, false});
      } else if (static_cast<int>(made->dirs.size()) < nDirs) {
        const std::string sub = "D" + std::to_string(made->dirs.size());
        AddPlainDentry(dp, DirEntryType::kDirectory, name, sub);
        made->dirs.push_back(sub);
        made->names.push_back({id, name, sub, false, true});
      }
    }
  }
  for (int cf : kSeededCfs) {
    const int n = pick(6);
    for (int i = 0; i < n; ++i) {
      const std::string key = "k" + std::to_string(cf) + "-" + std::to_string(pick(50));
      const std::string value = "v" + std::to_string(rng());
      made->records[cf][key] = value;
      ASSERT_EQ(db->Put(static_cast<kv::MdsCf>(cf), key, value), OrvuErr::OK);
    }
  }
}

// The secondary's copy: the same tree and records, then changed as a master that served alone
// for a while and never forwarded leaves it.
void Diverge(uint32_t seed, MetaKV* db, const Made& made) {
  std::mt19937 rng(seed * 7919u + 1);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string d0 = PersistFS::CalcDirDentriesPath(made.dirs[0], true);
  // Extra names: an inlined file, a file with a stray inode, a directory the master lacks.
  AddInlined(d0, "extra", "root-X1", 0x10000, 7, 0100644, {{"tag", "stale"}});
  AddPlainDentry(d0, DirEntryType::kRegularFile, "extra-plain", "root-X2");
  WriteInode("root-X2", "stray-inode", {});
  AddPlainDentry(d0, DirEntryType::kDirectory, "extra-dir", "DX");
  const std::string dx = PersistFS::CalcDirDentriesPath("DX", true);
  fs::create_directories(dx + "/#fSiDs#");
  WriteInode("DX", "stray-dir", {});
  AddInlined(dx, "inner", "DX-E0", 0x10000, 7, 0100644, {});
  // Changed names: missing, stale attributes, another inode, and a kind swapped.
  for (const Made::Name& n : made.names) {
    const std::string dp = PersistFS::CalcDirDentriesPath(n.dir, true);
    const std::string path = dp + "/" + n.name;
    const int what = pick(8);
    if (what == 0) {
      fs::remove(path);
    } else if (what == 1 && !n.is_dir) {
      SetXattrs(path, {{"tag", "old"}, {"gone", "1"}});
    } else if (what == 2 && n.inlined) {
      // The same name for another entry.
      fs::remove(path);
      AddInlined(dp, n.name, n.eid + "-" + n.name + "-other", 0x20000, 9, 0100600, {});
    } else if (what == 3) {
      // A directory where the master has a file, or a file where it has a directory.
      fs::remove(path);
      if (n.is_dir) {
        AddInlined(dp, n.name, n.eid + "-" + n.name + "-wasdir", 0x10000, 5, 0100644, {});
      } else {
        AddPlainDentry(dp, DirEntryType::kDirectory, n.name, "DS" + std::to_string(pick(1000)));
      }
    } else if (what == 4 && !n.inlined && !n.is_dir) {
      const std::string ip = PersistFS::CalcInodePath(n.eid, true);
      ASSERT_EQ(setxattr(ip.c_str(), ResyncHelper::kRawXattrName, "old-record", 10, 0), 0);
    }
  }
  // Records: some missing, some changed, some extra.
  for (const auto& [cf, recs] : made.records) {
    for (const auto& [key, value] : recs) {
      const int what = pick(4);
      if (what == 0) {
        ASSERT_EQ(db->Delete(static_cast<kv::MdsCf>(cf), key, false), OrvuErr::OK);
      } else if (what == 1) {
        ASSERT_EQ(db->Put(static_cast<kv::MdsCf>(cf), key, value + "-old"), OrvuErr::OK);
      }
    }
  }
  for (int cf : {kv::kCfDisposal, kv::kCfRecycle, kv::kCfRofInfo, kv::kCfS3File}) {
    ASSERT_EQ(db->Put(static_cast<kv::MdsCf>(cf), "extra-" + std::to_string(cf), "only-here"), OrvuErr::OK);
  }
}

// ---- Reading a side back.

// Every file and directory below "replica" (paths relative to it): kind, contents, xattrs, link
// count and which earlier path shares its inode.
// Bytes as text, the unprintable ones as hex.
std::string Printable(const std::string& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::map<std::string, std::string> SnapshotTree(const fs::path& top) {
  std::map<std::string, std::string> out;
  std::map<std::pair<dev_t, ino_t>, std::string> seen;
  const fs::path replica = top / "replica";
  std::vector<fs::path> all;
  for (auto it = fs::recursive_directory_iterator(replica); it != fs::recursive_directory_iterator(); ++it) {
    all.push_back(it->path());
  }
  std::sort(all.begin(), all.end());
  for (const fs::path& p : all) {
    const std::string rel = fs::relative(p, replica).string();
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) {
      out[rel] = "unreadable";
      continue;
    }
    std::ostringstream d;
    if (S_ISDIR(st.st_mode)) {
      d << "dir";
    } else {
      d << "file nlink=" << st.st_nlink;
      auto [it, fresh] = seen.emplace(std::make_pair(st.st_dev, st.st_ino), rel);
      if (!fresh) d << " same-as=" << it->second;
      std::ifstream in(p, std::ios::binary);
      d << " data=" << Printable(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    char names[65536];
    const ssize_t n = llistxattr(p.c_str(), names, sizeof(names));
    std::vector<std::string> keys;
    for (ssize_t i = 0; i < n;) {
      keys.emplace_back(names + i);
      i += static_cast<ssize_t>(keys.back().size()) + 1;
    }
    std::sort(keys.begin(), keys.end());
    for (const std::string& k : keys) {
      std::vector<char> v(65536);
      const ssize_t vl = lgetxattr(p.c_str(), k.c_str(), v.data(), v.size());
      d << " " << k << "=" << (vl >= 0 ? Printable(std::string(v.data(), static_cast<size_t>(vl))) : "?");
    }
    out[rel] = d.str();
  }
  return out;
}

std::map<int, std::map<std::string, std::string>> SnapshotDb(MetaKV* db, const std::vector<int>& cfs) {
  std::map<int, std::map<std::string, std::string>> out;
  for (int cf : cfs) {
    std::string start;
    bool more = true;
    for (int round = 0; more && round < 1000; ++round) {
      LocalKV::KeyValueList batch;
      more = false;
      if (db->GetBatch(static_cast<kv::MdsCf>(cf), 1000, start, more, batch, "") != OrvuErr::OK) break;
      for (auto& [k, v] : batch) out[cf][k] = v;
      if (batch.empty()) break;
    }
  }
  return out;
}

// Lines of a that differ from b, for a readable failure.
std::string Diff(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::ostringstream out;
  int shown = 0;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) {
      out << "  only on the master: " << k << " " << v << "\n";
    } else if (it->second != v) {
      out << "  differs: " << k << "\n    master:    " << v << "\n    secondary: " << it->second << "\n";
    } else {
      continue;
    }
    if (++shown > 20) return out.str();
  }
  for (const auto& [k, v] : b) {
    if (a.count(k) == 0) out << "  only on the secondary: " << k << " " << v << "\n";
    if (++shown > 20) break;
  }
  return out.str();
}

// ---- Replay of what the test secondary received into the secondary's own handlers.

// The raw bytes of a recorded stream after its request: every packet as framed, its attribute
// substream when it had one, and the end marker when it arrived.
std::string StreamBytes(const SecondaryStream& s) {
  std::string out;
  auto put = [&out](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
  for (const auto& p : s.packets) {
    put(&p.pack_size, 4);
    put(p.body.data(), p.body.size());
    if (!p.has_xattr_stream) continue;
    for (const auto& [name, value] : p.xattrs) {
      const uint32_t nl = static_cast<uint32_t>(name.size());
      const uint64_t vl = value.size();
      put(&nl, 4);
      put(name.data(), nl);
      put(&vl, 8);
      put(value.data(), value.size());
    }
    const uint32_t end = 0;
    put(&end, 4);
  }
  if (s.ended) {
    const uint32_t end = 0;
    put(&end, 4);
  }
  return out;
}

struct HandlerRun {
  bool processed = false;  // Process returned true
  bool threw = false;
  std::string what;
  std::vector<int32_t> replies;
};

// Runs handler on one end of a socket pair, from the master's address, while the other end
// sends bytes and then closes (an interrupted stream ends in a dropped connection).
HandlerRun RunHandler(NetMessage& handler, const std::string& bytes) {
  HandlerRun run;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair";
    return run;
  }
  IpAddr peer;
  SocketTk::IpstrToAddr("10.250.0.1", &peer);
  StandardSocket sock(fds[0], AF_UNIX, peer, "master", {});
  std::thread writer([fd = fds[1], &bytes, &run] {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The replies, until the handler's end closes.
    std::string in;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t pos = 0;
    while (in.size() - pos >= kMsgHeaderLen) {
      const NetMessageHeader h = NetMessageHeader::Parse(in.data() + pos, in.size() - pos);
      if (h.msg_len < kMsgHeaderLen + 4 || pos + h.msg_len > in.size()) break;
      int32_t v = 0;
      std::memcpy(&v, in.data() + pos + kMsgHeaderLen, 4);
      run.replies.push_back(v);
      pos += h.msg_len;
    }
    ::close(fd);
  });
  // A stream connection names no peer address: the sender is the socket's peer.
  std::vector<char> out(1 << 16);
  NetMessage::RespCtx ctx(&sock, nullptr, out.data(), static_cast<uint32_t>(out.size()));
  try {
    run.processed = handler.Process(ctx);
  } catch (const std::exception& e) {
    run.threw = true;
    run.what = e.what();
  }
  sock.Shutdown();
  writer.join();
  return run;
}

class ResyncModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!resynctest::InNetns()) GTEST_SKIP() << "needs the test network namespace";
    root_ = fs::path(::testing::TempDir()) / ("resyncmodel_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "master");
    fs::create_directories(root_ / "secondary/.stale");
    struct statfs sfs {};
    if (statfs(root_.c_str(), &sfs) != 0 || sfs.f_type != kExt4Magic) GTEST_SKIP() << "metadata dir not on ext4";
    old_cwd_ = fs::current_path();
    log_ = std::make_unique<LogCapture>(kLogInfo);
    menv_ = std::make_unique<kvtest::FakeEnv>();
    senv_ = std::make_unique<kvtest::FakeEnv>();
    master_db_ = OpenDb(root_ / "master", menv_.get());
    sec_db_ = OpenDb(root_ / "secondary", senv_.get());
    app_ = std::make_unique<MasterApp>();
    holder_ = std::make_unique<MirrorResyncer>();
    app_->treesync_threads = 2;
    app_->holder = holder_.get();
    app_->meta = master_db_.get();
    app_->kv = master_db_.get();
    mgr_ = std::make_unique<testpeers::TestMgr>("10.250.0.1");
    mgr_->SetAnswer(SetOsdConsistencyStatesMsg::kMsgType, testpeers::MgrAnswer{testpeers::MgrAnswer::kResult});
    app_->mgr = std::make_shared<Node>("mgr", 1, 0, mgr_->tcp_port(),
                                       std::list<NicAddress>{nodestest::MakeNic("10.250.0.1")}, nullptr);
    app_->mgr->SetVersion(1, "7.3.0.0.B.R");
    app_->states.SetState(kSecondaryId, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kDirty));
    sec_app_ = std::make_unique<SecondaryApp>();
    sec_app_->kv = sec_db_.get();
    sec_app_->dir = (root_ / "secondary").string();
    stale_ = std::make_unique<StaleCleaners>((root_ / "secondary/.stale").string(), 1, std::chrono::milliseconds(20));
    sec_app_->stale = stale_.get();
    stale_->Start();
  }
  void TearDown() override {
    if (holder_) holder_->Shutdown();
    peer_.reset();
    stale_.reset();
    for (auto* e : {menv_.get(), senv_.get()}) {
      if (e != nullptr) e->workers_terminated = true;
    }
    for (MetaKV* db : {master_db_.get(), sec_db_.get()}) {
      if (db == nullptr) continue;
      db->cache().TerminateSelf();
      db->cache().Join();
    }
    mgr_.reset();
    sec_app_.reset();
    master_db_.reset();
    sec_db_.reset();
    holder_.reset();
    app_.reset();
    menv_.reset();
    senv_.reset();
    log_.reset();
    MirrorCommTk::Reset();
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  static std::unique_ptr<MetaKV> OpenDb(const fs::path& dir, kvtest::FakeEnv* env) {
    kv::MetaKVOptions options{dir.string(), {std::chrono::milliseconds(50), std::chrono::milliseconds(15000)}};
    auto db = std::make_unique<MetaKV>(options, env, nullptr);
    db->Init((dir / "meta.db").string());
    db->cache().Start();
    return db;
  }

  void Build(uint32_t seed) {
    Made made;
    fs::current_path(root_ / "master");
    MakeTree(seed, master_db_.get(), &made);
    fs::current_path(root_ / "secondary");
    Made again;
    MakeTree(seed, sec_db_.get(), &again);
    Diverge(seed, sec_db_.get(), again);
    fs::current_path(root_ / "master");
  }

  // One full job of the master against a fresh test secondary (script acks its packets); the
  // job's end state.
  uint32_t RunJob(TestSecondary::AckScript script = {}) {
    fs::current_path(root_ / "master");
    peer_.reset();
    app_->nodes.DelNode(kSecondaryId);
    peer_ = resynctest::StartSecondary(*app_, std::move(script));
    const size_t finished = log_->Count("Resync finished. has_err=");
    if (holder_->StartResync(true) != OrvuErr::OK) return 0;
    EXPECT_TRUE(WaitFor([&] { return log_->Count("Resync finished. has_err=") > finished; }));
    MirrorResyncJob* job = nullptr;
    holder_->WithJob([&job](MirrorResyncJob* j) { job = j; });
    EXPECT_TRUE(WaitFor([&] { return !app_->running.load(); }));
    return job != nullptr ? job->state() : 0;
  }

  // Feeds the recorded start and streams to the secondary's handlers, on a thread of the
  // secondary's application, in the secondary's directory. Failures of the handlers are counted
  // into *failed (a dropped stream fails there too).
  void Replay(int* failed) {
    ASSERT_TRUE(peer_);
    const std::vector<SecondaryControl> controls = peer_->controls();
    const std::vector<SecondaryStream> streams = peer_->streams();
    peer_->Stop();
    fs::current_path(root_ / "secondary");
    std::string problems;
    std::thread t([&] {
      Thread::SetCurrentApp(sec_app_.get());
      bool started = false;
      for (const SecondaryControl& c : controls) {
        if (c.type != OssResyncStartedMsg::kMsgType) continue;
        OssResyncStartedMsgEx start;
        start.osd = c.osd;
        start.mode = c.full;
        const HandlerRun r = RunHandler(start, "");
        started = r.replies.size() == 1 && r.replies[0] == 0;
        if (!started) {
          problems += "start refused: threw=" + std::to_string(r.threw) + " processed=" + std::to_string(r.processed) +
                      " replies:";
          for (int32_t v : r.replies) problems += " " + std::to_string(v);
          problems += " " + r.what;
          problems += "\n";
        }
      }
      for (const SecondaryStream& s : started ? streams : std::vector<SecondaryStream>{}) {
        std::unique_ptr<NetMessage> handler;
        if (s.type == ResyncRawInodesMsg::kMsgType) {
          auto h = std::make_unique<ResyncRawInodesMsgEx>();
          h->base_path = s.base_path;
          h->has_xattrs = s.has_xattrs;
          h->whole_dir = s.whole_dir;
          h->is_casefold = s.is_casefold;
          handler = std::move(h);
        } else if (s.type == ResyncKVMsg::kMsgType) {
          auto h = std::make_unique<ResyncKVMsgEx>();
          h->cf = s.cf;
          handler = std::move(h);
        } else {
          // Session and client lists carry nothing this test compares; a log stream is not
          // expected from a job with nothing logged.
          if (!s.packets.empty() && s.type != 3037) problems += "unreplayed stream type " + std::to_string(s.type) + "\n";
          continue;
        }
        handler->header() = s.header;
        const HandlerRun r = RunHandler(*handler, StreamBytes(s));
        const bool ok = r.processed && !r.threw && !r.replies.empty() &&
                        std::all_of(r.replies.begin(), r.replies.end(), [](int32_t v) { return v == 0; });
        if (!ok) {
          ++*failed;
          if (s.ended) problems += "stream type=" + std::to_string(s.type) + " base=" + s.base_path + " cf=" +
                                   std::to_string(s.cf) + " failed\n";
        }
      }
      Thread::SetCurrentApp(nullptr);
    });
    t.join();
    fs::current_path(root_ / "master");
    // The stale cleaners take what the streams replaced.
    EXPECT_TRUE(WaitFor([&] { return fs::is_empty(root_ / "secondary/.stale"); }, 10000));
    if (!problems.empty()) ADD_FAILURE() << problems << Complaints();
  }

  std::string Complaints() {
    std::istringstream in(log_->Read());
    std::string out;
    for (std::string line; std::getline(in, line);) {
      // The secondary's database looks for its buddy's cache, which this rig does not have.
      if (line.find("PingMirror") != std::string::npos) continue;
      if (line.find("WARN") != std::string::npos || line.find("ERR") != std::string::npos) out += line + "\n";
    }
    return out.substr(0, 6000);
  }

  // The secondary equals the master, tree and copied families.
  void ExpectEqual(const std::string& when) {
    SCOPED_TRACE(when);
    const auto mt = SnapshotTree(root_ / "master");
    const auto st = SnapshotTree(root_ / "secondary");
    EXPECT_TRUE(mt == st) << Diff(mt, st);
    const auto md = SnapshotDb(master_db_.get(), kCopiedCfs);
    const auto sd = SnapshotDb(sec_db_.get(), kCopiedCfs);
    EXPECT_TRUE(md == sd) << ::testing::PrintToString(md) << "\nvs\n" << ::testing::PrintToString(sd);
    // Nothing outside the copied families stays behind on the secondary.
    EXPECT_TRUE(SnapshotDb(sec_db_.get(), {kv::kCfRofInfo}).empty());
  }

  static uint32_t BaseSeed() {
    const char* s = std::getenv("ORVU_TEST_SEED");
    return s != nullptr ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : 20240611u;
  }

  std::unique_ptr<LogCapture> log_;
  fs::path root_;
  fs::path old_cwd_;
  std::unique_ptr<kvtest::FakeEnv> menv_;
  std::unique_ptr<kvtest::FakeEnv> senv_;
  std::unique_ptr<MetaKV> master_db_;
  std::unique_ptr<MetaKV> sec_db_;
  std::unique_ptr<MasterApp> app_;
  std::unique_ptr<MirrorResyncer> holder_;
  std::unique_ptr<testpeers::TestMgr> mgr_;
  std::unique_ptr<TestSecondary> peer_;
  std::unique_ptr<SecondaryApp> sec_app_;
  std::unique_ptr<StaleCleaners> stale_;
};

// Per seed: the diverged copy ends equal to the master, the master is untouched, and a second
// job with nothing changed leaves the secondary as it was.
TEST_F(ResyncModelTest, FullResyncMakesTheDivergedCopyEqualAndIsIdempotent) {
  constexpr int kSeeds = 3;
  for (int i = 0; i < kSeeds; ++i) {
    const uint32_t seed = BaseSeed() + static_cast<uint32_t>(i);
    SCOPED_TRACE("seed=" + std::to_string(seed) + " (ORVU_TEST_SEED replays it)");
    Build(seed);
    const auto masterTree = SnapshotTree(root_ / "master");
    const auto masterDb = SnapshotDb(master_db_.get(), kCopiedCfs);
    ASSERT_NE(masterTree, SnapshotTree(root_ / "secondary"));

    EXPECT_EQ(RunJob(), MirrorResyncJob::kDone) << Complaints();
    int failed = 0;
    Replay(&failed);
    EXPECT_EQ(failed, 0);
    ExpectEqual("after the first job");
    EXPECT_TRUE(masterTree == SnapshotTree(root_ / "master")) << "the master changed";
    EXPECT_TRUE(masterDb == SnapshotDb(master_db_.get(), kCopiedCfs)) << "the master's records changed";

    const auto secondaryTree = SnapshotTree(root_ / "secondary");
    EXPECT_EQ(RunJob(), MirrorResyncJob::kDone) << Complaints();
    Replay(&failed);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(secondaryTree == SnapshotTree(root_ / "secondary")) << Diff(secondaryTree, SnapshotTree(root_ / "secondary"));
    ExpectEqual("after the second job");
    if (HasFailure()) return;
    TearDown();
    SetUp();
  }
}

// The secondary drops the connection in the middle of tree streams, once or every time: a job
// that still ends done must have left the secondary equal (what reached it applied), one that
// does not must say so, and the next full job ends equal either way.
TEST_F(ResyncModelTest, InterruptedResyncRunAgainEndsEqual) {
  struct Case {
    const char* name;
    bool every;  // every tree stream drops at its second packet, else only the first one
  };
  const Case cases[] = {{"one dropped stream", false}, {"every stream dropped", true}};
  uint32_t seed = BaseSeed() + 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " seed=" + std::to_string(seed));
    Build(seed);
    std::atomic<int> drops{0};
    const uint32_t state = RunJob([&](const SecondaryStream& s, size_t index) {
      if (s.type != ResyncRawInodesMsg::kMsgType || index != 1) return SecondaryAck::Ok();
      if (!c.every && drops.load() > 0) return SecondaryAck::Ok();
      ++drops;
      return SecondaryAck::Of(SecondaryAck::kClose);
    });
    ASSERT_GE(drops.load(), 1) << "no tree stream had two packets";
    int failed = 0;
    Replay(&failed);
    EXPECT_GE(failed, 1);  // the dropped streams
    if (state == MirrorResyncJob::kDone) ExpectEqual("after a job that reported done");
    if (c.every) {
      EXPECT_NE(state, MirrorResyncJob::kDone);
    }

    EXPECT_EQ(RunJob(), MirrorResyncJob::kDone) << Complaints();
    failed = 0;
    Replay(&failed);
    EXPECT_EQ(failed, 0);
    ExpectEqual("after the job run again");
    if (HasFailure()) return;
    TearDown();
    SetUp();
    ++seed;
  }
}

}  // namespace resyncmodel
