// Directory listings resumed in batches of random sizes while creates, unlinks, renames, mkdirs,
// rmdirs and reloads of the store change the directory between the batches, checked against a
// model of the directory's names: through DirInode::List (names only, names and types, every
// column, with a type filter) and through the listing handler (ListDirFromOffsetMsgEx, its
// feature bits and a reply buffer of random size). The readdir contract: a name present for the
// whole listing comes exactly once, a name comes at most once, only as the directory held it
// when its batch was taken (type, entry id, owner, flags, sizes), and the end is reported only
// when nothing is left. Around that: an unchanged directory lists exactly its names, every
// per-entry offset resumes right after its entry, and offsets at or past the end, negative or
// made up end or restart cleanly. One known gap is carved out and kept as a disabled case: "."
// and ".." may be lost while the directory grows past its first block.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "MetaStoreTestUtil.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/MsgSink.h"
#include "mds/net/NetMessageFactory.h"
#include "tests/peers/TestClient.h"

namespace listmodel {

constexpr uint64_t kOpTime = 1700000000123;
// Without a configuration the handler serves at most this many entries per reply
// (listing_max_entries' default); every directory here is smaller.
constexpr uint32_t kHandlerCap = 4096;
constexpr uint32_t kLargeBuf = 4u << 20;  // worker_bufsize's default
constexpr uint32_t kHugeMax = 100000;

struct Entry {
  DirEntryType type = DirEntryType::kInvalid;
  std::string eid;
  uint32_t owner = 0;
  uint32_t flags = 0;  // the EntryInfo flags a listing reports
};

// How one listing asks: the road and what it asks for.
enum class Road { kNames, kNamesAndTypes, kAllColumns, kHandler };

struct Way {
  Road road = Road::kAllColumns;
  bool filter_dots = true;
  uint32_t type = 0;  // type filter; 0: none
  bool invert = false;
  uint16_t features = 0;  // the handler's request feature bits

  bool Filters() const { return type != 0; }
  std::string Str() const {
    static const char* roads[] = {"names only", "names and types", "every column", "handler"};
    std::string s = roads[static_cast<int>(road)];
    if (road == Road::kHandler) s += " features=" + std::to_string(features);
    if (!filter_dots) s += " with dots";
    if (type != 0) s += std::string(invert ? " not type " : " type ") + std::to_string(type);
    return s;
  }
  bool HasTypes() const { return road != Road::kNames; }
  bool HasEids() const { return road == Road::kAllColumns || road == Road::kHandler; }
  bool HasOwners() const {
    return road == Road::kAllColumns ||
           (road == Road::kHandler && (features & ListDirFromOffsetMsg::kFlagOwnersAndFlags));
  }
  bool HasSizes() const {
    return road == Road::kAllColumns ||
           (road == Road::kHandler && (features & ListDirFromOffsetMsg::kFlagHotSize));
  }
  bool HasOffsets() const { return road == Road::kAllColumns || road == Road::kHandler; }
};

// What one batch answered.
struct Batch {
  OrvuErr err = OrvuErr::OK;
  std::string refusal;  // the handler answered a control reply instead
  std::vector<std::string> names;
  std::vector<uint8_t> types;
  std::vector<std::string> eids;
  std::vector<uint32_t> owners;
  std::vector<uint32_t> flags;
  std::vector<int64_t> sizes;
  std::vector<int64_t> hot;
  std::vector<int64_t> offsets;
  int64_t next = 0;  // where the next batch continues
  size_t bytes = 0;  // the handler's reply, framed
  uint16_t reply_features = 0;
};

class Sink : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.insert(sent.end(), static_cast<const char*>(buf), static_cast<const char*>(buf) + len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "list-model"; }
  std::vector<char> sent;
};

// A long name shortened for failure messages.
std::string Short(const std::string& name) {
  if (name.size() <= 24) return "\"" + name + "\"";
  return "\"" + name.substr(0, 16) + "...\" (" + std::to_string(name.size()) + " bytes)";
}

class DirInodeListModelTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    MetaStoreTest::SetUp();
    // Resuming rests on the positions of the local file system's directory stream staying valid
    // across opens and changes of other names: ext4's hash positions, as on a metadata disk.
    struct statfs fs {};
    ASSERT_EQ(statfs(".", &fs), 0);
    if (fs.f_type != EXT4_SUPER_MAGIC) {
      ORVU_REQUIRE_LOOP_EXT4(loop_, "");
      UseMetaDir(loop_.dir(), false);
    }
  }
  void TearDown() override {
    dir_.reset();
    MetaStoreTest::TearDown();
  }

  std::string Dentries() { return dir_->dentry_cache().dentries_path(); }
  EntryInfo DirEi() const {
    return EntryInfo(app_.node_id, "root", dir_id_, "d", DirEntryType::kDirectory, 0);
  }

  void UseNewDir(const std::string& id) {
    dir_id_ = id;
    dir_ = NewDir(id);
    ASSERT_NE(dir_, nullptr);
    model_.clear();
  }

  // A fresh store: the directory and every dentry are read from disk again.
  void ReloadStore() {
    dir_.reset();
    app_.store = nullptr;
    store_ = std::make_unique<MetaStore>(1024000);
    app_.store = store_.get();
    DirRefOut ref = store_->RefDir(dir_id_, false, true, false);
    ASSERT_NE(ref.dir, nullptr) << OrvuErrToStr(ref.err);
    dir_ = ref.dir;
  }

  // ---- changes, each kept in the model ----

  enum class Kind { kInlined, kSeparate, kSymlink };

  void CreateFile(const std::string& name, Kind kind) {
    CreateFileInfo info = FileInfo(name, kind == Kind::kSymlink ? 0120777 : 0100644);
    EntryInfo e;
    ASSERT_EQ(store_->MakeFile(dir_, &info, Raid0(1 << 20), &e, nullptr), OrvuErr::OK) << Short(name);
    if (kind == Kind::kSeparate) {
      MakeParents(PersistFS::CalcInodePath(e.entry_id, false));
      ASSERT_NO_FATAL_FAILURE(Separate(dir_, e));
    }
    model_[name] = Entry{e.entry_type, e.entry_id, e.owner_node_id, e.flags};
  }

  void MakeSubDir(const std::string& name) {
    const std::string id = "S" + std::to_string(++children_) + "-" + dir_id_;
    ASSERT_NE(NewDir(id), nullptr);
    Dentry dentry(DirEntryType::kDirectory, name, id, app_.node_id);
    ASSERT_EQ(dir_->CreateDentry(dentry, "/d/" + name, false), OrvuErr::OK) << Short(name);
    model_[name] = Entry{DirEntryType::kDirectory, id, app_.node_id, 0};
  }

  void Unlink(const std::string& name) {
    auto [found, dentry] = dir_->GetDentry(name);
    ASSERT_EQ(found, OrvuErr::OK) << Short(name);
    EntryInfo own = dentry->FetchEi(dir_id_);
    ASSERT_EQ(own.entry_id, model_.at(name).eid);
    MetaStore::UnlinkContext u(dir_, name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true, 0,
                               kOpTime);
    u.save_disposal = true;
    u.dentry = dentry;
    u.entry = &own;
    ASSERT_EQ(store_->UnlinkFile(u), OrvuErr::OK) << Short(name);
    model_.erase(name);
  }

  void RemoveSubDir(const std::string& name) {
    const std::string id = model_.at(name).eid;
    auto [err, ei] = dir_->UnlinkSubDir(name, "/d/" + name);
    ASSERT_EQ(err, OrvuErr::OK) << Short(name);
    EXPECT_EQ(ei.entry_id, id);
    uint64_t project = 0;
    ASSERT_EQ(store_->RemoveDir(id, false, project), OrvuErr::OK) << id;
    model_.erase(name);
  }

  // Within the directory, onto a free name or, file onto file, over a taken one.
  void Rename(const std::string& from, const std::string& to) {
    MetaStore::RenameContext ctx;
    ctx.dir = dir_;
    ctx.to_dir = dir_;
    ctx.from_name = from;
    ctx.to_name = to;
    ctx.dir_path = "/d";
    ctx.op_time_ms = kOpTime;
    ASSERT_EQ(store_->RenameInSameDir(ctx), OrvuErr::OK) << Short(from) << " to " << Short(to);
    EXPECT_FALSE(ctx.same_file);
    Entry moved = model_.at(from);
    model_.erase(from);
    model_[to] = moved;
  }

  // ---- names ----

  // A name of 1 to 255 bytes: ASCII of every printable kind but "/", and two- and three-byte
  // UTF-8 characters; never ".", ".." or the entry-id directory's name.
  std::string NewName(std::mt19937_64& rng) {
    static const std::string ascii =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 !\"#$%&'()*+,-.:;<=>?@[\\]^_`{|}~";
    static const std::vector<std::string> wide = {"\xc3\xa9", "\xc3\x9f", "\xe6\x97\xa5", "\xe2\x82\xac"};
    for (;;) {
      const size_t roll = rng() % 100;
      size_t len = roll < 40   ? 1 + rng() % 8
                   : roll < 70 ? 9 + rng() % 56
                   : roll < 90 ? 65 + rng() % 190
                               : 255;
      std::string name;
      while (name.size() < len) {
        if (rng() % 10 == 0) {
          const std::string& w = wide[rng() % wide.size()];
          if (name.size() + w.size() <= len) {
            name += w;
            continue;
          }
        }
        name += ascii[rng() % ascii.size()];
      }
      if (name == "." || name == ".." || name == PersistFS::kEidDirName) continue;
      if (model_.count(name) != 0) continue;
      return name;
    }
  }
  // A free name: now and then one the directory held before.
  std::string FreeName(std::mt19937_64& rng) {
    if (!used_.empty() && rng() % 3 == 0) {
      auto it = used_.begin();
      std::advance(it, static_cast<long>(rng() % used_.size()));
      if (model_.count(*it) == 0) return *it;
    }
    std::string name = NewName(rng);
    used_.insert(name);
    return name;
  }
  // A random name of the directory that names a subdirectory (dirs) or anything else (files); ""
  // when there is none.
  std::string Pick(std::mt19937_64& rng, bool dirs, bool files) {
    std::vector<const std::string*> names;
    for (const auto& [name, e] : model_) {
      const bool dir = e.type == DirEntryType::kDirectory;
      if ((dir && dirs) || (!dir && files)) names.push_back(&name);
    }
    return names.empty() ? std::string() : *names[rng() % names.size()];
  }

  void Populate(std::mt19937_64& rng, size_t n) {
    for (size_t i = 0; i < n && !HasFatalFailure(); ++i) {
      const size_t roll = rng() % 100;
      if (roll < 20) {
        MakeSubDir(FreeName(rng));
      } else {
        CreateFile(FreeName(rng), roll < 70 ? Kind::kInlined : roll < 85 ? Kind::kSeparate : Kind::kSymlink);
      }
    }
  }

  // ---- listing ----

  // The entry the directory holds under name now ("." and ".." when the way lists them).
  const Entry* Find(const Way& way, const std::string& name) {
    static const Entry dot{DirEntryType::kDirectory, ".", 0, 0};
    static const Entry dotdot{DirEntryType::kDirectory, "..", 0, 0};
    if (!way.filter_dots && name == ".") return &dot;
    if (!way.filter_dots && name == "..") return &dotdot;
    auto it = model_.find(name);
    return it == model_.end() ? nullptr : &it->second;
  }
  static bool Passes(const Way& way, DirEntryType type) {
    if (!way.Filters()) return true;
    return (static_cast<uint32_t>(type) == way.type) != way.invert;
  }
  // The names a listing of the directory as it is now returns.
  std::set<std::string> Expected(const Way& way) {
    std::set<std::string> names;
    if (!way.filter_dots && Passes(way, DirEntryType::kDirectory)) names = {".", ".."};
    for (const auto& [name, e] : model_) {
      if (Passes(way, e.type)) names.insert(name);
    }
    return names;
  }

  Batch Take(const Way& way, int64_t off, uint32_t max, uint32_t buf_len = kLargeBuf) {
    Batch b;
    b.next = off;
    if (way.road == Road::kHandler) {
      TakeThroughHandler(way, off, max, buf_len, b);
      return b;
    }
    ListInArgs in;
    in.offset = off;
    in.max_entries = max;
    in.filter_dots = way.filter_dots;
    in.entry_type = way.type;
    in.invert_type = way.invert;
    ListOutArgs out;
    out.names = &b.names;
    out.last_offset = &b.next;
    if (way.HasTypes()) out.entry_types = &b.types;
    if (way.road == Road::kAllColumns) {
      out.entry_ids = &b.eids;
      out.owners = &b.owners;
      out.entry_flags = &b.flags;
      out.sizes = &b.sizes;
      out.hot_sizes = &b.hot;
      out.offsets = &b.offsets;
    }
    b.err = dir_->List(in, out, nullptr);
    return b;
  }

  // The request as the server receives it: framed, made by the factory, processed with a reply
  // buffer of buf_len bytes, and its reply decoded as the client does.
  void TakeThroughHandler(const Way& way, int64_t off, uint32_t max, uint32_t buf_len, Batch& b) {
    ListDirFromOffsetMsg req;
    req.ei = DirEi();
    req.off = off;
    req.max = max;
    req.filter_dots = way.filter_dots;
    req.type_filter = static_cast<uint8_t>(way.type);
    req.invert_type_filter = way.invert;
    uint16_t features = way.features;
    if (way.Filters()) features |= ListDirFromOffsetMsg::kFlagTypeFilter;
    testpeers::SendOpts opts;
    opts.feature_flags = features;
    std::vector<char> wire = testpeers::TestClient::Encode(req, opts);
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(wire.data(), wire.size());
    if (msg == nullptr || msg->msg_type() != ListDirFromOffsetMsg::kMsgType) {
      ADD_FAILURE() << "the factory did not make the listing request";
      b.err = OrvuErr::InternalError;
      return;
    }
    Sink sink;
    std::vector<char> buf(buf_len);
    NetMessage::RespCtx ctx(&sink, nullptr, buf.data(), buf_len);
    EXPECT_TRUE(msg->Process(ctx));
    b.bytes = sink.sent.size();
    EXPECT_LE(b.bytes, buf_len) << "a reply larger than its buffer";
    testpeers::ClientReply reply = testpeers::TestClient::Decode(sink.sent);
    const auto* resp = reply.As<ListDirFromOffsetRespMsg>();
    if (resp == nullptr) {
      b.refusal = reply.ToStr() + " " + reply.special_text;
      b.err = OrvuErr::InternalError;
      return;
    }
    b.err = resp->result;
    b.next = resp->new_offset;
    b.names = resp->names.get();
    b.types = resp->types.get();
    b.eids = resp->eids.get();
    b.offsets = resp->offsets.get();
    b.owners = resp->owners.get();
    b.flags = resp->entry_flags.get();
    b.sizes = resp->sizes.get();
    b.hot = resp->hot_sizes.get();
    b.reply_features = reply.header.feature_flags;
    const uint16_t want = ((way.features & ListDirFromOffsetMsg::kFlagOwnersAndFlags) ? 0x1 : 0) |
                          ((way.features & ListDirFromOffsetMsg::kFlagHotSize) ? 0x2 : 0);
    EXPECT_EQ(b.reply_features, want) << "the reply's columns";
  }

  // Every entry of the batch as the directory holds it now, none met before in this listing.
  void CheckBatch(const Way& way, const Batch& b, std::map<std::string, int>& seen) {
    ASSERT_EQ(b.err, OrvuErr::OK) << b.refusal;
    const size_t n = b.names.size();
    ASSERT_EQ(b.types.size(), way.HasTypes() ? n : 0u);
    ASSERT_EQ(b.eids.size(), way.HasEids() ? n : 0u);
    ASSERT_EQ(b.owners.size(), way.HasOwners() ? n : 0u);
    ASSERT_EQ(b.flags.size(), way.HasOwners() ? n : 0u);
    ASSERT_EQ(b.sizes.size(), way.HasSizes() ? n : 0u);
    ASSERT_EQ(b.hot.size(), way.HasSizes() ? n : 0u);
    ASSERT_EQ(b.offsets.size(), way.HasOffsets() ? n : 0u);
    for (size_t i = 0; i < n; ++i) {
      const std::string& name = b.names[i];
      SCOPED_TRACE("entry " + std::to_string(i) + " " + Short(name));
      EXPECT_NE(name, PersistFS::kEidDirName);
      EXPECT_EQ(seen[name]++, 0) << "a name returned twice in one listing";
      const Entry* e = Find(way, name);
      if (e == nullptr) {
        ADD_FAILURE() << "a name the directory does not hold";
        continue;
      }
      const bool regular = e->type == DirEntryType::kRegularFile;
      if (way.HasTypes()) {
        EXPECT_EQ(b.types[i], static_cast<uint8_t>(e->type));
      }
      if (way.HasEids()) {
        EXPECT_EQ(b.eids[i], e->eid);
      }
      if (way.HasOwners()) {
        EXPECT_EQ(b.owners[i], e->owner);
        EXPECT_EQ(b.flags[i], e->flags);
      }
      if (way.HasSizes()) {
        EXPECT_EQ(b.sizes[i], regular ? 0 : -1);
        EXPECT_EQ(b.hot[i], regular ? 0 : -1);
      }
      if (way.HasOffsets()) {
        EXPECT_GT(b.offsets[i], 0) << "a position that restarts the listing";
      }
      if (way.Filters()) {
        EXPECT_TRUE(Passes(way, e->type)) << "an entry the type filter leaves out";
      }
    }
    if (n > 0) {
      EXPECT_GT(b.next, 0) << "a position that restarts the listing";
      if (way.HasOffsets() && !way.Filters()) {
        EXPECT_EQ(b.next, b.offsets.back());
      }
    }
  }

  // Nothing is left after `off`: a batch of any size from there is empty.
  void ExpectNothingAfter(const Way& way, int64_t off) {
    Batch rest = Take(way, off, kHugeMax);
    EXPECT_EQ(rest.err, OrvuErr::OK) << rest.refusal;
    EXPECT_TRUE(rest.names.empty()) << rest.names.size() << " names after the end, the first "
                                    << Short(rest.names.empty() ? "" : rest.names[0]);
    if (!way.Filters()) {
      EXPECT_EQ(rest.next, off) << "an empty batch moved the position";
    }
  }

  // Whether batch b, asked from off with max, reports the end; checks the report. A batch of
  // DirInode::List ends the listing when it holds fewer than max entries. A reply of the handler
  // may also be short because it was cut to fit its buffer: it is then the start of what the
  // same request answers with room enough, and the next entry would not have fitted.
  bool Ends(const Way& way, const Batch& b, int64_t off, uint32_t max, uint32_t buf_len) {
    const size_t n = b.names.size();
    const uint32_t served = way.road == Road::kHandler ? std::min(max, kHandlerCap) : max;
    if (n >= served) return false;
    if (way.road == Road::kHandler && n > 0) {
      Batch roomy = Take(way, off, max, kLargeBuf);
      EXPECT_EQ(roomy.err, OrvuErr::OK);
      EXPECT_GE(roomy.names.size(), n);
      const size_t common = std::min(n, roomy.names.size());
      EXPECT_TRUE(
          std::equal(b.names.begin(), b.names.begin() + static_cast<long>(common), roomy.names.begin()))
          << "a cut reply is not the start of the whole one";
      if (roomy.names.size() > n) {
        // Cut: the entry after the last one kept would have added its name and entry id (each
        // with its NUL), its type byte, its offset and the columns asked for.
        const std::string& name = roomy.names[n];
        const std::string& eid = roomy.eids[n];
        size_t least = name.size() + 1 + eid.size() + 1 + 1 + 8;
        if (way.features & ListDirFromOffsetMsg::kFlagOwnersAndFlags) least += 8;
        if (way.features & ListDirFromOffsetMsg::kFlagHotSize) least += 16;
        EXPECT_GT(b.bytes + least, buf_len) << "a reply cut although the next entry fitted";
        EXPECT_EQ(b.next, b.offsets.back());
        return false;
      }
    }
    ExpectNothingAfter(way, b.next);
    return true;
  }

  // Batch sizes: per listing a profile, tiny (1 to 3 entries), small (1 to 20) or any size up to
  // twice the handler's cap; per batch a size of it.
  enum class Sizes { kTiny, kSmall, kAny };
  static uint32_t PickMax(std::mt19937_64& rng, Sizes sizes) {
    if (sizes == Sizes::kTiny) return 1 + static_cast<uint32_t>(rng() % 3);
    if (sizes == Sizes::kSmall) return 1 + static_cast<uint32_t>(rng() % 20);
    const size_t roll = rng() % 100;
    if (roll < 25) return 1;
    if (roll < 55) return 2 + static_cast<uint32_t>(rng() % 9);
    if (roll < 80) return 11 + static_cast<uint32_t>(rng() % 90);
    if (roll < 95) return 101 + static_cast<uint32_t>(rng() % 900);
    return 1001 + static_cast<uint32_t>(rng() % (2 * kHandlerCap));
  }
  // A reply buffer: the server's default, or 512 bytes (one entry of the longest name with every
  // column takes 420) to 8 KiB.
  static uint32_t PickBuf(std::mt19937_64& rng) {
    return rng() % 5 < 2 ? kLargeBuf : 512 + static_cast<uint32_t>(rng() % 7681);
  }
  Way PickWay(std::mt19937_64& rng) {
    Way w;
    w.road = static_cast<Road>(rng() % 4);
    w.filter_dots = rng() % 4 != 0;
    static const uint16_t features[] = {0, 0x1, 0x4, 0x5};
    w.features = features[rng() % 4];
    // The names-only road reads no dentry and so filters nothing.
    if (w.road != Road::kNames && rng() % 4 == 0) {
      static const uint32_t types[] = {1, 2, 3};
      w.type = types[rng() % 3];
      w.invert = rng() % 2 == 0;
    }
    return w;
  }

  // The size of the dentries directory in blocks.
  int64_t DentriesBlocks() {
    struct stat st {};
    EXPECT_EQ(stat(Dentries().c_str(), &st), 0);
    return st.st_blksize > 0 ? static_cast<int64_t>(st.st_size) / st.st_blksize : 0;
  }

  // The directory's names and counters on disk agree with the model.
  void CheckDisk() {
    std::vector<std::string> want = {PersistFS::kEidDirName};
    uint32_t dirs = 0;
    for (const auto& [name, e] : model_) {
      want.push_back(name);
      if (e.type == DirEntryType::kDirectory) ++dirs;
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(List(Dentries()), want);
    std::shared_lock lock(dir_->lock());
    EXPECT_EQ(dir_->disk_inode().nr_subdirs, dirs);
    EXPECT_EQ(dir_->disk_inode().nr_subfiles, model_.size() - dirs);
  }

  // One random change of the directory: a name that stops being there goes into `interrupted`,
  // one that a rename gives another entry into `replaced`.
  void Change(std::mt19937_64& rng, std::set<std::string>& interrupted, std::set<std::string>& replaced,
              std::string& what) {
    const size_t roll = rng() % 100;
    if (roll < 28 || model_.empty()) {
      const std::string name = FreeName(rng);
      const Kind kind = roll % 7 == 0 ? Kind::kSeparate : roll % 7 == 1 ? Kind::kSymlink : Kind::kInlined;
      what = "create " + Short(name);
      CreateFile(name, kind);
    } else if (roll < 38) {
      const std::string name = FreeName(rng);
      what = "mkdir " + Short(name);
      MakeSubDir(name);
    } else if (roll < 58) {
      const std::string name = Pick(rng, false, true);
      if (name.empty()) return;
      what = "unlink " + Short(name);
      interrupted.insert(name);
      Unlink(name);
    } else if (roll < 66) {
      const std::string name = Pick(rng, true, false);
      if (name.empty()) return;
      what = "rmdir " + Short(name);
      interrupted.insert(name);
      RemoveSubDir(name);
    } else {
      const std::string from = Pick(rng, true, true);
      const bool file = model_.at(from).type != DirEntryType::kDirectory;
      std::string to = file && rng() % 3 == 0 ? Pick(rng, false, true) : FreeName(rng);
      if (to == from) to = FreeName(rng);
      what = "rename " + Short(from) + " to " + Short(to) + (model_.count(to) ? " over a file" : "");
      interrupted.insert(from);
      if (model_.count(to) != 0) replaced.insert(to);
      Rename(from, to);
    }
  }

  // One listing from the start to its end; `churn` is the chance in percent that the directory
  // changes between two batches. An unchanged listing must return exactly the directory's names,
  // and its per-entry offsets must resume right after their entries.
  void Listing(std::mt19937_64& rng, const Way& way, int churn, Sizes sizes = Sizes::kAny) {
    std::map<std::string, int> seen;
    std::vector<std::pair<std::string, int64_t>> order;
    const std::set<std::string> at_start = Expected(way);
    std::set<std::string> interrupted;
    std::set<std::string> replaced;
    bool changed = false;
    const int64_t blocks_at_start = DentriesBlocks();
    const size_t bound = at_start.size() + 2;
    size_t added = 0;
    // 0 or any negative offset starts at the beginning.
    int64_t off = rng() % 4 == 0 ? -static_cast<int64_t>(rng() % 1000) : 0;
    for (size_t batch = 0;; ++batch) {
      ASSERT_LE(batch, bound + added) << "the listing does not end";
      const uint32_t max = PickMax(rng, sizes);
      const uint32_t buf = way.road == Road::kHandler ? PickBuf(rng) : kLargeBuf;
      SCOPED_TRACE("batch " + std::to_string(batch) + " off=" + std::to_string(off) +
                   " max=" + std::to_string(max) + " buf=" + std::to_string(buf));
      Batch b = Take(way, off, max, buf);
      ASSERT_NO_FATAL_FAILURE(CheckBatch(way, b, seen));
      for (size_t i = 0; i < b.names.size(); ++i) {
        order.emplace_back(b.names[i], way.HasOffsets() ? b.offsets[i] : 0);
      }
      const bool end = Ends(way, b, off, max, buf);
      if (HasFailure()) return;  // the first wrong batch says it all
      if (end) break;
      off = b.next;
      if (static_cast<int>(rng() % 100) < churn) {
        const int changes = 1 + static_cast<int>(rng() % 3);
        for (int c = 0; c < changes; ++c) {
          std::string what;
          const size_t before = model_.size();
          Change(rng, interrupted, replaced, what);
          SCOPED_TRACE(what);
          if (HasFatalFailure()) return;
          if (model_.size() > before || what.rfind("rename", 0) == 0) ++added;
          changed = true;
        }
      }
      if (rng() % 25 == 0) {
        ASSERT_NO_FATAL_FAILURE(ReloadStore());
      }
    }
    // A rename over a file keeps the name there throughout, but may give it an entry of another
    // type, which a type filter then leaves out.
    // A dentries directory that grew past its first block during the listing was indexed by ext4,
    // which moved "." and ".." to its start, before the position the listing had reached: they
    // may be missing then (DISABLED_DotsComeOnceWhileTheDirectoryGrowsPastOneBlock).
    const bool indexed_meanwhile = blocks_at_start <= 1 && DentriesBlocks() > 1;
    for (const std::string& name : at_start) {
      if (interrupted.count(name) != 0 || (way.Filters() && replaced.count(name) != 0)) continue;
      if (indexed_meanwhile && (name == "." || name == "..")) continue;
      EXPECT_EQ(seen[name], 1) << Short(name) << " was there for the whole listing";
    }
    if (changed) return;
    EXPECT_EQ(seen.size(), at_start.size()) << "an unchanged directory lists exactly its names";
    if (!way.HasOffsets() || order.empty()) return;
    // From the offset after entry k, the rest of the same order.
    for (int probe = 0; probe < 3; ++probe) {
      const size_t k = rng() % order.size();
      SCOPED_TRACE("resumed after entry " + std::to_string(k) + " " + Short(order[k].first));
      std::vector<std::string> rest;
      int64_t at = order[k].second;
      for (size_t batch = 0; batch <= order.size(); ++batch) {
        const uint32_t max = PickMax(rng, Sizes::kAny);
        Batch b = Take(way, at, max);
        ASSERT_EQ(b.err, OrvuErr::OK);
        rest.insert(rest.end(), b.names.begin(), b.names.end());
        if (b.names.size() < std::min(max, kHandlerCap)) break;
        at = b.next;
      }
      std::vector<std::string> want;
      for (size_t i = k + 1; i < order.size(); ++i) want.push_back(order[i].first);
      EXPECT_EQ(rest, want);
    }
  }

  storetest::LoopExt4 loop_;
  std::string dir_id_;
  std::shared_ptr<DirInode> dir_;
  std::map<std::string, Entry> model_;
  std::set<std::string> used_;  // every name made so far
  int children_ = 0;
};

