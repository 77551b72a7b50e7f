// The stat and directory-listing requests and replies: exact bytes for every feature combination,
// with and without the compat word, the refused payloads, and the reply's list sanity check.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/StatMsg.h"
#include "tests/common/net/message/PayloadTestUtil.h"
#include "tests/support/LogCapture.h"

namespace {

// Nonzero, so that a decoded compat word of 0 shows that none was on the wire.
constexpr uint32_t kCompat = 0xC0DE0001;

// The directory entry shared by the requests. DirBytes() is its hand-written wire form and must
// change with it: type 1, flags 2, the three strings, owner 3.
EntryInfo Dir() { return EntryInfo(3, "1-PAR", "2-DIR", "sub", DirEntryType::kDirectory, EntryInfo::kFlagMirrored); }
std::string DirBytes() { return WireBuilder().entry(1, 2, "1-PAR", "2-DIR", "sub", 3).bytes(); }

// Builds one of four event shapes. Parts that are switched off keep an empty second path or the
// default caller fields, so a decoded event, which never received them, still compares equal.
FileEvent Event(bool second, bool caller) {
  FileEvent fe;
  fe.SetType(FileEventType::kSetAttr, caller);
  fe.path = "/a/sub";
  fe.has_second_path = second;
  fe.second_path = second ? "/b" : "";
  if (caller) {
    fe.uid = "1000";
    fe.gid = "100";
    fe.comm = "ls";
    fe.pid = 4242;
  }
  return fe;
}
// The expected event bytes. The second path is announced by a byte of its own, 0 or 1, while the
// caller fields follow with no such marker; here HasCallerFields() decides whether they are
// appended.
std::string EventBytes(const FileEvent& fe) {
  WireBuilder b;
  b.u32(fe.type_word).str1(fe.path).u8(fe.has_second_path ? 1 : 0);
  if (fe.has_second_path) b.str1(fe.second_path);
  if (fe.HasCallerFields()) b.str1(fe.uid).str1(fe.gid).str1(fe.comm).u32(fe.pid);
  return b.bytes();
}

template <class M>
void WithCompatWord(M& m, bool on) {
  // The header bit and the word are separate state, and both are set here so that they agree. The
  // casts are needed because the bit operations promote the eight-bit flags to int.
  m.header().compat_flags = on ? static_cast<uint8_t>(m.compat_flags() | kCompatFlagLeadingWord)
                               : static_cast<uint8_t>(m.compat_flags() & ~kCompatFlagLeadingWord);
  m.set_compat_word(on ? kCompat : 0);
}
// The compat word goes ahead of the whole payload, so expected strings start with this; without
// the word it adds nothing.
std::string Lead(bool on) { return on ? WireBuilder().u32(kCompat).bytes() : std::string(); }

// Runs 8 feature values by 4 event shapes by 2 compat settings, 64 cases. The mask holds three
// bits, but the file event bit is the one that changes the expected payload; the other two must
// leave the bytes as they are.
TEST(StatMsgTest, BytesForEveryFeatureAndEventForm) {
  EXPECT_EQ(StatMsg().GetFeatureMask(), 7);
  struct EventForm {
    bool second;
    bool caller;
  };
  for (uint16_t features = 0; features < 8; ++features) {
    for (EventForm form : {EventForm{false, false}, EventForm{true, false}, EventForm{false, true},
                           EventForm{true, true}}) {
      for (bool compat : {false, true}) {
        SCOPED_TRACE(testing::Message() << "features=" << features << " second=" << form.second
                                        << " caller=" << form.caller << " compat=" << compat);
        StatMsg m(Dir());
        m.set_feature_flags(features);
        m.fe = Event(form.second, form.caller);
        WithCompatWord(m, compat);
        std::string expected = Lead(compat) + DirBytes();
        if (features & StatMsg::kFlagFileEvent) expected += EventBytes(m.fe);
        EXPECT_EQ(PayloadOf(m), expected);
        std::unique_ptr<StatMsg> back = CheckRoundTrip(m);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->ei, m.ei);
        EXPECT_EQ(back->compat_word(), compat ? kCompat : 0u);
        // Without the bit the event was not sent, so there is nothing to compare.
        if (features & StatMsg::kFlagFileEvent) {
          EXPECT_EQ(back->fe, m.fe);
        }
      }
    }
  }
}

