// The extended-attribute reads (2103, 2101), the removal (2105) and the raw record read (2151)
// through the server's own acceptor, listener and factory (tests/mds/net/MirrorRig.h) over a real
// metadata store: local node 3 in mirror group 1 with its scripted buddy 4 and a client at
// 10.250.0.1. Runs only inside the test network namespace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/message/GetMdsXAttrMsgs.h"
#include "common/net/message/XAttrMsgs.h"
#include "mds/storage/MdsXattr.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreSys.h"
#include "mds/storage/XattrTk.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"

namespace {

using mirrorrig::Reply;
using testpeers::PeerAction;
using testpeers::PeerMsg;

constexpr uint32_t kClientId = 77;

// Just the exact value "1" counts; an unset variable or any other text gives false, and SetUp then
// skips the test before it builds the store or the rig.
bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

// Gives null for bytes shorter than a header, for a reply of another type and for a payload that
// does not decode, so callers check the pointer before they read fields. The header is parsed
// first because the type check and the payload decoding follow from it.
template <class M>
std::unique_ptr<M> DecodedAs(const std::string& bytes) {
  if (bytes.size() < kMsgHeaderLen) return nullptr;
  auto msg = std::make_unique<M>();
  msg->header() = NetMessageHeader::Parse(bytes.data(), bytes.size());
  if (msg->msg_type() != M::kMsgType) return nullptr;
  if (!msg->DecodePayload(bytes.data() + kMsgHeaderLen, bytes.size() - kMsgHeaderLen)) return nullptr;
  return msg;
}

// The first cast tests the type while msg still owns the object, so a message of another type is
// freed on return. Ownership is released once the type is known, and the caller then holds the
// message.
std::unique_ptr<RemoveXAttrMsg> Forwarded(const std::vector<char>& bytes) {
  NetMessageFactory factory;
  std::unique_ptr<NetMessage> msg = factory.CreateMessage(bytes.data(), bytes.size());
  if (!msg || !dynamic_cast<RemoveXAttrMsg*>(msg.get())) return nullptr;
  return std::unique_ptr<RemoveXAttrMsg>(dynamic_cast<RemoveXAttrMsg*>(msg.release()));
}

std::string LocalValue(const std::string& path, const std::string& name) {
  char buf[256];
  ssize_t n = lgetxattr(path.c_str(), (std::string(xattr::kUserXattrPrefix) + name).c_str(), buf, sizeof(buf));
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

class XAttrReadRemoveTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    // The skip returns with rig_ still null, which is how TearDown knows that nothing was set up.
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    // These two ids match the owners that DirEi puts into entries: node 3 for a plain directory,
    // group 1 for a mirrored one.
    app_.node_id = 3;
    app_.group_id = 1;
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
    rig_->app.op_stats = &ops_;
    // The buddy keeps the raw bytes of a removal and answers success; for other message types it
    // takes no action. The list is guarded by mutex_ because the test body reads it through
    // BuddyCount and BuddyLast while the rig may be calling this.
    rig_->script.answer = [this](const PeerMsg& m) {
      if (m.header.msg_type != RemoveXAttrMsg::kMsgType) return PeerAction::None();
      std::lock_guard<std::mutex> lock(mutex_);
      buddy_got_.push_back(m.bytes);
      return PeerAction::Reply(RemoveXAttrRespMsg(0));
    };
    client_ = rig_->Connect(false, NodeType::kClient, kClientId);
    dir_ = NewDir("D-1");
  }
  // Runs even after a skip in SetUp, hence the check of rig_. The fault hook is global to the
  // process and is cleared here so that a test which stopped early cannot pass it on to the next
  // one.
  void TearDown() override {
    if (!rig_) return;
    storesys::SetFaultHook(nullptr);
    // The directory reference and the client socket go before the rig that serves them.
    dir_.reset();
    client_.reset();
    rig_.reset();
    // The rig and its own app are gone by now, so this thread's current app is set to app_ before
    // the base class takes down the store.
    Thread::SetCurrentApp(&app_);
    MetaStoreTest::TearDown();
  }

