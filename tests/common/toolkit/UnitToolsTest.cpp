#include "common/toolkit/UnitTools.h"

#include <gtest/gtest.h>

#include <limits>

namespace {
constexpr int64_t kKi = 1024;
constexpr int64_t kMi = kKi * 1024;
constexpr int64_t kGi = kMi * 1024;
constexpr int64_t kTi = kGi * 1024;
constexpr int64_t kPi = kTi * 1024;
constexpr int64_t kEi = kPi * 1024;
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
}  // namespace

TEST(UnitToolsSizeTexts, ReadAndValidate) {
  const std::vector<std::pair<std::string, int64_t>> reads = {
      {"512k", 512 * kKi}, {"4M", 4 * kMi},   {"3g", 3 * kGi},  {"2T", 2 * kTi}, {"5p", 5 * kPi},
      {"1E", kEi},         {"12", 12},        {"12b", 12},      {"1.5k", kKi},   {"-1k", -kKi},
      {"k", 0},            {"", 0},           {"7", 7},         {"16e", 0},  // shifted out
  };
  for (const auto& [text, value] : reads) EXPECT_EQ(UnitTools::HumanStrToInt64(text), value) << text;

  for (const char* t : {"512k", "512", "1E", "7t", "0", "9p", "3G", "1m"}) {
    EXPECT_TRUE(UnitTools::IsValidHumanStr(t)) << t;
  }
  for (const char* t : {"k", "1.5k", "-1k", "12b", "1kb", " 1k", "1k ", "", "+1", "1x"}) {
    EXPECT_FALSE(UnitTools::IsValidHumanStr(t)) << t;
  }
}

TEST(UnitToolsSizeTexts, Int64ToHumanStrRoundTrips) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0"},          {1024, "1K"},     {1536, "1536"},     {3145728, "3M"},
      {kEi, "1E"},       {-2048, "-2K"},   {1000, "1000"},     {5 * kTi, "5T"},
      {3 * kPi, "3P"},   {7 * kGi, "7G"},  {kGi + kMi, "1025M"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(UnitTools::Int64ToHumanStr(value), text);
    EXPECT_EQ(UnitTools::HumanStrToInt64(text), value) << text;
  }
  for (const char* unit : {"K", "M", "G", "T", "P", "E"}) {
    std::string text = std::string("1") + unit;
    EXPECT_EQ(UnitTools::Int64ToHumanStr(UnitTools::HumanStrToInt64(text)), text);
  }
}

TEST(UnitToolsSizeTexts, DisplayTexts) {
  EXPECT_EQ(UnitTools::Int64ToHumanStrDecimal(1500, false), "1.5KB ");
  EXPECT_EQ(UnitTools::Int64ToHumanStrDecimal(1500, true), "1.5KiB");
  EXPECT_EQ(UnitTools::Int64ToHumanStrDecimal(5, true), "5.0B");
  EXPECT_EQ(UnitTools::Int64ToHumanStrDecimal(512, true), "512B");
  EXPECT_EQ(UnitTools::Int64ToHumanStrDecimal(-5, true), "-5.0B");
  EXPECT_EQ(UnitTools::Int64ToHumanStrDecimal(1048576, true), "1.0MiB");
  EXPECT_EQ(UnitTools::Int64ToHumanStrDecimal(20000000, false), "20MB ");

  const std::vector<std::tuple<uint64_t, bool, std::string>> cases = {
      {0, true, "0B"},          {1536, true, "1.5KiB"}, {1000, false, "1KB"},
      {1048575, true, "1MiB"},  {999, false, "999B"},   {1023, true, "1023B"},
      {UINT64_MAX, true, "16EiB"}, {UINT64_MAX, false, "18.4EB"},
  };
  for (const auto& [value, binary, text] : cases) {
    EXPECT_EQ(UnitTools::UInt64ToHumanStr(value, binary), text) << value;
  }
}

TEST(UnitToolsSizeTexts, HumanStrToUInt64Limit) {
  struct Case {
    std::string text;
    uint64_t limit;
    bool binary;
    bool refuseB;
    bool ok;
    uint64_t out;
  };
  const std::vector<Case> cases = {
      {"10k", kNoLimit, true, false, true, 10240},
      {"10K", kNoLimit, true, false, true, 10240},
      {"10b", kNoLimit, true, false, true, 10},
      {"10", kNoLimit, true, false, true, 10},
      {"0", kNoLimit, true, false, true, 0},
      {"15e", kNoLimit, true, false, true, 15ull << 60},
      {"16e", kNoLimit, true, false, false, 16},
      {"010k", kNoLimit, true, false, false, 10},
      {"10 k", kNoLimit, true, false, false, 10},
      {"10kb", kNoLimit, true, false, false, 10},
      {"k", kNoLimit, true, false, false, 0},
      {"+1", kNoLimit, true, false, false, 1},
      {" 1", kNoLimit, true, false, false, 1},
      {"", kNoLimit, true, false, false, 0},
      {"18446744073709551615", kNoLimit, true, false, true, kNoLimit},
      {"18446744073709551616", kNoLimit, true, false, false, kNoLimit},
      {"4k", 4096, true, false, true, 4096},
      {"5k", 4096, true, false, false, 5},
      {"4097", 4096, true, false, false, 4097},
      {"10k", kNoLimit, false, false, true, 10000},
      {"10b", kNoLimit, false, false, true, 10},
      {"10b", kNoLimit, false, true, false, 10},
      {"18e", kNoLimit, false, false, true, 18000000000000000000ull},
      {"19e", kNoLimit, false, false, false, 19},
  };
  for (const auto& c : cases) {
    uint64_t out = 12345;
    EXPECT_EQ(UnitTools::HumanStrToUInt64Limit(c.text, out, c.limit, c.binary, c.refuseB), c.ok)
        << "'" << c.text << "'";
    EXPECT_EQ(out, c.out) << "'" << c.text << "'";
  }
}

