/*
 * Turns numbers, byte strings and times into text and back, and checks texts before they are
 * converted. The list and vector variants of splitting and joining share one template body each in
 * the unnamed namespace, and nearly all number formatting goes through Format. The range
 * validators work on digit text instead of parsed values: check the digits, compare with the
 * decimal text of the limit, so a number too large for its type is still judged correctly. A
 * caller that must tell "0" from bad text runs the validator before the conversion, as ToUint32
 * does. Both MonoTimeToStr forms end in TimeToStr.
 */
#include "common/toolkit/StringTk.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/toolkit/Log.h"

namespace {
constexpr const char* kBlanks = " \t\n\r";

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  // Room for 31 characters and the terminator, enough for a 64-bit decimal of 20 digits and a
  // sign. snprintf cuts longer text without an error, so a format with longer output needs a
  // larger buffer.
  char buf[32];
  std::snprintf(buf, sizeof(buf), fmt, args...);
  return buf;
}

// Compares with ASCII directly, so the result does not depend on the locale and a negative char is
// a valid argument, which it would not be for isdigit.
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A null container gives the empty text, as does an empty one; {1, 2} gives "1,2".
template <typename Container>
std::string JoinNumbers(const Container* values) {
  std::string out;
  if (!values) return out;
  for (auto v : *values) {
    // An empty result marks the first element reliably, because each number adds at least one
    // digit.
    if (!out.empty()) out += ',';
    out += std::to_string(static_cast<unsigned>(v));
  }
  return out;
}

// Backs all explode and explodeEx variants. Pieces are appended, and a null out makes the call do
// nothing. With delimiter ',' the text ",a,,b," gives "a" and "b".
template <typename Container>
void ExplodeInto(const std::string& text, char delimiter, bool trim, Container* out) {
  if (!out) return;
  size_t pos = (!text.empty() && text[0] == delimiter) ? 1 : 0;
  while (true) {
    size_t next = text.find(delimiter, pos);
    std::string piece = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    // Trimming comes before the test for emptiness, so a piece of blanks is dropped with trim and
    // kept as it is without.
    if (trim) piece = StringTk::trim(piece);
    if (!piece.empty()) out->push_back(std::move(piece));
    if (next == std::string::npos) break;
    // After a trailing delimiter pos equals the text's length. substr accepts that position and
    // returns an empty piece, which is dropped, and the loop ends there.
    pos = next + 1;
  }
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each three bytes are packed into 24 bits and written as four characters of 6 bits. One or two
// bytes left over give two or three characters, filled up with "=" only when pad is set: "M"
// becomes "TQ==" or "TQ".
std::string Base64(const std::string& in, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The cast to uint8_t has to come first: a char of 0x80 or more may be negative, and its sign
    // bits would spill into the neighbouring bytes.
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                 uint8_t(in[i + 2]);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// The inverse of kBase64Alphabet; -1 for any other character, including "=", which the decoder
// strips from the end beforehand.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsUpperHexDigit(char c) { return IsAsciiDigit(c) || (c >= 'A' && c <= 'F'); }
// Valid only for characters that IsUpperHexDigit accepts.
int UpperHexValue(char c) { return IsAsciiDigit(c) ? c - '0' : c - 'A' + 10; }
}  // namespace

// ---------------------------------------------------------------- text to number

int32_t StringTk::StrToInt(const char* text) {
  return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

int64_t StringTk::StrToInt64(const char* text) { return std::strtoll(text, nullptr, 10); }

uint32_t StringTk::StrToUInt(const char* text) {
  unsigned v = 0;
  return std::sscanf(text, "%u", &v) == 1 ? v : 0;
}

// Both letter cases and an optional "0x" are read: "1f" and "0x1F" both give 31.
uint32_t StringTk::StrHexToUInt(const char* text) {
  unsigned v = 0;
  return std::sscanf(text, "%X", &v) == 1 ? v : 0;
}

uint32_t StringTk::StrOctalToUInt(const char* text) {
  unsigned v = 0;
  return std::sscanf(text, "%o", &v) == 1 ? v : 0;
}

uint64_t StringTk::StrToUInt64(const char* text) {
  unsigned long long v = 0;
  return std::sscanf(text, "%llu", &v) == 1 ? v : 0;
}

bool StringTk::StrToBool(const char* text) {
  if (std::strcmp(text, "1") == 0) return true;
  for (const char* t : {"y", "on", "yes", "true"}) {
    if (::strcasecmp(text, t) == 0) return true;
  }
  return false;
}

Uint32ParseResult StringTk::ToUint32(const std::string& text, uint32_t minimum, uint32_t maximum) {
  Uint32ParseResult r;
  // StrToUInt answers 0 for bad text, so validity has to be settled first; otherwise "abc" would
  // pass as 0 whenever minimum is 0. Both bounds are inclusive.
  if (!IsValidUint32(text)) {
    r.message = "Not a valid uint32";
    return r;
  }
  uint32_t v = StrToUInt(text.c_str());
  if (v < minimum || v > maximum) {
    r.message = "Out of range [" + std::to_string(minimum) + "," + std::to_string(maximum) + "]";
    return r;
  }
  r.value = v;
  r.ok = true;
  return r;
}

// The result for a valid address is an unsigned 32-bit value widened to 64 bits, so it cannot
// collide with the -1 that marks a text of neither family.
int64_t StringTk::IpStrToInt64(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
    // The first octet goes into the lowest eight bits, whatever the byte order of the machine:
    // octets 1, 2, 3, 4 give 0x04030201, which is 67305985.
    return static_cast<int64_t>(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) |
                                (uint32_t(b[3]) << 24));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    // Reads four bytes at the given offset as a big-endian number, independent of the machine's
    // byte order.
    auto be32 = [&](int at) {
      const uint8_t* b = v6.s6_addr + at;
      return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    };
    uint32_t part3 = be32(8);
    uint32_t part4 = be32(12);
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "IpStrToInt64 get ip_part_3={} ip_part_4={}", part3, part4);
    // Only the last 8 of the 16 bytes take part, and the arithmetic wraps at 32 bits, so different
    // IPv6 addresses can share a number. With part3 = 0 and part4 = 1 the result is 2.
    return static_cast<int64_t>(static_cast<uint32_t>(part3 * 255u + part4 + 1u));
  }
  return -1;
}