  // A mirrored entry names the group (1) as its owner and carries the mirrored flag; a plain one
  // names the node (3). Both have "root" as parent id.
  static EntryInfo DirEi(const std::string& id, bool mirrored = false) {
    return mirrored ? EntryInfo(1, "root", id, "d", DirEntryType::kDirectory, EntryInfo::kFlagMirrored)
                    : EntryInfo(3, "root", id, "d", DirEntryType::kDirectory, 0);
  }
  static void Prepare(NetMessage& m) { m.header().compat_flags = kCompatFlagDefault; }
  // The size is signed, as on the message, which lets a test send -1.
  static GetXAttrMsg GetReq(const EntryInfo& ei, const std::string& name, int32_t size) {
    GetXAttrMsg req;
    Prepare(req);
    req.ei = ei;
    req.name = name;
    req.size = size;
    return req;
  }
  // The size is fixed at 4096, far more than the few short names these tests store, so a list is
  // not refused for lack of room.
  static ListXAttrMsg ListReq(const EntryInfo& ei) {
    ListXAttrMsg req;
    Prepare(req);
    req.ei = ei;
    req.size = 4096;
    return req;
  }
  static std::unique_ptr<RemoveXAttrMsg> RemReq(const EntryInfo& ei, const std::string& name) {
    auto req = std::make_unique<RemoveXAttrMsg>();
    Prepare(*req);
    req->ei = ei;
    req->name = name;
    return req;
  }
  // Without a socket the request goes out as the client; the mirrored removal test passes a socket
  // connected as the buddy instead.
  Reply Call(const NetMessage& msg, StandardSocket* sock = nullptr) { return rig_->Call(sock ? sock : client_.get(), msg); }
  // Null when the server answers with something else, such as the text reply of a refused request;
  // tests that expect one use Call and read text().
  std::unique_ptr<GetXAttrRespMsg> Get(const GetXAttrMsg& req) { return DecodedAs<GetXAttrRespMsg>(Call(req).buf); }
  std::unique_ptr<ListXAttrRespMsg> List(const EntryInfo& ei) { return DecodedAs<ListXAttrRespMsg>(Call(ListReq(ei)).buf); }
  // The reply code as an int, to compare with a cast OrvuErr, or -1 when no reply message came.
  int Remove(const NetMessage& req, StandardSocket* sock = nullptr) {
    Reply r = Call(req, sock);
    return r.msg ? static_cast<int>(r.code()) : -1;
  }
  // The mark is the log's size at an earlier moment, so the result holds just what was written
  // after it and older lines cannot satisfy or spoil a check.
  std::string Since(size_t mark) { return log_.Read().substr(mark); }
  size_t BuddyCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buddy_got_.size();
  }
  std::vector<char> BuddyLast() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buddy_got_.empty() ? std::vector<char>() : buddy_got_.back();
  }
  // Adds the counter up over the clients in the statistics. A client whose counter list is too
  // short to hold this kind adds nothing, which also keeps the index in range.
  uint64_t Ops(MetaOpCounterTypes kind) {
    uint64_t n = 0;
    for (const NodeOpStats::ClientStatsInfo& c : ops_.ClientStatsMapToVec()) {
      if (c.op_counter.counters.size() > static_cast<size_t>(kind)) n += c.op_counter.counters[kind].Read();
    }
    return n;
  }
  // Stores the attribute through MdsXattr without a request, so the preparation of a test sends
  // nothing to the buddy. The entry is copied because SetXattr takes a pointer it may write
  // through. A failed ASSERT here leaves this helper but not the calling test.
  void Set(const EntryInfo& ei, const std::string& name, const std::string& value) {
    EntryInfo e = ei;
    ASSERT_EQ(MdsXattr::SetXattr(&e, name, std::vector<char>(value.begin(), value.end()), 0), OrvuErr::OK) << name;
  }
  // Takes the entry by value since RefFile wants a pointer to a changeable one. A file that cannot
  // be referenced fails the test through EXPECT, and a default StatData is returned so that the
  // test can go on.
  StatData FileStat(EntryInfo ei) {
    FileRefOut ref = store_->RefFile(&ei, false, false, true, false, false);
    EXPECT_NE(ref.file, nullptr);
    return ref.file ? ref.file->GetStat(false).second : StatData();
  }
  // Where the file's attributes lie on disk: the entry found by its id below the parent's dentries
  // directory. Tests use it to plant or check values without the server.
  std::string EidPath(const std::shared_ptr<DirInode>& dir, const EntryInfo& file) {
    return PersistFS::CalcDentryEidPath(dir->dentry_cache().dentries_path(), file.entry_id);
  }

  // The rig's app keeps a pointer to this. It is declared before rig_ and so is destroyed after
  // it.
  MetaNodeOpStats ops_;
  std::unique_ptr<mirrorrig::Rig> rig_;
  std::mutex mutex_;
  // Used by the rig's answer callback under mutex_. Both are declared after rig_ and would be
  // destroyed before it, so TearDown resets the rig while they still exist.
  std::vector<std::vector<char>> buddy_got_;
  std::unique_ptr<StandardSocket> client_;
  std::shared_ptr<DirInode> dir_;
};