TEST(StatMsgTest, StringsWithoutTheirNulAreRefused) {
  StatMsg like(Dir());
  // The entry id's NUL replaced: the bytes after the text must be a NUL.
  std::string bytes = DirBytes();
  // Type word 4, flags word 4, parent id 12 (length 4, text 5, NUL 1, padding 2), then the entry
  // id's length 4 and text 5: its NUL is at byte 29. The assertion below catches a layout change
  // that would make the test spoil some other byte.
  const size_t eid_nul = 4 + 4 + (4 + 5 + 1 + 2) + 4 + 5;
  ASSERT_EQ(bytes[eid_nul], '\0');
  bytes[eid_nul] = 'x';
  EXPECT_FALSE(DecodeLike<StatMsg>(like, bytes));
  // The event path's NUL replaced.
  like.set_feature_flags(StatMsg::kFlagFileEvent);
  // The plainest event, so that the path sits right behind the event's type word and its own
  // length word.
  like.fe = Event(false, false);
  std::string with_event = DirBytes() + EventBytes(like.fe);
  // The intact bytes must decode first; otherwise the refusal below could have another cause than
  // the changed byte.
  ASSERT_TRUE(DecodeLike<StatMsg>(like, with_event));
  // Skips the entry, the event's type word (4), the path's length word (4) and the six characters
  // of "/a/sub" to land on the NUL.
  with_event[DirBytes().size() + 4 + 4 + like.fe.path.size()] = 'y';
  EXPECT_FALSE(DecodeLike<StatMsg>(like, with_event));
  // A length word that runs past the payload.
  std::string lying = WireBuilder().u32(1).u32(0).u32(0xFFFF).bytes();
  // Type and flags are readable, then the parent id claims 65535 bytes and the payload ends.
  EXPECT_FALSE(DecodeLike<StatMsg>(StatMsg(), lying));
}

// The times differ in both parts, so two swapped fields would show in the bytes. Flag 0x20 is not
// the sparse flag, so the block count follows from the size unless a test adds per-target counts.
StatData SampleStat(int64_t size) {
  StatData s;
  s.flags = 0x20;
  s.mode = 0100640;
  s.size = size;
  s.btime = {1000, 1};
  s.ctime = {4000, 4};
  s.mtime = {3000, 3};
  s.atime = {2000, 2};
  s.nlink = 2;
  s.stat_aux = 0xA5;
  s.uid = 1000;
  s.gid = 100;
  return s;
}

// The reply by hand: times on the wire in the order btime, atime, mtime, ctime.
std::string StatReplyBytes(uint32_t result, const StatData& s, uint64_t blocks, bool ns, const std::string* parent,
                           uint32_t parent_owner) {
  // The caller passes the block count as a plain number instead of having it taken from the stat,
  // so the expected bytes do not depend on BlockCount(), which is under test. A null parent leaves
  // out both the parent id and its owner.
  WireBuilder b;
  b.u32(result).u32(s.flags).u32(s.mode).u64(blocks);
  for (const StatTime& t : {s.btime, s.atime, s.mtime, s.ctime}) {
    b.i64(t.sec);
    // Nanoseconds come right after the seconds they belong to, not in a block of their own.
    if (ns) b.i64(t.nsec);
  }
  b.i64(s.size).u32(s.nlink).u32(s.stat_aux).u32(s.uid).u32(s.gid);
  if (parent) b.str4(*parent).u32(parent_owner);
  return b.bytes();
}

