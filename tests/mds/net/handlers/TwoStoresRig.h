// Two metadata servers' real stores in one process, for the model tests of requests between them:
// server A (node 3) is the fixture's store behind a mirrorrig::Rig (its acceptor, listener and
// factory), server B (node 4) a second store with its own database, directory and application,
// whose requests a test's scripted peer runs through B's factory and handlers on its own thread.
// Both stores use the process's working directory: a handler of B runs with B's metadata
// directory and application, and the other server waits for its answer meanwhile. The fixture
// owns B's objects; the test owns the rig, connects its client and drops everything that uses B
// before TearDownStores.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/net/sock/SocketException.h"
#include "common/toolkit/RequestOrigin.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"
#include "tests/support/ChunkAppDefaults.h"

namespace twostores {

constexpr uint32_t kNodeA = 3;
constexpr uint32_t kNodeB = 4;

inline bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

// The handler's side of one request: the peer it names, what that peer streamed behind the
// message (read as the handler asks), and the replies kept instead of sent.
class RequestConn : public StandardSocket {
 public:
  RequestConn(NodeType type, uint32_t id, const char* ip, const std::vector<char>& extra = {})
      : StandardSocket(AF_INET, SOCK_STREAM, 0, {}), extra_(extra) {
    peer_node_type_ = type;
    peer_node_id_ = id;
    SocketTk::IpstrToAddr(ip, &peer_ip_);
    SocketTk::IpstrToAddr(ip, &origin_);
  }
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent_.append(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  ssize_t Recv(void* buf, size_t len, int flags) override { return RecvT(buf, len, flags, 0); }
  ssize_t RecvT(void* buf, size_t len, int flags, int) override {
    // Nothing more: the sender still waits for the answer.
    if (at_ >= extra_.size()) throw SocketTimeoutException("nothing more from the sender");
    const size_t n = std::min(len, extra_.size() - at_);
    std::memcpy(buf, extra_.data() + at_, n);
    if ((flags & MSG_PEEK) == 0) at_ += n;
    return static_cast<ssize_t>(n);
  }
  const std::string& sent() const { return sent_; }
  const IpAddr& origin() const { return origin_; }

 private:
  std::vector<char> extra_;
  size_t at_ = 0;
  std::string sent_;
  IpAddr origin_;
};

// One request's bytes through app's factory and handler, from conn's peer at its address; false
// when the bytes make no message. What the handler answered is conn.sent(). The caller has set
// the working directory and the thread's application of the server that app is.
inline bool RunRequest(mirrorrig::RigApp& app, const std::vector<char>& bytes, RequestConn& conn) {
  std::unique_ptr<NetMessage> msg = app.factory.CreateMessage(bytes.data(), bytes.size());
  if (!msg) return false;
  RequestOrigin::Scope scope(conn.origin());
  std::vector<char> buf(1 << 16);
  NetMessage::RespCtx ctx(&conn, nullptr, buf.data(), static_cast<uint32_t>(buf.size()));
  msg->Process(ctx);
  return true;
}

// Server B's application: the rig's, as node 4, which also answers stats (the chunk side).
class ServerBApp : public mirrorrig::RigApp, public testsupport::ChunkAppDefaults {
 public:
  uint32_t local_node_id() override { return kNodeB; }
  MetaStore* store_meta_store() override { return RigApp::store_meta_store(); }
  uint16_t own_mirror_group_id() override { return RigApp::own_mirror_group_id(); }
  SessionStore* session_store() override { return RigApp::session_store(); }
  SessionStore* mirrored_session_store() override { return RigApp::mirrored_session_store(); }
  NodeStoreClients* client_nodes() override { return RigApp::client_nodes(); }
};

// Reads the attribute stream behind a file insert (u32 name length, name, u64 value length,
// value; a u32 0 ends it) as raw bytes; false when it broke off.
inline bool TakeAttrStream(const testpeers::PeerMsg& m, std::vector<char>* out) {
  auto take = [&](size_t len) {
    const size_t at = out->size();
    out->resize(at + len);
    return len == 0 || m.read_more(out->data() + at, len);
  };
  for (int i = 0; i < 2048; ++i) {
    const size_t at = out->size();
    if (!take(sizeof(uint32_t))) return false;
    uint32_t name_len = 0;
    std::memcpy(&name_len, out->data() + at, sizeof(name_len));
    if (name_len == 0) return true;
    if (name_len > 255 || !take(name_len)) return false;
    const size_t vat = out->size();
    if (!take(sizeof(uint64_t))) return false;
    uint64_t value_len = 0;
    std::memcpy(&value_len, out->data() + vat, sizeof(value_len));
    if (value_len > 65536 || !take(value_len)) return false;
  }
  return false;
}

class TwoStoresTest : public storetest::MetaStoreTest {
 protected:
  // A's store as node 3; B's store, database and application under fresh directories named
  // after tag; then the rig over A's store (call through ASSERT_NO_FATAL_FAILURE). The test sets
  // the rig's script and registers A at B.
  void SetUpStores(const std::string& tag) {
    MetaStoreTest::SetUp();
    app_.node_id = kNodeA;
    app_.group_id = 1;
    b_db_ = storetest::MakeTempDir(tag + "db");
    b_meta_ = storetest::MakeTempDir(tag + "meta");
    ASSERT_FALSE(b_db_.empty() || b_meta_.empty());
    b_kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{b_db_, {}}, &b_env_);
    b_kv_->Init(b_db_ + "/meta.db");
    b_store_app_ = std::make_unique<storetest::TestApp>();
    b_store_app_->kv = b_kv_.get();
    b_store_app_->dir = b_meta_;
    b_store_app_->node_id = kNodeB;
    b_store_ = std::make_unique<MetaStore>(1024000);
    b_store_app_->store = b_store_.get();
    b_app_ = std::make_unique<ServerBApp>();
    b_app_->store_app = b_store_app_.get();
    b_self_ = std::make_unique<LocalNode>("mds-b", kNodeB, 0, 0);
    b_app_->local = b_self_.get();

