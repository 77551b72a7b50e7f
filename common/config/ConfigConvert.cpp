/*
 * Turns setting texts into values where the plain parse is not enough. Each function parses with a
 * toolkit helper and then clamps, raises or refuses the result; a refusal is a false return that
 * leaves out as it was, except in LocalchunkBlockSize, which throws. BaseConfig calls converters
 * both to check a text and to set a value, so one text may be converted twice.
 */
#include "common/config/ConfigConvert.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/toolkit/NamedException.h"
#include "common/toolkit/StringTk.h"
#include "common/toolkit/SysInfo.h"
#include "common/toolkit/UnitTools.h"

namespace {
constexpr unsigned long kMinMultiBuffer = 1UL << 20;
constexpr unsigned long kMaxMultiBuffer = 1UL << 30;
constexpr unsigned int kDirThresholdFloor = 1000000;
}  // namespace

bool ConfigConvert::HumanStrToUInt64Limit(std::string& text, unsigned long& out) {
  uint64_t value = 0;
  bool ok = UnitTools::HumanStrToUInt64Limit(text, value, std::numeric_limits<uint64_t>::max(), true, false);
  if (ok) out = value;
  return ok;
}

bool ConfigConvert::S3AwsSfileBufferSize(std::string& text, unsigned long& out) {
  unsigned long value = 0;
  if (!HumanStrToUInt64Limit(text, value)) return false;
  if (value < kMinMultiBuffer || value > kMaxMultiBuffer) return false;
  out = value;
  return true;
}

bool ConfigConvert::DirThreshold(std::string& text, unsigned int& out) {
  unsigned int value = StringTk::StrToUInt(text);
  if (value >= 1 && value <= kDirThresholdFloor) value = kDirThresholdFloor;
  out = value;
  return true;
}

bool ConfigConvert::NumaZoneBind(std::string& text, int& out) {
  out = text.empty() ? -1 : StringTk::StrToInt(text);
  return true;
}

bool ConfigConvert::NrThreadsTreesync(std::string& text, unsigned int& out) {
  return NrThreadsTreesyncCapped(text, out, SysInfo::NrOnlineCPU());
}

bool ConfigConvert::NrThreadsTreesyncCapped(std::string& text, unsigned int& out, long online_cpus) {
  // Worked out in 64 bits, with a negative CPU count taken as 0: 8 CPUs cap a text of 100 at 32.
  uint64_t cap = 4 * static_cast<uint64_t>(std::max(online_cpus, 0L));
  out = static_cast<unsigned int>(std::min<uint64_t>(StringTk::StrToUInt(text), cap));
  return true;
}

bool ConfigConvert::NrWorkers(std::string& text, unsigned int& out) {
  out = std::min(StringTk::StrToUInt(text), 512U);
  return true;
}

bool ConfigConvert::LocalchunkBlockSize(std::string& text, unsigned long& out) {
  int64_t size = UnitTools::HumanStrToInt64(text);
  // A power of two has one bit set, so clearing its lowest set bit leaves 0; 3 MiB has two and is
  // refused.
  bool power_of_two = size > 0 && (size & (size - 1)) == 0;
  if (!power_of_two || size < (1L << 20) || size > (1L << 30)) {
    throw InvalidConfigException("localchunk_block_size must be in [1m, 1g]");
  }
  out = static_cast<unsigned long>(size);
  return true;
}
