/*
 * Pins down how config items turn text into values and when they refuse it. StaticConfig and
 * DynamicConfig are built from a key and a default text, then changed through InitStr or SetStr,
 * with FormatCheck as a separate test of a text that leaves the item alone. Plain parsing is
 * lenient, so refusals come from FormatCheck, from a converter or from setting a static item at
 * run time. The tests read value, set_value and synced_value of dynamic items directly, because
 * these can differ from one another.
 */
#include "common/config/ConfigItem.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/config/ConfigConvert.h"
#include "common/toolkit/NamedException.h"

namespace {

bool RefuseAll(std::string&, unsigned int&) { return false; }
// Writes out before it decides, so a refused text still leaves a number there: 60 gives 120 and
// false. An item must therefore not adopt the output until the converter has returned true.
bool Doubling(std::string& text, unsigned int& out) {
  out = 2 * static_cast<unsigned int>(std::stoul(text));
  return out < 100;
}

TEST(ConfigItemTest, StaticItemRefusesRunTimeChange) {
  StaticConfig<unsigned int> item("stripe_count", "4");
  bool changed = false;
  EXPECT_EQ(item.SetStr("9", &changed), OrvuErr::NotSupported);
  EXPECT_EQ(item.Val(), 4u);
  EXPECT_FALSE(changed);
  EXPECT_FALSE(item.IsDynamic());
  EXPECT_FALSE(item.IsChanging());
  EXPECT_TRUE(DynamicConfig<int>("log_level", "3").IsDynamic());
}

TEST(ConfigItemTest, RefusingConverterThrowsOnlyInStrictMode) {
  try {
    // The default text goes through the converter during construction, so a refused default throws
    // before the item exists.
    StaticConfig<unsigned int> bad("some_key", "1", kCfgInNormal, &RefuseAll);
    FAIL() << "a refused default must throw";
  } catch (const InvalidConfigException& e) {
    EXPECT_STREQ(e.what(), "The value of cfg argument 'some_key' is invalid");
  }

  DynamicConfig<unsigned int> item("limit", "5", kCfgInNormal, &Doubling);
  ASSERT_EQ(item.Val(), 10u);
  EXPECT_THROW(item.InitStr("60", true, nullptr), InvalidConfigException);
  // Starts as true so that an unwanted reset to false during a refusal would be noticed.
  bool changed = true;
  EXPECT_EQ(item.InitStr("60", false, &changed), OrvuErr::InvalidArgument);
  EXPECT_EQ(item.SetStr("70", &changed), OrvuErr::InvalidArgument);
  EXPECT_TRUE(changed) << "changed must stay untouched on refusal";
  // Still 10 from the default 5. Neither the 120 nor the 140 that the converter wrote has reached
  // the item.
  EXPECT_EQ(item.value.load(), 10u);
  EXPECT_EQ(item.set_value.load(), 10u);
}

TEST(ConfigItemTest, PlainParseNeverFails) {
  struct Case {
    const char* text;
    unsigned int expected;
  };
  // The number at the front counts and the rest is dropped, so "12abc" gives 12. Text without a
  // number gives 0, and a number that is too large stops at the unsigned maximum. All of this
  // returns OK even in strict mode.
  for (const Case& c : std::vector<Case>{{"12abc", 12}, {"abc", 0}, {" 7", 7}, {"", 0}, {"99999999999", 4294967295u}}) {
    StaticConfig<unsigned int> item("k", "1");
    EXPECT_EQ(item.InitStr(c.text, true, nullptr), OrvuErr::OK) << c.text;
    EXPECT_EQ(item.Val(), c.expected) << c.text;
  }
  StaticConfig<unsigned int> size("k", "4K", kCfgInHuman);
  EXPECT_EQ(size.Val(), 4096u);
  DynamicConfig<double> ratio("k", "2.5e3");
  EXPECT_EQ(ratio.Val(), 2500.0);
  DynamicConfig<int> negative("k", "-99999999999");
  // Overflow stops at the nearest limit on the negative side as well.
  EXPECT_EQ(negative.Val(), std::numeric_limits<int>::min());
  StaticConfig<bool> flag("k", "YES");
  EXPECT_TRUE(flag.Val());
  // The text "2" isn't refused but reads as false, so it turns off a flag that was on.
  EXPECT_TRUE(flag.InitStr("2", true, nullptr) == OrvuErr::OK && !flag.Val());
  StaticConfig<std::string> text("k", " a b ");
  EXPECT_EQ(text.Val(), " a b ");
}

TEST(ConfigItemTest, ChangedComparesWithLastTextNotWithDerivedValue) {
  DynamicConfig<unsigned int> item("nr_workers", "0");
  // Overwrites value alone, while the text last set is still "0".
  item.value.exchange(16);  // as a derived count would
  bool changed = true;
  EXPECT_EQ(item.SetStr("0", &changed), OrvuErr::OK);
  // The value goes from 16 back to 0, yet no change is reported, because the new text equals the
  // last one.
  EXPECT_FALSE(changed);
  EXPECT_EQ(item.value.load(), 0u) << "the parsed value replaces the derived one";
  EXPECT_EQ(item.SetStr("5", &changed), OrvuErr::OK);
  EXPECT_TRUE(changed);
  EXPECT_EQ(item.Val(), 5u);
  EXPECT_EQ(item.set_value.load(), 5u);
}

TEST(ConfigItemTest, DelayedDisplayReportsChangesUntilSync) {
  DynamicConfig<unsigned int> item("nr_threads_gc", "8");
  EXPECT_EQ(item.SetStr("9", nullptr), OrvuErr::OK);
  EXPECT_FALSE(item.IsChanging()) << "no delayed display, no change reported";
  item.Sync();
  // Sync records nothing while delayed display is off.
  EXPECT_EQ(item.synced_value.load(), 0u);

  item.EnableDelayDisplay();
  // Enabling must take the present 9 as the baseline. Compared with the old synced_value of 0, the
  // item would report a change at once.
  EXPECT_FALSE(item.IsChanging());
  EXPECT_EQ(item.SetStr("12", nullptr), OrvuErr::OK);
  // 12 is set while 9 is still the synced value, so the change stays pending until Sync.
  EXPECT_TRUE(item.IsChanging());
  item.Sync();
  EXPECT_FALSE(item.IsChanging());
  EXPECT_EQ(item.synced_value.load(), 12u);
}

TEST(ConfigItemTest, FormatCheckShapesAndNormalForms) {
  struct Case {
    ConfigItem* item;
    const char* text;
    bool accepted;
    const char* normal;  // text after the check, when accepted
  };
  StaticConfig<unsigned int> uns("u", "0");
  DynamicConfig<int> sig("i", "0");
  DynamicConfig<double> dbl("d", "0");
  StaticConfig<bool> boo("b", "false");
  StaticConfig<unsigned int> human("h", "1m", kCfgInHuman);
  StaticConfig<std::string> str("s", "");
  // The check is stricter than parsing: a leading space or an exponent parses but is refused here.
  // Leading zeros are stripped, so "007" becomes "7" while "000" keeps one digit. A signed item
  // takes one sign in front, an unsigned one takes none, and a double needs a digit on at least
  // one side of the point. The bool item lets even "whatever" through, and a human-readable size
  // must be a whole number.
  const std::vector<Case> cases = {
      {&uns, "", false, ""},      {&uns, "+5", false, ""},      {&uns, "-5", false, ""},
      {&uns, " 5", false, ""},    {&uns, "007", true, "7"},     {&uns, "000", true, "0"},
      {&sig, "-5", true, "-5"},   {&sig, "+5", true, "+5"},     {&sig, "-", false, ""},
      {&sig, "5-", false, ""},    {&sig, "1.0", false, ""},     {&dbl, "1.5", true, "1.5"},
      {&dbl, "-1.5", true, "-1.5"}, {&dbl, "+1.", true, "+1."}, {&dbl, ".5", true, ".5"},
      {&dbl, ".", false, ""},     {&dbl, "1e5", false, ""},     {&dbl, "1.2.3", false, ""},
      {&dbl, "", false, ""},      {&boo, "01", true, "1"},      {&boo, "whatever", true, "whatever"},
      {&human, "512k", true, "512k"}, {&human, "1.5M", false, ""}, {&human, "-1", false, ""},
      {&str, "", true, ""},
  };
  for (const Case& c : cases) {
    // Each case gets its own copy, because the check may rewrite the text in place.
    std::string text = c.text;
    EXPECT_EQ(c.item->FormatCheck(text), c.accepted) << c.item->Key() << " '" << c.text << "'";
    if (c.accepted) {
      EXPECT_EQ(text, c.normal) << c.item->Key() << " '" << c.text << "'";
    }
  }
  EXPECT_EQ(uns.Val(), 0u) << "a check never changes the item";
}

TEST(ConfigItemTest, FormatCheckAsksTheConverter) {
  StaticConfig<unsigned long> buffer("s3_aws_multi_buffer_size", "8M", kCfgInHuman, &ConfigConvert::S3AwsSfileBufferSize);
  // The shape is valid but the size lies just under the converter's lower limit of 1M, so it's the
  // converter that refuses it.
  std::string text = "1023K";
  EXPECT_FALSE(buffer.FormatCheck(text));
  text = "1G";
  EXPECT_TRUE(buffer.FormatCheck(text));
  // Still the default of 8 * 1024 * 1024, since the accepted 1G was only checked and not stored.
  EXPECT_EQ(buffer.Val(), 8388608u);
}

TEST(ConfigItemTest, RemovePrefixZero) {
  // A zero goes only if a digit follows it. "0010" becomes "10", "00K" stops at "0K", and "0x1" is
  // left alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"7", "7"}, {"007", "7"}, {"0010", "10"}, {"000", "0"}, {"00K", "0K"}, {"0x1", "0x1"}, {"0", "0"}};
  for (const auto& [in, out] : cases) {
    std::string text = in;
    cfg::RemovePrefixZero<unsigned int>(text);
    EXPECT_EQ(text, out) << in;
  }
}

TEST(ConfigItemTest, TextForms) {
  EXPECT_EQ(StaticConfig<bool>("b", "on").StrVal(), "true");
  EXPECT_EQ(DynamicConfig<bool>("b", "0").StrVal(), "false");
  EXPECT_EQ(DynamicConfig<double>("d", "0.95").StrVal(), "0.95");
  EXPECT_EQ(DynamicConfig<double>("d", "0.1").StrVal(), "0.1");
  EXPECT_EQ(DynamicConfig<int>("i", "-12").StrVal(), "-12");
  // An even multiple prints with an upper-case suffix, so 1m comes back as 1M. 1536 is one and a
  // half K and stays a plain number.
  EXPECT_EQ(StaticConfig<unsigned int>("h", "1m", kCfgInHuman).StrVal(), "1M");
  EXPECT_EQ(StaticConfig<unsigned int>("h", "1536", kCfgInHuman).StrVal(), "1536");
  EXPECT_EQ(StaticConfig<unsigned long>("h", "0", kCfgInHuman).StrVal(), "0");
  // The text is built from the set, so it comes back sorted and not in the order it was given.
  EXPECT_EQ(StaticConfig<std::set<int>>("s", "5,1,3").StrVal(), "1,3,5");
  EXPECT_EQ(StaticConfig<std::set<int>>("s", "").StrVal(), "");
}

TEST(ConfigItemTest, SetListsAndRanges) {
  // Empty pieces are skipped, a reversed range adds nothing, and a range without a start begins at
  // 0, so "-2" is not a negative number. The last case ends at the largest int, where a loop that
  // steps past the upper end before comparing would overflow.
  const std::vector<std::pair<std::string, std::set<int>>> cases = {
      {"1,3-5,,8", {1, 3, 4, 5, 8}}, {"5-3", {}}, {"-2", {0, 1, 2}}, {"7", {7}},
      {"2147483646-2147483647", {2147483646, 2147483647}}};
  for (const auto& [text, expected] : cases) {
    StaticConfig<std::set<int>> item("s", "9");
    ASSERT_EQ(item.InitStr(text, true, nullptr), OrvuErr::OK);
    EXPECT_EQ(item.Val(), expected) << text;
  }
}

TEST(ConfigItemTest, Converters) {
  struct DirCase {
    const char* text;
    unsigned int expected;
  };
  // 0 stays 0, while other values below 1000000 are raised to it and larger ones are kept.
  for (const DirCase& c : std::vector<DirCase>{{"0", 0}, {"1", 1000000}, {"5", 1000000}, {"1000001", 1000001}}) {
    std::string text = c.text;
    // Preset to a value no case expects, so a converter that forgets to write its output is
    // caught.
    unsigned int out = 7;
    EXPECT_TRUE(ConfigConvert::DirThreshold(text, out));
    EXPECT_EQ(out, c.expected) << c.text;
  }

  // 1M and 1048576 are the same lower limit written in two ways, and 1G is the upper one.
  for (const char* text : {"1M", "1G", "1048576"}) {
    std::string t = text;
    unsigned long out = 0;
    EXPECT_TRUE(ConfigConvert::S3AwsSfileBufferSize(t, out)) << text;
  }
  // 1023K and 1025M lie just outside the limits. "08M" would be within them, so it's the leading
  // zero that gets it refused.
  for (const char* text : {"1023K", "1025M", "08M", ""}) {
    std::string t = text;
    unsigned long out = 0;
    EXPECT_FALSE(ConfigConvert::S3AwsSfileBufferSize(t, out)) << text;
  }

  std::string empty;
  int node = 5;
  EXPECT_TRUE(ConfigConvert::NumaZoneBind(empty, node));
  // Empty text is accepted and written as -1, replacing the 5 from before.
  EXPECT_EQ(node, -1);
  std::string one = "1";
  EXPECT_TRUE(ConfigConvert::NumaZoneBind(one, node));
  EXPECT_EQ(node, 1);

  struct CapCase {
    const char* text;
    unsigned int expected;
  };
  // With 8 as the last argument, 100 is cut to 32, while 32 itself and smaller values, including
  // 0, pass unchanged.
  for (const CapCase& c : std::vector<CapCase>{{"100", 32}, {"6", 6}, {"0", 0}, {"32", 32}}) {
    std::string text = c.text;
    unsigned int out = 99;
    EXPECT_TRUE(ConfigConvert::NrThreadsTreesyncCapped(text, out, 8));
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

TEST(ConfigItemTest, AssignmentInstallsAFreshItem) {
  DynamicConfig<unsigned int> member;
  EXPECT_EQ(member.Key(), "");
  // The assignment must bring over the key and the default text together with the numbers, since a
  // default-constructed item has an empty key.
  member = DynamicConfig<unsigned int>("nr_workers", "3");
  EXPECT_EQ(member.Key(), "nr_workers");
  EXPECT_EQ(member.Default(), "3");
  EXPECT_EQ(member.Val(), 3u);
  EXPECT_EQ(member.set_value.load(), 3u);

  member.EnableDelayDisplay();
  const DynamicConfig<unsigned int>& self = member;
  // Assigning an item to itself must lose nothing: the key, the delayed display flag and the
  // synced value 3 all have to survive.
  member = self;
  EXPECT_EQ(member.Key(), "nr_workers");
  EXPECT_TRUE(member.delay_display);
  EXPECT_EQ(member.synced_value.load(), 3u);

  StaticConfig<std::string> text;
  text = StaticConfig<std::string>("log_file", "/var/log/x.log");
  EXPECT_EQ(text.Key(), "log_file");
  EXPECT_EQ(text.Val(), "/var/log/x.log");
}

}  // namespace