// Sizes at their edges on a directory and on a file; the list shows only the entry's own names,
// without the prefix, and its size counts a NUL per name.
TEST_F(XAttrReadRemoveTest, GetAndListOnDirectoryAndFile) {
  EntryInfo file = NewFile(dir_, "f");
  const std::string hundred(100, 'x');
  // The path is where the entry's attributes really lie, a directory's being its dentries
  // directory, so that the test can add a foreign attribute behind the server's back.
  const struct {
    const char* what;
    EntryInfo ei;
    std::string path;
  } holders[] = {
      {"dir", DirEi("D-1"), dir_->dentry_cache().dentries_path()},
      {"file", file, EidPath(dir_, file)},
  };
  // The stored value is 100 bytes long. Size 0 asks for the length and gets 100 with no bytes, 50
  // is too small and gets neither, and 100 fits exactly. A negative size is refused as an
  // argument.
  const struct {
    const char* name;
    int32_t size;
    OrvuErr result;
    int32_t size_out;
    size_t value_len;
  } cases[] = {
      {"a", 0, OrvuErr::OK, 100, 0},  // the length only
      {"a", 50, OrvuErr::NumericalValueOutOfRange, 0, 0},
      {"a", 100, OrvuErr::OK, 100, 100},
      {"a", 70000, OrvuErr::OK, 100, 100},  // lowered, still enough
      {"missing", 10, OrvuErr::NoDataAvailable, 0, 0},
      {"a", -1, OrvuErr::InvalidArgument, 0, 0},
      {"orvu", 100, OrvuErr::NoDataAvailable, 0, 0},  // the record is no client attribute
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.what);
    // The file's record and the directory's own data exist already, yet the list must be empty: it
    // holds client attributes alone.
    auto empty = List(h.ei);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->result, OrvuErr::OK);
    EXPECT_TRUE(empty->names.empty());
    EXPECT_EQ(empty->size, 0u);

    Set(h.ei, "a", hundred);
    Set(h.ei, "bb", "v");
    // A name in the user namespace without the client prefix; the list below must leave it out.
    ASSERT_EQ(lsetxattr(h.path.c_str(), "user.other", "o", 1, 0), 0);
    // Taken after the preparation, so the check for a quiet miss covers the requests of the table
    // and nothing earlier.
    const size_t mark = log_.Read().size();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
      auto r = Get(GetReq(h.ei, c.name, c.size));
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->result, c.result);
      EXPECT_EQ(r->size, c.size_out);
      EXPECT_EQ(r->value.size(), c.value_len);
      if (c.value_len != 0) {
        EXPECT_EQ(std::string(r->value.begin(), r->value.end()), hundred);
      }
    }
    EXPECT_EQ(Since(mark).find("Failed to get xattrs err=NoDataAvailable"), std::string::npos) << "a miss is quiet";
    // A file event changes nothing in the answer.
    GetXAttrMsg with_event = GetReq(h.ei, "bb", 10);
    with_event.AddFeatureFlag(GetXAttrMsg::kFlagFileEvent);
    with_event.fe.path = "/d/f";
    auto ev = Get(with_event);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->result, OrvuErr::OK);
    EXPECT_EQ(std::string(ev->value.begin(), ev->value.end()), "v");

    auto listed = List(h.ei);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->result, OrvuErr::OK);
    std::vector<std::string> names = listed->names;
    // The order of names in a listing is up to the file system, so they are sorted before
    // comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "bb"}));
    // "a" and its NUL take 2 bytes, "bb" and its NUL take 3, which makes 5.
    EXPECT_EQ(listed->size, 5u);
  }
  // Seven table rows and the request with the file event make 8 gets per holder, 16 for both;
  // failed gets count as well. Lists were sent twice per holder, giving 4, and the list of the
  // missing directory comes after this check.
  EXPECT_EQ(Ops(MetaOpCounter_GetXAttr), 2u * (std::size(cases) + 1));
  EXPECT_EQ(Ops(MetaOpCounter_ListXAttr), 4u);

  auto gone = List(DirEi("D-none"));
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->result, OrvuErr::DontExist);
}

