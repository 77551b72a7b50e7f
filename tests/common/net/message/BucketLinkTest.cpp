// The bucket-link record: its versioned binary form and its texts.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/net/message/s3link/BucketLink.h"
#include "common/net/message/s3link/BucketLinkOpMsg.h"
#include "tests/common/net/message/WireBuilder.h"
#include "tests/support/LogCapture.h"

using s3link::BucketLink;
using s3link::BucketLinkOp;
using s3link::BucketLinkState;

namespace {

std::string Wire(const BucketLink& link) {
  return EncodeExact([&](Encoder& e) { e % link; });
}

bool DecodeWire(BucketLink& link, const std::string& wire) {
  Decoder dec(wire.data(), wire.size());
  dec % link;
  return dec.Good() && dec.position() == wire.size();
}

// Every field set to a value of its own.
void Fill(BucketLink& l) {
  l.id = 2;
  l.dir = "/d";
  l.state = 3;
  l.owned_by_agent = true;
  l.agent = 4;
  l.import_cfg = {5, 2, "ip", "ia", 3, true, 77, 78};
  l.export_cfg = {6, 7, "ep", "ea", 2, ".s", 1, 79, 80};
  l.subscribe_cfg.sub_text1 = "t1";
  l.subscribe_cfg.subscribed = 1;
  l.subscribe_cfg.sub_word = 9;
  l.subscribe_cfg.subscribe_byte1 = 10;
  l.subscribe_cfg.subscribe_byte2 = 11;
  l.import_progress = {12, 13, 14, "mk", 15, 99};
  l.export_progress = {16, 17, 98};
  l.subscribe_progress = {18, 19};
  l.history = {20, "s", "e", 21, 22, 23, 24, 25, 26, 27};
  l.clean_cfg = {-28, "tm"};
  l.subject_to_s3 = true;
}

TEST(BucketLinkTest, FullRecordFieldOrder) {
  BucketLink link;
  Fill(link);
  std::string expected = WireBuilder()
                             .u32(6).u32(2).str1("/d").u8(3).u8(1).u32(4)
                             .u32(5).u8(2).str1("ip").str1("ia").u8(3).u8(1)
                             .u32(6).u8(7).str1("ep").str1("ea").u8(2).str1(".s").u8(1)
                             .u8(1).u8(9).str1("t1").u8(10).u8(11)
                             .u64(12).u64(13).u64(14).str1("mk").u64(15)
                             .u64(16).u64(17)
                             .u64(18).u64(19)
                             .u8(20).str1("s").str1("e").u64(21).u64(22).u64(23).u64(24).u64(25).u64(26).u32(27)
                             .i64(-28).str1("tm")
                             .u8(1)
                             .bytes();
  EXPECT_EQ(Wire(link), expected);

  BucketLink back;
  ASSERT_TRUE(DecodeWire(back, expected));
  EXPECT_EQ(Wire(back), expected);
  // Not encoded: the thread and strip counts, the subscribe texts and the run errors.
  EXPECT_EQ(back.import_cfg.threads, 0u);
  EXPECT_EQ(back.export_cfg.strips, 16u);
  EXPECT_EQ(back.import_progress.import_error, 0u);
  EXPECT_EQ(back.export_progress.export_error, 0u);

  EXPECT_EQ(Wire(BucketLink()).size(), 215u);
}

TEST(BucketLinkTest, VersionsCarryTheirOptionalParts) {
  struct Case {
    uint32_t ver;
    size_t size;  // of a new record
  };
  // v1: no import_all, etag_scope, filter_time, history, clean, subject_to_s3.
  const Case cases[] = {{1, 126}, {2, 191}, {3, 199}, {4, 212}, {5, 212}, {6, 215}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ver);
    BucketLink out;
    out.ver = c.ver;
    EXPECT_EQ(Wire(out).size(), c.size);

    // The fields an older version lacks keep what the target held before the read.
    Fill(out);
    out.ver = c.ver;
    out.import_cfg.import_all = false;
    out.subject_to_s3 = false;
    BucketLink in;
    in.import_cfg.import_all = true;
    in.export_cfg.etag_scope = 7;
    in.import_progress.filter_time = 555;
    in.history.listed = 444;
    in.history.end_time = "kept";
    in.clean_cfg.timer = "kept";
    in.subject_to_s3 = true;
    ASSERT_TRUE(DecodeWire(in, Wire(out)));
    EXPECT_EQ(in.ver, c.ver);
    EXPECT_EQ(in.dir, "/d");
    EXPECT_EQ(in.subscribe_progress.subscribe_count2, 19u);
    EXPECT_EQ(in.import_cfg.import_all, c.ver < 6);
    EXPECT_EQ(in.export_cfg.etag_scope, c.ver >= 6 ? 1 : 7);
    EXPECT_EQ(in.import_progress.filter_time, c.ver >= 3 ? 15u : 555u);
    EXPECT_EQ(in.history.listed, c.ver >= 2 ? 21u : 444u);
    EXPECT_EQ(in.history.end_time, c.ver >= 2 ? "e" : "kept");
    EXPECT_EQ(in.clean_cfg.timer, c.ver >= 4 ? "tm" : "kept");
    EXPECT_EQ(in.subject_to_s3, c.ver < 6);
  }
}