// An unchanged directory, every way of asking: the empty directory; the end after the last
// entry, past the end and at made-up positions; negative offsets; max 0; a reply buffer too
// small for any entry.
TEST_F(DirInodeListModelTest, EdgesOfAnUnchangedDirectory) {
  std::mt19937_64 rng(7);
  std::vector<Way> ways;
  for (Road road : {Road::kNames, Road::kNamesAndTypes, Road::kAllColumns, Road::kHandler}) {
    for (bool dots : {true, false}) {
      for (uint16_t features : {0, 0x5}) {
        if (road != Road::kHandler && features != 0) continue;
        Way w;
        w.road = road;
        w.filter_dots = dots;
        w.features = features;
        ways.push_back(w);
      }
    }
  }

  ASSERT_NO_FATAL_FAILURE(UseNewDir("E-1"));
  for (const Way& way : ways) {
    SCOPED_TRACE("empty directory, " + way.Str());
    Batch b = Take(way, 0, 10);
    std::map<std::string, int> seen;
    ASSERT_NO_FATAL_FAILURE(CheckBatch(way, b, seen));
    EXPECT_EQ(seen.size(), way.filter_dots ? 0u : 2u);
    if (way.filter_dots) {
      EXPECT_EQ(b.next, 0);
    }
    Listing(rng, way, 0);
  }

  ASSERT_NO_FATAL_FAILURE(UseNewDir("E-2"));
  ASSERT_NO_FATAL_FAILURE(Populate(rng, 60));
  ASSERT_NO_FATAL_FAILURE(CheckDisk());
  for (const Way& way : ways) {
    if (HasFailure()) return;
    SCOPED_TRACE(way.Str());
    const std::set<std::string> all = Expected(way);
    // The whole directory in one batch, and its per-entry offsets.
    Batch whole = Take(way, 0, kHugeMax);
    std::map<std::string, int> seen;
    ASSERT_NO_FATAL_FAILURE(CheckBatch(way, whole, seen));
    EXPECT_EQ(std::set<std::string>(whole.names.begin(), whole.names.end()), all);
    ASSERT_NO_FATAL_FAILURE(ExpectNothingAfter(way, whole.next));
    if (way.HasOffsets()) {
      ASSERT_NO_FATAL_FAILURE(ExpectNothingAfter(way, whole.offsets.back()));
    }
    // Past the end: the largest position there is.
    ASSERT_NO_FATAL_FAILURE(ExpectNothingAfter(way, std::numeric_limits<int64_t>::max()));
    // Negative offsets start at the beginning.
    for (int64_t off : {int64_t{-1}, int64_t{-4096}, std::numeric_limits<int64_t>::min()}) {
      Batch again = Take(way, off, kHugeMax);
      EXPECT_EQ(again.err, OrvuErr::OK);
      EXPECT_EQ(again.names, whole.names) << "from " << off;
    }
    // max 0: nothing is read, the position stays.
    Batch none = Take(way, 12345, 0);
    EXPECT_EQ(none.err, OrvuErr::OK);
    EXPECT_TRUE(none.names.empty());
    EXPECT_EQ(none.next, 12345);
    // Made-up positions: each lists a part of the directory, once, as it holds it, and ends.
    const int64_t two31 = int64_t{1} << 31;
    const int64_t two32 = int64_t{1} << 32;
    std::vector<int64_t> made_up = {
        1, 2, 3, two31, two32, two32 + 1, std::numeric_limits<int64_t>::max() - 1};
    for (int i = 0; i < 12; ++i) made_up.push_back(static_cast<int64_t>(rng() >> 1));
    for (int64_t off : made_up) {
      SCOPED_TRACE("from the made-up position " + std::to_string(off));
      std::map<std::string, int> part;
      int64_t at = off;
      bool ended = false;
      for (size_t batch = 0; batch <= all.size() + 1 && !ended; ++batch) {
        const uint32_t max = PickMax(rng, Sizes::kAny);
        Batch b = Take(way, at, max);
        ASSERT_NO_FATAL_FAILURE(CheckBatch(way, b, part));
        ended = b.names.size() < std::min(max, kHandlerCap);
        at = b.next;
      }
      EXPECT_TRUE(ended) << "a listing from a made-up position does not end";
    }
  }

  // A reply buffer that holds an empty reply but no entry of a long name: a clear error.
  ASSERT_NO_FATAL_FAILURE(UseNewDir("E-3"));
  ASSERT_NO_FATAL_FAILURE(CreateFile(std::string(PersistFS::kMaxNameLen, 'x'), Kind::kInlined));
  Way handler;
  handler.road = Road::kHandler;
  handler.features = 0x5;
  Batch tiny = Take(handler, 0, 10, 256);
  EXPECT_EQ(tiny.err, OrvuErr::ArgumentTooLarge) << tiny.refusal;
  EXPECT_TRUE(tiny.names.empty());
  EXPECT_LE(tiny.bytes, 256u);
  Batch roomy = Take(handler, 0, 10, 1024);
  EXPECT_EQ(roomy.err, OrvuErr::OK);
  EXPECT_EQ(roomy.names, std::vector<std::string>{std::string(PersistFS::kMaxNameLen, 'x')});

  EXPECT_EQ(log_.Count("Sanity check failed"), 0u);
  EXPECT_EQ(log_.Count("Failed to encode msg"), 0u);
}

