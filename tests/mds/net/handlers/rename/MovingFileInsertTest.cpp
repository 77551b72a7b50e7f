// The destination's side of a file move (2041) through the server's own acceptor, listener and
// factory (tests/mds/net/MirrorRig.h) over a real metadata store: local node 3, with node 4 (a
// registered metadata server) sending the insert and the attribute stream behind it on the same
// connection. What lands, what is refused, the caps of the stream, and the undo after a failure.
// Runs only inside the test network namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/RenameMsg.h"
#include "common/net/sock/SocketException.h"
#include "common/toolkit/ScopeGuard.h"
#include "mds/net/handlers/rename/MoveArrival.h"
#include "mds/net/handlers/rename/MovingFileInsertMsgEx.h"
#include "mds/session/EntryLockStore.h"
#include "mds/storage/MdsXattr.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"

namespace {

using mirrorrig::Reply;

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

struct Attr {
  std::string name;
  std::string value;
};

template <class T>
void Put(std::vector<char>& out, T v) {
  const char* p = reinterpret_cast<const char*>(&v);
  out.insert(out.end(), p, p + sizeof(v));
}

std::vector<char> Stream(const std::vector<Attr>& attrs, bool end = true) {
  std::vector<char> out;
  for (const Attr& a : attrs) {
    Put<uint32_t>(out, static_cast<uint32_t>(a.name.size()));
    out.insert(out.end(), a.name.begin(), a.name.end());
    Put<uint64_t>(out, a.value.size());
    out.insert(out.end(), a.value.begin(), a.value.end());
  }
  if (end) Put<uint32_t>(out, 0);
  return out;
}

class MovingFileInsertTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    app_.node_id = 3;
    app_.group_id = 1;
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
    src_ = NewDir("D-SRC");
    dst_ = NewDir("D-DST");
    file_ = NewFile(src_, "f");
    FileRefOut ref = store_->RefFile(src_, &file_, false, false);
    EXPECT_NE(ref.file, nullptr);
    record_.resize(FileInode::kInodeBufLen);
    auto [err, len] = ref.file->EncodeSelf(record_.data(), static_cast<unsigned>(record_.size()), false, false);
    EXPECT_EQ(err, OrvuErr::OK);
    record_.resize(len);
  }
  void TearDown() override {
    MovingFileInsertMsgEx::set_xattr_hook = nullptr;
    if (!rig_) return;
    peer_.reset();
    rig_.reset();
    Thread::SetCurrentApp(&app_);
    MetaStoreTest::TearDown();
  }

  MovingFileInsertMsg Req(const std::string& name, uint16_t features = 0x1 | 0x2 | 0x20) {
    MovingFileInsertMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.from_ei = file_;
    // Node 4 sends the request, as the source that holds the file's name.
    req.from_ei.owner_node_id = 4;
    req.to_dir = EntryInfo(3, "root", "D-DST", "dst", DirEntryType::kDirectory, 0);
    req.new_name = name;
    req.client = 7;
    req.serialized_file = record_;
    req.AddFeatureFlag(features);
    return req;
  }
  // Sends the request and its extra data from node 4 (at its registered address); a sender thread keeps a stream that does
  // not fit the socket buffers flowing while the server reads.
  Reply Insert(const MovingFileInsertMsg& req, const std::vector<char>& extra) {
    if (!peer_) peer_ = rig_->Connect(true, NodeType::kMds, 4);
    rig_->Send(peer_.get(), req);
    StandardSocket* sock = peer_.get();
    std::thread sender([sock, &extra] {
      try {
        if (!extra.empty()) sock->Send(extra.data(), extra.size(), 0);
      } catch (const std::exception&) {
        // The server stopped reading and closed: what the caps expect.
      }
    });
    rig_->box.RunNext();
    Reply r = rig_->Read(peer_.get());
    sender.join();
    return r;
  }
  // After a reply, whether the server closed the connection.
  bool Closed() {
    char byte = 0;
    try {
      return peer_->RecvT(&byte, 1, 0, 500) <= 0;
    } catch (const SocketTimeoutException&) {
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }
  static OrvuErr Result(const Reply& r) {
    auto* resp = dynamic_cast<MovingFileInsertRespMsg*>(r.msg.get());
    return resp != nullptr ? resp->result : static_cast<OrvuErr>(-1);
  }
  std::string EidOf(const std::string& name) {
    auto [err, d] = dst_->GetDentry(name);
    return err == OrvuErr::OK && d ? d->eid() : "<none>";
  }
  std::vector<Attr> AttrsOf(const std::string& name) {
    // The works run on this thread: the rig's application must be current again afterwards.
    AbstractApp* current = Thread::CurrentApp();
    Thread::SetCurrentApp(&app_);
    ScopeGuard restore([current] { Thread::SetCurrentApp(current); });
    auto [err, d] = dst_->GetDentry(name);
    std::vector<Attr> out;
    if (err != OrvuErr::OK || !d) return out;
    EntryInfo ei = d->FetchEi("D-DST");
    xattr::ListResult listed = MdsXattr::ListXattr(&ei);
    for (const std::string& n : listed.names) {
      xattr::ValueResult v = MdsXattr::GetXattr(&ei, n, 65536);
      out.push_back({n, std::string(v.value.begin(), v.value.end())});
    }
    return out;
  }

  std::unique_ptr<mirrorrig::Rig> rig_;
  std::unique_ptr<StandardSocket> peer_;
  std::shared_ptr<DirInode> src_;
  std::shared_ptr<DirInode> dst_;
  EntryInfo file_;
  std::vector<char> record_;
};

