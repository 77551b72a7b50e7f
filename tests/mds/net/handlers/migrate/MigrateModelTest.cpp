// File migrations against a model, over random steps through the server's own handlers, a real
// metadata store and the test storage server (CreateMigrateRig.h), whose chunk store holds each
// file's chunk data. Files of one to four stripes of 64 KiB with data on their targets, some with
// a second name in their directory (inlined inode) or in another one (rof inode), some with an
// extended attribute, are migrated (2181) to random free targets while the storage server fails
// a copy (an error, a dropped connection), answers late, stays silent until its connection goes,
// or fails the removal of chunk files; and while a migration copies, a move into the other
// directory (which interrupts it), a truncation (2019, refused for a striped file), a mode
// change, an attribute, a stat, an open, an unlink of a second name, another migration or a
// resync start reaches the same file. Between migrations the files are renamed, changed, opened
// and closed, their names go, migrations are refused, and the store is opened afresh. After every
// step each named file must keep its id, size, mode, link count and attribute, its pattern must
// name the model's targets (kind and chunk size kept), and its chunk data must be on those
// targets and nowhere else but where a failed removal was logged; a failed migration leaves the
// old targets, a successful one moved every moved position, and the answer says which it was.
// ORVU_MIGRATE_MODEL_SEED=<n> runs that one seed alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/net/message/Decoder.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MigrateChunkFileMsg.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/UnlinkLocalFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StringTk.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/net/handlers/migrate/CreateMigrateRig.h"
#include "tests/support/FileUses.h"

namespace migratemodel {

using migraterig::CreateMigrateTest;
using testpeers::ClientReply;
using testpeers::OssAnswer;
using testpeers::OssChunk;

constexpr uint16_t kCopy = MigrateChunkFileMsg::kMsgType;
constexpr uint16_t kUnlinkChunk = UnlinkLocalFileMsg::kMsgType;
constexpr uint16_t kFirstTarget = 101;
constexpr uint16_t kLastTarget = 108;
constexpr uint32_t kChunk = 65536;
constexpr int kFiles = 5;
constexpr int kSteps = 24;
constexpr const char* kTag = "user.tag";

using Name = std::pair<std::string, std::string>;  // (dir id, name)

std::string Text(const Name& n) { return n.first + "/" + n.second; }

std::string DirName(const std::string& id) { return id == "D1" ? "d1" : "d2"; }
EntryInfo DirOf(const std::string& id) {
  return EntryInfo(1, "root", id, DirName(id), DirEntryType::kDirectory, 0);
}

// The local length of stripe position i of a Raid0 file of size bytes over n targets.
uint64_t LocalLen(int64_t size, size_t n, size_t i) {
  const uint64_t s = static_cast<uint64_t>(size);
  const uint64_t row = uint64_t{kChunk} * n;
  const uint64_t full = s / row;
  const uint64_t rem = s % row;
  const uint64_t start = uint64_t{kChunk} * i;
  const uint64_t tail = rem > start ? std::min<uint64_t>(rem - start, kChunk) : 0;
  return full * kChunk + tail;
}

struct File {
  std::string eid;
  std::set<Name> names;
  bool rof = false;
  std::vector<uint16_t> targets;
  // The data of each stripe position; none where no chunk file was ever made.
  std::vector<std::optional<std::vector<char>>> chunks;
  int64_t size = 0;
  uint32_t mode = 0100644;
  std::string tag;
  // Targets off the pattern that may still hold a chunk file of the file: a removal that failed
  // and was logged, left for cleanup.
  std::set<uint16_t> leftovers;
  bool gone = false;
};

uint32_t SeedFromEnv(bool* set) {
  const char* v = std::getenv("ORVU_MIGRATE_MODEL_SEED");
  *set = v != nullptr && *v != '\0';
  return *set ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
}

// What the storage server does to a migration's requests.
enum class Fault { kNone, kCopyError, kCopyDropped, kSlow, kSilent, kCopyErrorAndUnlinkFails, kUnlinkFails };
// What reaches the file while its chunks are copied.
enum class Meanwhile { kNothing, kRename, kTruncate, kMode, kTag, kStat, kOpen, kUnlinkName, kSecondMigration, kResync };

const char* FaultText(Fault f) {
  switch (f) {
    case Fault::kNone: return "none";
    case Fault::kCopyError: return "copy error";
    case Fault::kCopyDropped: return "copy dropped";
    case Fault::kSlow: return "slow";
    case Fault::kSilent: return "silent";
    case Fault::kCopyErrorAndUnlinkFails: return "copy error, removal fails";
    case Fault::kUnlinkFails: return "removal fails";
  }
  return "?";
}
const char* MeanwhileText(Meanwhile m) {
  switch (m) {
    case Meanwhile::kNothing: return "nothing";
    case Meanwhile::kRename: return "rename";
    case Meanwhile::kTruncate: return "truncate";
    case Meanwhile::kMode: return "mode";
    case Meanwhile::kTag: return "tag";
    case Meanwhile::kStat: return "stat";
    case Meanwhile::kOpen: return "open";
    case Meanwhile::kUnlinkName: return "unlink a second name";
    case Meanwhile::kSecondMigration: return "second migration";
    case Meanwhile::kResync: return "resync start";
  }
  return "?";
}

class MigrateModel : public CreateMigrateTest {
 protected:
  void SeedMore(testsupport::FileSeeder& seeder) override {
    ASSERT_EQ(seeder.MakeDir({"D2", "root", "d2"}), OrvuErr::OK);
  }
  void SetUp() override {
    CreateMigrateTest::SetUp();
    app_.StartWorkers(2);
  }
  void TearDown() override {
    oss_.ClearAnswers();
    CreateMigrateTest::TearDown();
  }

