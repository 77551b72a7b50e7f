#include "common/toolkit/StringTk.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/toolkit/Log.h"

namespace {
using Validator = bool (*)(const std::string&);

struct ValidatorCase {
  const char* name;
  Validator fn;
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
};

bool IsDigitalRef(const std::string& t) { return StringTk::IsDigital(t); }
bool IsNonnegLongRef(const std::string& t) { return StringTk::IsValidNonnegativeNum<long>(t); }
bool IsIpv4Ref(const std::string& t) { return StringTk::IsValidIpv4(t.c_str()); }
bool IsIpv6Ref(const std::string& t) { return StringTk::IsValidIpv6(t.c_str()); }

std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }
}  // namespace

TEST(StringTkValidators, AcceptAndRefuseTable) {
  const std::string zeros21 = std::string(21, '0') + "1";
  const std::string zeros25 = std::string(25, '0') + "1";
  const std::vector<ValidatorCase> cases = {
      {"IsDigital", IsDigitalRef, {"0", "0123", "99999999999999999999999"}, {"", " 1", "1a", "-1", "+1"}},
      {"IsValidUint8", StringTk::IsValidUint8, {"0", "255", "0255", "00000"}, {"256", "+1", "", "1 ", "-0"}},
      {"IsValidUint16", StringTk::IsValidUint16, {"65535", "000065535"}, {"65536", "", "0x10"}},
      {"IsValidUint32", StringTk::IsValidUint32, {"4294967295", "0"}, {"4294967296", "99999999999", ""}},
      {"IsValidUint64",
       StringTk::IsValidUint64,
       {"18446744073709551615", zeros25},
       {"18446744073709551616", "", "1.0"}},
      {"IsValidNonnegativeNum<long>",
       IsNonnegLongRef,
       {"000", "9223372036854775807"},
       {"9223372036854775808", "-1", ""}},
      {"IsValidInt16",
       StringTk::IsValidInt16,
       {"+32767", "-32768", "-000032768", "+0", "-0", "0", "00000"},
       {"32768", "-32769", "+", "-", "1 ", "", "+-1", "++1"}},
      {"IsValidInt64",
       StringTk::IsValidInt64,
       {"9223372036854775807", "1999999999999999999", "-9223372036854775808", "-0", "0"},
       {"9223372036854775808", "-9223372036854775809", "-9999999999999999999", "+1", "-", "",
        zeros21, " 1", "1-", "--1"}},
      {"IsValidInt32",
       StringTk::IsValidInt32,
       {"2147483647", "-2147483648", "0"},
       {"2147483648", "-2147483649", "+5", ""}},
      {"IsValidDouble",
       StringTk::IsValidDouble,
       {"+1.5", "1.", "007.25", "9007199254740991.5", "-3", "0.123456789012345"},
       {".5", "1e5", " 1", "1.2.3", "9007199254740992", "1." + std::string(16, '1'), "", "-", "inf",
        "nan", "1,5", "12345678901234567"}},
      {"IsValidBool",
       StringTk::IsValidBool,
       {"1", "y", "on", "yes", "true", "0", "n", "off", "no", "false"},
       {"TRUE", "True", "", " on", "2"}},
      {"IsValidPermission",
       StringTk::IsValidPermission,
       {"755", "0755", "000", "7777"},
       {"75", "00755", "0855", "", "755\n", "a75"}},
      {"IsValidIpv4", IsIpv4Ref, {"10.1.2.3", "0.0.0.0"}, {"10.1.2", "::1", "host", " 10.1.2.3", ""}},
      {"IsValidIpv6", IsIpv6Ref, {"::1", "fe80::1", "::ffff:1.2.3.4"}, {"1.2.3.4", "::g", ""}},
      {"IsValidUTF8",
       StringTk::IsValidUTF8,
       {"", "abc", Bytes({0xC3, 0xA9}), Bytes({0xC0, 0x80}), Bytes({0xF0, 0x9F, 0x98, 0x80})},
       {Bytes({0xC3}), Bytes({0x80}), Bytes({0xF8, 0x80, 0x80, 0x80, 0x80}), Bytes({0xE2, 0x82}),
        Bytes({0xC3, 0x41})}},
  };
  for (const auto& c : cases) {
    for (const auto& t : c.accepted) EXPECT_TRUE(c.fn(t)) << c.name << " should accept '" << t << "'";
    for (const auto& t : c.refused) EXPECT_FALSE(c.fn(t)) << c.name << " should refuse '" << t << "'";
  }
  EXPECT_FALSE(StringTk::IsValidIpv4(nullptr));
  EXPECT_FALSE(StringTk::IsValidIpv6(nullptr));
}

