// Static text helpers used everywhere: number <-> text conversions, validators, splitting and
// joining, encodings, digests and time texts. No state is kept between calls, so every function
// may be called from any thread.
//
// Conversions never refuse: a text without a number gives 0 (or the number read before the first
// foreign character). Code that must refuse bad text asks a validator first; validators never
// trim blanks and refuse the empty text (except IsValidUTF8).
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

struct in6_addr;

struct Uint32ParseResult {
  uint32_t value = 0;   // 0 unless ok
  std::string message;  // empty when ok
  bool ok = false;
};

// A text that is not base64: a character outside the alphabet or a truncated group.
class Base64DecodeError : public std::runtime_error {
 public:
  Base64DecodeError() : std::runtime_error("attempt to decode a value not in base64 char set") {}
};

class StringTk {
 public:
  StringTk() = delete;

  // ---- text to number ----
  static int32_t StrToInt(const char* text);
  static int64_t StrToInt64(const char* text);
  static uint32_t StrToUInt(const char* text);
  static uint32_t StrHexToUInt(const char* text);
  static uint32_t StrOctalToUInt(const char* text);
  static uint64_t StrToUInt64(const char* text);
  // True for "1" and for "y", "on", "yes", "true" in any letter case.
  static bool StrToBool(const char* text);
  static int32_t StrToInt(const std::string& text) { return StrToInt(text.c_str()); }
  static int64_t StrToInt64(const std::string& text) { return StrToInt64(text.c_str()); }
  static uint32_t StrToUInt(const std::string& text) { return StrToUInt(text.c_str()); }
  static uint32_t StrHexToUInt(const std::string& text) { return StrHexToUInt(text.c_str()); }
  static uint32_t StrOctalToUInt(const std::string& text) { return StrOctalToUInt(text.c_str()); }
  static uint64_t StrToUInt64(const std::string& text) { return StrToUInt64(text.c_str()); }
  static bool StrToBool(const std::string& text) { return StrToBool(text.c_str()); }

  // Strict conversion with a range: "Not a valid uint32" or "Out of range [min,max]" on refusal.
  static Uint32ParseResult ToUint32(const std::string& text, uint32_t minimum, uint32_t maximum);
  // Folds an IPv4 or IPv6 text into one number (see the .cpp); -1 when the text is neither.
  static int64_t IpStrToInt64(const std::string& text);

  // ---- number to text ----
  static std::string IntToStr(int32_t value);
  static std::string UIntToStr(uint32_t value);
  static std::string UIntToHexStr(uint32_t value);
  static std::string UInt16ToHexStr(uint16_t value);
  static std::string Int64ToStr(int64_t value);
  static std::string UInt64ToStr(uint64_t value);
  static std::string UInt64ToHexStr(uint64_t value);
  // Always 20 digits, so that byte order equals numeric order (database keys rely on this).
  static std::string UInt64ToSortStr(uint64_t value);
  static std::string DoubleToStr(double value);
  static std::string DoubleToStr(double value, int32_t decimals);
  static std::string BoolToStr(bool value);
  // Byte count for display in units of 1024 ("1.5KiB", "15MiB", "512B").
  static std::string UInt64ToHumanStrDecimal(uint64_t bytes);

  static std::string UInt16VecToStr(const std::vector<uint16_t>* values);
  static std::string UInt16ListToStr(const std::list<uint16_t>* values);
  static std::string UInt8VecToStr(const std::vector<uint8_t>* values);

  // "0" for the empty text and for a text of zeros only.
  static std::string RemoveLeadingZeros(const std::string& text);
  // Like RemoveLeadingZeros, but the empty text stays empty.
  static std::string RemoveExtraZero(std::string text);