// Values at the delivery bound: 61440 bytes come whole; 61441 bytes are refused (1), and a size
// query of them still learns their length. The values are written under the client prefix, as
// the store keeps a client's attribute.
TEST_F(XAttrReadRemoveTest, ValuesAtTheDeliveryBound) {
  EntryInfo file = NewFile(dir_, "big");
  const std::string path = EidPath(dir_, file);
  // Names follow the lengths, "v61440" and "v61441", as the table below expects them. The values
  // are set on the file directly because the point is how they are read back.
  for (size_t n : {size_t{61440}, size_t{61441}}) {
    const std::string value(n, 'v');
    const std::string name = std::string(xattr::kUserXattrPrefix) + "v" + std::to_string(n);
    // File systems differ in how large an attribute they keep, so a refusal skips the test instead
    // of failing it.
    if (lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
      GTEST_SKIP() << "the file system keeps no value of " << n << " bytes: " << std::strerror(errno);
    }
  }
  // One byte over the bound changes the answer: a size query for 61441 still reports 61441 but
  // with an error, while a real read gives size 0 and no bytes, even when the client's buffer
  // would be large enough.
  const struct {
    const char* name;
    int32_t size;
    OrvuErr result;
    int32_t size_out;
    size_t value_len;
  } cases[] = {
      {"v61440", 0, OrvuErr::OK, 61440, 0},
      {"v61440", 61440, OrvuErr::OK, 61440, 61440},
      {"v61440", 70000, OrvuErr::OK, 61440, 61440},
      {"v61441", 0, OrvuErr::InternalError, 61441, 0},  // the size query answers the size
      {"v61441", 61441, OrvuErr::InternalError, 0, 0},
      {"v61441", 70000, OrvuErr::InternalError, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
    auto r = Get(GetReq(file, c.name, c.size));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->result, c.result);
    EXPECT_EQ(r->size, c.size_out);
    EXPECT_EQ(r->value.size(), c.value_len);
  }
}

// The read gate stops a get but not a list; the switch answers 29 for all three requests, counted
// and not forwarded; a disk error met by a get takes the node out of service.
TEST_F(XAttrReadRemoveTest, GateSwitchAndDiskError) {
  Set(DirEi("D-1"), "a", "v");
  rig_->app.consistency = 2;
  // Sent with Call because the refusal is a text reply, which Get would turn into null. The
  // refused get is not counted, as the next check shows.
  Reply refused = Call(GetReq(DirEi("D-1"), "a", 10));
  EXPECT_EQ(refused.text(), "Inconsistent local state.");
  EXPECT_EQ(Ops(MetaOpCounter_GetXAttr), 0u);
  auto listed = List(DirEi("D-1"));
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->names, std::vector<std::string>{"a"});
  rig_->app.consistency = 0;

  std::shared_ptr<DirInode> mirrored = NewDir("D-M", storetest::DirSpec{.mirrored = true});
  // Stored before the switch goes off, on a mirrored directory, so that a removal that slipped
  // through would show both here and at the buddy.
  Set(DirEi("D-M", true), "a", "v");
  rig_->app.cfg.enable_client_xattr.value = false;
  const size_t mark = log_.Read().size();
  auto off = Get(GetReq(DirEi("D-1"), "a", 10));
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->result, OrvuErr::NotSupported);
  // The refused get hands back the size that was asked for, 10, with an empty value; the refused
  // list reports 0 instead.
  EXPECT_EQ(off->size, 10);
  EXPECT_TRUE(off->value.empty());
  auto off_list = List(DirEi("D-1"));
  ASSERT_NE(off_list, nullptr);
  EXPECT_EQ(off_list->result, OrvuErr::NotSupported);
  EXPECT_TRUE(off_list->names.empty());
  EXPECT_EQ(off_list->size, 0u);
  EXPECT_EQ(Remove(*RemReq(DirEi("D-M", true), "a")), static_cast<int>(OrvuErr::NotSupported));
  EXPECT_EQ(BuddyCount(), 0u);
  EXPECT_EQ(LocalValue(mirrored->dentry_cache().dentries_path(), "a"), "v");
  // One get, since the one stopped by the gate did not count; two lists, one under the closed gate
  // and one under the switch.
  EXPECT_EQ(Ops(MetaOpCounter_GetXAttr), 1u);
  EXPECT_EQ(Ops(MetaOpCounter_ListXAttr), 2u);
  EXPECT_EQ(Ops(MetaOpCounter_RemoveXAttr), 1u);
  EXPECT_NE(Since(mark).find("Client-side extended attributes are disabled in config"), std::string::npos);
  rig_->app.cfg.enable_client_xattr.value = true;

  // The hook returns the errno to inject: EIO for reads of an attribute, 0 to let other calls
  // through.
  storesys::SetFaultHook([](storesys::Call call, const std::string&) { return call == storesys::Call::kGetxattr ? EIO : 0; });
  Reply disk = Call(GetReq(DirEi("D-1"), "a", 10));
  // Taken away before the last get, so that its refusal can come from the changed state alone and
  // not from a second disk error.
  storesys::SetFaultHook(nullptr);
  EXPECT_EQ(disk.text(), "Handling disk error.");
  EXPECT_EQ(rig_->app.consistency.load(), 3u);
  EXPECT_EQ(Call(GetReq(DirEi("D-1"), "a", 10)).text(), "Inconsistent local state.");
}