// Three attributes, one empty: the file lands under the new name with its record and all three;
// the reply is 0 with bit 0x1 and no map. A repeat of the same insert answers 0 again and
// changes nothing.
TEST_F(MovingFileInsertTest, InsertsTheFileWithItsAttributes) {
  const std::vector<Attr> attrs = {{"a", "one"}, {"b", ""}, {"c", std::string(1000, 'x')}};
  Reply r = Insert(Req("nf"), Stream(attrs));
  ASSERT_EQ(r.type(), MovingFileInsertRespMsg::kMsgType) << r.text();
  EXPECT_EQ(Result(r), OrvuErr::OK);
  EXPECT_EQ(r.msg->feature_flags(), MovingFileInsertRespMsg::kFlagCurrent);
  EXPECT_EQ(EidOf("nf"), file_.entry_id);
  std::vector<Attr> got = AttrsOf("nf");
  ASSERT_EQ(got.size(), 3u);
  for (const Attr& want : attrs) {
    bool seen = false;
    for (const Attr& have : got) seen |= have.name == want.name && have.value == want.value;
    EXPECT_TRUE(seen) << want.name;
  }
  EXPECT_FALSE(Closed());

  Reply again = Insert(Req("nf"), Stream(attrs));
  EXPECT_EQ(Result(again), OrvuErr::OK);
  EXPECT_EQ(EidOf("nf"), file_.entry_id);
}

// Refusals that leave the directory as it was and the connection in step.
TEST_F(MovingFileInsertTest, RefusalsChangeNothing) {
  Dentry sub(DirEntryType::kDirectory, "sub", "D-SUB", 3);
  ASSERT_EQ(dst_->CreateDentry(sub, "", false), OrvuErr::OK);
  struct Case {
    const char* what;
    std::string name;
    uint16_t features;
    OrvuErr want;
    uint32_t source_owner = 4;
  };
  const Case cases[] = {
      {"a directory under the name", "sub", 0x1 | 0x2, OrvuErr::AlreadyExist},
      {"a sender of another version", "nv", 0x1, OrvuErr::TryAgain},
      {"a source the sender does not hold", "ns", 0x1 | 0x2 | 0x20, OrvuErr::PermissionDenied, 5},
  };
  for (const Case& c : cases) {
    MovingFileInsertMsg req = Req(c.name, c.features);
    req.from_ei.owner_node_id = c.source_owner;
    Reply r = Insert(req, Stream({{"a", "1"}}));
    EXPECT_EQ(Result(r), c.want) << c.what << " " << r.text();
    EXPECT_FALSE(Closed()) << c.what;
  }
  EXPECT_EQ(EidOf("sub"), "D-SUB");
  for (const char* absent : {"nv", "ns"}) EXPECT_EQ(EidOf(absent), "<none>") << absent;
  EXPECT_TRUE(Keys(kv::kCfDefault, rename_dir::MoveArrival::kPrefix).empty()) << "no arrival was noted";
}

// A connection that is not a metadata server's is refused with 24 and closed.
TEST_F(MovingFileInsertTest, RefusesASenderThatIsNoMetadataServer) {
  peer_ = rig_->Connect(false, NodeType::kClient, 7);
  Reply r = Insert(Req("nf"), Stream({}));
  EXPECT_EQ(Result(r), OrvuErr::PermissionDenied);
  EXPECT_TRUE(Closed());
  EXPECT_EQ(EidOf("nf"), "<none>");
}