  // ---- validators ----
  static bool IsDigital(std::string text);
  static bool IsValidUint8(const std::string& text);
  static bool IsValidUint16(const std::string& text);
  static bool IsValidUint32(const std::string& text);
  static bool IsValidUint64(const std::string& text);
  template <typename T>
  static bool IsValidNonnegativeNum(std::string text);
  static bool IsValidInt16(const std::string& text);
  static bool IsValidInt32(const std::string& text);
  static bool IsValidInt64(const std::string& text);
  static bool IsValidDouble(const std::string& text);
  static bool IsValidBool(const std::string& text);
  static bool IsValidIpv4(const char* text);
  static bool IsValidIpv6(const char* text);
  // Checks the byte structure only; overlong forms and surrogates pass.
  static bool IsValidUTF8(const std::string& text);
  // Three or four octal digits.
  static bool IsValidPermission(const std::string& text);

  // ---- edits of one text ----
  // Removes one pair of enclosing double quotes.
  static void Strip(std::string& text);
  // Blanks are space, tab, line feed and carriage return only.
  static std::string trim(std::string text);
  static void FindAndErase(std::string& text, std::string part);
  static int StrCaseCmp(const std::string& a, const std::string& b);
  static std::string EscapeComma(std::string text);
  static void SplitStringByDot(const std::string& text, std::string& first, std::string& rest);

  // ---- splitting and joining ----
  // Appends the non-empty pieces of text between delimiters to out (out is not cleared).
  static void explodeEx(std::string text, char delimiter, bool trim, std::list<std::string>* out);
  static void explodeEx(std::string text, char delimiter, bool trim,
                        std::vector<std::string>* out);
  static void explode(std::string text, char delimiter, std::list<std::string>* out);
  static void explode(std::string text, char delimiter, std::vector<std::string>* out);
  static std::string implode(char delimiter, std::list<std::string>& list, bool trim);
  static std::string StrVecToStr(const std::vector<std::string>* values);
  static void StrToUInt16Vec(std::string& text, std::vector<uint16_t>* out);

  // ---- encodings, digests, random texts ----
  static std::string Base64Encode(std::string bytes);
  static std::string Base64EncodeWithoutPadding(std::string bytes);
  // Throws Base64DecodeError for a character outside the alphabet or a truncated text.
  static std::string Base64Decode(std::string text);
  static std::string URIEncode(const std::string& text);
  static std::string URIDecode(const std::string& text);
  // 32 lower-case hex digits of the MD5 digest; out is replaced.
  static void GetMD5(std::string& out, const char* data, uint64_t length);
  // Appends count characters of [0-9A-Za-z], seeded from the microseconds of the time of day:
  // predictable, so only for names, never for tokens or secrets.
  static void GenRandomAlphaDigitalStr(std::string& out, int32_t count);
  // Up to 32 groups of two bytes shown as little-endian 16-bit words.
  static std::string HexDumpBuffer(void* bytes, int64_t length);

  // ---- addresses and times ----
  // Everything after the first "://"; empty without one.
  static std::string UrlToIp(const std::string& url);
  static std::string IPV6ToStr(const in6_addr& addr);
  // Local time as "Dec13 21:17:33.045".
  static std::string TimeToStr(uint64_t seconds, uint64_t milliseconds);
  // A CLOCK_MONOTONIC time point shown as the wall-clock time it corresponds to now.
  static std::string MonoTimeToStr(uint64_t seconds, uint64_t nanoseconds);
  // The same with the two clocks' current readings given by the caller.
  static std::string MonoTimeToStr(uint64_t seconds, uint64_t nanoseconds,
                                   const timespec& realNow, const timespec& monoNow);
  // "D days, H hours, M minutes, S seconds".
  static std::string TimespanToStr(int64_t seconds);

 private:
  // Digits (no sign, no leading zeros) compared as text with the decimal text of a maximum.
  static bool DigitsNotGreater(const std::string& digits, const std::string& maximum);
};

template <typename T>
bool StringTk::IsValidNonnegativeNum(std::string text) {
  static const std::string kMax = std::to_string(std::numeric_limits<T>::max());
  if (!IsDigital(text)) return false;
  return DigitsNotGreater(RemoveLeadingZeros(text), kMax);
}