TEST(StringTkConversions, TextToNumber) {
  EXPECT_EQ(StringTk::StrToInt("  -42abc"), -42);
  EXPECT_EQ(StringTk::StrToInt("x"), 0);
  EXPECT_EQ(StringTk::StrToInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(StringTk::StrToUInt("17 "), 17u);
  EXPECT_EQ(StringTk::StrToUInt(""), 0u);
  EXPECT_EQ(StringTk::StrHexToUInt("ff"), 255u);
  EXPECT_EQ(StringTk::StrHexToUInt("zz"), 0u);
  EXPECT_EQ(StringTk::StrOctalToUInt("755"), 0755u);
  EXPECT_EQ(StringTk::StrToUInt64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(StringTk::StrToUInt64(std::string("12k")), 12u);

  for (const char* t : {"1", "y", "On", "YES", "true", "TRUE"}) EXPECT_TRUE(StringTk::StrToBool(t)) << t;
  for (const char* t : {"", "0", "1 ", "2", "yes ", "no"}) EXPECT_FALSE(StringTk::StrToBool(t)) << t;
}

TEST(StringTkConversions, ToUint32) {
  auto ok = StringTk::ToUint32("0004", 1, 4);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, 4u);
  EXPECT_EQ(ok.message, "");
  auto range = StringTk::ToUint32("5", 1, 4);
  EXPECT_FALSE(range.ok);
  EXPECT_EQ(range.value, 0u);
  EXPECT_EQ(range.message, "Out of range [1,4]");
  auto bad = StringTk::ToUint32("abc", 0, 100);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.message, "Not a valid uint32");
  EXPECT_EQ(StringTk::ToUint32("4294967296", 0, UINT32_MAX).message, "Not a valid uint32");
  EXPECT_TRUE(StringTk::ToUint32("4294967295", 0, UINT32_MAX).ok);
}

