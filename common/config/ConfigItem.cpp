/*
 * Holds the parse, check and print rules behind the settings. A text goes through
 * BaseConfig::Convert, which hands it to the item's converter or to the lenient cfg::Convert, and
 * InitStr stores the result only on success. CheckText and FormatCheck judge a text without
 * touching the item: the first explains what the plain parse would misread, the second tests the
 * shape and may rewrite the text. StrVal goes the other way, from value to text. Dynamic items
 * hold three atomics, the value in force, the one last parsed and the one last synced, and
 * comparing them tells whether a setting changed.
 */
#include "common/config/ConfigItem.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <strings.h>
#include <type_traits>
#include <vector>

#include "common/toolkit/NamedException.h"
#include "common/toolkit/StringTk.h"
#include "common/toolkit/UnitTools.h"

namespace {

// FormatCheck refuses a sign for these types, since stream extraction into an unsigned type
// accepts "-1" and wraps it to a huge number.
template <typename T>
constexpr bool kIsUnsigned = std::is_same_v<T, unsigned short> || std::is_same_v<T, unsigned int> ||
                             std::is_same_v<T, unsigned long>;
template <typename T>
constexpr bool kIsSigned = std::is_same_v<T, int> || std::is_same_v<T, long>;

// One optional sign, then digits only.
bool IsSignedDigits(const std::string& text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) return StringTk::IsDigital(text.substr(1));
  return StringTk::IsDigital(text);
}

// Takes "12", "-1.5", "2." and ".5"; an exponent or a second point fails the digits test.
bool IsPlainDecimal(const std::string& text) {
  if (text.find('.') == std::string::npos) return IsSignedDigits(text);
  std::string rest = text;
  if (rest[0] == '+' || rest[0] == '-') rest.erase(0, 1);
  size_t dot = rest.find('.');
  std::string integral = rest.substr(0, dot);
  std::string fraction = rest.substr(dot + 1);
  if (StringTk::IsDigital(integral)) return fraction.empty() || StringTk::IsDigital(fraction);
  return integral.empty() && StringTk::IsDigital(fraction);
}

template <typename T>
std::string PlainText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else {
    // For a double this prints the shortest digits that read back as the same value.
    return fmt::format("{}", v);
  }
}

// A size is printed from the plain text read with strtoll rules (0 without a leading number,
// clamped to the int64 range).
std::string HumanText(const std::string& plain) {
  return UnitTools::Int64ToHumanStr(strtoll(plain.c_str(), nullptr, 10));
}

constexpr const char* kTextBlanks = " \t\r\n";

std::string TrimBlanks(const std::string& text) {
  size_t first = text.find_first_not_of(kTextBlanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(kTextBlanks) - first + 1);
}

// Reads an optional sign and digits into a wide value; false when the text is anything else.
// Far beyond every type's range the value stops growing, which is enough to refuse it.
bool ReadWhole(const std::string& text, __int128& out) {
  size_t pos = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (!StringTk::IsDigital(text.substr(pos))) return false;
  const __int128 cap = static_cast<__int128>(1) << 100;
  __int128 value = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    // A value below 2^100 grows to less than 2^104 in one step, so the 128-bit arithmetic cannot
    // overflow however long the text is.
    if (value < cap) value = value * 10 + (text[i] - '0');
  }
  out = text[0] == '-' ? -value : value;
  return true;
}

