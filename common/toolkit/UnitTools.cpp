#include "common/toolkit/UnitTools.h"

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include "common/toolkit/StringTk.h"

namespace {
// Truncates toward zero; values beyond the 64-bit range saturate instead of being undefined.
int64_t TruncToInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), fmt, args...);
  return buf;
}

double ScaleDown(double value, const char* const* units, int maxDivisions, std::string* unit,
                 bool oneDecimal) {
  int i = 0;
  while (value > 1024 && i < maxDivisions) {
    value /= 1024;
    ++i;
  }
  if (unit) *unit = units[i];
  if (oneDecimal) value = std::floor(value * 10 + 0.5) / 10;
  return value;
}

// Shift by suffix letter; -1 when the letter is not a size suffix.
int SizeSuffixShift(char c) {
  switch (c) {
    case 'k': case 'K': return 10;
    case 'm': case 'M': return 20;
    case 'g': case 'G': return 30;
    case 't': case 'T': return 40;
    case 'p': case 'P': return 50;
    case 'e': case 'E': return 60;
    default: return -1;
  }
}
}  // namespace

int64_t UnitTools::KBToByte(double value) { return TruncToInt64(value * 1024.0); }
int64_t UnitTools::MBToByte(double value) { return TruncToInt64(value * 1048576.0); }
int64_t UnitTools::GBToByte(double value) { return TruncToInt64(value * 1073741824.0); }
int64_t UnitTools::TBToByte(double value) { return TruncToInt64(value * 1099511627776.0); }
int64_t UnitTools::PBToByte(double value) { return TruncToInt64(value * 1125899906842624.0); }
double UnitTools::ByteToMB(double value) { return value / 1048576.0; }

double UnitTools::ByteToXbyte(int64_t bytes, std::string* unit) {
  return ByteToXbyte(bytes, unit, false);
}