// The stream's caps: more than 1024 attributes answer 41, more than 16 MiB of names and values
// 19, a name over 255 bytes 27; nothing is inserted and the connection goes after the reply.
TEST_F(MovingFileInsertTest, StreamCapsRefuseAndClose) {
  std::vector<Attr> many;
  for (int i = 0; i < 1025; ++i) many.push_back({"n" + std::to_string(i), "v"});
  std::vector<Attr> large;
  for (int i = 0; i < 257; ++i) large.push_back({"l" + std::to_string(i), std::string(65536, 'z')});
  struct Case {
    const char* what;
    std::vector<char> stream;
    OrvuErr want;
  };
  const Case cases[] = {
      {"too many", Stream(many), OrvuErr::ArgumentListTooLong},
      {"too large", Stream(large), OrvuErr::ArgumentTooLarge},
      {"long name", Stream({{std::string(256, 'n'), "v"}}), OrvuErr::NumericalValueOutOfRange},
      {"sender gave up", [] {
         std::vector<char> s = Stream({{"a", "1"}}, false);
         Put<uint32_t>(s, 0xFFFFFFFFu);
         return s;
       }(), OrvuErr::RpcSendFailed},
  };
  for (const Case& c : cases) {
    peer_.reset();
    Reply r = Insert(Req("nf"), c.stream);
    ASSERT_EQ(r.type(), MovingFileInsertRespMsg::kMsgType) << c.what << " " << r.text();
    EXPECT_EQ(Result(r), c.want) << c.what;
    EXPECT_TRUE(Closed()) << c.what;
    EXPECT_EQ(EidOf("nf"), "<none>") << c.what;
  }
}

// After the insert: a session block that does not decode, or an attribute that cannot be set,
// withdraws the new file (its data kept: no disposal record) and answers the error; when the
// insert replaced a file, a failed attribute keeps the new file and answers 0.
TEST_F(MovingFileInsertTest, FailureAfterTheInsertUndoesIt) {
  MovingFileInsertMsg bad_sessions = Req("ns", 0x1 | 0x2 | 0x10);
  bad_sessions.session_len = 8;
  std::vector<char> extra(8, '\x7f');
  const std::vector<char> attrs = Stream({{"a", "1"}});
  extra.insert(extra.end(), attrs.begin(), attrs.end());
  Reply r = Insert(bad_sessions, extra);
  EXPECT_EQ(Result(r), OrvuErr::InternalError) << r.text();
  EXPECT_EQ(EidOf("ns"), "<none>");
  EXPECT_FALSE(Closed());

  MovingFileInsertMsgEx::set_xattr_hook = [] { return OrvuErr::NoSpaceLeft; };
  r = Insert(Req("nx"), attrs);
  EXPECT_EQ(Result(r), OrvuErr::NoSpaceLeft);
  EXPECT_EQ(EidOf("nx"), "<none>");

  EntryInfo old = NewFile(dst_, "taken");
  r = Insert(Req("taken"), attrs);
  EXPECT_EQ(Result(r), OrvuErr::OK);
  EXPECT_EQ(EidOf("taken"), file_.entry_id);
  EXPECT_NE(old.entry_id, file_.entry_id);
  EXPECT_FALSE(Has(kv::kCfDisposal, file_.entry_id));
}

// A mirrored primary that cannot have a lock in time answers "Get lock timeout" without reading
// the attribute stream, so the connection goes after the answer; nothing is inserted.
TEST_F(MovingFileInsertTest, LockTimeoutAnswersAndClosesTheConnection) {
  std::shared_ptr<DirInode> mirrored = NewDir("D-MIR", storetest::DirSpec{.mirrored = true});
  ASSERT_NE(mirrored, nullptr);
  MovingFileInsertMsg req = Req("nf");
  req.to_dir = EntryInfo(1, "root", "D-MIR", "m", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  FileIDLock held(rig_->app.sessions.GetEntryLockStore(), file_.entry_id);
  Reply r = Insert(req, Stream({{"color", "red"}}));
  EXPECT_EQ(r.code(), 1u);
  EXPECT_EQ(r.text(), "Get lock timeout");
  EXPECT_TRUE(Closed());
  EXPECT_EQ(mirrored->GetDentry("nf").first, OrvuErr::DontExist);
}

}  // namespace