// A mirrored file: the primary forwards the removal with the file's times in nanoseconds and
// answers a retry from the saved outcome; a missing attribute stays here. As the secondary, an
// attribute already gone counts as removed, and the primary's times are applied.
TEST_F(XAttrReadRemoveTest, RemoveOnMirroredFile) {
  std::shared_ptr<DirInode> dir = NewDir("D-M", storetest::DirSpec{.mirrored = true});
  EntryInfo file = NewFile(dir, "f");
  // The file is created in a mirrored directory, and the rest of the test depends on it being
  // mirrored too.
  ASSERT_TRUE(file.IsMirrored());
  Set(file, "a", "v");
  Set(file, "b", "w");
  auto req = RemReq(file, "a");
  // The sequence number lets the server recognise the same request when it is sent again below.
  req->AddMsgFlag(kMsgFlagSeqNo);
  req->set_seqno(5);
  ASSERT_EQ(Remove(*req), 0);
  EXPECT_EQ(LocalValue(EidPath(dir, file), "a"), "<none>");
  ASSERT_EQ(BuddyCount(), 1u);
  auto fwd = Forwarded(BuddyLast());
  ASSERT_NE(fwd, nullptr);
  EXPECT_TRUE(fwd->IsForwarded());
  EXPECT_TRUE(fwd->IsFeatureFlagSet(RemoveXAttrMsg::kFlagTimestampsNs));
  EXPECT_EQ(fwd->name, "a");
  // Read after the removal, so the times sent to the buddy must equal those the primary itself
  // ended up with, down to the nanoseconds.
  const StatData st = FileStat(file);
  EXPECT_EQ(fwd->entry_timestamps.ctime.sec, st.ctime.sec);
  EXPECT_EQ(fwd->entry_timestamps.ctime.nsec, st.ctime.nsec);
  EXPECT_EQ(fwd->entry_timestamps.mtime.nsec, st.mtime.nsec);
  EXPECT_EQ(fwd->entry_timestamps.atime.nsec, st.atime.nsec);

  // The attribute is gone by now, so running the removal again would report missing data. The
  // answer 0 and the unchanged buddy count show that neither the removal nor the forwarding was
  // repeated.
  EXPECT_EQ(Remove(*req), 0) << "the saved result";
  EXPECT_EQ(BuddyCount(), 1u);
  auto missing = RemReq(file, "zz");
  missing->AddMsgFlag(kMsgFlagSeqNo);
  missing->set_seqno(6);
  missing->set_seqdone(5);
  EXPECT_EQ(Remove(*missing), static_cast<int>(OrvuErr::NoDataAvailable));
  EXPECT_EQ(BuddyCount(), 1u);
  // The explicit length 3 keeps the NUL and the byte after it. Were the name cut at the NUL it
  // would be "b", which exists, so the next check makes sure that "b" still has its value.
  EXPECT_EQ(Remove(*RemReq(file, std::string("b\0c", 3))), static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_EQ(LocalValue(EidPath(dir, file), "b"), "w");

  // From here node 4 is the primary and this server the secondary, and requests marked as
  // forwarded arrive on a connection made as the buddy.
  rig_->SetGroup(4, 3);
  std::unique_ptr<StandardSocket> buddy = rig_->Connect(true, NodeType::kMds, 4);
  // Builds the removal as a primary would send it on: marked forwarded, with the original client
  // and nanosecond times. The four times differ in both seconds and nanoseconds, so a mix-up of
  // two fields would show.
  auto copy = [&](const std::string& name) {
    auto c = RemReq(file, name);
    c->AddMsgFlag(kMsgFlagForwarded);
    c->AddFeatureFlag(RemoveXAttrMsg::kFlagTimestampsNs);
    c->SetOrigin(NodeType::kClient, kClientId);
    c->entry_timestamps.btime = {1600000000, 1};
    c->entry_timestamps.ctime = {1600000001, 2};
    c->entry_timestamps.mtime = {1600000002, 3};
    c->entry_timestamps.atime = {1600000003, 4};
    return c;
  };
  size_t mark = log_.Read().size();
  // "a" was removed in the first half, so the secondary finds nothing; it logs the failure and
  // still answers 0.
  EXPECT_EQ(Remove(*copy("a"), buddy.get()), 0);
  EXPECT_NE(Since(mark).find("Failed to remove xattrs in slave. peer="), std::string::npos) << Since(mark);
  EXPECT_NE(Since(mark).find("refix to succ"), std::string::npos);
  EXPECT_EQ(Remove(*copy("b"), buddy.get()), 0);
  EXPECT_EQ(LocalValue(EidPath(dir, file), "b"), "<none>");
  const StatData after = FileStat(file);
  EXPECT_EQ(after.ctime, (StatTime{1600000001, 2}));
  EXPECT_EQ(after.mtime, (StatTime{1600000002, 3}));
  EXPECT_EQ(after.atime, (StatTime{1600000003, 4}));
  // Still the one message from the first half: the secondary does not forward what it was sent.
  EXPECT_EQ(BuddyCount(), 1u);
  // Six removals were sent: the first, its retry, the missing name, the name with a NUL and the
  // two copies. The counter rises for two of them.
  EXPECT_EQ(Ops(MetaOpCounter_RemoveXAttr), 2u) << "the primary's executions only";
}

// A directory's attribute lives on its dentries directory; the removal moves its change and
// modification times, and a mirrored one forwards them.
TEST_F(XAttrReadRemoveTest, RemoveOnDirectory) {
  // The plain directory goes first because the buddy's count is not reset between rounds: 0 after
  // the first, 1 after the second.
  for (bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored);
    const std::string id = mirrored ? "D-M" : "D-P";
    std::shared_ptr<DirInode> dir = NewDir(id, storetest::DirSpec{.mirrored = mirrored});
    MirroredTimestamps old;
    old.btime = old.ctime = old.mtime = old.atime = {1500000000, 0};
    ASSERT_EQ(dir->SetTimestamps(old), OrvuErr::OK);
    Set(DirEi(id, mirrored), "a", "v");
    // Set again because storing the attribute may move the times. With everything back at
    // 1500000000, a later time can come only from the removal.
    ASSERT_EQ(dir->SetTimestamps(old), OrvuErr::OK);
    ASSERT_EQ(Remove(*RemReq(DirEi(id, mirrored), "a")), 0);
    EXPECT_EQ(LocalValue(dir->dentry_cache().dentries_path(), "a"), "<none>");
    StatData st;
    dir->Stat(st, nullptr, nullptr);
    EXPECT_GT(st.ctime.sec, 1500000000);
    EXPECT_GT(st.mtime.sec, 1500000000);
    // The removal leaves the access time where it was.
    EXPECT_EQ(st.atime.sec, 1500000000);
    EXPECT_EQ(BuddyCount(), mirrored ? 1u : 0u);
    if (mirrored) {
      auto fwd = Forwarded(BuddyLast());
      ASSERT_NE(fwd, nullptr);
      EXPECT_EQ(fwd->entry_timestamps.mtime.sec, st.mtime.sec);
      EXPECT_EQ(fwd->entry_timestamps.mtime.nsec, st.mtime.nsec);
    }
  }
}