TEST(StatRespMsgTest, BytesForEveryFeatureCombination) {
  EXPECT_EQ(StatRespMsg().GetFeatureMask(), 3);
  const std::string parent = "1-PARENT";
  for (uint16_t features = 0; features < 4; ++features) {
    for (bool compat : {false, true}) {
      SCOPED_TRACE(testing::Message() << "features=" << features << " compat=" << compat);
      // Size 1025 needs 3 blocks of 512, two full ones and one for the last byte; NotOwner travels
      // as 6. Both numbers appear literally in the expected bytes below.
      StatRespMsg m(OrvuErr::NotOwner, SampleStat(1025));
      m.set_feature_flags(features);
      // The parent fields are filled even when their flag is off. The reader must then see an
      // empty id and owner 0, which shows that the flag and not the content decides what is sent.
      m.parent_entry_id = parent;
      m.parent_owner_node_id = 7;
      WithCompatWord(m, compat);
      const bool with_parent = features & StatRespMsg::kFlagParentInfo;
      EXPECT_EQ(PayloadOf(m), Lead(compat) + StatReplyBytes(6, m.stat, 3, features & StatRespMsg::kFlagTimeNs,
                                                             with_parent ? &parent : nullptr, 7));
      std::unique_ptr<StatRespMsg> back = CheckRoundTrip(m);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->result, OrvuErr::NotOwner);
      EXPECT_EQ(back->stat.size, 1025);
      EXPECT_EQ(back->stat.ctime.sec, 4000);
      // Without the nanosecond flag the fraction is lost and reads back as 0.
      EXPECT_EQ(back->stat.ctime.nsec, features & StatRespMsg::kFlagTimeNs ? 4 : 0);
      EXPECT_EQ(back->parent_entry_id, with_parent ? parent : "");
      EXPECT_EQ(back->parent_owner_node_id, with_parent ? 7u : 0u);
    }
  }
}

