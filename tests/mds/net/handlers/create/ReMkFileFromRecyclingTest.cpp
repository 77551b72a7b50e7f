// Restoring a file from the recycle bin (2197) through the server's own acceptor, listener and
// factory (tests/mds/net/MirrorRig.h) over a real metadata store: local node 3 in mirror group 1
// with its scripted buddy 4. Files get into the bin the way the server puts them there, by the
// unlink handler (2007) under a path that names bin 7. The local road in a mirrored directory,
// what a half-done restore leaves for a repeat, the refusals and the receiving side of a restore
// sent by another metadata server with the attributes streamed behind it. Runs only inside the
// test network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/ReMkFileFromRecyclingMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/sock/SocketException.h"
#include "common/toolkit/ScopeGuard.h"
#include "mds/kv/RecycleKv.h"
#include "mds/net/handlers/create/ReMkFileFromRecyclingMsgEx.h"
#include "mds/storage/MdsXattr.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"

namespace {

using mirrorrig::Reply;
using testpeers::PeerAction;
using testpeers::PeerMsg;

constexpr uint32_t kClientId = 77;
constexpr uint32_t kGroup = 1;

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

template <class T>
void Put(std::vector<char>& out, T v) {
  const char* p = reinterpret_cast<const char*>(&v);
  out.insert(out.end(), p, p + sizeof(v));
}

struct Attr {
  std::string name;
  std::string value;
  bool operator==(const Attr&) const = default;
};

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

template <class M>
std::unique_ptr<M> Decoded(const std::vector<char>& bytes) {
  NetMessageFactory factory;
  std::unique_ptr<NetMessage> msg = factory.CreateMessage(bytes.data(), bytes.size());
  if (!msg || !dynamic_cast<M*>(msg.get())) return nullptr;
  return std::unique_ptr<M>(dynamic_cast<M*>(msg.release()));
}

class ReMkFileFromRecyclingTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    app_.node_id = 3;
    app_.group_id = kGroup;
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
    rig_->script.answer = [this](const PeerMsg& m) {
      if (m.header.msg_type == UnlinkFileMsg::kMsgType) return PeerAction::Reply(UnlinkFileRespMsg(0));
      if (m.header.msg_type == ReMkFileFromRecyclingMsg::kMsgType) {
        forwarded_.push_back(m.bytes);
        return PeerAction::Reply(ReMkFileFromRecyclingRespMsg(0));
      }
      return PeerAction::None();
    };
    client_ = rig_->Connect(false, NodeType::kClient, kClientId);
    dir_ = NewDir("D-M", storetest::DirSpec{.mirrored = true});
  }
  void TearDown() override {
    ReMkFileFromRecyclingMsgEx::unlink_inode_hook = nullptr;
    if (!rig_) return;
    client_.reset();
    peer_.reset();
    rig_.reset();
    Thread::SetCurrentApp(&app_);
    MetaStoreTest::TearDown();
  }

  // Runs f with the store's application current (the rig's works run on this thread too).
  template <class F>
  auto AsStore(F f) {
    AbstractApp* current = Thread::CurrentApp();
    Thread::SetCurrentApp(&app_);
    ScopeGuard restore([current] { Thread::SetCurrentApp(current); });
    return f();
  }

  // A file of the mirrored directory with attributes, unlinked by the server into bin 7.
  EntryInfo Recycled(const std::string& name, const std::vector<Attr>& attrs) {
    EntryInfo e = NewFile(dir_, name);
    app_.recycle_bins["/r/" + name] = 7;
    MakeParents(PersistFS::CalcInodePath(e.entry_id, true));
    AsStore([&] {
      for (const Attr& a : attrs) {
        EntryInfo target = e;
        EXPECT_EQ(MdsXattr::SetXattr(&target, a.name, std::vector<char>(a.value.begin(), a.value.end()), 0),
                  OrvuErr::OK);
      }
      return 0;
    });
    UnlinkFileMsg unlink;
    unlink.header().compat_flags = kCompatFlagDefault;
    unlink.pei = EntryInfo(kGroup, "root", "D-M", "d", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
    unlink.name = name;
    unlink.fe.path = "/r/" + name;
    unlink.AddFeatureFlag(UnlinkFileMsg::kFlagLinkAware | UnlinkFileMsg::kFlagFileEvent);
    EXPECT_EQ(Call(unlink), 0);
    EXPECT_TRUE(Exists(PersistFS::CalcInodePath(e.entry_id, true)));
    recycle::RecycleKv rec;
    EXPECT_EQ(kv_->RecycleExist(e.entry_id, rec), OrvuErr::OK);
    return e;
  }

  ReMkFileFromRecyclingMsg Req(const EntryInfo& e, uint32_t node_id = kGroup) {
    ReMkFileFromRecyclingMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.target_node_id = node_id;
    req.ei = EntryInfo(kGroup, "D-M", e.entry_id, e.file_name, DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);
    req.file = e.file_name;
    req.deletion_time = 42;  // the record's own time wins
    return req;
  }
  int Call(const NetMessage& msg, StandardSocket* sock = nullptr) {
    Reply r = rig_->Call(sock ? sock : client_.get(), msg);
    return r.msg ? static_cast<int>(r.code()) : -1;
  }
  // Sends the request and the stream behind it from node 4 at its registered address.
  Reply FromServer(const ReMkFileFromRecyclingMsg& req, const std::vector<char>& extra) {
    if (!peer_) peer_ = rig_->Connect(true, NodeType::kMds, 4);
    rig_->Send(peer_.get(), req);
    StandardSocket* sock = peer_.get();
    std::thread sender([sock, &extra] {
      try {
        if (!extra.empty()) sock->Send(extra.data(), extra.size(), 0);
      } catch (const std::exception&) {
        // The server stopped reading and closed.
      }
    });
    rig_->box.RunNext();
    Reply r = rig_->Read(peer_.get());
    sender.join();
    return r;
  }
  bool PeerClosed() {
    char byte = 0;
    try {
      return peer_->RecvT(&byte, 1, 0, 500) <= 0;
    } catch (const SocketTimeoutException&) {
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }
  std::string EidOf(std::shared_ptr<DirInode>& dir, const std::string& name) {
    auto [err, d] = dir->GetDentry(name);
    return err == OrvuErr::OK && d ? d->eid() : "<none>";
  }
  std::vector<Attr> AttrsOf(std::shared_ptr<DirInode>& dir, const std::string& dir_id, const std::string& name) {
    return AsStore([&] {
      std::vector<Attr> out;
      auto [err, d] = dir->GetDentry(name);
      if (err != OrvuErr::OK || !d) return out;
      EntryInfo ei = d->FetchEi(dir_id);
      xattr::ListResult listed = MdsXattr::ListXattr(&ei);
      for (const std::string& n : listed.names) {
        xattr::ValueResult v = MdsXattr::GetXattr(&ei, n, 65536);
        out.push_back({n, std::string(v.value.begin(), v.value.end())});
      }
      std::sort(out.begin(), out.end(), [](const Attr& a, const Attr& b) { return a.name < b.name; });
      return out;
    });
  }
  bool InBin(const std::string& eid) {
    recycle::RecycleKv rec;
    return kv_->RecycleExist(eid, rec) == OrvuErr::OK;
  }
  bool InodeFile(const std::string& eid) { return Exists(PersistFS::CalcInodePath(eid, true)); }
  std::string Since(size_t mark) { return log_.Read().substr(mark); }

  std::unique_ptr<mirrorrig::Rig> rig_;
  std::unique_ptr<StandardSocket> client_;
  std::unique_ptr<StandardSocket> peer_;
  std::shared_ptr<DirInode> dir_;
  std::vector<std::vector<char>> forwarded_;
};

// The local road on the primary: the file is back under its name, inlined, with both
// attributes; its inode file and its records are gone; the secondary got the request once,
// with the record's deletion time in place of the requester's.
TEST_F(ReMkFileFromRecyclingTest, RestoresLocallyWithAttributesAndForwardsTheRecordsTime) {
  const EntryInfo f = Recycled("f", {{"color", "red"}, {"size", "xl"}});
  recycle::RecycleKv rec;
  ASSERT_EQ(kv_->RecycleExist(f.entry_id, rec), OrvuErr::OK);
  ASSERT_NE(rec.del_time, 42u);
  EXPECT_EQ(EidOf(dir_, "f"), "<none>");

  ReMkFileFromRecyclingMsg req = Req(f);
  req.AddMsgFlag(kMsgFlagSeqNo);
  req.set_seqno(3);
  ASSERT_EQ(Call(req), 0) << log_.Read();
  EXPECT_EQ(EidOf(dir_, "f"), f.entry_id);
  auto [err, dentry] = dir_->GetDentry("f");
  ASSERT_EQ(err, OrvuErr::OK);
  EXPECT_TRUE(dentry->IsInlined());
  EXPECT_EQ(AttrsOf(dir_, "D-M", "f"), (std::vector<Attr>{{"color", "red"}, {"size", "xl"}}));
  EXPECT_FALSE(InodeFile(f.entry_id));
  EXPECT_FALSE(InBin(f.entry_id));

  ASSERT_EQ(forwarded_.size(), 1u);
  auto fwd = Decoded<ReMkFileFromRecyclingMsg>(forwarded_[0]);
  ASSERT_NE(fwd, nullptr);
  EXPECT_TRUE(fwd->IsForwarded());
  EXPECT_EQ(fwd->deletion_time, rec.del_time);
  EXPECT_FALSE(fwd->inode_attached);
  EXPECT_EQ(fwd->target_node_id, kGroup);

  // The retry of the same number: the saved answer, nothing forwarded again.
  EXPECT_EQ(Call(req), 0);
  EXPECT_EQ(forwarded_.size(), 1u);
  // A new restore of the same file: no record any more.
  const size_t mark = log_.Read().size();
  EXPECT_EQ(Call(Req(f)), static_cast<int>(OrvuErr::DontExist));
  EXPECT_NE(Since(mark).find("Failed to fetch kv eid=" + f.entry_id), std::string::npos);
}

// The inode file cannot go (here: refused as for an open file): the dentry stays, and so do the
// inode file and the records. The repeat finds its own dentry and completes the restore; the
// name held by another file gives the restore the name with the deletion time appended.
TEST_F(ReMkFileFromRecyclingTest, ARepeatCompletesAHalfDoneRestore) {
  const EntryInfo f = Recycled("f", {{"a", "1"}});
  ReMkFileFromRecyclingMsgEx::unlink_inode_hook = [] { return OrvuErr::InUse; };
  const size_t mark = log_.Read().size();
  EXPECT_EQ(Call(Req(f)), static_cast<int>(OrvuErr::InUse));
  EXPECT_NE(Since(mark).find("Failed to Remove inode from recycling err=InUse"), std::string::npos);
  EXPECT_EQ(EidOf(dir_, "f"), f.entry_id);
  EXPECT_TRUE(InodeFile(f.entry_id));
  EXPECT_TRUE(InBin(f.entry_id));
  EXPECT_TRUE(forwarded_.empty()) << "a failed restore is not forwarded";

  ReMkFileFromRecyclingMsgEx::unlink_inode_hook = nullptr;
  EXPECT_EQ(Call(Req(f)), 0);
  EXPECT_EQ(EidOf(dir_, "f"), f.entry_id);
  EXPECT_EQ(AttrsOf(dir_, "D-M", "f"), (std::vector<Attr>{{"a", "1"}}));
  EXPECT_FALSE(InodeFile(f.entry_id));
  EXPECT_FALSE(InBin(f.entry_id));

  const EntryInfo g = Recycled("g", {});
  recycle::RecycleKv rec;
  ASSERT_EQ(kv_->RecycleExist(g.entry_id, rec), OrvuErr::OK);
  const EntryInfo other = NewFile(dir_, "g");
  EXPECT_EQ(Call(Req(g)), 0);
  EXPECT_EQ(EidOf(dir_, "g"), other.entry_id);
  EXPECT_EQ(EidOf(dir_, "g." + std::to_string(rec.del_time)), g.entry_id);
}

// What ends a restore before anything changes, and a record whose inode is gone.
TEST_F(ReMkFileFromRecyclingTest, HeldInodesGoneInodesAndTheXattrSetting) {
  const EntryInfo held = Recycled("held", {{"a", "1"}});
  {
    // Another request holds the recycled inode.
    EntryInfo e = Req(held).ei;
    FileRefOut ref = store_->RefFile(&e, false, true, true, false, false);
    ASSERT_NE(ref.file, nullptr);
    const size_t mark = log_.Read().size();
    EXPECT_EQ(Call(Req(held)), static_cast<int>(OrvuErr::InUse));
    EXPECT_NE(Since(mark).find("File is referenced eid=" + held.entry_id), std::string::npos);
    EXPECT_EQ(ref.file->exclusive_tid(), 0u) << "the ownership was not taken";
  }
  EXPECT_EQ(EidOf(dir_, "held"), "<none>");
  EXPECT_TRUE(InodeFile(held.entry_id));
  EXPECT_TRUE(InBin(held.entry_id));

  // The inode file went elsewhere: the records are dropped and the request succeeds.
  const EntryInfo lost = Recycled("lost", {});
  ASSERT_EQ(::unlink(PersistFS::CalcInodePath(lost.entry_id, true).c_str()), 0);
  const size_t mark = log_.Read().size();
  EXPECT_EQ(Call(Req(lost)), 0);
  EXPECT_NE(Since(mark).find("Failed to ref file. err=DontExist"), std::string::npos);
  EXPECT_FALSE(InBin(lost.entry_id));
  EXPECT_EQ(EidOf(dir_, "lost"), "<none>");

  // Without client attributes the file comes back bare.
  rig_->app.cfg.enable_client_xattr.value = false;
  EXPECT_EQ(Call(Req(held)), 0);
  EXPECT_EQ(EidOf(dir_, "held"), held.entry_id);
  EXPECT_TRUE(AttrsOf(dir_, "D-M", "held").empty());
  EXPECT_FALSE(InBin(held.entry_id));

  // Ids and names that would leave the tree never reach it.
  ReMkFileFromRecyclingMsg hostile = Req(held);
  hostile.ei.parent_entry_id = "../D-M";
  EXPECT_EQ(Call(hostile), static_cast<int>(OrvuErr::InvalidArgument));
  hostile = Req(held);
  hostile.file = "../x";
  EXPECT_EQ(Call(hostile), static_cast<int>(OrvuErr::InvalidArgument));
}

// A file recycled while open: while it stays open the restore finds it held and changes
// nothing; after its last close the restore brings it back and drops its inode file and records.
TEST_F(ReMkFileFromRecyclingTest, AFileRecycledWhileOpenComesBackAfterItsClose) {
  EntryInfo e = NewFile(dir_, "open");
  app_.recycle_bins["/r/open"] = 7;
  MakeParents(PersistFS::CalcInodePath(e.entry_id, true));
  FileRefOut held = store_->RefFile(dir_, &e, true, false);
  ASSERT_NE(held.file, nullptr);
  ASSERT_TRUE(held.file->MarkOpen(2));
  UnlinkFileMsg unlink;
  unlink.header().compat_flags = kCompatFlagDefault;
  unlink.pei = EntryInfo(kGroup, "root", "D-M", "d", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  unlink.name = "open";
  unlink.fe.path = "/r/open";
  unlink.AddFeatureFlag(UnlinkFileMsg::kFlagLinkAware | UnlinkFileMsg::kFlagFileEvent);
  ASSERT_EQ(Call(unlink), 0);
  recycle::RecycleKv rec;
  ASSERT_EQ(kv_->RecycleExist(e.entry_id, rec), OrvuErr::OK);
  ASSERT_TRUE(rec.in_use);

  const size_t mark = log_.Read().size();
  EXPECT_EQ(Call(Req(e)), static_cast<int>(OrvuErr::InUse));
  EXPECT_NE(Since(mark).find("File is referenced eid=" + e.entry_id), std::string::npos) << Since(mark);
  EXPECT_EQ(EidOf(dir_, "open"), "<none>");
  EXPECT_TRUE(InBin(e.entry_id));

  EntryInfo gone = e;
  ASSERT_EQ(held.file->MarkClose(&gone, 2), OrvuErr::OK);
  held = FileRefOut();
  EXPECT_EQ(Call(Req(e)), 0) << log_.Read().substr(mark);
  EXPECT_EQ(EidOf(dir_, "open"), e.entry_id);
  EXPECT_FALSE(InodeFile(e.entry_id));
  EXPECT_FALSE(InBin(e.entry_id));
}

// The receiving side: another metadata server sends the inode record and streams the
// attributes; the dentry lands in an unmirrored directory of this server with them. A stream
// whose sender gave up, a stream past the caps, a record of another entry and a client that
// claims to be a server restore nothing.
TEST_F(ReMkFileFromRecyclingTest, ReceivingSideTakesTheRecordAndTheStream) {
  std::shared_ptr<DirInode> src = NewDir("D-SRC");
  std::shared_ptr<DirInode> dst = NewDir("D-U");
  EntryInfo file = NewFile(src, "f");
  std::vector<char> record(FileInode::kInodeBufLen);
  {
    FileRefOut ref = store_->RefFile(src, &file, false, false);
    ASSERT_NE(ref.file, nullptr);
    auto [err, len] = ref.file->EncodeSelf(record.data(), static_cast<unsigned>(record.size()), false, false);
    ASSERT_EQ(err, OrvuErr::OK);
    record.resize(len);
  }
  auto remote = [&](const std::string& name) {
    ReMkFileFromRecyclingMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.set_user_id(0xFFFFFFFF);
    req.AddFeatureFlag(ReMkFileFromRecyclingMsg::kFlagXattrsFollow);
    req.target_node_id = 3;
    req.inode_attached = true;
    req.ei = EntryInfo(3, "D-U", file.entry_id, name, DirEntryType::kRegularFile, 0);
    req.file = name;
    req.inode = record;
    req.deletion_time = 1700000000000;
    return req;
  };

  Reply r = FromServer(remote("r"), Stream({{"color", "red"}, {"empty", ""}}));
  ASSERT_EQ(r.type(), ReMkFileFromRecyclingRespMsg::kMsgType) << r.text();
  EXPECT_EQ(r.code(), 0u);
  EXPECT_FALSE(PeerClosed());
  EXPECT_EQ(EidOf(dst, "r"), file.entry_id);
  EXPECT_EQ(AttrsOf(dst, "D-U", "r"), (std::vector<Attr>{{"color", "red"}, {"empty", ""}}));

  struct Case {
    const char* what;
    std::vector<char> stream;
    uint16_t reply_type;
    uint32_t code;
  };
  std::vector<char> gave_up = Stream({{"a", "1"}}, false);
  Put<uint32_t>(gave_up, 0xFFFFFFFFu);
  const Case cases[] = {
      {"sender gave up", gave_up, SpecialRespMsg::kMsgType, 1},
      {"long name", Stream({{std::string(256, 'n'), "v"}}), ReMkFileFromRecyclingRespMsg::kMsgType,
       static_cast<uint32_t>(OrvuErr::NumericalValueOutOfRange)},
  };
  for (const Case& c : cases) {
    peer_.reset();
    Reply bad = FromServer(remote("s"), c.stream);
    EXPECT_EQ(bad.type(), c.reply_type) << c.what;
    EXPECT_EQ(bad.code(), c.code) << c.what;
    if (c.reply_type == SpecialRespMsg::kMsgType) {
      EXPECT_EQ(bad.text(), "Rpc with osds need retry") << c.what;
    }
    EXPECT_TRUE(PeerClosed()) << c.what;
    EXPECT_EQ(EidOf(dst, "s"), "<none>") << c.what;
  }

  // The record names another entry than the request.
  peer_.reset();
  ReMkFileFromRecyclingMsg other = remote("t");
  other.ei.entry_id = "F-OTHER";
  Reply mismatched = FromServer(other, Stream({}));
  EXPECT_EQ(mismatched.code(), static_cast<uint32_t>(OrvuErr::InvalidArgument));
  EXPECT_EQ(EidOf(dst, "t"), "<none>");

  // A receiving master passes the request, its record and the attributes on to its secondary.
  peer_.reset();
  ReMkFileFromRecyclingMsg mirrored = remote("m");
  mirrored.target_node_id = kGroup;
  mirrored.ei = EntryInfo(kGroup, "D-M", file.entry_id, "m", DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);
  const std::vector<Attr> one = {{"color", "0123456789abcdefghi"}};  // a stream of 40 bytes
  ASSERT_EQ(Stream(one).size(), kMsgHeaderLen);
  Reply passed = FromServer(mirrored, Stream(one));
  EXPECT_EQ(passed.code(), 0u) << passed.text();
  EXPECT_EQ(EidOf(dir_, "m"), file.entry_id);
  EXPECT_EQ(AttrsOf(dir_, "D-M", "m"), one);
  ASSERT_EQ(forwarded_.size(), 1u);
  auto fwd = Decoded<ReMkFileFromRecyclingMsg>(forwarded_[0]);
  ASSERT_NE(fwd, nullptr);
  EXPECT_TRUE(fwd->inode_attached);
  EXPECT_TRUE(fwd->IsFeatureFlagSet(ReMkFileFromRecyclingMsg::kFlagXattrsFollow));
  EXPECT_EQ(fwd->inode, record);
  // The buddy frames whatever it reads: a stream of one header's length arrives as one
  // "message" whose length field is the first name's length.
  std::vector<char> streamed;
  for (int i = 0; i < 250 && streamed.empty(); ++i) {
    for (const PeerMsg& m : rig_->buddy_peer->received()) {
      if (m.header.msg_len < kMsgHeaderLen) streamed = m.bytes;
    }
    if (streamed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(streamed, Stream(one)) << "the values as the restored entry holds them";

  // A client is no metadata server: refused before the stream is read, the connection closed.
  const size_t mark = log_.Read().size();
  ReMkFileFromRecyclingMsg claimed = remote("u");
  claimed.ClearFeatureFlag(ReMkFileFromRecyclingMsg::kFlagXattrsFollow);
  EXPECT_EQ(Call(claimed), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_NE(Since(mark).find("Refused ReMkFileFromRecyclingMsg from unknown sender="), std::string::npos)
      << Since(mark);
  EXPECT_EQ(EidOf(dst, "u"), "<none>");
}

}  // namespace