// The raw record read: only with the setting on; the bytes as stored; no way out of the metadata
// directory, neither by a path nor by a symbolic link.
TEST_F(XAttrReadRemoveTest, RecordRead) {
  EntryInfo file = NewFile(dir_, "f");
  const std::string eid_path = EidPath(dir_, file);
  // Yields the result and the bytes of one read. If the reply has another type the EXPECT has
  // already failed the test, and the InternalError pair merely lets it continue.
  auto read = [&](const std::string& path) {
    Reply r = Call(GetMdsXAttrMsg(path));
    auto* resp = dynamic_cast<GetMdsXAttrRespMsg*>(r.msg.get());
    EXPECT_NE(resp, nullptr) << path;
    return resp ? std::make_pair(resp->result, resp->value) : std::make_pair(OrvuErr::InternalError, std::vector<char>());
  };
  // A request path starts with a slash and is taken from the metadata directory, which is also the
  // working directory here; that is why the same relative path works for lgetxattr below.
  auto [off, off_value] = read("/" + eid_path);
  EXPECT_EQ(off, OrvuErr::NotSupported);
  EXPECT_TRUE(off_value.empty());

  rig_->app.cfg.enable_mds_record_read.value = true;
  // The buffer starts larger than needed and is cut to the length read, so the comparison covers
  // exactly the stored bytes.
  std::vector<char> stored(8192);
  const ssize_t n = lgetxattr(eid_path.c_str(), PersistFS::kRecordXattr, stored.data(), stored.size());
  ASSERT_GT(n, 0);
  stored.resize(static_cast<size_t>(n));
  auto [ok, value] = read("/" + eid_path);
  EXPECT_EQ(ok, OrvuErr::OK);
  EXPECT_EQ(value, stored);

  { std::ofstream("plain").flush(); }
  { std::ofstream("empty").flush(); }
  // A record of length zero is still present, so "/empty" gives OK with no bytes, while "/plain",
  // which has no record, gives NoDataAvailable.
  ASSERT_EQ(lsetxattr("empty", PersistFS::kRecordXattr, "", 0, 0), 0);
  // A record outside the metadata directory, reached by a link inside it.
  const std::string outside = ::testing::TempDir() + "orvu-outside-record";
  { std::ofstream(outside).flush(); }
  ASSERT_EQ(setxattr(outside.c_str(), PersistFS::kRecordXattr, "secret", 6, 0), 0);
  ASSERT_EQ(symlink(outside.c_str(), "link"), 0);
  ASSERT_EQ(mkdir("sub", 0755), 0);
  // This link points back to the metadata directory, so "/sub/up/empty" names a file that really
  // lies inside. It is refused all the same: a link on the way is enough, wherever it leads.
  ASSERT_EQ(symlink("..", "sub/up"), 0);
  // Paths without a leading slash, with a ".." part or with a NUL are refused as arguments, before
  // the question of what exists. The last path is 12 bytes long, and cut at its NUL it would be
  // "/empty", which can be read.
  const struct {
    std::string path;
    OrvuErr result;
  } cases[] = {
      {"/empty", OrvuErr::OK},
      {"/plain", OrvuErr::NoDataAvailable},
      {"/absent", OrvuErr::DontExist},
      {"/plain/x", OrvuErr::NotDir},
      {"/link", OrvuErr::InternalError},
      {"/sub/up/empty", OrvuErr::InternalError},
      {"plain", OrvuErr::InvalidArgument},
      {"/../" + outside, OrvuErr::InvalidArgument},
      {"/sub/..", OrvuErr::InvalidArgument},
      {std::string("/empty\0/../x", 12), OrvuErr::InvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [result, bytes] = read(c.path);
    EXPECT_EQ(result, c.result);
    // Holds for the successful row too, since the record of "/empty" has no bytes.
    EXPECT_TRUE(bytes.empty());
  }
  // This file lies in the shared temporary directory and not in the metadata directory, so the
  // test removes it itself.
  unlink(outside.c_str());
}

}  // namespace