TEST(BucketLinkTest, WideFieldsTravelAsTheirLowByte) {
  BucketLink out;
  out.subscribe_cfg.subscribed = 0x101;
  out.subscribe_cfg.sub_word = 0x2FF;
  std::string wire = Wire(out);
  // ver, id, dir, state, owned_by_agent, agent, import part, export part: 58 bytes.
  EXPECT_EQ(static_cast<uint8_t>(wire[58]), 0x01);
  EXPECT_EQ(static_cast<uint8_t>(wire[59]), 0xFF);
  BucketLink in;
  ASSERT_TRUE(DecodeWire(in, wire));
  EXPECT_EQ(in.subscribe_cfg.subscribed, 1u);
  EXPECT_EQ(in.subscribe_cfg.sub_word, 0xFFu);
}

TEST(BucketLinkTest, DamagedRecordsFail) {
  BucketLink out;
  out.dir = "/abc";
  std::string wire = Wire(out);
  std::string no_nul = wire;
  no_nul[8 + 4 + 4] = 'x';  // the NUL after "/abc"
  BucketLink in;
  in.dir = "old";
  Decoder dec(no_nul.data(), no_nul.size());
  dec % in;
  EXPECT_FALSE(dec.Good());
  EXPECT_TRUE(in.dir.empty());

  for (size_t cut : {size_t{0}, size_t{3}, size_t{100}, wire.size() - 1}) {
    SCOPED_TRACE(cut);
    BucketLink part;
    Decoder d(wire.data(), cut);
    d % part;
    EXPECT_FALSE(d.Good());
  }
  // A string length beyond the bytes fails without reading past them.
  std::string forged = WireBuilder().u32(6).u32(1).u32(0xFFFFFFF0).raw("ab").bytes();
  BucketLink f;
  Decoder d(forged.data(), forged.size());
  d % f;
  EXPECT_FALSE(d.Good());
}