// ---------------------------------------------------------------- number to text

std::string StringTk::IntToStr(int32_t value) { return Format("%d", value); }
std::string StringTk::UIntToStr(uint32_t value) { return Format("%u", value); }
std::string StringTk::UIntToHexStr(uint32_t value) { return Format("%X", value); }
std::string StringTk::UInt16ToHexStr(uint16_t value) { return Format("%X", unsigned(value)); }
std::string StringTk::Int64ToStr(int64_t value) { return Format("%" PRId64, value); }
std::string StringTk::UInt64ToStr(uint64_t value) { return Format("%" PRIu64, value); }
std::string StringTk::UInt64ToHexStr(uint64_t value) { return Format("%" PRIX64, value); }
std::string StringTk::UInt64ToSortStr(uint64_t value) { return Format("%020" PRIu64, value); }
std::string StringTk::DoubleToStr(double value) { return Format("%0.3lf", value); }
std::string StringTk::DoubleToStr(double value, int32_t decimals) {
  return Format("%.*lf", decimals, value);
}
std::string StringTk::BoolToStr(bool value) { return value ? "true" : "false"; }

std::string StringTk::UInt64ToHumanStrDecimal(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  if (bytes <= 1023) return Format("%" PRIu64 "%s", bytes, kUnits[0]);
  double x = static_cast<double>(bytes);
  int unit = 0;
  // Even the largest uint64_t stops at 16 EiB, unit 6, so the index stays well inside kUnits.
  while (x >= 1024 && unit < 8) {
    x /= 1024;
    ++unit;
  }
  // One decimal is shown below 10 and none from 10 on. The choice is made before rounding: 1536
  // gives "1.5KiB", 10239 gives "10.0KiB" and 1048575 gives "1024KiB".
  return Format(x >= 10 ? "%.0lf%3s" : "%.1lf%3s", x, kUnits[unit]);
}

