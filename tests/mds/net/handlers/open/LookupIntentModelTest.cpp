// Randomized model test of the lookup with intents and of the open, close, truncate and
// file-version requests around it, over a real metadata store behind the server's own factory
// (CreateMigrateRig.h: root/d1 with a directory "sub", a test storage server holding the chunk
// files). Three clients, each on a connection that declared itself that client, look names up
// with random intent combinations (create, exclusive, open, stat, revalidate, read-only open,
// truncation on open), open, close (also again, with unknown handles and with another file's
// entry), truncate (this tree's files are striped, which the server does not cut: the answer
// is NotSupported and nothing changes), bump versions, and see other clients unlink and rename
// names and their sessions end through the server's purge. Bad input is mixed in: names that would leave the
// directory, a client id that is not the connection's, a directory opened for writing, unknown
// entry ids, negative and oversized lengths.
//
// The model keeps every file with its name (or none), size, mode and version, and every handle a
// client was told it holds. After each step: every reply matches the model intent by intent; the
// directory holds the model's names; each client's session holds exactly its handles; each file's
// inode counts exactly its readers and writers and says whether it waits for its last close; an
// unlinked file still open keeps a pending record and stays reachable through its handles, and
// once its last handle went it has exactly one disposal record and nothing else left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/net/message/FileHandleMsgs.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/Node.h"
#include "common/toolkit/StringTk.h"
#include "mds/net/handlers/open/LookupIntentMsgEx.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/MetaStoreFileOps.h"
#include "mds/sync/CoreSync.h"
#include "tests/mds/net/handlers/migrate/CreateMigrateRig.h"
#include "tests/support/SyncAppDefaults.h"

namespace lookupmodel {

using testpeers::ClientReply;
using L = LookupIntentMsg;
using R = LookupIntentRespMsg;

constexpr uint32_t kClients[] = {7, 8, 9};
const std::vector<std::string> kNames = {"a", "b", "c", "d"};
const std::string kSub = "sub";  // a directory among the names
constexpr uint32_t kTrunc = LookupIntentMsgEx::kOpenFlagTrunc;
constexpr uint32_t kAccess[] = {1, 2, 4};  // read, write, both

// The server's side of one client connection: the declared client; replies are kept.
class Conn : public StandardSocket {
 public:
  explicit Conn(uint32_t id) : StandardSocket(AF_INET, SOCK_STREAM, 0, {}) {
    peer_node_type_ = NodeType::kClient;
    peer_node_id_ = id;
  }
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent_.insert(sent_.end(), static_cast<const char*>(buf), static_cast<const char*>(buf) + len);
    return static_cast<ssize_t>(len);
  }
  std::vector<char> TakeSent() { return std::exchange(sent_, {}); }

 private:
  std::vector<char> sent_;
};

// The rig's application with the purge of departed clients' sessions.
class ModelApp : public migraterig::RigApp, public testsupport::SyncAppDefaults {
 public:
  NodeStoreServers* mds_nodes() override { return nullptr; }
  NodeStoreServers* oss_nodes() override { return RigApp::oss_nodes(); }
  OsdMapper* osd_map() override { return RigApp::osd_map(); }
  MirrorMapper* osd_mirror_groups() override { return RigApp::osd_mirror_groups(); }
  MirrorMapper* mds_mirror_groups() override { return nullptr; }
  OsdStateStore* osd_state_store() override { return RigApp::osd_state_store(); }
  StandbyMapper* standby_groups() override { return RigApp::standby_groups(); }
  ECMapper* ec_groups() override { return RigApp::ec_groups(); }
  MultiWorkQueue* comm_queue() override { return RigApp::comm_queue(); }
  NodeStoreClients* client_nodes() override { return RigApp::client_nodes(); }
  SessionStore* session_store() override { return RigApp::session_store(); }
  SessionStore* mirrored_session_store() override { return RigApp::mirrored_session_store(); }
  MetaStore* store_meta_store() override { return RigApp::store_meta_store(); }
  LockingNotifier* locking_notifier() override { return RigApp::locking_notifier(); }
};

struct File {
  std::string eid;
  EntryInfo entry;  // as the last lookup or create handed it out
  std::string name;
  bool named = true;
  bool gone = false;  // unlinked and no handle left
  int64_t size = 0;
  uint32_t mode = 0;
  uint64_t version = 0;
};

struct Handle {
  uint32_t client = 0;
  size_t file = 0;
  uint32_t access = 0;
  std::string fh;
  EntryInfo entry;  // the entry the client opened with
};

uint32_t SfidOf(const std::string& fh) { return StringTk::StrHexToUInt(fh.substr(0, fh.find('#'))); }