  // ---- requests through the handlers ----

  // The result of a reply of the SimpleIntMsg family, or of the control reply that stands for
  // RpcSendFailed (code 1) and for a remote disk error (code 5).
  static OrvuErr Result(const ClientReply& reply) {
    if (reply.status == ClientReply::kSpecial) {
      if (reply.special_code == 1) return OrvuErr::RpcSendFailed;
      return OrvuErr::RemoteFilesystemError;
    }
    auto* resp = dynamic_cast<SimpleIntMsg*>(reply.msg.get());
    EXPECT_NE(resp, nullptr) << reply.ToStr();
    return resp ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
  }

  std::shared_ptr<DirInode> Dir(const std::string& id) {
    DirRefOut ref = seeder_->RefDir(id, false);
    EXPECT_NE(ref.dir, nullptr) << id << ": " << OrvuErrToStr(ref.err);
    return ref.dir;
  }
  EntryInfo EntryOf(const Name& n) {
    std::shared_ptr<DirInode> dir = Dir(n.first);
    if (!dir) return EntryInfo();
    auto [err, entry] = dir->GetEntryInfo(n.second);
    return err == OrvuErr::OK ? entry : EntryInfo();
  }
  OrvuErr Link(const EntryInfo& file, const Name& from, const Name& to) {
    HardlinkMsg req;
    req.from = file;
    req.from_dir = DirOf(from.first);
    req.from_name = from.second;
    req.to_dir = DirOf(to.first);
    req.to_name = to.second;
    return Result(Run(req));
  }
  OrvuErr Unlink(const Name& n) {
    UnlinkFileMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.pei = DirOf(n.first);
    req.name = n.second;
    return Result(Run(req));
  }
  OrvuErr Rename(const Name& from, const Name& to) {
    RenameMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.type = DirEntryType::kRegularFile;
    req.from = DirOf(from.first);
    req.to = DirOf(to.first);
    req.old_name = from.second;
    req.new_name = to.second;
    return Result(Run(req));
  }
  OrvuErr Truncate(const EntryInfo& e, int64_t size) {
    TruncFileMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = e;
    req.size = size;
    return Result(Run(req));
  }
  OrvuErr SetMode(const EntryInfo& e, uint32_t mode) { return Result(SetModeOf(e, mode)); }
  OrvuErr SetTag(const EntryInfo& e, const std::string& value) { return Result(SetXattrOf(e, kTag, value)); }
  std::pair<OrvuErr, std::string> GetTag(const EntryInfo& e) { return XattrOf(e, kTag); }
  std::pair<OrvuErr, StatData> Stat(const EntryInfo& e) { return StatOf(e); }
  MigrateFileMsg MigrateReq(const EntryInfo& e, std::vector<uint16_t> source, std::vector<uint16_t> destination) {
    MigrateFileMsg req;
    req.first_targets = std::move(source);
    req.second_targets = std::move(destination);
    req.third_list = {7};
    req.ei = e;
    return req;
  }
  OrvuErr Migrate(const EntryInfo& e, const std::vector<uint16_t>& source, const std::vector<uint16_t>& destination,
                  bool in_process = true) {
    MigrateFileMsg req = MigrateReq(e, source, destination);
    return Result(Run(req, 0, in_process));
  }