std::string StringTk::UInt16VecToStr(const std::vector<uint16_t>* values) {
  return JoinNumbers(values);
}
std::string StringTk::UInt16ListToStr(const std::list<uint16_t>* values) {
  return JoinNumbers(values);
}
std::string StringTk::UInt8VecToStr(const std::vector<uint8_t>* values) {
  return JoinNumbers(values);
}

// At least one digit remains, so "000" becomes "0" and a following length comparison has something
// to count.
std::string StringTk::RemoveLeadingZeros(const std::string& text) {
  size_t first = text.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  return text.substr(first);
}

std::string StringTk::RemoveExtraZero(std::string text) {
  if (text.empty()) return text;
  return RemoveLeadingZeros(text);
}

// ---------------------------------------------------------------- validators

bool StringTk::DigitsNotGreater(const std::string& digits, const std::string& maximum) {
  if (digits.size() != maximum.size()) return digits.size() < maximum.size();
  return digits.compare(maximum) <= 0;
}

// ASCII digits only: a sign, a blank or a dot makes it false, and so does the empty text.
bool StringTk::IsDigital(std::string text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

// IsDigital runs first because RemoveLeadingZeros turns the empty text into "0", which would then
// pass. The three validators below follow the same order.
bool StringTk::IsValidUint8(const std::string& text) {
  return IsDigital(text) && DigitsNotGreater(RemoveLeadingZeros(text), "255");
}

bool StringTk::IsValidUint16(const std::string& text) {
  return IsDigital(text) && DigitsNotGreater(RemoveLeadingZeros(text), "65535");
}

bool StringTk::IsValidUint32(const std::string& text) {
  return IsDigital(text) && DigitsNotGreater(RemoveLeadingZeros(text), "4294967295");
}

bool StringTk::IsValidUint64(const std::string& text) {
  return IsDigital(text) && DigitsNotGreater(RemoveLeadingZeros(text), "18446744073709551615");
}

template bool StringTk::IsValidNonnegativeNum<long>(std::string text);

// Takes an optional "+" or "-"; a sign alone is refused because the digits after it are empty.
bool StringTk::IsValidInt16(const std::string& text) {
  if (text.empty()) return false;
  bool negative = text[0] == '-';
  std::string digits = (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
  if (!IsDigital(digits)) return false;
  digits = RemoveLeadingZeros(digits);
  if (digits == "0") return true;
  // The negative range reaches one further, so "-32768" passes and "32768" does not.
  return DigitsNotGreater(digits, negative ? "32768" : "32767");
}

// Accepts "-" but no "+", unlike IsValidInt16. As there, the negative limit is one larger than the
// positive one.
bool StringTk::IsValidInt64(const std::string& text) {
  if (text.empty()) return false;
  if (text[0] == '-') {
    std::string digits = text.substr(1);
    return IsDigital(digits) && DigitsNotGreater(digits, "9223372036854775808");
  }
  if (!IsAsciiDigit(text[0])) return false;
  return IsDigital(text) && DigitsNotGreater(text, "9223372036854775807");
}

bool StringTk::IsValidInt32(const std::string& text) {
  // Passing the 64-bit check guarantees that strtoll below cannot overflow, so the range test sees
  // the true value.
  if (!IsValidInt64(text)) return false;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  return v >= INT32_MIN && v <= INT32_MAX;
}

// Accepts an optional sign, integer digits and an optional fraction. "1." passes, ".5" does not,
// and exponents are refused because "e" is no digit.
bool StringTk::IsValidDouble(const std::string& text) {
  std::string rest = text;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.erase(0, 1);
  std::string integer, fraction;
  // The split is at the first dot, so a second one lands in the fraction and fails its digit
  // check: "1.2.3" leaves "2.3".
  SplitStringByDot(rest, integer, fraction);
  // Must precede RemoveLeadingZeros, which would turn a missing integer part into "0".
  if (integer.empty()) return false;
  integer = RemoveLeadingZeros(integer);
  if (!IsDigital(integer)) return false;
  if (!fraction.empty() && !IsDigital(fraction)) return false;
  if (integer.size() > 16 || fraction.size() > 15) return false;
  // 9007199254740991 is 2^53 - 1, the end of the range in which a double holds each integer
  // exactly. Shorter integer parts are below it anyway.
  if (integer.size() == 16 && !DigitsNotGreater(integer, "9007199254740991")) return false;
  return true;
}

// Compares exactly, while StrToBool ignores letter case: "yes" passes here and "YES" does not.
bool StringTk::IsValidBool(const std::string& text) {
  for (const char* t : {"1", "y", "on", "yes", "true", "0", "n", "off", "no", "false"}) {
    if (text == t) return true;
  }
  return false;
}

// A null text is answered with false before inet_pton is reached.
bool StringTk::IsValidIpv4(const char* text) {
  in_addr a{};
  return text && ::inet_pton(AF_INET, text, &a) == 1;
}

bool StringTk::IsValidIpv6(const char* text) {
  in6_addr a{};
  return text && ::inet_pton(AF_INET6, text, &a) == 1;
}

bool StringTk::IsValidUTF8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    // The lead byte's high bits tell how many continuation bytes follow: 0xC3 has the form
    // 110xxxxx and wants one. A stray continuation byte (10xxxxxx) matches no case and is refused.
    auto c = static_cast<uint8_t>(text[i]);
    size_t follow;
    if (c < 0x80) {
      follow = 0;
    } else if ((c & 0xE0) == 0xC0) {
      follow = 1;
    } else if ((c & 0xF0) == 0xE0) {
      follow = 2;
    } else if ((c & 0xF8) == 0xF0) {
      follow = 3;
    } else {
      return false;
    }
    // Catches a sequence cut off by the end of the text, before the loop reads past it. The
    // subtraction cannot wrap, since i is below the size here.
    if (text.size() - i - 1 < follow) return false;
    for (size_t k = 1; k <= follow; ++k) {
      if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += follow + 1;
  }
  return true;
}

bool StringTk::IsValidPermission(const std::string& text) {
  if (text.size() != 3 && text.size() != 4) return false;
  for (char c : text) {
    if (c < '0' || c > '7') return false;
  }
  return true;
}

// ---------------------------------------------------------------- edits of one text

void StringTk::Strip(std::string& text) {
  // The length test keeps a single quote character from counting as both the opening and the
  // closing one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
}

std::string StringTk::trim(std::string text) {
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Removes the first occurrence only. An empty part is found at position 0 and erases nothing.
void StringTk::FindAndErase(std::string& text, std::string part) {
  size_t pos = text.find(part);
  if (pos != std::string::npos) text.erase(pos, part.size());
}

// Returns a value below, equal to or above 0 like strcasecmp; the comparison ends at the first NUL
// byte of either text.
int StringTk::StrCaseCmp(const std::string& a, const std::string& b) {
  return ::strcasecmp(a.c_str(), b.c_str());
}

std::string StringTk::EscapeComma(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ',') out += '\\';
    out += c;
  }
  return out;
}