// "." and ".." must come once each, also when the dentries directory grows past its first block
// during the listing. They do not yet: the listing takes them from the local directory stream,
// and ext4 gives the names of a directory of one block, "." and ".." among them, positions by
// the hash of their names; once the directory is indexed, "." and ".." sit at the very start,
// before the position a listing begun earlier has reached. The first batch returns one of them,
// the files made next take the directory past one block, and the other one never comes.
// Disabled until the listing returns "." and ".." itself.
TEST_F(DirInodeListModelTest, DISABLED_DotsComeOnceWhileTheDirectoryGrowsPastOneBlock) {
  int n = 0;
  for (Road road : {Road::kNames, Road::kAllColumns, Road::kHandler}) {
    Way way;
    way.road = road;
    way.filter_dots = false;
    way.features = 0x5;
    SCOPED_TRACE(way.Str());
    ASSERT_NO_FATAL_FAILURE(UseNewDir("G-" + std::to_string(++n)));
    Batch first = Take(way, 0, 1);
    ASSERT_EQ(first.names.size(), 1u);
    std::map<std::string, int> seen;
    ASSERT_NO_FATAL_FAILURE(CheckBatch(way, first, seen));
    for (int i = 0; i < 40; ++i) {
      std::string name(PersistFS::kMaxNameLen, 'a' + static_cast<char>(i % 26));
      name[0] = static_cast<char>('A' + i);
      ASSERT_NO_FATAL_FAILURE(CreateFile(name, Kind::kInlined));
    }
    int64_t off = first.next;
    for (int batch = 0; batch < 10; ++batch) {
      Batch b = Take(way, off, 100);
      ASSERT_NO_FATAL_FAILURE(CheckBatch(way, b, seen));
      off = b.next;
      if (b.names.size() < 100) break;
    }
    EXPECT_EQ(seen["."], 1);
    EXPECT_EQ(seen[".."], 1);
  }
}