    // Constructed last: its application is the test thread's, as A's worker.
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
  }
  // A in B's registry, at the rig's addresses and the given port.
  void RegisterAAtB(uint16_t port) {
    std::list<NicAddress> lo(rig_->app.local_nics->begin(), rig_->app.local_nics->end());
    a_node_ = std::make_shared<Node>("mds-a", kNodeA, 0, port, lo, nullptr);
    a_node_->SetVersion(1, "7.3.0.0.B.R");
    b_app_->mds.AddNode(a_node_);
  }
  // Once the rig, the client and every node of B's registry are gone: B, its directories, then A.
  void TearDownStores() {
    Thread::SetCurrentApp(&app_);
    b_app_.reset();
    b_store_.reset();
    b_store_app_.reset();
    b_kv_.reset();
    std::error_code ec;
    std::filesystem::remove_all(b_db_, ec);
    std::filesystem::remove_all(b_meta_, ec);
    MetaStoreTest::TearDown();
  }

  // Runs fn as server B: its metadata directory and its application. For a caller in A's
  // directory, where it returns.
  template <class Fn>
  void OnB(Fn fn) {
    AbstractApp* before = Thread::CurrentApp();
    ASSERT_EQ(chdir(b_meta_.c_str()), 0);
    Thread::SetCurrentApp(b_app_.get());
    fn();
    Thread::SetCurrentApp(before);
    ASSERT_EQ(chdir(app_.dir.c_str()), 0);
  }

  // One request to B from the given sender, run by B's factory and handler; the bytes B
  // answered (empty: none).
  std::string RunOnB(const std::vector<char>& bytes, NodeType type, uint32_t id, const char* ip,
                     const std::vector<char>& extra = {}) {
    std::string out;
    OnB([&] {
      RequestConn conn(type, id, ip, extra);
      if (RunRequest(*b_app_, bytes, conn)) out = conn.sent();
    });
    return out;
  }

  MetaStore* StoreOf(uint32_t server) { return server == kNodeA ? store_.get() : b_store_.get(); }
  // Run in the server's directory.
  std::shared_ptr<DirInode> DirOf(uint32_t server, const std::string& id) {
    return StoreOf(server)->RefDir(id, false, true, false).dir;
  }
  // A directory whose inode B keeps, its parent pointer at (parent, parent_owner); run as B.
  void MakeDirAtB(const std::string& id, const std::string& parent, uint32_t parent_owner) {
    std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    DirInode d(id, 040755, 1000, 100, kNodeB, 0, 0, *p, false, false, false, 0);
    d.SetParentInfo(parent, parent_owner);
    MakeParents(PersistFS::CalcDirDentriesPath(id, false));
    MakeParents(PersistFS::CalcInodePath(id, false));
    EXPECT_EQ(b_store_->MakeDir(d), OrvuErr::OK) << id;
  }

  std::unique_ptr<mirrorrig::Rig> rig_;
  std::unique_ptr<StandardSocket> client_;
  std::shared_ptr<Node> a_node_;
  storetest::OpLogEnv b_env_;
  std::string b_db_;
  std::string b_meta_;
  std::unique_ptr<MetaKV> b_kv_;
  std::unique_ptr<storetest::TestApp> b_store_app_;
  std::unique_ptr<MetaStore> b_store_;
  std::unique_ptr<ServerBApp> b_app_;
  std::unique_ptr<LocalNode> b_self_;
};

}  // namespace twostores
