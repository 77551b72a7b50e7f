// Sizes and time spans written by people: size texts of the configuration ("512k", "4m", "1g"),
// time-span texts ("30s", "2d"), display texts of byte counts and quota block counts. All
// suffixes are powers of 1024 unless a function says otherwise. Stateless; any thread may call.
//
// The readers never refuse (they give a number for any text); IsValidHumanStr,
// IsValidTimeHumanStr and HumanStrToUInt64Limit are the checks.
#pragma once

#include <cstdint>
#include <string>

// How a file system counts the blocks of a quota.
enum QuotaBlockDeviceFsType : int32_t {
  kQuotaBlockDeviceFsTypeBytes = 0,
  kQuotaBlockDeviceFsTypeSectors = 2,  // 512-byte blocks
};

class UnitTools {
 public:
  UnitTools() = delete;

  static int64_t KBToByte(double value);
  static int64_t MBToByte(double value);
  static int64_t GBToByte(double value);
  static int64_t TBToByte(double value);
  static int64_t PBToByte(double value);
  static double ByteToMB(double value);

  // Scales down by 1024 while the value exceeds 1024; writes "Byte", "KiB" ... "EiB" to *unit.
  static double ByteToXbyte(int64_t bytes, std::string* unit);
  static double ByteToXbyte(int64_t bytes, std::string* unit, bool oneDecimal);
  // The same starting from mebibytes ("MiB" ... "EiB").
  static double MBToXbyte(int64_t mebibytes, std::string* unit);
  static double MBToXbyte(int64_t mebibytes, std::string* unit, bool oneDecimal);
  static int64_t XbyteToByte(double value, std::string unit);

  // Size text to bytes: digits with an optional K/M/G/T/P/E (either case). No overflow check.
  static int64_t HumanStrToInt64(const char* text);
  static int64_t HumanStrToInt64(const std::string& text) { return HumanStrToInt64(text.c_str()); }
  static bool IsValidHumanStr(std::string text);
  // The shortest exact size text: 3145728 gives "3M", 1536 gives "1536".
  static std::string Int64ToHumanStr(int64_t value);
  static std::string Int64ToHumanStrDecimal(int64_t value, bool unitsOf1024);
  static std::string UInt64ToHumanStr(uint64_t value, bool unitsOf1024);

  // Strict size parser: only canonical texts (no leading zeros, signs, blanks or second letter)
  // whose value, suffix applied, is at most limit. out is written on every call.
  static bool HumanStrToUInt64Limit(const std::string& text, uint64_t& out, uint64_t limit,
                                    bool unitsOf1024, bool refuseByteSuffix);

  // "TB", "GB", "MB", "KB", "B" as written to their factors; -1 for anything else.
  static double ByteUnitToDouble(std::string unit);
  // Upper-cases the byte units; the empty text for anything else.
  static std::string NormalizeByteUnits(std::string unit);

  // Seconds of a time-span text with an optional d/h/m suffix (either case).
  static int64_t TimeHumanStrToInt64(const char* text);
  static int64_t TimeHumanStrToInt64(const std::string& text) {
    return TimeHumanStrToInt64(text.c_str());
  }
  static bool IsValidTimeHumanStr(std::string text);

  static uint64_t QuotaBlockCountToByte(uint64_t count, QuotaBlockDeviceFsType type);
  static std::string QuotaBlockCountToHumanStr(uint64_t count, QuotaBlockDeviceFsType type);
};