class LookupIntentModelTest : public migraterig::CreateMigrateTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  void SeedMore(testsupport::FileSeeder& seeder) override {
    ASSERT_EQ(seeder.MakeDir({"S1", "D1", kSub}), OrvuErr::OK);
  }
  void SetUp() override {
    CreateMigrateTest::SetUp();
    if (HasFatalFailure()) return;
    UseFourNormalTargets();
    file_ops_.Attach(&seeder_->store());
    sessions_ = std::make_unique<SessionStore>(&file_ops_);
    mirrored_ = std::make_unique<SessionStore>(&file_ops_);
    model_app_.maps = &maps_;
    model_app_.kv = &seeder_->kv();
    model_app_.store = &seeder_->store();
    model_app_.sessions = sessions_.get();
    model_app_.mirrored_sessions = mirrored_.get();
    Thread::SetCurrentApp(&model_app_);
    for (uint32_t c : kClients) conns_[c] = std::make_unique<Conn>(c);
  }
  void TearDown() override {
    Thread::SetCurrentApp(&model_app_);
    sessions_.reset();
    mirrored_.reset();
    file_ops_.Attach(nullptr);
    model_app_.store = nullptr;
    model_app_.kv = nullptr;
    Thread::SetCurrentApp(&app_);
    CreateMigrateTest::TearDown();
  }

  // A client request as the server receives it on the client's connection; the reply.
  ClientReply Send(uint32_t client, NetMessage& req, uint16_t features = 0) {
    testpeers::SendOpts opts;
    opts.feature_flags = features;
    std::vector<char> wire = testpeers::TestClient::Encode(req, opts);
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(wire.data(), wire.size());
    EXPECT_NE(msg, nullptr);
    if (!msg) return {};
    EXPECT_EQ(msg->msg_type(), req.msg_type());
    Conn& conn = *conns_.at(client);
    std::vector<char> buf(1 << 20);
    NetMessage::RespCtx ctx(&conn, nullptr, buf.data(), static_cast<uint32_t>(buf.size()));
    EXPECT_TRUE(msg->Process(ctx));
    return testpeers::TestClient::Decode(conn.TakeSent());
  }
  template <class M>
  static M* As(const ClientReply& reply) {
    auto* m = dynamic_cast<M*>(reply.msg.get());
    EXPECT_NE(m, nullptr) << "status=" << reply.status << " type=" << reply.header.msg_type
                          << " bytes=" << reply.bytes.size() << " special=" << reply.special_text;
    return m;
  }
  static OrvuErr IntResult(const ClientReply& reply) {
    auto* m = As<SimpleIntMsg>(reply);
    return m ? static_cast<OrvuErr>(static_cast<int32_t>(m->value())) : OrvuErr::InternalError;
  }

  // ---- the model ----

  int Named(const std::string& name) const {
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].named && files_[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
  size_t HandlesOf(size_t file) const {
    return static_cast<size_t>(std::count_if(handles_.begin(), handles_.end(), [&](const Handle& h) { return h.file == file; }));
  }
  // The name is gone: the file waits for its last close, or goes now.
  void DropName(size_t file) {
    files_[file].named = false;
    if (HandlesOf(file) == 0) files_[file].gone = true;
  }
  void DropHandle(size_t index) {
    const size_t file = handles_[index].file;
    closed_.push_back(handles_[index]);
    handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(index));
    if (!files_[file].named && HandlesOf(file) == 0) files_[file].gone = true;
  }
  static EntryInfo Dir() { return DirEi(); }
  EntryInfo SubEi() const { return EntryInfo(1, "D1", "S1", kSub, DirEntryType::kDirectory, 0); }

  // ---- lookup with intents ----

  struct Lookup {
    uint32_t client = 0;
    uint32_t as_client = 0;  // the client id the request names
    std::string name;
    uint32_t intent = 0;
    uint32_t flag = 0;  // open flags
    uint32_t umask = 022;
    bool project_id = false;
    EntryInfo ei;  // the client's cached entry (revalidate)
  };

  void RunLookup(const Lookup& q) {
    L req;
    req.intent = q.intent;
    req.pei = Dir();
    req.name = q.name;
    req.ei = q.ei;
    req.flag = q.flag;
    req.client = q.as_client;
    req.uid = 1000;
    req.gid = 1000;
    req.mode = 0100666;
    req.umask = q.umask;
    ClientReply reply = Send(q.client, req, q.project_id ? L::kFlagProjectId : 0);
    R* resp = As<R>(reply);
    if (!resp) return;

    // A request the handler refuses before its intents changes nothing.
    const bool bad_name = LookupIntentMsgEx::CheckName(q.name) != OrvuErr::OK;
    const bool foreign = (q.intent & (L::kIntentOpen | L::kIntentOpenAlt)) && q.as_client != q.client;
    if (bad_name || foreign) {
      const OrvuErr want = bad_name ? LookupIntentMsgEx::CheckName(q.name) : OrvuErr::PermissionDenied;
      EXPECT_EQ(resp->lookup_result, want);
      EXPECT_EQ(resp->flags, (q.intent & L::kIntentCreate) ? R::kCreate : 0u);
      if (q.intent & L::kIntentCreate) {
        EXPECT_EQ(resp->create_result, want);
      }
      EXPECT_TRUE(resp->fh.empty());
      return;
    }

    const int named = Named(q.name);
    const bool dir = q.name == kSub;
    const bool exists = named >= 0 || dir;
    const bool create = q.intent & L::kIntentCreate;
    uint32_t flags = 0;
    OrvuErr lookup = OrvuErr::InternalError;
    OrvuErr created = OrvuErr::InternalError;
    std::string eid = dir ? "S1" : named >= 0 ? files_[named].eid : "";
    int file = named;
    bool have = false;  // the reply names an entry
    if (create) {
      flags |= R::kCreate;
      if (exists) {
        created = (q.intent & L::kIntentExclusive) ? OrvuErr::AlreadyExist : OrvuErr::OK;
      } else {
        created = OrvuErr::OK;
        lookup = OrvuErr::DontExist;
      }
    }
    if (!create || exists) lookup = exists ? OrvuErr::OK : OrvuErr::DontExist;
    have = lookup == OrvuErr::OK || (create && !exists);

    // What the reply says before any model change.
    SCOPED_TRACE("lookup reply flags=" + std::to_string(resp->flags));
    EXPECT_EQ(resp->lookup_result, lookup);
    if (create) {
      EXPECT_EQ(resp->create_result, created);
    }
    if (create && !exists) {
      // A new file under the name: its entry, a fresh id, the mode narrowed by the umask.
      if (resp->create_result != OrvuErr::OK) return;
      EXPECT_EQ(resp->ei.file_name, q.name);
      EXPECT_EQ(resp->ei.parent_entry_id, "D1");
      EXPECT_EQ(resp->ei.entry_type, DirEntryType::kRegularFile);
      for (const File& f : files_) {
        EXPECT_NE(f.eid, resp->ei.entry_id) << "an id given out twice";
      }
      File f;
      f.eid = resp->ei.entry_id;
      f.entry = resp->ei;
      f.name = q.name;
      f.mode = 0100666 & ~q.umask;
      MakeInodeDirs(f.eid);
      files_.push_back(f);
      file = static_cast<int>(files_.size() - 1);
      eid = f.eid;
    } else if (named >= 0 && lookup == OrvuErr::OK) {
      files_[named].entry = resp->ei;
    }
    if (have) {
      EXPECT_EQ(resp->ei.entry_id, eid);
    } else {
      EXPECT_TRUE(resp->ei.entry_id.empty()) << resp->ei.entry_id;
    }

    const auto finish = [&] { EXPECT_EQ(resp->flags, flags); };
    if (q.intent & L::kIntentEntry) {
      flags |= R::kRevalidate;
      // The entry found (empty when none was) against the client's: an empty one matches an
      // empty cached entry too.
      const bool same = q.ei.entry_id == (have ? eid : "") && q.ei.owner_node_id == (have ? 1u : 0u);
      EXPECT_EQ(resp->revalidate_result, same ? OrvuErr::OK : OrvuErr::DontExist);
      if (!same) return finish();
    }
    const uint32_t stat_bit = (q.intent & L::kIntentStat) ? L::kIntentStat : (q.intent & L::kIntentStatNanos);
    if (stat_bit != 0 && have) {
      flags |= stat_bit == L::kIntentStat ? R::kStat : R::kStatNanos;
      EXPECT_EQ(resp->stat_result, OrvuErr::OK);
      if (dir) {
        EXPECT_EQ(resp->stat.mode & 0170000, 040000u);
      } else if (file >= 0) {
        ExpectStat(static_cast<size_t>(file), resp->stat, "lookup stat");
      }
    }
    const bool open = q.intent & L::kIntentOpen;
    const bool ro = q.intent & L::kIntentOpenAlt;
    if ((open || ro) && !(create && created != OrvuErr::OK) && have && !dir && file >= 0) {
      File& f = files_[static_cast<size_t>(file)];
      if (open) {
        flags |= R::kOpen;
        ExpectOpenResult(static_cast<size_t>(file), q.flag, resp->open_result);
        if (resp->open_result != OrvuErr::OK) {
          EXPECT_TRUE(resp->fh.empty());
          return finish();
        }
        EXPECT_NE(resp->fh.find('#'), std::string::npos);
        EXPECT_EQ(resp->fh.substr(resp->fh.find('#') + 1), f.eid);
        EXPECT_NE(resp->pattern, nullptr);
        if (resp->pattern) {
          EXPECT_FALSE(resp->pattern->ImmutableStripeOsds().empty());
        }
        AddHandle(q.client, static_cast<size_t>(file), q.flag, resp->fh, resp->ei);
        if (q.project_id || ro) flags |= R::kProjectId;
      } else {
        flags |= R::kOpenReadOnly | R::kProjectId;
        EXPECT_EQ(resp->open_result, OrvuErr::OK);
        // No session file: the handle is the client's id and the entry, and nothing is counted.
        EXPECT_EQ(resp->fh, StringTk::UIntToHexStr(q.as_client) + "#" + f.eid);
      }
    } else {
      EXPECT_TRUE(resp->fh.empty());
    }
    finish();
  }

  // Truncation on open: this server cuts only erasure-coded chunk files (others answer
  // NotSupported and the open is taken back), and it must cut whenever the file has a writer,
  // this open included. A file read alone at size 0 needs no cut when its attributes are
  // current, which the model does not follow: either answer.
  void ExpectOpenResult(size_t file, uint32_t flag, OrvuErr got, bool may_refuse = false) {
    if (!(flag & kTrunc)) {
      if (!may_refuse) {
        EXPECT_EQ(got, OrvuErr::OK);
      }
      return;
    }
    bool writer = (flag & 0x7) != 1;
    for (const Handle& h : handles_) writer = writer || (h.file == file && h.access != 1);
    if (writer) {
      EXPECT_EQ(got, may_refuse && got == OrvuErr::DontExist ? got : OrvuErr::NotSupported);
    } else if (got != OrvuErr::OK) {
      EXPECT_EQ(got, may_refuse && got == OrvuErr::DontExist ? got : OrvuErr::NotSupported);
    }
    EXPECT_TRUE(oss_.records(2021).empty()) << "a striped chunk file was cut";
  }
  void AddHandle(uint32_t client, size_t file, uint32_t flag, const std::string& fh, const EntryInfo& entry) {
    for (const Handle& other : handles_) {
      if (other.client == client) {
        EXPECT_NE(SfidOf(other.fh), SfidOf(fh)) << "a session-file id twice";
      }
    }
    Handle h;
    h.client = client;
    h.file = file;
    h.access = flag & 0x7;
    h.fh = fh;
    h.entry = entry;
    handles_.push_back(h);
  }

  // The inode tree's hash directories are start-up's; an open file's unlink moves its inode there.
  static void MakeInodeDirs(const std::string& eid) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(PersistFS::CalcInodePath(eid, false)).parent_path(), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  void ExpectStat(size_t file, const StatData& st, const std::string& what) {
    const File& f = files_[file];
    SCOPED_TRACE(what + " of " + f.eid);
    EXPECT_EQ(st.size, f.size);
    EXPECT_EQ(st.mode, f.mode);
    EXPECT_EQ(st.nlink, f.named ? 1u : 0u);
    EXPECT_GT(st.btime.sec, 0);
    int64_t& last = last_mtime_[f.eid];
    EXPECT_GE(st.mtime.sec, last) << "the file's time went back";
    last = std::max(last, st.mtime.sec);
  }

  // ---- open, close, truncate, versions ----

  OrvuErr Open(uint32_t client, uint32_t as_client, const EntryInfo& entry, uint32_t flags, std::string* fh,
               uint64_t* version) {
    OpenFileMsg req;
    req.client_id = as_client;
    req.flags = flags;
    req.ei = entry;
    ClientReply reply = Send(client, req);
    auto* resp = As<OpenFileRespMsg>(reply);
    if (!resp) return OrvuErr::InternalError;
    if (resp->result != OrvuErr::OK) {
      EXPECT_TRUE(resp->fh.empty());
    }
    *fh = resp->fh;
    *version = resp->file_version;
    return resp->result;
  }

  OrvuErr SendClose(uint32_t client, const std::string& fh, const EntryInfo& entry, int32_t maxidx) {
    CloseFileMsg req;
    req.client_id = client;
    req.fh = fh;
    req.ei = entry;
    req.maxidx = maxidx;
    ClientReply reply = Send(client, req);
    auto* resp = As<CloseFileRespMsg>(reply);
    if (resp) {
      EXPECT_FALSE(resp->renamed);
    }
    return resp ? resp->result : OrvuErr::InternalError;
  }

  int FileOfEid(const std::string& eid) const {
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].eid == eid) return static_cast<int>(i);
    }
    return -1;
  }

  // A close as the model sees it: the handle under that session-file id of the client closes
  // when it is one of this entry's, another file's handle is refused and stays, and a handle the
  // session does not hold opens the file and closes it at once (nothing remains either way).
  void Close(uint32_t client, const std::string& fh, const EntryInfo& entry, int32_t maxidx) {
    const OrvuErr got = SendClose(client, fh, entry, maxidx);
    const uint32_t sfid = fh.find('#') == std::string::npos ? 0 : SfidOf(fh);
    for (size_t i = 0; i < handles_.size(); ++i) {
      const Handle& h = handles_[i];
      if (h.client != client || SfidOf(h.fh) != sfid) continue;
      if (files_[h.file].eid == entry.entry_id) {
        EXPECT_EQ(got, OrvuErr::OK);
        if (got == OrvuErr::OK) DropHandle(i);
      } else {
        EXPECT_EQ(got, OrvuErr::InvalidArgument) << "a close under another file's entry";
      }
      return;
    }
    const int file = FileOfEid(entry.entry_id);
    if (file < 0 || files_[static_cast<size_t>(file)].gone) {
      EXPECT_NE(got, OrvuErr::OK) << "a close of a file that is gone";
    } else if (files_[static_cast<size_t>(file)].named && entry.file_name == files_[static_cast<size_t>(file)].name) {
      EXPECT_EQ(got, OrvuErr::OK);
    }
  }

  void Trunc(uint32_t client, const EntryInfo& entry, int64_t size) {
    TruncFileMsg req;
    req.size = size;
    req.ei = entry;
    const OrvuErr got = IntResult(Send(client, req));
    const int file = FileOfEid(entry.entry_id);
    if (size < 0) {
      EXPECT_EQ(got, OrvuErr::InvalidArgument);
      return;
    }
    if (file < 0 || files_[static_cast<size_t>(file)].gone) {
      EXPECT_NE(got, OrvuErr::OK) << "a truncation of a file that is gone";
      return;
    }
    // The chunk files of this tree are striped, not erasure-coded: the targets are not asked,
    // and nothing changes.
    if (files_[static_cast<size_t>(file)].named) {
      EXPECT_EQ(got, OrvuErr::NotSupported);
    }
    EXPECT_NE(got, OrvuErr::OK);
    EXPECT_TRUE(oss_.records(2021).empty()) << "a striped chunk file was cut";
  }

  void Bump(uint32_t client, const EntryInfo& entry) {
    BumpFileVersionMsg req;
    req.ei = entry;
    const OrvuErr got = IntResult(Send(client, req, BumpFileVersionMsg::kBumpFileVersionFlagBump));
    const int file = FileOfEid(entry.entry_id);
    if (file < 0 || files_[static_cast<size_t>(file)].gone) {
      EXPECT_NE(got, OrvuErr::OK);
      return;
    }
    File& f = files_[static_cast<size_t>(file)];
    if (f.named) {
      EXPECT_EQ(got, OrvuErr::OK);
    }
    if (got == OrvuErr::OK) ++f.version;
    GetFileVersionMsg read;
    read.ei = entry;
    const ClientReply reply = Send(client, read);
    // The 3036 reply is one the server only sends: its result and version from the bytes.
    ASSERT_EQ(reply.header.msg_type, GetFileVersionRespMsg::kMsgType);
    ASSERT_GE(reply.bytes.size(), kMsgHeaderLen + 12);
    int32_t result = 0;
    uint64_t version = 0;
    std::memcpy(&result, reply.bytes.data() + kMsgHeaderLen, 4);
    std::memcpy(&version, reply.bytes.data() + kMsgHeaderLen + 4, 8);
    if (f.named) {
      EXPECT_EQ(static_cast<OrvuErr>(result), OrvuErr::OK);
    }
    if (static_cast<OrvuErr>(result) == OrvuErr::OK) {
      EXPECT_EQ(version, f.version);
    }
  }

  void OpenFile(uint32_t client, uint32_t as_client, const EntryInfo& entry, uint32_t flags) {
    std::string fh;
    uint64_t version = 0;
    const OrvuErr got = Open(client, as_client, entry, flags, &fh, &version);
    if (as_client != client) {
      EXPECT_EQ(got, OrvuErr::PermissionDenied);
      return;
    }
    const int file = FileOfEid(entry.entry_id);
    if (file < 0 || files_[static_cast<size_t>(file)].gone || entry.entry_type != DirEntryType::kRegularFile) {
      EXPECT_NE(got, OrvuErr::OK) << "an open of what is no file";
      return;
    }
    File& f = files_[static_cast<size_t>(file)];
    // A client may still open a file it was told of before its unlink while the file is open;
    // the store may refuse it too.
    ExpectOpenResult(static_cast<size_t>(file), flags, got, !f.named);
    if (got != OrvuErr::OK) return;
    EXPECT_EQ(fh.substr(fh.find('#') + 1), f.eid);
    EXPECT_EQ(version, f.version);
    AddHandle(client, static_cast<size_t>(file), flags, fh, entry);
  }

  // Another client's unlink and rename, as the server runs them.
  void Unlink(const std::string& name) {
    UnlinkFileMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.pei = Dir();
    req.name = name;
    const OrvuErr got = IntResult(Run(req));
    const int file = Named(name);
    if (file >= 0) {
      EXPECT_EQ(got, OrvuErr::OK);
      if (got == OrvuErr::OK) DropName(static_cast<size_t>(file));
    } else {
      EXPECT_NE(got, OrvuErr::OK);
    }
  }
  void Rename(const std::string& from, const std::string& to) {
    RenameMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.type = DirEntryType::kRegularFile;
    req.from = Dir();
    req.to = Dir();
    req.old_name = from;
    req.new_name = to;
    const OrvuErr got = IntResult(Run(req));
    const int file = Named(from);
    if (file < 0 || to == kSub) {
      EXPECT_NE(got, OrvuErr::OK);
      return;
    }
    EXPECT_EQ(got, OrvuErr::OK);
    if (got != OrvuErr::OK) return;
    if (const int over = Named(to); over >= 0) DropName(static_cast<size_t>(over));
    files_[static_cast<size_t>(file)].name = to;
    files_[static_cast<size_t>(file)].entry.file_name = to;
  }

  // The client is gone from the cluster's list: the purge closes every handle of its session.
  void EndSession(uint32_t client) {
    std::vector<std::shared_ptr<Node>> staying;
    for (uint32_t c : kClients) {
      if (c == client) continue;
      auto node = std::make_shared<Node>("client" + std::to_string(c), c, 0, 1, std::list<NicAddress>{}, nullptr);
      node->set_node_type(NodeType::kClient);
      staying.push_back(node);
    }
    SyncClientsContext ctx;
    ctx.live = true;
    ctx.is_master = true;
    CoreSync::SyncClientSessions(ctx, staying, {});
    EXPECT_EQ(ctx.err, 0);
    for (size_t i = handles_.size(); i-- > 0;) {
      if (handles_[i].client == client) DropHandle(i);
    }
    // Old handles name nothing now; a session the client makes later starts afresh.
    closed_.erase(std::remove_if(closed_.begin(), closed_.end(), [&](const Handle& h) { return h.client == client; }),
                  closed_.end());
  }

  // A stat of the file through the entry its handle or its name gives: the file stays reachable
  // until its last handle went.
  void StatThrough(size_t file, const EntryInfo& entry) {
    StatMsg req(entry);
    const ClientReply reply = Send(kClients[0], req);
    auto* resp = As<StatRespMsg>(reply);
    if (!resp) return;
    EXPECT_EQ(resp->result, OrvuErr::OK) << "stat of " << files_[file].eid << " through " << entry.str();
    if (resp->result == OrvuErr::OK) ExpectStat(file, resp->stat, "stat");
  }
  void StatAll() {
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].gone) continue;
      if (files_[i].named) {
        StatThrough(i, files_[i].entry);
        continue;
      }
      for (const Handle& h : handles_) {
        if (h.file == i) {
          StatThrough(i, h.entry);
          break;
        }
      }
    }
  }

  size_t KeyCount(kv::MdsCf cf) {
    std::string start;
    bool more = false;
    LocalKV::KeyValueList out;
    EXPECT_EQ(seeder_->kv().GetBatch(cf, 1000, start, more, out, ""), OrvuErr::OK);
    return out.size();
  }
  bool Has(kv::MdsCf cf, const std::string& key) {
    std::string v;
    return seeder_->kv().Get(cf, key, &v) == OrvuErr::OK;
  }

  // What the store, the sessions and the records hold after a step.
  void CheckAll() {
    MetaStore& store = seeder_->store();
    DirRefOut dir = store.RefDir("D1", false, true, false);
    ASSERT_NE(dir.dir, nullptr);
    uint32_t named = 0;
    std::set<std::string> names(kNames.begin(), kNames.end());
    for (const File& f : files_) names.insert(f.name);
    for (const std::string& name : names) {
      auto [err, dentry] = dir.dir->GetDentry(name);
      const int file = Named(name);
      if (file < 0) {
        EXPECT_EQ(err, OrvuErr::DontExist) << "name " << name << " should be free";
        continue;
      }
      ++named;
      ASSERT_EQ(err, OrvuErr::OK) << "name " << name;
      EXPECT_EQ(dentry->eid(), files_[static_cast<size_t>(file)].eid) << "name " << name;
    }
    {
      std::shared_lock lock(dir.dir->lock());
      EXPECT_EQ(dir.dir->disk_inode().nr_subfiles, named);
    }
    dir = DirRefOut();

    for (uint32_t c : kClients) {
      std::vector<const Handle*> mine;
      for (const Handle& h : handles_) {
        if (h.client == c) mine.push_back(&h);
      }
      Session* session = sessions_->RefSession(c, false);
      if (session == nullptr) {
        EXPECT_TRUE(mine.empty()) << "client " << c << " has no session";
        continue;
      }
      SessionFileStore* fs = session->file_store();
      EXPECT_EQ(fs->GetSize(), mine.size()) << "handles of client " << c;
      for (const Handle* h : mine) {
        SessionFile* sf = fs->RefFile(SfidOf(h->fh));
        EXPECT_NE(sf, nullptr) << "client " << c << " lost " << h->fh;
        if (sf == nullptr) continue;
        EXPECT_EQ(sf->ei.entry_id, files_[h->file].eid);
        EXPECT_EQ(sf->af & 0x7, h->access);
        EntryInfo e = h->entry;
        fs->ReleaseFile(sf, &e);
      }
      sessions_->UnrefSession(session);
    }

    size_t gone = 0;
    size_t waiting = 0;
    for (size_t i = 0; i < files_.size(); ++i) {
      const File& f = files_[i];
      SCOPED_TRACE("file " + f.eid + " " + f.name + (f.gone ? " gone" : f.named ? " named" : " unlinked-open"));
      const bool pending = Has(kv::kCfPendingDisposal, f.eid);
      const bool disposal = Has(kv::kCfDisposal, f.eid);
      if (f.gone) {
        ++gone;
        EXPECT_TRUE(disposal) << "no record gives the data to the collector";
        EXPECT_FALSE(pending);
        EntryInfo e = f.entry;
        EXPECT_EQ(store.RefFile(&e, true, false, true, false, false).file, nullptr) << "the inode outlived its last close";
        continue;
      }
      if (!f.named) ++waiting;
      EXPECT_EQ(pending, !f.named);
      EXPECT_FALSE(disposal) << "the collector may take the data of a live file";
      uint32_t reads = 0;
      uint32_t writes = 0;
      EntryInfo e = f.entry;
      for (const Handle& h : handles_) {
        if (h.file != i) continue;
        ++(h.access == 1 ? reads : writes);
        e = h.entry;
      }
      if (f.named) e = f.entry;
      FileRefOut ref = store.RefFile(&e, true, false, true, false, false);
      ASSERT_NE(ref.file, nullptr) << OrvuErrToStr(ref.err);
      const FileInode::State st = ref.file->state();
      EXPECT_EQ(st.nr_reads, reads);
      EXPECT_EQ(st.nr_writes, writes);
      EXPECT_EQ(st.pending_unlink, !f.named);
    }
    EXPECT_EQ(KeyCount(kv::kCfDisposal), gone) << "disposal records";
    EXPECT_EQ(KeyCount(kv::kCfPendingDisposal), waiting) << "pending records";
  }

  // ---- the random run ----

  // The entry a client might send for a file: its current one, or what a handle kept.
  EntryInfo EntryFor(std::mt19937_64& rng, size_t file) {
    for (const Handle& h : handles_) {
      if (h.file == file && rng() % 2 == 0) return h.entry;
    }
    return files_[file].entry;
  }

  void RunSeed(uint64_t seed, int steps) {
    std::mt19937_64 rng(seed);
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    auto chance = [&rng](unsigned percent) { return rng() % 100 < percent; };
    CheckAll();
    for (int step = 0; step < steps && !HasFailure(); ++step) {
      const uint32_t client = kClients[pick(3)];
      const uint32_t other = kClients[pick(3)];
      const size_t roll = pick(100);
      std::string what;
      auto trace = [&](const std::string& text) {
        what = "step " + std::to_string(step) + " client " + std::to_string(client) + ": " + text;
        return what;
      };
      if (roll < 34) {
        Lookup q;
        q.client = client;
        q.as_client = chance(4) ? other : client;
        const size_t n = pick(20);
        q.name = n < 16 ? kNames[n % kNames.size()] : n < 18 ? kSub : n < 19 ? "e" : BadName(pick(4));
        for (uint32_t bit : {L::kIntentEntry, L::kIntentCreate, L::kIntentExclusive, L::kIntentOpen,
                             L::kIntentStat, L::kIntentStatNanos, L::kIntentOpenAlt}) {
          if (chance(bit == L::kIntentCreate || bit == L::kIntentOpen ? 45 : 25)) q.intent |= bit;
        }
        q.flag = kAccess[pick(3)] | (chance(15) ? kTrunc : 0u);
        q.umask = chance(50) ? 022 : chance(50) ? 077 : 0;
        q.project_id = chance(30);
        if (q.intent & L::kIntentEntry) {
          const int named = Named(q.name);
          if (named >= 0 && chance(60)) {
            q.ei = files_[static_cast<size_t>(named)].entry;
          } else if (!files_.empty()) {
            q.ei = files_[pick(files_.size())].entry;
          }
        }
        SCOPED_TRACE(trace("lookup " + q.name + " intent=0x" + StringTk::UIntToHexStr(q.intent) + " flag=0x" +
                           StringTk::UIntToHexStr(q.flag) + " as " + std::to_string(q.as_client)));
        RunLookup(q);
      } else if (roll < 46) {
        const size_t kind = pick(10);
        uint32_t flags = kAccess[pick(3)] | (chance(15) ? kTrunc : 0u);
        EntryInfo e;
        if (kind < 7 && !files_.empty()) {
          e = EntryFor(rng, pick(files_.size()));
        } else if (kind < 8) {
          e = SubEi();
          flags = 2;
        } else {
          e = EntryInfo(1, "D1", "7A-5EED-1", "a", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
        }
        const uint32_t as = chance(5) ? other : client;
        SCOPED_TRACE(trace("open " + e.str() + " flags=" + std::to_string(flags) + " as " + std::to_string(as)));
        OpenFile(client, as, e, flags);
      } else if (roll < 66) {
        const size_t kind = pick(10);
        const int32_t maxidx = chance(50) ? -1 : 0;
        if (kind < 6 && !handles_.empty()) {
          const Handle h = handles_[pick(handles_.size())];
          SCOPED_TRACE(trace("close " + h.fh + " of client " + std::to_string(h.client)));
          Close(h.client, h.fh, h.entry, maxidx);
        } else if (kind < 8 && !closed_.empty()) {
          const Handle h = closed_[pick(closed_.size())];
          SCOPED_TRACE(trace("close again " + h.fh + " of client " + std::to_string(h.client)));
          Close(h.client, h.fh, h.entry, maxidx);
        } else if (kind < 9 && handles_.size() >= 2) {
          const Handle h = handles_[pick(handles_.size())];
          const Handle& o = handles_[pick(handles_.size())];
          SCOPED_TRACE(trace("close " + h.fh + " under the entry of " + o.fh));
          Close(h.client, h.fh, files_[o.file].entry, maxidx);
        } else if (!files_.empty()) {
          const size_t f = pick(files_.size());
          const std::string fh = chance(50) ? "7FFF#" + files_[f].eid : "nohash";
          SCOPED_TRACE(trace("close unknown " + fh));
          Close(client, fh, files_[f].entry, maxidx);
        }
      } else if (roll < 74) {
        if (files_.empty()) continue;
        static constexpr int64_t kSizes[] = {0, 1, 4095, 65536, 65537, 300000, 1 << 20, -1, int64_t{1} << 50};
        const int64_t size = kSizes[pick(std::size(kSizes))];
        const EntryInfo e = EntryFor(rng, pick(files_.size()));
        SCOPED_TRACE(trace("truncate " + e.str() + " to " + std::to_string(size)));
        Trunc(client, e, size);
      } else if (roll < 78) {
        if (files_.empty()) continue;
        const EntryInfo e = EntryFor(rng, pick(files_.size()));
        SCOPED_TRACE(trace("bump version " + e.str()));
        Bump(client, e);
      } else if (roll < 85) {
        const std::string name = chance(90) ? kNames[pick(kNames.size())] : kSub;
        SCOPED_TRACE(trace("unlink " + name));
        Unlink(name);
      } else if (roll < 92) {
        const std::string from = kNames[pick(kNames.size())];
        std::string to = chance(92) ? kNames[pick(kNames.size())] : kSub;
        if (to == from) continue;
        SCOPED_TRACE(trace("rename " + from + " to " + to));
        Rename(from, to);
      } else if (roll < 95) {
        SCOPED_TRACE(trace("session ends"));
        EndSession(client);
      } else {
        SCOPED_TRACE(trace("stat all"));
        StatAll();
      }
      // ORVU_LOOKUP_MODEL_TRACE prints every step, to follow a failing run.
      if (std::getenv("ORVU_LOOKUP_MODEL_TRACE") != nullptr) std::fprintf(stderr, "%s\n", what.c_str());
      SCOPED_TRACE("after " + what);
      CheckAll();
    }
    // Every client leaves.
    for (uint32_t c : kClients) {
      if (HasFailure()) return;
      EndSession(c);
    }
    SCOPED_TRACE("all sessions ended");
    CheckAll();
    for (const File& f : files_) {
      EXPECT_EQ(f.gone, !f.named) << f.eid;
    }
    StatAll();
  }

  static std::string BadName(size_t i) {
    switch (i) {
      case 0:
        return "..";
      case 1:
        return "x/y";
      case 2:
        return std::string(256, 'n');
      default:
        return std::string("a\0b", 3);
    }
  }

  std::map<uint32_t, std::unique_ptr<Conn>> conns_;
  ModelApp model_app_;
  MetaStoreFileOps file_ops_;
  std::unique_ptr<SessionStore> sessions_;
  std::unique_ptr<SessionStore> mirrored_;
  std::vector<File> files_;
  std::vector<Handle> handles_;
  std::vector<Handle> closed_;
  std::map<std::string, int64_t> last_mtime_;
};