  // The truncation of the chunk files is made for erasure-coded files only: a striped file's
  // is refused by every target's work, and nothing changes.
  static void ExpectTruncateResult(OrvuErr err) {
    EXPECT_EQ(err, OrvuErr::NotSupported) << "the truncation of a striped file";
  }

  // ---- the model ----

  File& Of(const Name& n) { return files_[names_.at(n)]; }
  std::vector<Name> LiveNames() const {
    std::vector<Name> out;
    for (const auto& [n, i] : names_) out.push_back(n);
    return out;
  }
  void DropName(const Name& n) {
    File& f = Of(n);
    f.names.erase(n);
    names_.erase(n);
    if (f.names.empty()) f.gone = true;
  }
  void AddName(const Name& n, size_t i) {
    names_[n] = i;
    files_[i].names.insert(n);
  }
  std::vector<char> Bytes(size_t len, uint32_t salt) {
    std::vector<char> out(len);
    uint32_t x = salt * 2654435761u + 1;
    for (size_t k = 0; k < len; ++k) {
      x = x * 1103515245u + 12345u;
      out[k] = static_cast<char>(x >> 24);
    }
    return out;
  }
  static void PutChunk(testpeers::OssChunkStore& store, const std::string& eid, uint16_t target,
                       const std::vector<char>& data) {
    OssChunk c;
    c.data = data;
    c.attrs.size = static_cast<int64_t>(data.size());
    c.attrs.blocks = static_cast<int64_t>((data.size() + 511) / 512);
    c.attrs.ver = 1;
    store.Put(eid, target, std::move(c));
  }
  // The chunk data a truncation to size leaves: every position cut or extended with zeros, made
  // where it was missing.
  static void TruncateModel(File& f, int64_t size) {
    for (size_t i = 0; i < f.chunks.size(); ++i) {
      std::vector<char> data = f.chunks[i].value_or(std::vector<char>());
      data.resize(LocalLen(size, f.targets.size(), i));
      f.chunks[i] = std::move(data);
    }
    f.size = size;
  }

  // Files with data on their targets, second names, attributes.
  void MakeFiles(std::mt19937& rng) {
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    for (int k = 0; k < kFiles; ++k) {
      File f;
      const size_t n = 1 + pick(4);
      std::vector<uint16_t> pool;
      for (uint16_t t = kFirstTarget; t <= kLastTarget; ++t) pool.push_back(t);
      std::shuffle(pool.begin(), pool.end(), rng);
      f.targets.assign(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(n));
      // Some end inside a chunk, some leave positions without data.
      f.size = static_cast<int64_t>(pick(3 * kChunk * n + 1));
      const std::string name = "f" + std::to_string(k);
      testsupport::FileSeed seed{"D1", false, name, StripePatternType::kRaid0, kChunk, f.targets};
      seed.size = f.size;
      auto [err, entry] = seeder_->MakeFile(seed);
      ASSERT_EQ(err, OrvuErr::OK);
      f.eid = entry.entry_id;
      for (const std::string& path :
           {PersistFS::CalcRofInodePath(f.eid), PersistFS::CalcInodePath(f.eid, false)}) {
        ASSERT_TRUE(StorageTk::CreatePathOnDisk(Path(Abs(path)), true)) << path;
      }
      f.chunks.resize(n);
      for (size_t i = 0; i < n; ++i) {
        const uint64_t len = LocalLen(f.size, n, i);
        if (len == 0) continue;
        f.chunks[i] = Bytes(len, static_cast<uint32_t>(k * 16 + i));
        PutChunk(oss_.store(), f.eid, f.targets[i], *f.chunks[i]);
      }
      files_.push_back(f);
      AddName({"D1", name}, files_.size() - 1);
    }
    // The store opened afresh: nothing of the seeding is cached.
    Reload();
    for (size_t k = 0; k < files_.size(); ++k) {
      const Name first = *files_[k].names.begin();
      const size_t how = pick(4);
      if (how == 1 || how == 2) {
        const Name to{how == 1 ? "D1" : "D2", "l" + std::to_string(k)};
        ASSERT_EQ(Link(EntryOf(first), first, to), OrvuErr::OK) << log_.Read();
        if (to.first != first.first) files_[k].rof = true;
        AddName(to, k);
      }
      if (pick(2) == 0) {
        const std::string value = "seeded" + std::to_string(k);
        ASSERT_EQ(SetTag(EntryOf(first), value), OrvuErr::OK) << log_.Read();
        files_[k].tag = value;
      }
    }
  }
  void Reload() {
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    seeder_ = Open();
    ASSERT_NE(seeder_, nullptr);
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    Thread::SetCurrentApp(&app_);
  }
  std::string Abs(const std::string& path) const {
    return !path.empty() && path[0] == '/' ? path : dir_ + "/" + path;
  }
  bool Has(kv::MdsCf cf, const std::string& key) {
    std::string v;
    return seeder_->kv().Get(cf, key, &v) == OrvuErr::OK;
  }