template <typename T>
std::string RangeText() {
  return fmt::format("out of range {}..{}", std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

template <typename T>
bool InRange(__int128 value) {
  // Compared in 128 bits so that negative numbers and the top of unsigned long keep their meaning
  // on both sides.
  return value >= static_cast<__int128>(std::numeric_limits<T>::min()) &&
         value <= static_cast<__int128>(std::numeric_limits<T>::max());
}

// The units the size parse knows (powers of 1024), either case; -1 for any other character.
int SizeUnitShift(char unit) {
  static constexpr const char* kUnits = "kmgtpe";
  const char lower = static_cast<char>(unit | 0x20);
  for (int i = 0; kUnits[i] != '\0'; ++i) {
    // 'k' gives 10, 'm' 20 and 'e' 60; each shift by 10 bits multiplies by 1024.
    if (lower == kUnits[i]) return 10 * (i + 1);
  }
  return -1;
}

bool IsBoolWord(const std::string& text) {
  for (const char* word : {"1", "0", "y", "n", "yes", "no", "on", "off", "true", "false"}) {
    if (strcasecmp(text.c_str(), word) == 0) return true;
  }
  return false;
}

std::string InvalidValueMessage(const std::string& key) {
  return "The value of cfg argument '" + key + "' is invalid";
}

}  // namespace

namespace cfg {

template <typename T>
void Convert(const std::string& text, T& out, CfgInType kind) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = text;
  } else if constexpr (std::is_same_v<T, std::set<int>>) {
    std::set<int> result;
    std::vector<std::string> pieces;
    StringTk::explode(text, ',', &pieces);
    for (const std::string& piece : pieces) {
      size_t dash = piece.find('-');
      if (dash == std::string::npos) {
        result.insert(StringTk::StrToInt(piece));
        continue;
      }
      // 64-bit counter so that a range ending at INT_MAX terminates.
      int64_t first = StringTk::StrToInt(piece.substr(0, dash));
      int64_t last = StringTk::StrToInt(piece.substr(dash + 1));
      // A range written backwards, such as "5-3", adds nothing.
      for (int64_t i = first; i <= last; ++i) result.insert(static_cast<int>(i));
    }
    out = std::move(result);
  } else {
    std::string source;
    if (kind == kCfgInHuman) {
      // A size becomes its decimal byte count first ("4K" is "4096"), so the stream below applies
      // the limits of T to it as to a plain number.
      source = std::to_string(UnitTools::HumanStrToInt64(text));
    } else if constexpr (std::is_same_v<T, bool>) {
      source = StringTk::StrToBool(text) ? "1" : "0";
    } else {
      source = text;
    }
    std::istringstream stream(source);
    T value{};
    stream >> value;
    // The stream's failure state is not looked at: "70000" for an unsigned short sets it, yet
    // value then holds 65535, which is kept. An empty text leaves the 0 from the initialization.
    out = value;
  }
}

template <typename T>
std::string CheckText(const std::string& raw, CfgInType kind) {
  const std::string text = TrimBlanks(raw);
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string();
  } else if constexpr (std::is_same_v<T, std::set<int>>) {
    // Each member a number or a range "first-last"; a range is bounded so that a typo cannot
    // make the start-up fill memory.
    constexpr int64_t kMaxRangeLength = 1 << 16;
    std::vector<std::string> pieces;
    StringTk::explode(text, ',', &pieces);
    for (const std::string& raw_piece : pieces) {
      const std::string piece = TrimBlanks(raw_piece);
      if (piece.empty()) continue;
      size_t dash = piece.find('-', 1);
      __int128 first = 0;
      __int128 last = 0;
      bool ok = dash == std::string::npos ? ReadWhole(piece, first)
                                          : ReadWhole(piece.substr(0, dash), first) &&
                                                ReadWhole(piece.substr(dash + 1), last);
      if (!ok) return "not a list of numbers and ranges";
      // A single number is treated as a range of length one, so the checks below serve both forms.
      if (dash == std::string::npos) last = first;
      if (!InRange<int>(first) || !InRange<int>(last)) return RangeText<int>();
      // "0-65535" passes with a difference of 65535, while "0-65536" is refused.
      if (last < first || last - first >= kMaxRangeLength) return "not a range of up to 65536 numbers";
    }
    return std::string();
  } else {
    if (text.empty()) return std::string();
    if (kind == kCfgInHuman) {
      std::string digits = text;
      int shift = 0;
      const char unit = digits.back();
      if (unit < '0' || unit > '9') {
        shift = SizeUnitShift(unit);
        if (shift < 0) return "not a size (digits and one of the units K, M, G, T, P, E)";
        digits.pop_back();
      }
      __int128 value = 0;
      // The digits test comes first because ReadWhole alone would take a sign, as in "-4K".
      if (!StringTk::IsDigital(digits) || !ReadWhole(digits, value)) {
        return "not a size (digits and one of the units K, M, G, T, P, E)";
      }
      value = value > (static_cast<__int128>(1) << 70) ? value : value << shift;
      if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double>) {
        return std::string();
      } else {
        // The int64 range counts even for unsigned long, because Convert reads a size through a
        // signed 64-bit parse: 8E is 2^63, which unsigned long could hold, and is refused.
        if (!InRange<T>(value) || !InRange<int64_t>(value)) return RangeText<T>();
        return std::string();
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!IsBoolWord(text)) return "not a boolean (true, false, yes, no, on, off, 1, 0)";
      return std::string();
    } else if constexpr (std::is_same_v<T, double>) {
      // strtod sets errno on a range error but does not clear it on success, so an older ERANGE
      // would be taken for its result.
      errno = 0;
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      // The end pointer catches trailing characters; IsPlainDecimal refuses forms that strtod
      // reads in full, such as "1e5", "0x10" and "nan".
      if (end != text.c_str() + text.size() || !IsPlainDecimal(text)) return "not a decimal number";
      if (errno == ERANGE || !std::isfinite(value)) return "out of range";
      return std::string();
    } else {
      __int128 value = 0;
      if (!ReadWhole(text, value)) return "not a whole number";
      // For an unsigned type "-1" is still a whole number and is refused here, by the lower limit
      // 0.
      if (!InRange<T>(value)) return RangeText<T>();
      return std::string();
    }
  }
}