// ORVU_LOOKUP_MODEL_SEED moves every seed by its value, to try other runs.
uint64_t SeedOffset() {
  const char* text = std::getenv("ORVU_LOOKUP_MODEL_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
}

TEST_P(LookupIntentModelTest, RepliesSessionsCountsAndDisposalFollowTheModel) {
  const uint64_t seed = GetParam() + SeedOffset();
  SCOPED_TRACE("seed " + std::to_string(seed));
  RunSeed(seed, 300);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LookupIntentModelTest, ::testing::Values(1, 2, 3, 4, 5));

}  // namespace lookupmodel

namespace lookupmodel {

// An open file's unlink moves its inode into the inode tree. Where it cannot (its hash directory
// is gone), the unlink must fail whole: the name stays, or it goes with the pending record that
// gives the data to the collector after the last close.
TEST_F(LookupIntentModelTest, AnUnlinkOfAnOpenFileThatCannotMoveItsInodeChangesNothing) {
  Lookup q;
  q.client = 7;
  q.as_client = 7;
  q.name = "c";
  q.intent = L::kIntentCreate | L::kIntentOpen;
  q.flag = 2;
  RunLookup(q);
  ASSERT_EQ(handles_.size(), 1u);
  CheckAll();
  const std::string eid = files_[0].eid;
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(PersistFS::CalcInodePath(eid, false)).parent_path(), ec);
  ASSERT_FALSE(ec) << ec.message();

  UnlinkFileMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.pei = Dir();
  req.name = "c";
  const OrvuErr got = IntResult(Run(req));
  if (got == OrvuErr::OK) DropName(0);
  SCOPED_TRACE(std::string("unlink answered ") + OrvuErrToStr(got));
  CheckAll();
  MakeInodeDirs(eid);
  Close(7, handles_[0].fh, handles_[0].entry, -1);
  CheckAll();
}

}  // namespace lookupmodel