  // Every named file through the handlers and the store, and every chunk file of the storage
  // server, against the model.
  void CheckAll() {
    for (const auto& [name, k] : names_) {
      const File& f = files_[k];
      SCOPED_TRACE("name " + Text(name) + " eid=" + f.eid);
      const EntryInfo e = EntryOf(name);
      ASSERT_EQ(e.entry_id, f.eid) << "the name holds another file, or none";
      auto [err, st] = Stat(e);
      ASSERT_EQ(err, OrvuErr::OK) << log_.Read();
      EXPECT_EQ(st.size, f.size) << "size";
      EXPECT_EQ(st.nlink, f.names.size()) << "link count";
      EXPECT_EQ(st.mode, f.mode) << "mode";
      auto [xerr, tag] = GetTag(e);
      if (f.tag.empty()) {
        EXPECT_NE(xerr, OrvuErr::OK) << "an attribute never set: " << tag;
      } else {
        EXPECT_EQ(xerr, OrvuErr::OK);
        EXPECT_EQ(tag, f.tag) << "extended attribute";
      }
      FileRefOut ref = seeder_->RefFile(e);
      ASSERT_NE(ref.file, nullptr) << OrvuErrToStr(ref.err);
      std::shared_ptr<StripePattern> pattern;
      {
        std::shared_lock lock(ref.file->inode_lock());
        pattern = ref.file->disk_inode().pattern;
      }
      ASSERT_NE(pattern, nullptr);
      EXPECT_EQ(pattern->ImmutableStripeOsds(), f.targets) << "the pattern's targets";
      EXPECT_EQ(pattern->chunk_size(), kChunk) << "the pattern's chunk size";
      EXPECT_EQ(pattern->type(), StripePatternType::kRaid0) << "the pattern's kind";
    }
    // The chunk files: each named file's on its pattern's targets, with the model's data; no
    // other one, but where a logged removal failure left it.
    std::map<testpeers::OssChunkStore::Key, OssChunk> all = oss_.store().All();
    std::map<std::string, const File*> by_eid;
    for (const File& f : files_) by_eid[f.eid] = &f;
    for (const File& f : files_) {
      if (f.gone) continue;
      SCOPED_TRACE("chunks of " + f.eid);
      for (size_t i = 0; i < f.targets.size(); ++i) {
        auto it = all.find({f.eid, f.targets[i]});
        if (!f.chunks[i]) {
          EXPECT_TRUE(it == all.end()) << "position " << i << " on " << f.targets[i] << " has data it never had";
          continue;
        }
        if (it == all.end()) {
          ADD_FAILURE() << "position " << i << ": no chunk file on " << f.targets[i]
                        << ", where the pattern puts it";
          continue;
        }
        EXPECT_EQ(it->second.data.size(), f.chunks[i]->size())
            << "position " << i << " on " << f.targets[i] << ": chunk length";
        EXPECT_TRUE(it->second.data == *f.chunks[i]) << "position " << i << " on " << f.targets[i] << ": data";
      }
    }
    for (const auto& [key, chunk] : all) {
      auto it = by_eid.find(key.first);
      if (it == by_eid.end()) {
        ADD_FAILURE() << "a chunk file of no file: " << key.first << " on " << key.second;
        continue;
      }
      const File& f = *it->second;
      if (f.gone) {
        // The collector's to remove: a record must give them to it.
        EXPECT_TRUE(Has(kv::kCfDisposal, f.eid) || Has(kv::kCfPendingDisposal, f.eid))
            << "chunk file of " << f.eid << " on " << key.second << " left with no record for the collector";
        continue;
      }
      bool on_pattern = false;
      for (uint16_t t : f.targets) on_pattern = on_pattern || t == key.second;
      if (on_pattern) continue;
      EXPECT_TRUE(f.leftovers.count(key.second) != 0)
          << "chunk file of " << f.eid << " on " << key.second << ", which is not in its pattern "
          << "(targets now " << StringTk::UInt16VecToStr(&f.targets) << ")";
    }
  }