void RemovePrefixZeroText(std::string& text) {
  if (text.empty() || text[0] != '0') return;
  size_t first = text.find_first_not_of('0');
  if (first == std::string::npos) {
    text = "0";
    return;
  }
  // Steps back so that one zero stays in front of a character that is not a digit. The text begins
  // with '0', so first is at least 1 here and cannot wrap below 0.
  if (text[first] < '0' || text[first] > '9') first -= 1;
  text.erase(0, first);
}

}  // namespace cfg

OrvuErr ConfigItem::SetStr(std::string, bool*) { return OrvuErr::NotSupported; }

template <typename T>
std::string BaseConfig<T>::StrVal() const {
  // Read once, so the whole text comes from one value even when another thread changes a dynamic
  // item meanwhile.
  T v = Val();
  if constexpr (std::is_same_v<T, std::set<int>>) {
    std::string out;
    for (int member : v) {
      if (!out.empty()) out += ',';
      std::string plain = std::to_string(member);
      out += in_type == kCfgInHuman ? HumanText(plain) : plain;
    }
    return out;
  } else {
    std::string plain = PlainText(v);
    return in_type == kCfgInHuman ? HumanText(plain) : plain;
  }
}

template <typename T>
bool BaseConfig<T>::FormatCheck(std::string& text) const {
  // With normal text, bool, string and set items have no shape rule of their own and go straight
  // on to the converter, if there is one.
  bool shape_ok = true;
  if (in_type == kCfgInHuman) {
    shape_ok = UnitTools::IsValidHumanStr(text);
  } else if constexpr (kIsUnsigned<T>) {
    shape_ok = StringTk::IsDigital(text);
  } else if constexpr (kIsSigned<T>) {
    shape_ok = IsSignedDigits(text);
  } else if constexpr (std::is_same_v<T, double>) {
    shape_ok = IsPlainDecimal(text);
  }
  if (!shape_ok) return false;
  if (convert_fn) {
    // The converter writes into a scratch value, which leaves the item alone, but it gets the
    // caller's text by reference and may rewrite it.
    T scratch{};
    if (!convert_fn(text, scratch)) return false;
  }
  // Comes last so that the checks see the text as it was given; signed and double texts keep their
  // leading zeros.
  if constexpr (kIsUnsigned<T> || std::is_same_v<T, bool>) cfg::RemovePrefixZero<T>(text);
  return true;
}

template <typename T>
std::string BaseConfig<T>::CheckText(const std::string& text) const {
  if (convert_fn) return std::string();
  return cfg::CheckText<T>(text, in_type);
}

template <typename T>
OrvuErr BaseConfig<T>::Convert(T& out, std::string& text, bool strict) const {
  if (!convert_fn) {
    cfg::Convert<T>(text, out, in_type);
    return OrvuErr::OK;
  }
  if (convert_fn(text, out)) return OrvuErr::OK;
  if (strict) throw InvalidConfigException(InvalidValueMessage(key));
  return OrvuErr::InvalidArgument;
}

template <typename T>
BaseConfig<T>& BaseConfig<T>::operator=(BaseConfig&& other) noexcept {
  key.swap(other.key);
  default_value.swap(other.default_value);
  in_type = other.in_type;
  convert_fn = std::move(other.convert_fn);
  return *this;
}

template <typename T>
StaticConfig<T>::StaticConfig(std::string k, std::string d, CfgInType kind, ConvertFn fn)
    : BaseConfig<T>(std::move(k), std::move(d), kind, std::move(fn)), value() {
  // The converter may rewrite its text, so it works on a copy and default_value stays as the key
  // table wrote it. Strict mode makes a default that the converter refuses throw from the
  // constructor.
  std::string text = this->default_value;
  T parsed{};
  if (this->Convert(parsed, text, true) == OrvuErr::OK) value = std::move(parsed);
}

template <typename T>
StaticConfig<T>& StaticConfig<T>::operator=(StaticConfig&& other) noexcept {
  BaseConfig<T>::operator=(std::move(other));
  // The base assignment above moves only the base members, so other.value is still whole here.
  value = std::move(other.value);
  return *this;
}

template <typename T>
OrvuErr StaticConfig<T>::InitStr(std::string text, bool strict, bool*) {
  // Parsed into a local first, so a refused text leaves the old value in place. The changed
  // pointer is unnamed because static items do not report changes.
  T parsed{};
  OrvuErr err = this->Convert(parsed, text, strict);
  if (err != OrvuErr::OK) return err;
  value = std::move(parsed);
  return OrvuErr::OK;
}