// The first four cases round the size up to blocks of 512, so 513 gives 2. The last has a size
// worth 2048 blocks, but its per-target counts 7 and 9 win and give 16.
TEST(StatRespMsgTest, BlocksFromSizeOrPerTargetCounts) {
  struct Case {
    int64_t size;
    std::vector<uint64_t> per_target;  // empty: no per-target counts
    uint64_t blocks;
  } cases[] = {{0, {}, 0}, {1, {}, 1}, {512, {}, 1}, {513, {}, 2}, {1 << 20, {7, 9}, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    StatData s = SampleStat(c.size);
    if (!c.per_target.empty()) {
      // Counts come into play together with the sparse flag, so the two are set as a pair.
      s.flags |= StatData::kFlagSparse;
      s.target_blocks = c.per_target;
    }
    StatRespMsg m(OrvuErr::OK, s);
    EXPECT_EQ(PayloadOf(m), StatReplyBytes(0, s, c.blocks, false, nullptr, 0));
    // The reader keeps the block count.
    std::unique_ptr<StatRespMsg> back = DecodeLike<StatRespMsg>(m, PayloadOf(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->stat.BlockCount(), static_cast<int64_t>(c.blocks));
    EXPECT_EQ(back->stat.size, c.size);
  }
}

// Fills every optional group whatever the features are, with values other than the reader's
// defaults, so a group sent or skipped by mistake changes a checked value.
ListDirFromOffsetMsg ListRequest(uint16_t features) {
  ListDirFromOffsetMsg m;
  m.set_feature_flags(features);
  // Eight different bytes, so a wrong byte order cannot go unnoticed.
  m.off = 0x0102030405060708;
  m.max = 100;
  m.ei = Dir();
  m.filter_dots = true;
  m.type_filter = 2;
  m.invert_type_filter = true;
  m.hot_reserved = 0x77;
  m.hotsize = 4096;
  m.cold = -3600;
  m.min_size = 1 << 20;
  m.min_age = 86400;
  m.fe = Event(true, true);
  return m;
}

// Goes through all 32 feature values. Bit 0x1 belongs to the mask but adds no bytes; the other
// four each append one group, in rising bit order, after the fixed part.
TEST(ListDirFromOffsetMsgTest, BytesForEveryFeatureCombination) {
  EXPECT_EQ(ListDirFromOffsetMsg().GetFeatureMask(), 0x1f);
  for (uint16_t features = 0; features < 0x20; ++features) {
    for (bool compat : {false, true}) {
      SCOPED_TRACE(testing::Message() << "features=" << features << " compat=" << compat);
      ListDirFromOffsetMsg m = ListRequest(features);
      WithCompatWord(m, compat);
      WireBuilder b;
      b.raw(Lead(compat)).i64(0x0102030405060708).u32(100).raw(DirBytes()).u8(1);
      if (features & 0x2) b.u8(2).u8(1);
      // The cold limit is a signed 32-bit field: -3600 goes out as its two's complement,
      // 0xFFFFF1F0, and must come back negative.
      if (features & 0x4) b.i64(0x77).i64(4096).u32(static_cast<uint32_t>(-3600));
      if (features & 0x8) b.i64(1 << 20).i64(86400);
      if (features & 0x10) b.raw(EventBytes(m.fe));
      EXPECT_EQ(PayloadOf(m), b.bytes());
      std::unique_ptr<ListDirFromOffsetMsg> back = CheckRoundTrip(m);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->ei, m.ei);
      EXPECT_EQ(back->off, m.off);
      EXPECT_TRUE(back->filter_dots);
      // Absent groups keep the values that disable their filters.
      EXPECT_EQ(back->type_filter, features & 0x2 ? 2 : 0);
      EXPECT_EQ(back->invert_type_filter, (features & 0x2) != 0);
      EXPECT_EQ(back->hotsize, features & 0x4 ? 4096 : -1);
      EXPECT_EQ(back->cold, features & 0x4 ? -3600 : -1);
      EXPECT_EQ(back->hot_reserved, features & 0x4 ? 0x77 : 0);
      EXPECT_EQ(back->min_size, features & 0x8 ? 1 << 20 : 0);
      EXPECT_EQ(back->min_age, features & 0x8 ? 86400 : 0);
      // Checked in both directions: without the bit the decoded event must differ from the one in
      // the request, which proves that it was not sent.
      EXPECT_EQ(back->fe == m.fe, (features & 0x10) != 0);
    }
  }
}

TEST(ListDirFromOffsetMsgTest, TextFormAndNonzeroBooleans) {
  ListDirFromOffsetMsg m = ListRequest(0x2);
  // The text ignores the feature flags: the event and the hot and cold limits are printed although
  // just bit 0x2 is set, and the type filter that this bit does send is missing from it. The
  // offset is 0x0102030405060708 in decimal.
  EXPECT_EQ(m.ToStr(),
            "filename=sub eid=2-DIR peid=1-PAR fileevent=(path=/a/sub pid=4242 uid=1000 gid=100) "
            "off=72623859790382856 max=100 hotsize=4096 cold=-3600");
  // The bytes after the entry are filter_dots 7, type filter 2 and invert 9. A boolean byte other
  // than 1 must still read as true.
  std::string bytes = WireBuilder().i64(0).u32(1).raw(DirBytes()).u8(7).u8(2).u8(9).bytes();
  std::unique_ptr<ListDirFromOffsetMsg> back = DecodeLike<ListDirFromOffsetMsg>(m, bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->filter_dots);
  EXPECT_TRUE(back->invert_type_filter);
}

// Three directory rows stored column by column: index i in each list belongs to the same row, so
// the lists must have equal lengths. The empty last name checks that a string list can end in an
// element that is just a NUL.
struct Columns {
  std::vector<std::string> names{"a", "bb", ""};
  std::vector<uint8_t> types{2, 1, 0};
  std::vector<std::string> eids{"1-A", "2-B", "<invalid>"};
  std::vector<int64_t> offsets{11, 22, 0x7FFFFFFFFFFFFFFF};
  std::vector<uint32_t> owners{1, 2, 0};
  std::vector<uint32_t> flags{1, 2, 0};
  std::vector<int64_t> sizes{513, -1, -1};
  std::vector<int64_t> hot{0, -1, -1};
};

// A list starts with its total length, which includes the two head words, then the count: three
// offsets give 8 + 8 * 3 = 32 and 3.
std::string I64List(const std::vector<int64_t>& v) {
  WireBuilder b;
  b.u32(static_cast<uint32_t>(8 + 8 * v.size())).u32(static_cast<uint32_t>(v.size()));
  for (int64_t x : v) b.i64(x);
  return b.bytes();
}
// Same head with four-byte elements: three values give a length of 20.
std::string U32List(const std::vector<uint32_t>& v) {
  WireBuilder b;
  b.u32(static_cast<uint32_t>(8 + 4 * v.size())).u32(static_cast<uint32_t>(v.size()));
  for (uint32_t x : v) b.u32(x);
  return b.bytes();
}
// One byte per element and no padding behind them, so three types give a length of 11.
std::string U8List(const std::vector<uint8_t>& v) {
  WireBuilder b;
  b.u32(static_cast<uint32_t>(8 + v.size())).u32(static_cast<uint32_t>(v.size()));
  for (uint8_t x : v) b.u8(x);
  return b.bytes();
}
// Strings have no length of their own; the NUL after each one separates them. The names "a", "bb"
// and "" take 2 + 3 + 1 bytes, so the length word is 14.
std::string StrList(const std::vector<std::string>& v) {
  std::string body;
  for (const std::string& s : v) body += s + std::string(1, '\0');
  return WireBuilder().u32(static_cast<uint32_t>(8 + body.size())).u32(static_cast<uint32_t>(v.size())).raw(body).bytes();
}

// The message gets the addresses of the caller's lists, so the Columns object has to stay alive
// and unchanged until the message has been encoded.
void PointAt(ListDirFromOffsetRespMsg& m, const Columns& c) {
  m.names.PointTo(&c.names);
  m.types.PointTo(&c.types);
  m.eids.PointTo(&c.eids);
  m.offsets.PointTo(&c.offsets);
  m.owners.PointTo(&c.owners);
  m.entry_flags.PointTo(&c.flags);
  m.sizes.PointTo(&c.sizes);
  m.hot_sizes.PointTo(&c.hot);
}

// The wire order is not the order of the Columns members: the offsets stand between the new offset
// and the result, and the names come last of the fixed part. The optional lists travel in pairs,
// owners with flags under 0x1, sizes with hot sizes under 0x2.
std::string ReplyBytes(const Columns& c, uint16_t features, bool compat, int64_t new_offset, uint32_t result) {
  std::string out = Lead(compat) + WireBuilder().i64(new_offset).bytes() + I64List(c.offsets) +
                    WireBuilder().u32(result).bytes() + U8List(c.types) + StrList(c.eids) + StrList(c.names);
  if (features & 0x1) out += U32List(c.owners) + U32List(c.flags);
  if (features & 0x2) out += I64List(c.sizes) + I64List(c.hot);
  return out;
}

TEST(ListDirFromOffsetRespMsgTest, BytesForEveryFeatureCombination) {
  EXPECT_EQ(ListDirFromOffsetRespMsg().GetFeatureMask(), 3);
  const Columns cols;
  for (uint16_t features = 0; features < 4; ++features) {
    for (bool compat : {false, true}) {
      SCOPED_TRACE(testing::Message() << "features=" << features << " compat=" << compat);
      ListDirFromOffsetRespMsg m;
      m.set_feature_flags(features);
      m.result = OrvuErr::InternalError;
      m.new_offset = 99;
      // All eight lists are attached in each pass; the feature flags alone must decide which of
      // them are written.
      PointAt(m, cols);
      WithCompatWord(m, compat);
      EXPECT_EQ(PayloadOf(m), ReplyBytes(cols, features, compat, 99, 1));
      std::unique_ptr<ListDirFromOffsetRespMsg> back = CheckRoundTrip(m);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->result, OrvuErr::InternalError);
      EXPECT_EQ(back->new_offset, 99);
      EXPECT_EQ(back->names.get(), cols.names);
      EXPECT_EQ(back->eids.get(), cols.eids);
      EXPECT_EQ(back->types.get(), cols.types);
      EXPECT_EQ(back->offsets.get(), cols.offsets);
      // Lists that were not sent come back empty, not filled with three default values.
      EXPECT_EQ(back->owners.get().size(), features & 0x1 ? 3u : 0u);
      EXPECT_EQ(back->hot_sizes.get(), features & 0x2 ? cols.hot : std::vector<int64_t>{});
    }
  }
  // An empty batch: every list just its head.
  ListDirFromOffsetRespMsg empty;
  // Offset 8 bytes, offsets head 8, result 4, then the heads of types, eids and names: 44 bytes. A
  // length of 8 covers just the head itself.
  EXPECT_EQ(PayloadOf(empty), WireBuilder().i64(0).u32(8).u32(0).u32(0).u32(8).u32(0).u32(8).u32(0).u32(8).u32(0).bytes());
  EXPECT_TRUE(CheckRoundTrip(empty));
}