TEST(UnitToolsScaling, ByteAndMebibyteScaling) {
  std::string unit;
  EXPECT_DOUBLE_EQ(UnitTools::ByteToXbyte(1024, &unit), 1024);
  EXPECT_EQ(unit, "Byte");
  EXPECT_DOUBLE_EQ(UnitTools::ByteToXbyte(1025, &unit), 1.0009765625);
  EXPECT_EQ(unit, "KiB");
  EXPECT_DOUBLE_EQ(UnitTools::ByteToXbyte(1100, &unit, true), 1.1);
  EXPECT_EQ(unit, "KiB");
  EXPECT_DOUBLE_EQ(UnitTools::ByteToXbyte(INT64_MAX, &unit), 8);
  EXPECT_EQ(unit, "EiB");
  EXPECT_DOUBLE_EQ(UnitTools::MBToXbyte(1536, &unit, true), 1.5);
  EXPECT_EQ(unit, "GiB");
  EXPECT_DOUBLE_EQ(UnitTools::MBToXbyte(3 * kTi, &unit), 3);
  EXPECT_EQ(unit, "EiB");

  EXPECT_EQ(UnitTools::XbyteToByte(1.5, "KiB"), 1536);
  EXPECT_EQ(UnitTools::XbyteToByte(1.5, "Byte"), 1);
  EXPECT_EQ(UnitTools::XbyteToByte(1.5, "kib"), 1);
  EXPECT_EQ(UnitTools::XbyteToByte(2, "PiB"), 2 * kPi);
  EXPECT_EQ(UnitTools::XbyteToByte(2, "EiB"), 2 * kEi);
  EXPECT_EQ(UnitTools::XbyteToByte(1e30, "EiB"), INT64_MAX);

  EXPECT_EQ(UnitTools::KBToByte(1.5), 1536);
  EXPECT_EQ(UnitTools::MBToByte(-0.5), -kMi / 2);
  EXPECT_EQ(UnitTools::GBToByte(1), kGi);
  EXPECT_EQ(UnitTools::TBToByte(1), kTi);
  EXPECT_EQ(UnitTools::PBToByte(1), kPi);
  EXPECT_DOUBLE_EQ(UnitTools::ByteToMB(1572864), 1.5);
}

TEST(UnitToolsScaling, ByteUnits) {
  EXPECT_EQ(UnitTools::ByteUnitToDouble("TB"), double(kTi));
  EXPECT_EQ(UnitTools::ByteUnitToDouble("KB"), 1024.0);
  EXPECT_EQ(UnitTools::ByteUnitToDouble("B"), 1.0);
  EXPECT_EQ(UnitTools::ByteUnitToDouble("gb"), -1);
  const std::vector<std::pair<std::string, std::string>> norm = {
      {"gB", "GB"}, {"tb", "TB"}, {"Mb", "MB"}, {"KB", "KB"}, {"b", "B"},
      {"B", "B"},   {"xB", ""},   {"", ""},     {"GiB", ""}, {"PB", ""},
  };
  for (const auto& [in, want] : norm) EXPECT_EQ(UnitTools::NormalizeByteUnits(in), want) << in;
}

TEST(UnitToolsTimeTexts, ReadAndValidate) {
  const std::vector<std::pair<std::string, int64_t>> reads = {
      {"2d", 2 * 86400}, {"3H", 10800}, {"5m", 300}, {"30s", 30}, {"1.5h", 3600},
      {"7", 7},          {"", 0},       {"d", 0},    {"42", 42},
  };
  for (const auto& [text, value] : reads) {
    EXPECT_EQ(UnitTools::TimeHumanStrToInt64(text), value) << text;
  }
  for (const char* t : {"30", "30s", "2D", "153722867280912930m", "0h", "9223372036854775807",
                        "9223372036854775807s"}) {
    EXPECT_TRUE(UnitTools::IsValidTimeHumanStr(t)) << t;
  }
  for (const char* t : {"1w", "-1m", "m", "153722867280912931m", "", "106751991167301d", "1.5h",
                        " 1s", "9223372036854775808"}) {
    EXPECT_FALSE(UnitTools::IsValidTimeHumanStr(t)) << t;
  }
}

TEST(UnitToolsQuota, BlockCounts) {
  EXPECT_EQ(UnitTools::QuotaBlockCountToByte(3, kQuotaBlockDeviceFsTypeSectors), 1536u);
  EXPECT_EQ(UnitTools::QuotaBlockCountToByte(3, kQuotaBlockDeviceFsTypeBytes), 3u);
  EXPECT_EQ(UnitTools::QuotaBlockCountToByte(3, static_cast<QuotaBlockDeviceFsType>(7)), 3u);
  EXPECT_EQ(UnitTools::QuotaBlockCountToHumanStr(1024, kQuotaBlockDeviceFsTypeBytes),
            "1024.000 Byte");
  EXPECT_EQ(UnitTools::QuotaBlockCountToHumanStr(3, kQuotaBlockDeviceFsTypeSectors),
            "1.500 KiB");
}