TEST(BucketLinkTest, Texts) {
  EXPECT_EQ(BucketLink().ToStr(),
            "(ver=6 id=0 dir= state=Invalid agent=0 icfg=(bid=0 threads=0 strips=16 scope=All preload=Meta) "
            "ecfg=(bid=0 scope=DirtyOnly name=Same etag_scope=DontCheckETag threads=0 strips=16) "
            "iprog=(0_0/0 marker=) eprog=0/0 clean=(cold_time=0 timer=) subject_to_s3=false)");

  struct Case {
    void (*set)(BucketLink&);
    const char* text;
  };
  const Case cases[] = {
      {[](BucketLink& l) { l.state = 4; }, "state=Imported "},
      {[](BucketLink& l) { l.state = 10; }, "state=ExportFailed "},
      {[](BucketLink& l) { l.state = 12; }, "state=Unexpected "},
      {[](BucketLink& l) { l.state = 255; }, "state=Unexpected "},
      {[](BucketLink& l) { l.import_cfg.scope = 2, l.import_cfg.pattern = "abc"; }, "scope=Pattern=abc "},
      {[](BucketLink& l) { l.import_cfg.scope = 3, l.import_cfg.prefix = "p/"; }, "scope=Prefix=p/ "},
      {[](BucketLink& l) { l.import_cfg.scope = 9; }, "threads=0 strips=16 scope=Invalid "},
      {[](BucketLink& l) { l.import_cfg.preload = 2; }, "preload=Meta+Data)"},
      {[](BucketLink& l) { l.import_cfg.preload = 0; }, "preload=Invalid)"},
      {[](BucketLink& l) { l.export_cfg.scope = 6, l.export_cfg.pattern = "*.o"; }, "scope=DirtyWithPattern=*.o "},
      {[](BucketLink& l) { l.export_cfg.scope = 7, l.export_cfg.prefix = "x"; }, "scope=DirtyWithPrefix=x "},
      {[](BucketLink& l) { l.export_cfg.scope = 0; }, "ecfg=(bid=0 scope=Invalid "},
      {[](BucketLink& l) { l.export_cfg.name = 2, l.export_cfg.suffix = ".bak"; }, "name=Suffix=.bak "},
      {[](BucketLink& l) { l.export_cfg.etag_scope = 1; }, "etag_scope=CheckETag "},
      {[](BucketLink& l) { l.export_cfg.etag_scope = 2; }, "etag_scope=Invalid "},
      {[](BucketLink& l) { l.import_progress = {3, 2, 1, "m", 0, 0}; }, "iprog=(2_1/3 marker=m)"},
      {[](BucketLink& l) { l.export_progress = {9, 4, 0}; }, "eprog=4/9 "},
      {[](BucketLink& l) { l.subject_to_s3 = true; }, "subject_to_s3=true)"},
  };
  for (const Case& c : cases) {
    BucketLink link;
    c.set(link);
    EXPECT_NE(link.ToStr().find(c.text), std::string::npos) << c.text << " in " << link.ToStr();
  }
}

// The transition table, target by target: the current states accepted without and with force.
struct Rule {
  std::set<int> plain;
  std::set<int> forced;
};
const std::vector<Rule>& TransitionRules() {
  static const std::set<int> kRunStart = {1, 3, 4, 6, 9, 10};
  static const std::set<int> kAll = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 255};
  static const std::vector<Rule> rules = {
      {{}, {}},                                                // 0 Invalid
      {{0}, {0}},                                              // 1 New
      {kRunStart, {1, 2, 3, 4, 6, 9, 10}},                     // 2 Importing
      {{2}, {2}},                                              // 3 Imported
      {{}, {}},                                                // 4 never entered
      {kRunStart, {1, 3, 4, 5, 6, 9, 10}},                     // 5 Exporting
      {{5}, {5}},                                              // 6 Exported
      {{0, 1, 6}, kAll},                                       // 7 Deleting
      {{7}, {7}},                                              // 8 Deleted
      {{2}, {2}},                                              // 9 ImportFailed
      {{5}, {5}},                                              // 10 ExportFailed
      {{}, {}},                                                // 11 beyond the table
  };
  return rules;
}

TEST(BucketLinkStateTest, ChangeToFollowsTheTableForEveryStateTargetAndFlag) {
  const std::vector<Rule>& rules = TransitionRules();
  for (int cur : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 255}) {
    for (int target = 0; target < static_cast<int>(rules.size()); ++target) {
      for (bool force : {false, true}) {
        for (bool dry : {false, true}) {
          SCOPED_TRACE(testing::Message() << cur << "=>" << target << " force=" << force << " dry=" << dry);
          const bool want = (force ? rules[target].forced : rules[target].plain).count(cur) != 0;
          LogCapture log(kLogDbg);
          BucketLinkState state(static_cast<uint8_t>(cur));
          EXPECT_EQ(state.ChangeTo(static_cast<uint8_t>(target), dry, force), want);
          EXPECT_EQ(int(state), want && !dry ? target : cur);
          const std::string check = "Check change state " + BucketLinkState::StateToStr(cur) + "=>" +
                                    BucketLinkState::StateToStr(target) + " ok=" + (want ? "true" : "false") +
                                    " dry_run=" + (dry ? "true" : "false");
          EXPECT_EQ(log.Count(check), 1u);
          EXPECT_EQ(log.Count("Changed state "), want && !dry ? 1u : 0u);
          const bool never = target == 4 || target == 11;
          EXPECT_EQ(log.Count("Unexpected condition Wont reach here"), never ? 1u : 0u);
        }
      }
    }
  }
}

