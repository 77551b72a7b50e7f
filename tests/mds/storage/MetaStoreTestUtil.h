// Fixture of the metadata-store tests: a real store over a real metadata directory and database,
// directories made through MakeDir and files through MakeFile.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "StoreTestUtil.h"
#include "common/net/message/Decoder.h"
#include "common/net/message/StripePattern.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"

namespace storetest {

struct DirSpec {
  bool mirrored = false;
  uint32_t tiering_id = 0;
  uint32_t link_id = 0;
  uint64_t project_id = 0;
  uint32_t uid = 1000;
};

class MetaStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    app_.store = store_.get();
  }
  void TearDown() override {
    app_.store = nullptr;
    store_.reset();
    StoreTest::TearDown();
  }

  // A directory on disk (MetaStore::MakeDir), referenced through the store.
  std::shared_ptr<DirInode> NewDir(const std::string& id, DirSpec spec = {}) {
    std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    DirInode d(id, 040755, spec.uid, 100, app_.node_id, spec.tiering_id, spec.link_id, *p, spec.mirrored, false, false,
               spec.project_id);
    d.SetParentInfo("root", app_.node_id);
    MakeParents(PersistFS::CalcDirDentriesPath(id, spec.mirrored));
    MakeParents(PersistFS::CalcInodePath(id, spec.mirrored));
    EXPECT_EQ(store_->MakeDir(d), OrvuErr::OK);
    DirRefOut ref = store_->RefDir(id, spec.mirrored, true, false);
    EXPECT_NE(ref.dir, nullptr) << OrvuErrToStr(ref.err);
    return ref.dir;
  }

  static std::unique_ptr<StripePattern> Raid0(uint32_t chunk, std::vector<uint16_t> targets = {101}) {
    std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, chunk, 1, 1);
    p->MutableStripeOsds() = std::move(targets);
    return p;
  }

  static CreateFileInfo FileInfo(const std::string& name, int32_t mode = 0100644) {
    CreateFileInfo info;
    info.name = name;
    info.uid = 1000;
    info.gid = 100;
    info.mode = mode;
    info.umask = 0;
    info.create_time = StatTime{1700000000, 5};
    return info;
  }

  // A regular file made by MakeFile; its entry.
  EntryInfo NewFile(std::shared_ptr<DirInode>& dir, const std::string& name, uint32_t chunk = 1 << 20) {
    CreateFileInfo info = FileInfo(name);
    EntryInfo entry;
    EXPECT_EQ(store_->MakeFile(dir, &info, Raid0(chunk), &entry, nullptr), OrvuErr::OK);
    return entry;
  }

  // Makes the file's inode a record of its own in the inode tree, its dentry no longer inlined
  // (as a hard link or an unlink of an open file leaves it).
  void Separate(std::shared_ptr<DirInode>& dir, EntryInfo& e) {
    auto [err, raw] = FileInode::CreateFromEi(&e, true, false);
    ASSERT_EQ(err, OrvuErr::OK);
    std::unique_ptr<FileInode> inode(raw);
    MakeParents(PersistFS::CalcInodePath(e.entry_id, false));
    inode->SetIsInlined(false);
    PersistFS::Context ctx;
    ctx.mirrored = false;
    char buf[FileInode::kInodeBufLen];
    auto [encErr, len] = inode->EncodeSelf(buf, sizeof(buf), false, false);
    ASSERT_EQ(encErr, OrvuErr::OK);
    ctx.buf = buf;
    ctx.buf_len = len;
    ASSERT_EQ(PersistFS::CreateInodeEid(ctx, e.entry_id), OrvuErr::OK);
    auto [derr, dentry] = dir->GetDentry(e.file_name);
    ASSERT_EQ(derr, OrvuErr::OK);
    dentry->set_feature_flags(dentry->feature_flags() & ~DiskDentry::kFlagInlined);
    ASSERT_EQ(dentry->Save(dir->dentry_cache().dentries_path(), false), OrvuErr::OK);
    e.flags &= ~EntryInfo::kFlagInlined;
  }
  // Moves the inode of an inlined file out of its dentry into its own inode file, as an unlink
  // of an open file or a hard link leaves it; the entry still says inlined.
  void SeparateInode(std::shared_ptr<DirInode>& dir, EntryInfo& file) {
    auto [err, raw] = FileInode::CreateFromEi(&file, true, false);
    ASSERT_EQ(err, OrvuErr::OK);
    std::unique_ptr<FileInode> inode(raw);
    const std::string inodePath = PersistFS::CalcInodePath(file.entry_id, false);
    MakeParents(inodePath);
    { std::ofstream(inodePath).flush(); }
    inode->SetIsInlined(false);
    ASSERT_EQ(inode->SaveToDisk(&file, false), OrvuErr::OK);
    const std::string eidPath = PersistFS::CalcDentryEidPath(dir->dentry_cache().dentries_path(), file.entry_id);
    ASSERT_EQ(unlink(eidPath.c_str()), 0);
  }
  std::string Value(kv::MdsCf cf, const std::string& key) {
    std::string v;
    OrvuErr err = kv_->Get(cf, key, &v);
    return err == OrvuErr::OK ? v : "<" + std::string(OrvuErrToStr(err)) + ">";
  }
  bool Has(kv::MdsCf cf, const std::string& key) { return Value(cf, key)[0] != '<'; }
  // The keys of a family (up to 1000) that start with prefix.
  std::vector<std::string> Keys(kv::MdsCf cf, const std::string& prefix = "") {
    std::string start = prefix;
    bool more = false;
    LocalKV::KeyValueList out;
    EXPECT_EQ(kv_->GetBatch(cf, 1000, start, more, out, ""), OrvuErr::OK);
    std::vector<std::string> keys;
    for (const auto& [key, value] : out) {
      if (key.compare(0, prefix.size(), prefix) == 0) keys.push_back(key);
    }
    return keys;
  }
  DisposalEntry Disposal(kv::MdsCf cf, const std::string& eid) {
    std::string v = Value(cf, eid);
    DisposalEntry e;
    Decoder dec(v.data(), v.size());
    DisposalEntry::Encode(&e, dec);
    EXPECT_TRUE(dec.Good()) << eid;
    return e;
  }

  std::unique_ptr<MetaStore> store_ = std::make_unique<MetaStore>(1024000);
};

}  // namespace storetest