template <typename T>
DynamicConfig<T>::DynamicConfig(std::string k, std::string d, CfgInType kind, ConvertFn fn)
    : BaseConfig<T>(std::move(k), std::move(d), kind, std::move(fn)), value(T()), synced_value(T()),
      set_value(T()) {
  std::string text = this->default_value;
  T parsed{};
  if (this->Convert(parsed, text, true) == OrvuErr::OK) {
    // synced_value keeps T() for now; EnableDelayDisplay gives it its first meaningful value.
    value.exchange(parsed);
    set_value.exchange(parsed);
  }
}

template <typename T>
DynamicConfig<T>& DynamicConfig<T>::operator=(const DynamicConfig& other) {
  if (this == &other) return *this;
  BaseConfig<T>::operator=(other);
  // Each atomic is copied by itself, so the assignment as a whole is not one atomic step; it
  // belongs to building the key tables, before other threads use the item.
  value.exchange(other.value.load());
  synced_value.exchange(other.synced_value.load());
  set_value.exchange(other.set_value.load());
  delay_display = other.delay_display;
  return *this;
}

template <typename T>
OrvuErr DynamicConfig<T>::InitStr(std::string text, bool strict, bool* changed) {
  T parsed{};
  OrvuErr err = this->Convert(parsed, text, strict);
  if (err != OrvuErr::OK) return err;
  // Compared with set_value and not with value, which may hold a derived number. If the text "0"
  // led to a derived 16, setting "0" again compares 0 with 0 and reports no change. This must come
  // before set_value is overwritten.
  if (changed) *changed = parsed != set_value.load();
  // Replaces a derived value with the parsed one, so a count set to "0" reads as 0 until the
  // configuration derives it again.
  value.exchange(parsed);
  set_value.exchange(parsed);
  return OrvuErr::OK;
}

template <typename T>
bool DynamicConfig<T>::IsChanging() const {
  // Written as !(a == b) so that an unordered double counts as a change.
  return delay_display && !(synced_value.load() == value.load());
}

template <typename T>
void DynamicConfig<T>::Sync() {
  if (delay_display) synced_value.exchange(value.load());
}

template <typename T>
void DynamicConfig<T>::EnableDelayDisplay() {
  delay_display = true;
  // Starting from the current value means IsChanging answers false until value next differs.
  synced_value.exchange(value.load());
}

// The template bodies are visible only in this file, so using a further value type elsewhere fails
// at link time until it is added to these lists and to the extern declarations in the header.
template void cfg::Convert<int>(const std::string&, int&, CfgInType);
template void cfg::Convert<long>(const std::string&, long&, CfgInType);
template void cfg::Convert<unsigned short>(const std::string&, unsigned short&, CfgInType);
template void cfg::Convert<unsigned int>(const std::string&, unsigned int&, CfgInType);
template void cfg::Convert<unsigned long>(const std::string&, unsigned long&, CfgInType);
template void cfg::Convert<double>(const std::string&, double&, CfgInType);
template void cfg::Convert<bool>(const std::string&, bool&, CfgInType);
template void cfg::Convert<std::string>(const std::string&, std::string&, CfgInType);
template void cfg::Convert<std::set<int>>(const std::string&, std::set<int>&, CfgInType);
template std::string cfg::CheckText<int>(const std::string&, CfgInType);
template std::string cfg::CheckText<long>(const std::string&, CfgInType);
template std::string cfg::CheckText<unsigned short>(const std::string&, CfgInType);
template std::string cfg::CheckText<unsigned int>(const std::string&, CfgInType);
template std::string cfg::CheckText<unsigned long>(const std::string&, CfgInType);
template std::string cfg::CheckText<double>(const std::string&, CfgInType);
template std::string cfg::CheckText<bool>(const std::string&, CfgInType);
template std::string cfg::CheckText<std::string>(const std::string&, CfgInType);
template std::string cfg::CheckText<std::set<int>>(const std::string&, CfgInType);

template class BaseConfig<int>;
template class BaseConfig<long>;
template class BaseConfig<unsigned short>;
template class BaseConfig<unsigned int>;
template class BaseConfig<unsigned long>;
template class BaseConfig<double>;
template class BaseConfig<bool>;
template class BaseConfig<std::string>;
template class BaseConfig<std::set<int>>;

template class StaticConfig<int>;
template class StaticConfig<unsigned short>;
template class StaticConfig<unsigned int>;
template class StaticConfig<unsigned long>;
template class StaticConfig<bool>;
template class StaticConfig<std::string>;
template class StaticConfig<std::set<int>>;

// std::atomic needs a trivially copyable type, so std::string and std::set<int> can be static
// items only.
template class DynamicConfig<int>;
template class DynamicConfig<long>;
template class DynamicConfig<unsigned int>;
template class DynamicConfig<unsigned long>;
template class DynamicConfig<double>;
template class DynamicConfig<bool>;