TEST(StringTkConversions, NumberToText) {
  EXPECT_EQ(StringTk::IntToStr(-5), "-5");
  EXPECT_EQ(StringTk::UIntToStr(4294967295u), "4294967295");
  EXPECT_EQ(StringTk::UIntToHexStr(255), "FF");
  EXPECT_EQ(StringTk::UInt16ToHexStr(4096), "1000");
  EXPECT_EQ(StringTk::Int64ToStr(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(StringTk::UInt64ToStr(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(StringTk::UInt64ToHexStr(0xABCDEF0123ull), "ABCDEF0123");
  EXPECT_EQ(StringTk::UInt64ToSortStr(42), "00000000000000000042");
  EXPECT_EQ(StringTk::UInt64ToSortStr(0), std::string(20, '0'));
  EXPECT_EQ(StringTk::UInt64ToSortStr(UINT64_MAX), "18446744073709551615");
  EXPECT_LT(StringTk::UInt64ToSortStr(9), StringTk::UInt64ToSortStr(10));
  EXPECT_EQ(StringTk::DoubleToStr(2.5), "2.500");
  EXPECT_EQ(StringTk::DoubleToStr(3.14159, 2), "3.14");
  EXPECT_EQ(StringTk::DoubleToStr(1e300).size(), 31u);
  EXPECT_EQ(StringTk::BoolToStr(true), "true");
  EXPECT_EQ(StringTk::BoolToStr(false), "false");

  std::vector<uint16_t> v16 = {1, 2, 3};
  std::vector<uint16_t> none;
  std::list<uint16_t> l16 = {7, 65535};
  std::vector<uint8_t> v8 = {0, 255};
  EXPECT_EQ(StringTk::UInt16VecToStr(&v16), "1,2,3");
  EXPECT_EQ(StringTk::UInt16VecToStr(&none), "");
  EXPECT_EQ(StringTk::UInt16ListToStr(&l16), "7,65535");
  EXPECT_EQ(StringTk::UInt8VecToStr(&v8), "0,255");
}

TEST(StringTkConversions, HumanStrDecimal) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0B"},          {512, "512B"},        {1023, "1023B"},
      {1024, "1.0KiB"},   {1536, "1.5KiB"},     {10240, "10KiB"},
      {15728640, "15MiB"}, {1048575, "1024KiB"}, {UINT64_MAX, "16EiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(StringTk::UInt64ToHumanStrDecimal(n), text) << n;
}

TEST(StringTkConversions, ZeroRemoval) {
  EXPECT_EQ(StringTk::RemoveLeadingZeros(""), "0");
  EXPECT_EQ(StringTk::RemoveExtraZero(""), "");
  EXPECT_EQ(StringTk::RemoveLeadingZeros("000"), "0");
  EXPECT_EQ(StringTk::RemoveLeadingZeros("0070"), "70");
  EXPECT_EQ(StringTk::RemoveExtraZero("000"), "0");
  EXPECT_EQ(StringTk::RemoveExtraZero("0070"), "70");
}

TEST(StringTkConversions, IpStrToInt64) {
  EXPECT_EQ(StringTk::IpStrToInt64("1.2.3.4"), 4ll * (1 << 24) + 3 * (1 << 16) + 2 * (1 << 8) + 1);
  EXPECT_EQ(StringTk::IpStrToInt64("255.255.255.255"), 4294967295ll);
  EXPECT_EQ(StringTk::IpStrToInt64("::1"), 2);
  // part 3 = 0x00000001, part 4 = 0x00000002: 255 + 2 + 1
  EXPECT_EQ(StringTk::IpStrToInt64("::1:0:2"), 258);
  // Wraps modulo 2^32.
  EXPECT_EQ(StringTk::IpStrToInt64("::ffff:ffff:ffff:ffff"),
            static_cast<int64_t>(static_cast<uint32_t>(0xffffffffu * 255u + 0xffffffffu + 1u)));
  EXPECT_EQ(StringTk::IpStrToInt64("host"), -1);
  EXPECT_EQ(StringTk::IpStrToInt64(""), -1);
}

TEST(StringTkConversions, IpStrToInt64LogsIpv6Parts) {
  std::string path = ::testing::TempDir() + "stringtk_" + std::to_string(getpid()) + ".log";
  std::remove(path.c_str());
  Logger::logger_ = std::make_unique<Logger>(kLogDbg, path);
  StringTk::IpStrToInt64("::2:0:3");
  Logger::logger_.reset();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path.c_str());
  EXPECT_NE(ss.str().find("IpStrToInt64 get ip_part_3=2 ip_part_4=3"), std::string::npos) << ss.str();
}

TEST(StringTkEdits, StripTrimAndSmallEdits) {
  const std::vector<std::pair<std::string, std::string>> strip = {
      {"\"abc\"", "abc"}, {"\"\"", ""}, {"\"", "\""}, {"\"a", "\"a"}, {"\"\"x\"\"", "\"x\""}, {"", ""}};
  for (auto [in, want] : strip) {
    StringTk::Strip(in);
    EXPECT_EQ(in, want);
  }
  EXPECT_EQ(StringTk::trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(StringTk::trim(" \t\r\n"), "");
  EXPECT_EQ(StringTk::trim("\va \f"), "\va \f");

  std::string t = "abcabc";
  StringTk::FindAndErase(t, "bc");
  EXPECT_EQ(t, "aabc");
  StringTk::FindAndErase(t, "zz");
  EXPECT_EQ(t, "aabc");

  EXPECT_EQ(StringTk::StrCaseCmp("ABC", "abc"), 0);
  EXPECT_LT(StringTk::StrCaseCmp("abc", "abd"), 0);
  EXPECT_EQ(StringTk::EscapeComma("a,b\\,c"), "a\\,b\\\\,c");

  std::string first = "x", rest = "y";
  StringTk::SplitStringByDot("a.b.c", first, rest);
  EXPECT_EQ(first, "a");
  EXPECT_EQ(rest, "b.c");
  StringTk::SplitStringByDot("abc", first, rest);
  EXPECT_EQ(first, "abc");
  EXPECT_EQ(rest, "");
}

TEST(StringTkSplit, ExplodeAndImplode) {
  std::vector<std::string> v = {"keep"};
  StringTk::explode(",a,,b,", ',', &v);
  EXPECT_EQ(v, (std::vector<std::string>{"keep", "a", "b"}));

  std::list<std::string> l;
  StringTk::explodeEx(" a , b ", ',', true, &l);
  EXPECT_EQ(l, (std::list<std::string>{"a", "b"}));
  l.clear();
  StringTk::explode(" a , b ", ',', &l);
  EXPECT_EQ(l, (std::list<std::string>{" a ", " b "}));

  std::vector<std::string> empty;
  StringTk::explodeEx(" , ", ',', true, &empty);
  StringTk::explode("", ',', &empty);
  StringTk::explode(",,,", ',', &empty);
  EXPECT_TRUE(empty.empty());

  std::list<std::string> none;
  EXPECT_EQ(StringTk::implode(',', none, true), "");
  std::list<std::string> parts = {" a ", "", " b"};
  EXPECT_EQ(StringTk::implode(',', parts, true), "a,b");
  EXPECT_EQ(StringTk::implode(',', parts, false), " a ,, b");
  std::list<std::string> trailing = {"a", ""};
  EXPECT_EQ(StringTk::implode(',', trailing, false), "a,");

  std::vector<std::string> sv = {"x", "", "y"};
  EXPECT_EQ(StringTk::StrVecToStr(&sv), "x,,y");

  std::string nums = "1,,70000,x";
  std::vector<uint16_t> out = {9};
  StringTk::StrToUInt16Vec(nums, &out);
  EXPECT_EQ(out, (std::vector<uint16_t>{9, 1, 4464, 0}));
}

TEST(StringTkEncodings, Base64) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "", ""},
      {"a", "YQ==", "YQ"},
      {"ab", "YWI=", "YWI"},
      {"abc", "YWJj", "YWJj"},
      {"abcd", "YWJjZA==", "YWJjZA"},
      {Bytes({0xFB, 0xFF, 0x00}), "+/8A", "+/8A"},
  };
  for (const auto& [raw, padded, bare] : cases) {
    EXPECT_EQ(StringTk::Base64Encode(raw), padded);
    EXPECT_EQ(StringTk::Base64EncodeWithoutPadding(raw), bare);
    EXPECT_EQ(StringTk::Base64Decode(padded), raw);
    EXPECT_EQ(StringTk::Base64Decode(bare), raw);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(StringTk::Base64Decode(StringTk::Base64Encode(all)), all);

  for (const std::string bad : {"Y", "YW$j", "YWJjZ", "YQ=A", "YW\xC3\xA9", "Y===", "YW J"}) {
    try {
      StringTk::Base64Decode(bad);
      ADD_FAILURE() << "decoded '" << bad << "'";
    } catch (const Base64DecodeError& e) {
      EXPECT_STREQ(e.what(), "attempt to decode a value not in base64 char set");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "'" << bad << "' threw another error: " << e.what();
    }
  }
}

TEST(StringTkEncodings, UriEncodeDecode) {
  EXPECT_EQ(StringTk::URIEncode("a b+c/" + Bytes({0xC3, 0xA9})), "a%20b%2Bc%2F%C3%A9");
  const std::string plain = "AZaz09!'()*-._~";
  EXPECT_EQ(StringTk::URIEncode(plain), plain);
  EXPECT_EQ(StringTk::URIEncode(std::string("\n\0", 2)), "%0A%00");

  EXPECT_EQ(StringTk::URIDecode("a+b%2Fc%2fd"), "a b/c%2fd");
  EXPECT_EQ(StringTk::URIDecode("%252F"), "%2F");
  EXPECT_EQ(StringTk::URIDecode("+%"), " %");
  EXPECT_EQ(StringTk::URIDecode("%4"), "%4");
  EXPECT_EQ(StringTk::URIDecode("%41%4"), "A%4");

  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // '+' decodes to a blank, and the encoder escapes it, so every byte round-trips.
  EXPECT_EQ(StringTk::URIDecode(StringTk::URIEncode(all)), all);
}

TEST(StringTkEncodings, Md5) {
  std::string out = "old";
  StringTk::GetMD5(out, "", 0);
  EXPECT_EQ(out, "d41d8cd98f00b204e9800998ecf8427e");
  StringTk::GetMD5(out, "abc", 3);
  EXPECT_EQ(out, "900150983cd24fb0d6963f7d28e17f72");
  const char withNul[] = {'a', '\0', 'b'};
  StringTk::GetMD5(out, withNul, 3);
  EXPECT_EQ(out.size(), 32u);
  EXPECT_NE(out, "187ef4436122d1cc2f40dc2b92f0eba0");  // md5("ab"): the NUL is hashed
}

TEST(StringTkEncodings, RandomNamesAndHexDump) {
  std::string out = "pre";
  StringTk::GenRandomAlphaDigitalStr(out, 40);
  ASSERT_EQ(out.size(), 43u);
  EXPECT_EQ(out.substr(0, 3), "pre");
  for (char c : out.substr(3)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  StringTk::GenRandomAlphaDigitalStr(out, 0);
  StringTk::GenRandomAlphaDigitalStr(out, -3);
  EXPECT_EQ(out.size(), 43u);

  unsigned char three[] = {0x01, 0x02, 0x03};
  EXPECT_EQ(StringTk::HexDumpBuffer(three, 3), "0201 ");
  EXPECT_EQ(StringTk::HexDumpBuffer(three, 1), "");
  EXPECT_EQ(StringTk::HexDumpBuffer(nullptr, 10), "");
  unsigned char hundred[100] = {};
  hundred[0] = 0xAB;
  std::string dump = StringTk::HexDumpBuffer(hundred, 100);
  EXPECT_EQ(dump.size(), 32u * 5);
  EXPECT_EQ(dump.substr(0, 5), "00ab ");
}

TEST(StringTkTimes, AddressAndTimeTexts) {
  EXPECT_EQ(StringTk::UrlToIp("http://10.0.0.1:80/x"), "10.0.0.1:80/x");
  EXPECT_EQ(StringTk::UrlToIp("10.0.0.1"), "");
  in6_addr a{};
  ASSERT_EQ(inet_pton(AF_INET6, "fe80:0::1", &a), 1);
  EXPECT_EQ(StringTk::IPV6ToStr(a), "fe80::1");

  const std::vector<std::pair<int64_t, std::string>> spans = {
      {0, "0 days, 0 hours, 0 minutes, 0 seconds"},
      {61, "0 days, 0 hours, 1 minutes, 1 seconds"},
      {3600, "0 days, 1 hours, 0 minutes, 0 seconds"},
      {90061, "1 days, 1 hours, 1 minutes, 1 seconds"},
      {-5, "0 days, 0 hours, 0 minutes, -5 seconds"},
  };
  for (const auto& [s, text] : spans) EXPECT_EQ(StringTk::TimespanToStr(s), text);
}

TEST(StringTkTimes, WallAndMonotonicTimeTexts) {
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-12-13 21:17:33 UTC
  EXPECT_EQ(StringTk::TimeToStr(1797196653, 45), "Dec13 21:17:33.045");
  timespec real{1797196653, 100000000};
  timespec mono{1000, 900000000};
  // mono point 1001.850: 0.95 s after "now" on the monotonic clock, so 1797196654.050 wall time.
  EXPECT_EQ(StringTk::MonoTimeToStr(1001, 850000000, real, mono), "Dec13 21:17:34.050");
  // mono point 999.0 lies 1.9 s before "now": borrow a second for the nanoseconds.
  EXPECT_EQ(StringTk::MonoTimeToStr(999, 0, real, mono), "Dec13 21:17:31.200");
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