TEST(BucketLinkStateTest, LinesCarryTheirFunctionLevelAndOrder) {
  LogCapture log(kLogDbg);
  BucketLinkState state(BucketLinkState::kImported);
  ASSERT_TRUE(state.ChangeTo(BucketLinkState::kImporting, false, false));
  EXPECT_EQ(state.ToStr(), "Importing");
  EXPECT_FALSE(state.ChangeTo(4, false, true));
  const std::string text = log.Read();
  const size_t check = text.find("ChangeTo:");
  const size_t changed = text.find("] Changed state Imported=>Importing");
  ASSERT_NE(check, std::string::npos);
  ASSERT_NE(changed, std::string::npos);
  EXPECT_LT(text.find("] Check change state Imported=>Importing ok=true dry_run=false"), changed);
  EXPECT_NE(text.find("[INFO]"), std::string::npos);
  // The never-entered target: the assertion line first (INFO, "Assert"), then the refused verdict.
  const size_t assert_line = text.find(" Assert:");
  ASSERT_NE(assert_line, std::string::npos);
  EXPECT_LT(assert_line, text.find("Check change state Importing=>Imported ok=false dry_run=false"));
  EXPECT_EQ(text.rfind("[INFO]", assert_line), text.rfind("\n[", assert_line) + 1);
}

// Everything a record holds beyond its wire form.
std::string Unencoded(const BucketLink& l) {
  return std::to_string(l.import_cfg.threads) + "/" + std::to_string(l.import_cfg.strips) + "/" +
         std::to_string(l.export_cfg.threads) + "/" + std::to_string(l.export_cfg.strips) + "/" +
         l.subscribe_cfg.sub_text2 + "/" + l.subscribe_cfg.sub_text3 + "/" +
         std::to_string(l.import_progress.import_error) + "/" + std::to_string(l.export_progress.export_error);
}

TEST(BucketLinkTest, CopiesTakeEveryFieldButLockAndVersion) {
  BucketLink src;
  Fill(src);
  src.subscribe_cfg.sub_text2 = "s2";
  src.subscribe_cfg.sub_text3 = "s3";
  const std::string wire = Wire(src);
  src.ver = 3;
  src.link_lock.lock();

  BucketLink copy(src);
  EXPECT_EQ(copy.ver, 6u);
  EXPECT_EQ(Wire(copy), wire);
  EXPECT_EQ(Unencoded(copy), Unencoded(src));
  EXPECT_TRUE(copy.link_lock.try_lock()) << "a copy's lock starts unlocked";
  copy.link_lock.unlock();
  copy.dir[1] = 'x';
  copy.import_progress.marker += "2";
  copy.history.start_time.clear();
  EXPECT_EQ(src.dir, "/d");
  EXPECT_EQ(src.import_progress.marker, "mk");
  EXPECT_EQ(src.history.start_time, "s");

  BucketLink target;
  target.ver = 4;
  target.link_lock.lock_shared();
  target = copy;
  EXPECT_EQ(target.ver, 4u);
  EXPECT_FALSE(target.link_lock.try_lock()) << "the target's own lock stays held";
  target.link_lock.unlock_shared();
  target.ver = 6;
  EXPECT_EQ(Wire(target), Wire(copy));
  EXPECT_EQ(Unencoded(target), Unencoded(src));
  src.link_lock.unlock();

  target = target;  // self-assignment keeps everything
  EXPECT_EQ(Wire(target), Wire(copy));
}

// A second, different value for every field.
void FillOther(BucketLink& l) {
  l.ver = 5;
  l.id = 102;
  l.dir = "/other";
  l.state = 6;
  l.owned_by_agent = false;
  l.agent = 104;
  l.import_cfg = {105, 3, "ip2", "ia2", 2, false, 7, 8};
  l.export_cfg = {106, 2, "ep2", "ea2", 1, ".t", 0, 9, 10};
  l.subscribe_cfg = {"u1", 0, 109, "u2", "u3", 110, 111};
  l.import_progress = {112, 113, 114, "mk2", 115, 199};
  l.export_progress = {116, 117, 198};
  l.subscribe_progress = {5, 7};
  l.history = {120, "s2", "e2", 121, 122, 0, 124, 125, 126, 127};
  l.clean_cfg = {128, "tm2"};
  l.subject_to_s3 = false;
}