  // ---- a migration, with what the storage server does and what reaches the file meanwhile ----

  std::string MigrateStep(std::mt19937& rng, size_t k) {
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    File& f = files_[k];
    const Name name = *std::next(f.names.begin(), static_cast<std::ptrdiff_t>(pick(f.names.size())));
    const std::vector<uint16_t> source = f.targets;
    std::vector<uint16_t> destination = source;
    std::vector<uint16_t> spare;
    for (uint16_t t = kFirstTarget; t <= kLastTarget; ++t) {
      if (std::find(source.begin(), source.end(), t) == source.end()) spare.push_back(t);
    }
    std::shuffle(spare.begin(), spare.end(), rng);
    std::vector<size_t> moved;
    for (size_t i = 0; i < source.size() && !spare.empty(); ++i) {
      if (pick(2) == 0) {
        destination[i] = spare.back();
        spare.pop_back();
        moved.push_back(i);
      }
    }
    // Now and then nothing moves: the pattern is saved as it was.
    if (moved.empty() && pick(4) != 0 && !spare.empty()) {
      const size_t i = pick(source.size());
      destination[i] = spare.back();
      moved.push_back(i);
    }
    Fault fault = Fault::kNone;
    Meanwhile meanwhile = Meanwhile::kNothing;
    if (!moved.empty()) {
      fault = static_cast<Fault>(pick(7));
      // Something reaches the file while a slow or silent copy runs.
      if (fault == Fault::kSlow || fault == Fault::kSilent) meanwhile = static_cast<Meanwhile>(pick(10));
    }
    const uint16_t faulty = moved.empty() ? 0 : source[moved[pick(moved.size())]];
    const uint16_t faulty_dest = moved.empty() ? 0 : destination[moved[pick(moved.size())]];
    const std::string what = "migrate " + Text(name) + " " + StringTk::UInt16VecToStr(&destination) + " fault=" +
                             FaultText(fault) + " on " + std::to_string(faulty) + " meanwhile=" +
                             MeanwhileText(meanwhile);
    SCOPED_TRACE(what);

    oss_.ClearAnswers();
    oss_.ClearRecords();
    const std::string leftover_line = "Failed to unlink migrate chunks eid=" + f.eid;
    const size_t leftover_lines = log_.Count(leftover_line);
    bool unlink_fails_src = false;
    bool unlink_fails_dest = false;
    bool must_fail = false;
    switch (fault) {
      case Fault::kNone:
        break;
      case Fault::kCopyError:
        oss_.SetAnswer(kCopy, faulty, OssAnswer::Result(pick(2) ? OrvuErr::NoSpaceLeft : OrvuErr::IoError));
        must_fail = true;
        break;
      case Fault::kCopyDropped:
        oss_.SetAnswer(kCopy, faulty, OssAnswer::Drop());
        must_fail = true;
        break;
      case Fault::kSlow: {
        OssAnswer late;
        late.delay_ms = 250;
        oss_.SetAnswer(kCopy, testpeers::TestOss::kAnyTarget, late);
        break;
      }
      case Fault::kSilent:
        oss_.QueueAnswer(kCopy, faulty, OssAnswer::Silence());
        break;
      case Fault::kCopyErrorAndUnlinkFails:
        oss_.SetAnswer(kCopy, faulty, OssAnswer::Result(OrvuErr::NoSpaceLeft));
        oss_.SetAnswer(kUnlinkChunk, faulty_dest, OssAnswer::Result(OrvuErr::IoError));
        unlink_fails_dest = true;
        must_fail = true;
        break;
      case Fault::kUnlinkFails:
        oss_.SetAnswer(kUnlinkChunk, faulty, OssAnswer::Result(OrvuErr::IoError));
        unlink_fails_src = true;
        break;
    }

    const EntryInfo e = EntryOf(name);
    std::atomic<bool> done{false};
    OrvuErr result = OrvuErr::InternalError;
    std::thread runner([&] {
      Thread::SetCurrentApp(&app_);
      result = Migrate(e, source, destination);
      done = true;
    });
    std::string note;
    if (meanwhile != Meanwhile::kNothing) {
      // The copies are under way (answered late or not at all) when the other request comes.
      EXPECT_TRUE(oss_.WaitFor(kCopy, 1, 3000)) << "no copy was asked for";
      note = DoMeanwhile(rng, k, name, meanwhile, fault == Fault::kSlow, &must_fail);
    }
    if (fault == Fault::kSilent) {
      // A target that never answers holds the copy until its connection goes.
      for (int i = 0; i < 60 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (oss_.Count(kCopy) != 0) oss_.DropConnections();
      }
    }
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) {
      // Let it go before failing, so that the thread ends.
      oss_.ClearAnswers();
      oss_.DropConnections();
    }
    runner.join();
    EXPECT_TRUE(done.load()) << "the migration did not end within 5 s";
    app_.resync = false;
    {
      SCOPED_TRACE(note);
      const bool ok = result == OrvuErr::OK;
      if (must_fail) {
        EXPECT_FALSE(ok) << "a migration that could not happen answered OK";
      }
      if (!must_fail && (fault == Fault::kNone || fault == Fault::kUnlinkFails) && meanwhile == Meanwhile::kNothing) {
        EXPECT_TRUE(ok) << "a migration without fault failed: " << OrvuErrToStr(result) << "\n" << log_.Read();
      }
      if (ok) {
        f.targets = destination;
        // A failed removal of the old chunk files leaves them, logged, for cleanup.
        if (unlink_fails_src) {
          EXPECT_GT(log_.Count(leftover_line), leftover_lines) << "an unlogged leftover";
          f.leftovers.insert(faulty);
        }
      } else if (unlink_fails_dest) {
        EXPECT_GT(log_.Count(leftover_line), leftover_lines) << "an unlogged leftover";
        f.leftovers.insert(faulty_dest);
      }
      for (uint16_t t : f.targets) f.leftovers.erase(t);
    }
    oss_.ClearAnswers();
    return what + " -> " + OrvuErrToStr(result) + (note.empty() ? "" : " (" + note + ")");
  }