// Without a dot the whole text goes to first and rest is emptied: "1.2.3" gives "1" and "2.3",
// "12" gives "12" and "". first is assigned before text is read again for rest, so it must not be
// the same object as text.
void StringTk::SplitStringByDot(const std::string& text, std::string& first, std::string& rest) {
  size_t dot = text.find('.');
  if (dot == std::string::npos) {
    first = text;
    rest.clear();
    return;
  }
  first = text.substr(0, dot);
  rest = text.substr(dot + 1);
}

// ---------------------------------------------------------------- splitting and joining

void StringTk::explodeEx(std::string text, char delimiter, bool trim,
                         std::list<std::string>* out) {
  ExplodeInto(text, delimiter, trim, out);
}

void StringTk::explodeEx(std::string text, char delimiter, bool trim,
                         std::vector<std::string>* out) {
  ExplodeInto(text, delimiter, trim, out);
}

void StringTk::explode(std::string text, char delimiter, std::list<std::string>* out) {
  ExplodeInto(text, delimiter, false, out);
}

void StringTk::explode(std::string text, char delimiter, std::vector<std::string>* out) {
  ExplodeInto(text, delimiter, false, out);
}

// With trim, elements that are blank are left out; without it, empty ones stay, so "a", "", "b"
// joined by ',' give "a,,b".
std::string StringTk::implode(char delimiter, std::list<std::string>& list, bool trim) {
  std::string out;
  for (const std::string& element : list) {
    if (trim) {
      std::string t = StringTk::trim(element);
      if (t.empty()) continue;
      out += t;
    } else {
      out += element;
    }
    out += delimiter;
  }
  // Each element added exactly one delimiter after itself, so removing one character is right even
  // when the last element is empty.
  if (!out.empty()) out.pop_back();
  return out;
}

