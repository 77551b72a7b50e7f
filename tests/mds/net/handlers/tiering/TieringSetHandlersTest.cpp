// The tiering setters (1155, 1190, 1186) through the server's own acceptor, listener and
// factory (tests/mds/net/MirrorRig.h) over a real metadata store and database: local node 3,
// unmirrored entries, requests from a registered metadata server's address (127.0.0.1) unless a
// case says otherwise. Runs only inside the test network namespace.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/net/message/TieringSetMsgs.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/S3FileLog.h"
#include "mds/storage/StoreSys.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"

namespace {

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

class TieringSetHandlersTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    app_.node_id = 3;
    app_.group_id = 1;
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
    mds_ = rig_->Connect(true, NodeType::kMds, 4);
    dir_ = NewDir("D-7");
  }
  void TearDown() override {
    if (!rig_) return;
    storesys::SetFaultHook(nullptr);
    dir_.reset();
    mds_.reset();
    rig_.reset();
    Thread::SetCurrentApp(&app_);
    MetaStoreTest::TearDown();
  }

  // -1: no reply (the connection was closed).
  int Call(const NetMessage& msg, StandardSocket* sock = nullptr) {
    try {
      mirrorrig::Reply r = rig_->Call(sock != nullptr ? sock : mds_.get(), msg);
      return r.msg ? static_cast<int>(r.code()) : -1;
    } catch (const std::exception&) {
      return -1;
    }
  }
  EntryInfo DirEi(const std::string& id) {
    return EntryInfo(3, "root", id, id, DirEntryType::kDirectory, 0);
  }
  std::unique_ptr<SetDirTieringMsg> DirReq(uint32_t tid, uint32_t link, uint16_t flags = 0) {
    auto m = std::make_unique<SetDirTieringMsg>();
    m->header().compat_flags = kCompatFlagDefault;
    m->tiering_id = tid;
    m->link = link;
    m->ei = DirEi("D-7");
    m->set_feature_flags(flags);
    return m;
  }
  std::shared_ptr<FileInode> FileOf(EntryInfo& e) {
    FileRefOut ref = store_->RefFile(dir_, &e, true, false);
    EXPECT_NE(ref.file, nullptr);
    return ref.file;
  }
  // The file's S3 file-log attribute under its tiering rule, or "" when absent.
  std::string S3Attr(const std::string& eid, uint32_t tid, const std::string& key_of) {
    const kv::S3FileId id(eid, tid, 0);
    const std::string key = key_of == "status" ? MetaKV::GenS3FileStatusKey(id) : MetaKV::GenS3FileParentIDKey(id);
    std::string v;
    return kv_->Get(kv::kCfS3File, key, &v) == OrvuErr::OK ? v : "";
  }
  uint32_t DirTiering() {
    std::shared_lock lock(dir_->lock());
    return dir_->disk_inode().tiering_id;
  }
  uint32_t DirLink() {
    std::shared_lock lock(dir_->lock());
    return dir_->disk_inode().s3link_id;
  }

  std::unique_ptr<mirrorrig::Rig> rig_;
  std::unique_ptr<StandardSocket> mds_;
  std::shared_ptr<DirInode> dir_;
};

TEST_F(TieringSetHandlersTest, DirectoryBindingAndChunkSizeRaise) {
  ASSERT_EQ(dir_->GetStripePatternClone()->chunk_size(), 1u << 20);
  EXPECT_EQ(Call(*DirReq(7, 0)), 0);
  EXPECT_EQ(DirTiering(), 7u);
  EXPECT_EQ(dir_->GetStripePatternClone()->chunk_size(), 67108864u);
  // A later file takes the rule over.
  EntryInfo f = NewFile(dir_, "later", 67108864);
  EXPECT_EQ(FileOf(f)->disk_inode().tiering_id, 7u);

  // Both ids without the clear bit: only the tiering id is stored.
  EXPECT_EQ(Call(*DirReq(8, 5)), 0);
  EXPECT_EQ(DirTiering(), 8u);
  EXPECT_EQ(DirLink(), 0u);
  // The clear bit zeroes both, even with both given.
  EXPECT_EQ(Call(*DirReq(0, 5)), 0);
  EXPECT_EQ(DirLink(), 5u);
  EXPECT_EQ(Call(*DirReq(9, 6, SetDirTieringMsg::kFlagClear)), 0);
  EXPECT_EQ(DirTiering(), 0u);
  EXPECT_EQ(DirLink(), 0u);

  // Feature bit 2 is refused before any handler runs: no reply, nothing changed.
  std::unique_ptr<StandardSocket> other = rig_->Connect(true, NodeType::kMds, 4);
  EXPECT_EQ(Call(*DirReq(7, 0, 0x2), other.get()), -1);
  EXPECT_EQ(DirTiering(), 0u);
}