  // One request on the file while its migration copies; the model follows what it answered.
  std::string DoMeanwhile(std::mt19937& rng, size_t k, const Name& name, Meanwhile m, bool slow, bool* must_fail) {
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    File& f = files_[k];
    const EntryInfo e = EntryOf(name);
    switch (m) {
      case Meanwhile::kNothing:
        return "";
      case Meanwhile::kRename: {
        // Into the other directory: a move of the busy file asks the migration to give it up
        // (RpcSendFailed). An idle file's move needs a server registry this rig lacks: it is
        // answered RpcSendFailed as well, and nothing changes.
        const Name to{name.first == "D1" ? "D2" : "D1", "r" + std::to_string(++serial_)};
        const OrvuErr err = Rename(name, to);
        if (err == OrvuErr::OK) {
          const size_t i = names_.at(name);
          DropName(name);
          f.gone = false;
          AddName(to, i);
        }
        // RpcSendFailed: the migration was asked to give the file up (the client retries); it
        // may still end well when its copies were answered before it looked at the mark.
        return "rename to " + Text(to) + ": " + OrvuErrToStr(err);
      }
      case Meanwhile::kTruncate: {
        const int64_t size = static_cast<int64_t>(pick(3 * kChunk * f.targets.size() + 1));
        const OrvuErr err = Truncate(e, size);
        ExpectTruncateResult(err);
        if (err == OrvuErr::OK) TruncateModel(f, size);
        return "truncate to " + std::to_string(size) + ": " + OrvuErrToStr(err);
      }
      case Meanwhile::kMode: {
        const uint32_t mode = 0100000 | (0400 + static_cast<uint32_t>(pick(0400)));
        const OrvuErr err = SetMode(e, mode);
        if (err == OrvuErr::OK) f.mode = mode;
        return "mode: " + std::string(OrvuErrToStr(err));
      }
      case Meanwhile::kTag: {
        const std::string value = "v" + std::to_string(++serial_);
        const OrvuErr err = SetTag(e, value);
        if (err == OrvuErr::OK) f.tag = value;
        return "tag " + value + ": " + OrvuErrToStr(err);
      }
      case Meanwhile::kStat: {
        auto [err, st] = Stat(e);
        EXPECT_EQ(err, OrvuErr::OK);
        EXPECT_EQ(st.size, f.size) << "a stat during the copy";
        EXPECT_EQ(st.nlink, f.names.size()) << "a stat during the copy";
        return "stat";
      }
      case Meanwhile::kOpen: {
        // Held until the migration ends: the pattern may not change under an open file.
        auto held = std::make_unique<testsupport::OpenUse>(*app_.store, e);
        EXPECT_EQ(held->err(), OrvuErr::OK);
        if (held->err() == OrvuErr::OK) *must_fail = true;
        held_ = std::move(held);
        return "open held";
      }
      case Meanwhile::kUnlinkName: {
        if (f.names.size() < 2) return "no second name";
        Name other = *f.names.begin();
        if (other == name) other = *f.names.rbegin();
        const OrvuErr err = Unlink(other);
        if (err == OrvuErr::OK) DropName(other);
        return "unlink " + Text(other) + ": " + OrvuErrToStr(err);
      }
      case Meanwhile::kSecondMigration: {
        std::vector<uint16_t> dest = f.targets;
        dest[0] = dest[0] == kFirstTarget ? kLastTarget : kFirstTarget;
        const OrvuErr err = Migrate(e, f.targets, dest);
        EXPECT_EQ(err, OrvuErr::InUse) << "a second migration of a migrating file";
        // The first gives up at its next look at the mark, unless its copies were all answered
        // by then (a silent target's copy is sent again on a new connection, at once).
        if (slow) *must_fail = true;
        return "second migration: " + std::string(OrvuErrToStr(err));
      }
      case Meanwhile::kResync:
        ++app_.epoch;
        *must_fail = true;
        return "epoch raised";
    }
    return "";
  }