double UnitTools::ByteToXbyte(int64_t bytes, std::string* unit, bool oneDecimal) {
  static const char* const kUnits[] = {"Byte", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  return ScaleDown(static_cast<double>(bytes), kUnits, 6, unit, oneDecimal);
}

double UnitTools::MBToXbyte(int64_t mebibytes, std::string* unit) {
  return MBToXbyte(mebibytes, unit, false);
}

double UnitTools::MBToXbyte(int64_t mebibytes, std::string* unit, bool oneDecimal) {
  static const char* const kUnits[] = {"MiB", "GiB", "TiB", "PiB", "EiB"};
  return ScaleDown(static_cast<double>(mebibytes), kUnits, 4, unit, oneDecimal);
}

int64_t UnitTools::XbyteToByte(double value, std::string unit) {
  if (unit == "KiB") return KBToByte(value);
  if (unit == "MiB") return MBToByte(value);
  if (unit == "GiB") return GBToByte(value);
  if (unit == "TiB") return TBToByte(value);
  if (unit == "PiB") return PBToByte(value);
  // The scalers write "EiB" too, so it converts back like the others.
  if (unit == "EiB") return TruncToInt64(value * 1152921504606846976.0);
  return TruncToInt64(value);
}

int64_t UnitTools::HumanStrToInt64(const char* text) {
  size_t len = std::strlen(text);
  if (len < 2) return StringTk::StrToInt64(text);
  int shift = SizeSuffixShift(text[len - 1]);
  if (shift < 0) return StringTk::StrToInt64(text);
  std::string number(text, len - 1);
  auto v = static_cast<uint64_t>(StringTk::StrToInt64(number.c_str()));
  return static_cast<int64_t>(v << shift);
}

bool UnitTools::IsValidHumanStr(std::string text) {
  if (text.empty()) return false;
  char last = text.back();
  if (last < '0' || last > '9') {
    if (SizeSuffixShift(last) < 0) return false;
    text.pop_back();
  }
  return StringTk::IsDigital(text);
}

std::string UnitTools::Int64ToHumanStr(int64_t value) {
  static const struct {
    int shift;
    char letter;
  } kUnits[] = {{60, 'E'}, {50, 'P'}, {40, 'T'}, {30, 'G'}, {20, 'M'}, {10, 'K'}};
  if (value != 0) {
    for (const auto& u : kUnits) {
      int64_t factor = int64_t(1) << u.shift;
      if (value % factor == 0) return Format("%" PRId64 "%c", value / factor, u.letter);
    }
  }
  return Format("%" PRId64, value);
}

std::string UnitTools::Int64ToHumanStrDecimal(int64_t value, bool unitsOf1024) {
  static const char* const kBinary[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  static const char* const kDecimal[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  const double base = unitsOf1024 ? 1024.0 : 1000.0;
  const char* const* units = unitsOf1024 ? kBinary : kDecimal;
  double x = static_cast<double>(value);
  if (x < base) return Format(x >= 10 ? "%.0lf%s" : "%.1lf%s", x, units[0]);
  int i = 0;
  while (x >= base && i < 8) {
    x /= base;
    ++i;
  }
  return Format(x >= 10 ? "%.0lf%-3s" : "%.1lf%-3s", x, units[i]);
}

std::string UnitTools::UInt64ToHumanStr(uint64_t value, bool unitsOf1024) {
  static const char* const kBinary[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  static const char* const kDecimal[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  const uint64_t base = unitsOf1024 ? 1024 : 1000;
  const char* const* units = unitsOf1024 ? kBinary : kDecimal;
  double x = static_cast<double>(value);
  int i = 0;
  std::string text;
  while (true) {
    text = Format("%.1f", x);
    unsigned long long whole = 0;
    std::sscanf(text.c_str(), "%llu", &whole);
    // The rounded text decides, so 1023.96 ("1024.0") moves on to the next unit.
    if (whole < base || i == 6) break;
    x /= static_cast<double>(base);
    ++i;
  }
  if (!text.empty() && text.back() == '0') text.resize(text.size() - 2);
  return text + units[i];
}

bool UnitTools::HumanStrToUInt64Limit(const std::string& text, uint64_t& out, uint64_t limit,
                                      bool unitsOf1024, bool refuseByteSuffix) {
  std::map<char, int> suffixes = {{'b', 0}, {'k', 1}, {'m', 2}, {'g', 3},
                                  {'t', 4}, {'p', 5}, {'e', 6}};
  const uint64_t base = unitsOf1024 ? 1024 : 1000;
  if (!unitsOf1024 && refuseByteSuffix) suffixes.erase('b');
  out = 0;
  if (text.empty()) return false;
  char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text.back())));
  auto suffix = suffixes.find(c);
  out = StringTk::StrToUInt64(text.c_str());
  const std::string canonical = StringTk::UInt64ToStr(out);
  if (suffix != suffixes.end()) {
    if (text.compare(0, text.size() - 1, canonical) != 0) return false;
  } else if (text != canonical) {
    return false;
  }
  if (out > limit) return false;
  if (suffix != suffixes.end()) {
    uint64_t factor = 1;
    for (int i = 0; i < suffix->second; ++i) factor *= base;
    if (out > limit / factor) return false;
    out *= factor;
  }
  return true;
}

double UnitTools::ByteUnitToDouble(std::string unit) {
  if (unit == "TB") return 1099511627776.0;
  if (unit == "GB") return 1073741824.0;
  if (unit == "MB") return 1048576.0;
  if (unit == "KB") return 1024.0;
  if (unit == "B") return 1.0;
  return -1;
}

std::string UnitTools::NormalizeByteUnits(std::string unit) {
  if (unit == "B" || unit == "b") return "B";
  if (unit.size() != 2 || (unit[1] != 'B' && unit[1] != 'b')) return "";
  switch (unit[0]) {
    case 'T': case 't': return "TB";
    case 'G': case 'g': return "GB";
    case 'M': case 'm': return "MB";
    case 'K': case 'k': return "KB";
    default: return "";
  }
}

int64_t UnitTools::TimeHumanStrToInt64(const char* text) {
  size_t len = std::strlen(text);
  if (len < 2) return StringTk::StrToInt64(text);
  int64_t factor;
  switch (text[len - 1]) {
    case 'd': case 'D': factor = 86400; break;
    case 'h': case 'H': factor = 3600; break;
    case 'm': case 'M': factor = 60; break;
    default: return StringTk::StrToInt64(text);
  }
  std::string number(text, len - 1);
  return static_cast<int64_t>(static_cast<uint64_t>(StringTk::StrToInt64(number.c_str())) *
                              static_cast<uint64_t>(factor));
}

bool UnitTools::IsValidTimeHumanStr(std::string text) {
  static const std::map<char, int64_t> kUnits = {{'d', 86400}, {'D', 86400}, {'h', 3600},
                                                 {'H', 3600},  {'m', 60},    {'M', 60},
                                                 {'s', 1},     {'S', 1}};
  if (text.empty()) return false;
  if (StringTk::IsValidNonnegativeNum<long>(text)) return true;
  std::string number = text.substr(0, text.size() - 1);
  if (!StringTk::IsValidNonnegativeNum<long>(number)) return false;
  auto unit = kUnits.find(text.back());
  if (unit == kUnits.end()) return false;
  return StringTk::StrToInt64(number.c_str()) <=
         std::numeric_limits<int64_t>::max() / unit->second;
}

uint64_t UnitTools::QuotaBlockCountToByte(uint64_t count, QuotaBlockDeviceFsType type) {
  return type == kQuotaBlockDeviceFsTypeSectors ? count * 512 : count;
}

std::string UnitTools::QuotaBlockCountToHumanStr(uint64_t count, QuotaBlockDeviceFsType type) {
  std::string unit;
  double v = ByteToXbyte(static_cast<int64_t>(QuotaBlockCountToByte(count, type)), &unit);
  return StringTk::DoubleToStr(v) + " " + unit;
}