// Per seed a directory of random size; listings in every way, each from the start to its end in
// batches of random sizes (and, through the handler, reply buffers of random size), while
// creates, unlinks, renames (onto free names and over files), mkdirs, rmdirs and reloads of the
// store change the directory between the batches; now and then a listing of the unchanged
// directory.
TEST_F(DirInodeListModelTest, ListingsResumedWhileTheDirectoryChanges) {
  const std::vector<uint64_t> seeds = {1, 2, 3, 4, std::random_device{}()};
  static const size_t sizes[] = {0, 3, 40, 150, 300};
  for (uint64_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    ASSERT_NO_FATAL_FAILURE(UseNewDir("L-" + std::to_string(seed)));
    ASSERT_NO_FATAL_FAILURE(Populate(rng, sizes[rng() % 5]));
    for (int listing = 0; listing < 16; ++listing) {
      const Way way = PickWay(rng);
      const int roll = static_cast<int>(rng() % 10);
      const int churn = roll < 2 ? 0 : roll < 6 ? 30 : 100;
      const Sizes batches = static_cast<Sizes>(rng() % 3);
      static const char* profiles[] = {"tiny", "small", "any"};
      SCOPED_TRACE("listing " + std::to_string(listing) + ", " + way.Str() + ", " +
                   profiles[static_cast<int>(batches)] + " batches, churn " + std::to_string(churn) + "%, " +
                   std::to_string(model_.size()) + " names");
      Listing(rng, way, churn, batches);
      if (HasFailure()) return;
      ASSERT_NO_FATAL_FAILURE(CheckDisk());
    }
    if (HasFailure()) break;
  }
  EXPECT_EQ(log_.Count("Sanity check failed"), 0u);
  EXPECT_EQ(log_.Count("Failed to encode msg"), 0u);
}

}  // namespace listmodel