// The parts of a record a merge may take, each as a comparable text.
struct Part {
  const char* name;
  std::function<std::string(const BucketLink&)> get;
};
const std::vector<Part>& Parts() {
  static const std::vector<Part> parts = {
      {"id", [](const BucketLink& l) { return std::to_string(l.id); }},
      {"dir", [](const BucketLink& l) { return l.dir; }},
      {"agent", [](const BucketLink& l) { return std::to_string(l.agent); }},
      {"ver", [](const BucketLink& l) { return std::to_string(l.ver); }},
      {"state", [](const BucketLink& l) { return std::to_string(l.state) + "/" + std::to_string(l.owned_by_agent); }},
      {"icounters", [](const BucketLink& l) {
         const auto& p = l.import_progress;
         return std::to_string(p.objects_counted) + "/" + std::to_string(p.files_created) + "/" +
                std::to_string(p.files_preloaded);
       }},
      {"marker", [](const BucketLink& l) { return l.import_progress.marker; }},
      {"filter_time", [](const BucketLink& l) { return std::to_string(l.import_progress.filter_time); }},
      {"import_err", [](const BucketLink& l) { return std::to_string(l.import_progress.import_error); }},
      {"eprog", [](const BucketLink& l) {
         return std::to_string(l.export_progress.export_total) + "/" + std::to_string(l.export_progress.exported) +
                "/" + std::to_string(l.export_progress.export_error);
       }},
      {"sprog", [](const BucketLink& l) {
         return std::to_string(l.subscribe_progress.subscribe_count1) + "/" +
                std::to_string(l.subscribe_progress.subscribe_count2);
       }},
      {"history", [](const BucketLink& l) { return EncodeExact([&](Encoder& e) { e % l.history; }); }},
      {"icfg", [](const BucketLink& l) {
         return EncodeExact([&](Encoder& e) { e % l.import_cfg.bid % l.import_cfg.scope; }) + l.import_cfg.prefix +
                l.import_cfg.pattern + std::to_string(l.import_cfg.preload) + std::to_string(l.import_cfg.import_all) +
                std::to_string(l.import_cfg.threads) + std::to_string(l.import_cfg.strips);
       }},
      {"ecfg", [](const BucketLink& l) {
         const auto& c = l.export_cfg;
         return std::to_string(c.bid) + std::to_string(c.scope) + c.prefix + c.pattern + std::to_string(c.name) +
                c.suffix + std::to_string(c.etag_scope) + std::to_string(c.threads) + std::to_string(c.strips);
       }},
      {"scan", [](const BucketLink& l) {
         return std::to_string(l.subscribe_cfg.subscribe_byte1) + "/" + std::to_string(l.subscribe_cfg.subscribe_byte2);
       }},
      {"scfg", [](const BucketLink& l) {
         const auto& c = l.subscribe_cfg;
         return c.sub_text1 + "/" + std::to_string(c.subscribed) + "/" + std::to_string(c.sub_word) + "/" +
                c.sub_text2 + "/" + c.sub_text3;
       }},
      {"clean", [](const BucketLink& l) { return std::to_string(l.clean_cfg.cold_time) + l.clean_cfg.timer; }},
      {"subject_to_s3", [](const BucketLink& l) { return std::to_string(l.subject_to_s3); }},
  };
  return parts;
}