std::string StringTk::StrVecToStr(const std::vector<std::string>* values) {
  std::string out;
  if (!values) return out;
  for (size_t i = 0; i < values->size(); ++i) {
    // The index decides about the comma, not the text built so far, so an empty first element
    // keeps its place: "" and "a" give ",a".
    if (i) out += ',';
    out += (*values)[i];
  }
  return out;
}

void StringTk::StrToUInt16Vec(std::string& text, std::vector<uint16_t>* out) {
  if (!out) return;
  std::vector<std::string> pieces;
  explode(text, ',', &pieces);
  for (const std::string& piece : pieces) {
    // A piece that is no number is appended as 0, and only the low 16 bits of a larger one are
    // kept. Empty pieces were already dropped by explode, so positions in out need not match
    // positions in the text.
    out->push_back(static_cast<uint16_t>(StrToUInt(piece.c_str())));
  }
}

// ---------------------------------------------------------------- encodings, digests

std::string StringTk::Base64Encode(std::string bytes) { return Base64(bytes, true); }

std::string StringTk::Base64EncodeWithoutPadding(std::string bytes) { return Base64(bytes, false); }

std::string StringTk::Base64Decode(std::string text) {
  // Padding is optional: all trailing "=" are ignored and the length of what is left decides. A
  // remainder of 1 is impossible in base64, as 6 bits cannot hold a byte.
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  // A "=" inside the text is not padding and is refused like any foreign character.
  if (end % 4 == 1) throw Base64DecodeError();
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < end; ++i) {
    int v = Base64Value(static_cast<unsigned char>(text[i]));
    if (v < 0) throw Base64DecodeError();
    // Bits shifted out at the top belong to bytes already written; count says how many low bits
    // are still unused. For "TQ" the values 19 and 16 give 1232 with 12 bits, so 1232 >> 4 = 77 is
    // written as "M" and the 4 filler bits are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::string StringTk::URIEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::strchr("!'()*-._~", c) != nullptr;
    // strchr also matches the terminating NUL of its set, so a zero byte would count as plain
    // without the second test; it is written as "%00".
    if (plain && c != 0) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string StringTk::URIDecode(const std::string& text) {
  std::string s = text;
  // Plus signs are replaced before the escapes are decoded, so that an encoded plus, "%2B",
  // survives as "+".
  for (char& c : s) {
    if (c == '+') c = ' ';
  }
  // A decoded character is not looked at again, because i moves past it: "%2541" gives "%41", not
  // "A". Escapes with lower-case hex digits, or cut off at the end, stay as they are.
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == '%' && IsUpperHexDigit(s[i + 1]) && IsUpperHexDigit(s[i + 2])) {
      s[i] = static_cast<char>(UpperHexValue(s[i + 1]) * 16 + UpperHexValue(s[i + 2]));
      s.erase(i + 1, 2);
    }
  }
  return s;
}

void StringTk::GetMD5(std::string& out, const char* data, uint64_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.clear();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // If the digest fails, out is left empty, which a caller can tell from a digest by its length.
  if (EVP_Digest(data, length, digest, &len, EVP_md5(), nullptr) != 1) return;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
}