TEST_F(TieringSetHandlersTest, SendersOtherThanMgrOrMdsAreRefused) {
  std::unique_ptr<StandardSocket> client = rig_->Connect(false, NodeType::kClient, 77);
  const size_t mark = log_.Read().size();
  EXPECT_EQ(Call(*DirReq(7, 0), client.get()), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_EQ(DirTiering(), 0u);
  EntryInfo f = NewFile(dir_, "f");
  SetFileHotSizeMsg hot;
  hot.header().compat_flags = kCompatFlagDefault;
  hot.ei = f;
  hot.hot_size = 1;
  EXPECT_EQ(Call(hot, client.get()), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_EQ(FileOf(f)->disk_inode().hot_size, 0u);
  // A forwarded copy from anyone but the buddy.
  hot.set_msg_flags(kMsgFlagForwarded);
  hot.SetOrigin(NodeType::kClient, 77);
  EXPECT_EQ(Call(hot, client.get()), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_NE(log_.Read().substr(mark).find("Refused SetFileHotSizeMsg from unknown sender="), std::string::npos);
}

TEST_F(TieringSetHandlersTest, HotSizeLayerAndS3FileLog) {
  dir_.reset();
  dir_ = NewDir("D-R7", storetest::DirSpec{false, 7, 0});
  // A rule's directory refuses chunks below 5 MiB.
  constexpr uint32_t kChunk = 67108864;
  EntryInfo f = NewFile(dir_, "f", kChunk);
  SetFileHotSizeMsg m;
  m.header().compat_flags = kCompatFlagDefault;
  m.ei = f;
  m.ei.parent_entry_id = "D-R7";
  m.hot_size = 0;
  EXPECT_EQ(Call(m), 0);
  EXPECT_NE(FileOf(f)->disk_inode().tiering_layer, 3u);
  EXPECT_EQ(S3Attr(f.entry_id, 7, "status"), "");

  m.hot_size = 1;
  EXPECT_EQ(Call(m), 0);
  EXPECT_EQ(FileOf(f)->disk_inode().hot_size, 1u);
  EXPECT_EQ(FileOf(f)->disk_inode().tiering_layer, 3u);
  EXPECT_NE(S3Attr(f.entry_id, 7, "status"), "");
  EXPECT_NE(S3Attr(f.entry_id, 7, "parent"), "");

  // A file with writers: layer 3, no entry.
  EntryInfo w = NewFile(dir_, "w", kChunk);
  std::shared_ptr<FileInode> wf = FileOf(w);
  ASSERT_TRUE(wf->MarkOpen(2));
  m.ei = w;
  EXPECT_EQ(Call(m), 0);
  EXPECT_EQ(wf->disk_inode().tiering_layer, 3u);
  EXPECT_EQ(S3Attr(w.entry_id, 7, "status"), "");

  // A failed save leaves the inode as it was, in memory too.
  EntryInfo g = NewFile(dir_, "g", kChunk);
  m.ei = g;
  m.hot_size = 9;
  storesys::SetFaultHook([](storesys::Call call, const std::string&) {
    return call == storesys::Call::kSetxattr || call == storesys::Call::kFsetxattr || call == storesys::Call::kOpen
               ? ENOSPC
               : 0;
  });
  EXPECT_NE(Call(m), 0);
  storesys::SetFaultHook(nullptr);
  EXPECT_EQ(FileOf(g)->disk_inode().hot_size, 0u);
}

TEST_F(TieringSetHandlersTest, FileS3InfoKeepsWhatIsEmptyAndTheS3Size) {
  EntryInfo f = NewFile(dir_, "f");
  std::shared_ptr<FileInode> file = FileOf(f);
  {
    std::unique_lock lock(file->inode_lock());
    file->disk_inode().etag = "old";
    file->disk_inode().s3_key = "oldkey";
    file->disk_inode().s3_size = 4096;
    file->disk_inode().tiering_layer = 2;
  }
  auto req = [&](uint32_t layer, std::string etag, std::string key) {
    SetFileS3InfoMsg m;
    m.header().compat_flags = kCompatFlagDefault;
    m.ei = f;
    m.layer = layer;
    m.etag = std::move(etag);
    m.s3_key = std::move(key);
    return m;
  };
  // Old layer 2: the S3 size stays; empty etag and key keep the stored ones.
  EXPECT_EQ(Call(req(3, "", "")), 0);
  EXPECT_EQ(file->disk_inode().etag, "old");
  EXPECT_EQ(file->disk_inode().s3_key, "oldkey");
  EXPECT_EQ(file->disk_inode().s3_size, 4096u);
  EXPECT_EQ(file->disk_inode().tiering_layer, 3u);
  // Old layer 3 keeps it too; from any other layer it becomes 0.
  EXPECT_EQ(Call(req(0, "e1", "k1")), 0);
  EXPECT_EQ(file->disk_inode().s3_size, 4096u);
  EXPECT_EQ(file->disk_inode().etag, "e1");
  EXPECT_EQ(Call(req(2, "", "")), 0);
  EXPECT_EQ(file->disk_inode().s3_size, 0u);

  // Both bits with an empty key: the record is written under the empty key.
  SetFileS3InfoMsg link = req(2, "", "");
  link.set_feature_flags(SetFileS3InfoMsg::kFlagPath | SetFileS3InfoMsg::kFlagKey);
  link.path = "/bucket/f";
  EXPECT_EQ(Call(link), 0);
  std::string v;
  EXPECT_EQ(kv_->Get(kv::kCfLinkExport, "", &v), OrvuErr::OK);
  EXPECT_EQ(v, "/bucket/f");

  // A failed save: InvalidArgument and the inode unchanged in memory.
  storesys::SetFaultHook([](storesys::Call call, const std::string&) {
    return call == storesys::Call::kSetxattr || call == storesys::Call::kFsetxattr || call == storesys::Call::kOpen
               ? ENOSPC
               : 0;
  });
  EXPECT_EQ(Call(req(3, "e2", "k2")), static_cast<int>(OrvuErr::InvalidArgument));
  storesys::SetFaultHook(nullptr);
  EXPECT_EQ(file->disk_inode().etag, "e1");
  EXPECT_EQ(file->disk_inode().s3_key, "k1");
  EXPECT_EQ(file->disk_inode().tiering_layer, 2u);
}

}  // namespace