  // ---- the other steps ----

  std::string Step(std::mt19937& rng) {
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    held_.reset();
    std::vector<Name> names = LiveNames();
    if (names.empty()) return "";
    const Name name = names[pick(names.size())];
    const size_t k = names_.at(name);
    File& f = files_[k];
    const size_t action = pick(100);
    if (action < 55) return MigrateStep(rng, k);
    const EntryInfo e = EntryOf(name);
    if (action < 61) {
      // Refused before anything moves: lists that do not describe the file, a sender that is no
      // metadata server, a buddy resync running.
      std::vector<uint16_t> dest = f.targets;
      dest[0] = dest[0] == kFirstTarget ? kLastTarget : kFirstTarget;
      oss_.ClearRecords();
      std::vector<uint16_t> stale = f.targets;
      stale[0] = stale[0] == kFirstTarget + 1 ? kLastTarget - 1 : kFirstTarget + 1;
      std::string what;
      const size_t how = pick(4);
      if (how == 0) {
        EXPECT_EQ(Migrate(e, stale, dest), OrvuErr::InvalidArgument) << "a stale source list";
        what = "migrate with a stale list";
      } else if (how == 1) {
        std::vector<uint16_t> shorter(dest.begin(), dest.end() - 1);
        EXPECT_NE(Migrate(e, f.targets, shorter), OrvuErr::OK) << "a short destination list";
        what = "migrate with a short list";
      } else if (how == 2) {
        EXPECT_EQ(Migrate(e, f.targets, dest, false), OrvuErr::PermissionDenied);
        what = "migrate asked by a client";
      } else {
        app_.resync = true;
        EXPECT_EQ(Migrate(e, f.targets, dest), OrvuErr::Abort);
        app_.resync = false;
        what = "migrate during a resync";
      }
      EXPECT_EQ(oss_.Count(kCopy), 0u) << "a refused migration asked for a copy";
      EXPECT_EQ(oss_.Count(kUnlinkChunk), 0u) << "a refused migration removed chunk files";
      return what;
    }
    if (action < 69) {
      const int64_t size = static_cast<int64_t>(pick(3 * kChunk * f.targets.size() + 1));
      const OrvuErr err = Truncate(e, size);
      ExpectTruncateResult(err);
      if (err == OrvuErr::OK) TruncateModel(f, size);
      return "truncate " + Text(name) + " to " + std::to_string(size);
    }
    if (action < 76) {
      // Within the directory: a move to another one needs a server registry this rig lacks.
      const Name to{name.first, "r" + std::to_string(++serial_)};
      const OrvuErr err = Rename(name, to);
      EXPECT_EQ(err, OrvuErr::OK) << log_.Read();
      if (err == OrvuErr::OK) {
        DropName(name);
        f.gone = false;
        AddName(to, k);
      }
      return "rename " + Text(name) + " to " + Text(to);
    }
    if (action < 82) {
      const uint32_t mode = 0100000 | (0400 + static_cast<uint32_t>(pick(0400)));
      EXPECT_EQ(SetMode(e, mode), OrvuErr::OK) << log_.Read();
      f.mode = mode;
      return "mode of " + Text(name);
    }
    if (action < 87) {
      const std::string value = "v" + std::to_string(++serial_);
      EXPECT_EQ(SetTag(e, value), OrvuErr::OK) << log_.Read();
      f.tag = value;
      return "tag " + value + " on " + Text(name);
    }
    if (action < 93) {
      // Opened and closed again: an ended use does not keep the file from moving.
      testsupport::OpenCloseSetTwice(*app_.store, e);
      f.mode = 0100644;
      return "open, close and two mode changes of " + Text(name);
    }
    if (action < 97 || names_.size() <= 2) {
      // The store closed and opened again: what a migration saved is on disk.
      Reload();
      return "reload";
    }
    const OrvuErr err = Unlink(name);
    EXPECT_EQ(err, OrvuErr::OK) << log_.Read();
    if (err == OrvuErr::OK) DropName(name);
    return "unlink " + Text(name);
  }