void StringTk::GenRandomAlphaDigitalStr(std::string& out, int32_t count) {
  static const std::string kAlphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  if (count <= 0) return;
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  // The seed is local and rand_r keeps its state there, so threads do not disturb each other. Two
  // calls that read the same microsecond value produce the same characters.
  auto seed = static_cast<unsigned>(tv.tv_usec);
  out.reserve(out.size() + static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    out += kAlphabet[static_cast<size_t>(::rand_r(&seed)) % kAlphabet.size()];
  }
}

std::string StringTk::HexDumpBuffer(void* bytes, int64_t length) {
  std::string out;
  if (!bytes || length < 2) return out;
  const auto* b = static_cast<const uint8_t*>(bytes);
  int64_t n = length < 64 ? length : 64;
  for (int64_t i = 0; i + 1 < n; i += 2) {
    // The second byte of each pair is printed first: bytes 34 12 show as "1234 ". Each group ends
    // in a blank, an odd last byte is not shown, and output stops after 64 bytes.
    out += Format("%02x%02x ", unsigned(b[i + 1]), unsigned(b[i]));
  }
  return out;
}

// ---------------------------------------------------------------- addresses and times

std::string StringTk::UrlToIp(const std::string& url) {
  size_t pos = url.find("://");
  if (pos == std::string::npos) return "";
  return url.substr(pos + 3);
}

std::string StringTk::IPV6ToStr(const in6_addr& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET6, &addr, buf, sizeof(buf))) return "";
  return buf;
}

std::string StringTk::TimeToStr(uint64_t seconds, uint64_t milliseconds) {
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  ::localtime_r(&t, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%b%d %X", &local);
  // strftime returns 0 when the text does not fit and leaves the buffer's content undefined; this
  // line makes it an empty text then.
  buf[n] = '\0';
  return std::string(buf) + Format(".%03lu", static_cast<unsigned long>(milliseconds));
}

std::string StringTk::MonoTimeToStr(uint64_t seconds, uint64_t nanoseconds) {
  timespec realNow{}, monoNow{};
  ::clock_gettime(CLOCK_REALTIME, &realNow);
  ::clock_gettime(CLOCK_MONOTONIC, &monoNow);
  return MonoTimeToStr(seconds, nanoseconds, realNow, monoNow);
}

std::string StringTk::MonoTimeToStr(uint64_t seconds, uint64_t nanoseconds,
                                    const timespec& realNow, const timespec& monoNow) {
  // Adds the present distance between the two clocks to the time point. If the wall clock is set
  // between two calls, the same time point is therefore shown differently.
  int64_t sec = static_cast<int64_t>(seconds) + (realNow.tv_sec - monoNow.tv_sec);
  int64_t nsec = static_cast<int64_t>(nanoseconds) + (realNow.tv_nsec - monoNow.tv_nsec);
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  // Division truncates toward zero, so a negative remainder needs a second borrowed. Time point
  // 10.1 s with clocks at 1000.2 and 50.9 gives 960 s and -600000000 ns, which becomes 959 s and
  // 400 ms.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  return TimeToStr(static_cast<uint64_t>(sec), static_cast<uint64_t>(nsec / 1000000));
}

std::string StringTk::TimespanToStr(int64_t seconds) {
  int64_t s = seconds < 60 ? seconds : seconds % 60;
  // m first holds all minutes and is then reduced in steps to hours and days: 90061 seconds are
  // 1501 minutes and 1 second, then 25 hours and 1 minute, then 1 day and 1 hour.
  auto m = static_cast<int32_t>(seconds / 60);
  int32_t h = 0;
  int32_t d = 0;
  if (m > 59) {
    h = m / 60;
    m %= 60;
  }
  if (h > 23) {
    d = h / 24;
    h %= 24;
  }
  return std::to_string(d) + " days, " + std::to_string(h) + " hours, " + std::to_string(m) +
         " minutes, " + std::to_string(static_cast<int32_t>(s)) + " seconds";
}