TEST(BucketLinkTest, UpdateTakesOnlyThePartsItsOperationNames) {
  struct Case {
    BucketLinkOp op;
    std::set<std::string> taken;
  };
  const Case cases[] = {
      {{7, 2}, {"state"}},
      {{7, 3}, {"icounters", "marker", "history"}},
      {{7, 4}, {"eprog_counts", "history"}},
      {{7, 5}, {"icfg", "ecfg", "scan", "clean", "subject_to_s3"}},
      {{7, 8}, {"history"}},  // the target is Importing: filter_time stays
      {{9, 0}, {"scfg"}},
      {{10, 0}, {"scfg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op.ToStr());
    BucketLink before;
    Fill(before);
    before.state = 2;
    BucketLink src;
    FillOther(src);
    BucketLink link(before);
    link.ver = before.ver;
    LogCapture log(kLogDbg);
    link.Update(src, c.op);
    for (const Part& part : Parts()) {
      std::string name = part.name;
      if (c.taken.count(name) != 0) {
        EXPECT_EQ(part.get(link), part.get(src)) << name << " is taken";
      } else if (name == "eprog" && c.taken.count("eprog_counts") != 0) {
        // Both counters come, the run error stays.
        EXPECT_EQ(link.export_progress.export_total, src.export_progress.export_total);
        EXPECT_EQ(link.export_progress.exported, src.export_progress.exported);
        EXPECT_EQ(link.export_progress.export_error, before.export_progress.export_error);
      } else {
        EXPECT_EQ(part.get(link), part.get(before)) << name << " stays";
      }
    }
    EXPECT_EQ(log.Count("Ignore invalid update"), 0u);
  }
}

TEST(BucketLinkTest, UpdateSpecialRules) {
  BucketLink src;
  FillOther(src);

  // An empty marker keeps the resume point; the counters and the history still come.
  BucketLink link;
  Fill(link);
  src.import_progress.marker.clear();
  link.Update(src, {7, 3});
  EXPECT_EQ(link.import_progress.marker, "mk");
  EXPECT_EQ(link.import_progress.files_created, 113u);
  EXPECT_EQ(link.history, src.history);

  // Subscription progress adds up.
  BucketLink sub;
  sub.Update(src, {7, 7});
  sub.Update(src, {7, 7});
  EXPECT_EQ(sub.subscribe_progress.subscribe_count1, 10u);
  EXPECT_EQ(sub.subscribe_progress.subscribe_count2, 14u);

  // History on an Imported link (3 or 4) takes filter_time only when the run created without failures.
  struct Case {
    uint8_t state;
    uint64_t create_failed;
    bool takes;
  };
  for (const Case& c : {Case{3, 0, true}, Case{4, 0, true}, Case{3, 1, false}, Case{2, 0, false}, Case{6, 0, false}}) {
    SCOPED_TRACE(testing::Message() << int(c.state) << "/" << c.create_failed);
    BucketLink h;
    Fill(h);
    h.state = c.state;
    src.history.create_failed = c.create_failed;
    h.Update(src, {7, 8});
    EXPECT_EQ(h.history, src.history);
    EXPECT_EQ(h.import_progress.filter_time, c.takes ? 115u : 15u);
  }
}

TEST(BucketLinkTest, UpdatesWithoutAMergeChangeNothingAndWarn) {
  BucketLink src;
  FillOther(src);
  for (BucketLinkOp op : {BucketLinkOp{7, 1}, BucketLinkOp{7, 6}, BucketLinkOp{5, 0}, BucketLinkOp{200, 0}}) {
    BucketLink link;
    Fill(link);
    const std::string wire = Wire(link);
    LogCapture log(kLogDbg);
    const std::string name = op.ToStr();
    link.Update(src, op);
    EXPECT_EQ(Wire(link), wire) << name;
    EXPECT_EQ(log.Count("Ignore invalid update=" + name + " link=" + link.ToStr()), 1u) << name;
  }
  LogCapture log(kLogDbg);
  BucketLink link;
  link.Update(src, {7, 1});
  EXPECT_TRUE(log.Contains("[WARN]")) << log.Read();
  EXPECT_TRUE(log.Contains(" Update:")) << log.Read();
  EXPECT_TRUE(log.Contains("Ignore invalid update=UpdateLink.Heartbeat link=(ver=6 id=0 "));
}

TEST(BucketLinkTest, WorkingAgent) {
  LogCapture log(kLogDbg);
  BucketLink link;
  link.SetWorkingAgent(7);
  EXPECT_EQ(link.agent, 7u);
  EXPECT_EQ(log.Count("Unexpected condition"), 0u);
  link.SetWorkingAgent(0);
  EXPECT_EQ(link.agent, 0u);
  EXPECT_EQ(log.Count("Unexpected condition \n"), 1u) << log.Read();
  link.SetWorkingAgent(9);
  link.UnsetWorkingAgent();
  EXPECT_EQ(link.agent, 0u);
  EXPECT_EQ(log.Count("Unexpected condition"), 1u);
}

}  // namespace