  void RunSeed(uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    MakeFiles(rng);
    if (HasFailure()) return;
    CheckAll();
    for (int step = 0; step < steps && !HasFailure(); ++step) {
      std::string what;
      {
        SCOPED_TRACE(testing::Message() << "step " << step);
        what = Step(rng);
      }
      held_.reset();
      if (!what.empty()) history_.push_back("step " + std::to_string(step) + ": " + what);
      if (what.empty()) continue;
      SCOPED_TRACE(testing::Message() << "after step " << step << ": " << what);
      CheckAll();
    }
    if (HasFailure()) {
      std::string road;
      for (size_t i = history_.size() > 30 ? history_.size() - 30 : 0; i < history_.size(); ++i) {
        road += history_[i] + "\n";
      }
      ADD_FAILURE() << "the steps:\n" << road;
      return;
    }
    Reload();
    CheckAll();
  }

  std::vector<File> files_;
  std::map<Name, size_t> names_;
  std::unique_ptr<testsupport::OpenUse> held_;
  int serial_ = 0;
  std::vector<std::string> history_;
};

class MigrateModelTest : public MigrateModel, public testing::WithParamInterface<uint32_t> {};

TEST_P(MigrateModelTest, FilesStayWholeWhereverTheirChunksGo) {
  bool from_env = false;
  const uint32_t env_seed = SeedFromEnv(&from_env);
  if (from_env && GetParam() != 1) GTEST_SKIP() << "ORVU_MIGRATE_MODEL_SEED runs one seed";
  const uint32_t seed = from_env ? env_seed : GetParam();
  SCOPED_TRACE(testing::Message() << "seed " << seed << " (ORVU_MIGRATE_MODEL_SEED=" << seed << " repeats it)");
  RunSeed(seed, kSteps);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MigrateModelTest, testing::Range(1u, 9u));

}  // namespace migratemodel