// The bytes are built by hand from the spoiled columns, so each list is well formed by itself and
// the disagreement between the lists is the one thing left to refuse.
TEST(ListDirFromOffsetRespMsgTest, ListsOfUnequalLengthFailTheSanityCheck) {
  struct Case {
    const char* what;
    uint16_t features;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(Columns&);
    // Owners count as a mismatch just when bit 0x1 puts them on the wire. A size list of two
    // beside three names is accepted, so code reading the sizes cannot rely on equal lengths.
    bool decodes;
  } cases[] = {
      {"one type more", 0, [](Columns& c) { c.types.push_back(2); }, false},
      {"one offset less", 0, [](Columns& c) { c.offsets.pop_back(); }, false},
      {"one eid less", 0, [](Columns& c) { c.eids.pop_back(); }, false},
      {"an owner less", 0x1, [](Columns& c) { c.owners.pop_back(); }, false},
      {"owners unread without 0x1", 0, [](Columns& c) { c.owners.pop_back(); }, true},
      {"sizes are not checked", 0x2, [](Columns& c) { c.sizes.pop_back(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Columns cols;
    c.spoil(cols);
    ListDirFromOffsetRespMsg like;
    like.set_feature_flags(c.features);
    // Must exist before the decode to catch its output. Debug level is needed because the line
    // with "types=" is expected for accepted replies too.
    LogCapture log(kLogDbg);
    std::unique_ptr<ListDirFromOffsetRespMsg> back =
        DecodeLike<ListDirFromOffsetRespMsg>(like, ReplyBytes(cols, c.features, false, 5, 0));
    EXPECT_EQ(back != nullptr, c.decodes);
    EXPECT_EQ(log.Count("Sanity check failed"), c.decodes ? 0u : 1u) << log.Read();
    // Whether a backtrace can be printed depends on the platform, so either text counts; their sum
    // must be one per failed check and zero otherwise.
    EXPECT_EQ(log.Count("Backtrace:") + log.Count("No symbols for backtrace available"), c.decodes ? 0u : 1u);
    EXPECT_TRUE(log.Contains("types=")) << log.Read();
  }
}

TEST(ListDirFromOffsetRespMsgTest, HostileCollectionsAreRefused) {
  const Columns cols;
  const std::string good = ReplyBytes(cols, 0, false, 5, 0);
  ListDirFromOffsetRespMsg like;
  ASSERT_TRUE(DecodeLike<ListDirFromOffsetRespMsg>(like, good));
  // The first case claims 31 bytes for three offsets that take 32; substr(16) skips the good
  // offset and list head, so the rest stays intact. With no features the names end the payload:
  // replacing the last byte spoils their final NUL, and cutting two leaves 12 of the 14 bytes they
  // claim.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      // The offsets' total length one short of what the count takes.
      {"total disagrees with count",
       WireBuilder().i64(5).u32(8 + 8 * 3 - 1).u32(3).bytes() + good.substr(8 + 8)},
      {"count beyond the payload", WireBuilder().i64(5).u32(8).u32(0x10000000).bytes()},
      {"names without their last NUL", good.substr(0, good.size() - 1) + "x"},
      {"a string list longer than the payload", good.substr(0, good.size() - 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(DecodeLike<ListDirFromOffsetRespMsg>(like, c.bytes));
  }
}

}  // namespace
