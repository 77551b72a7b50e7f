// Value converters of the key tables. Each one takes the item's text (by reference) and writes
// the value to out when it accepts the text; an item with a converter never uses the plain parse.
#pragma once

#include <string>

class ConfigConvert {
 public:
  ConfigConvert() = delete;

  // Size text with 1024-based units and no upper limit; refuses non-canonical texts.
  static bool HumanStrToUInt64Limit(std::string& text, unsigned long& out);
  // As HumanStrToUInt64Limit, and only from 1 MiB to 1 GiB inclusive.
  static bool S3AwsSfileBufferSize(std::string& text, unsigned long& out);
  // 1 to 1000000 become 1000000; 0 and larger values stay. Never refuses.
  static bool DirThreshold(std::string& text, unsigned int& out);
  // Above 512 becomes 512. Never refuses.
  static bool NrWorkers(std::string& text, unsigned int& out);
  // A power of two from 1 MiB to 1 GiB; anything else throws InvalidConfigException.
  static bool LocalchunkBlockSize(std::string& text, unsigned long& out);
  // The empty text is -1 (no binding). Never refuses.
  static bool NumaZoneBind(std::string& text, int& out);
  // Capped at four times the number of online CPUs (16 when the system cannot tell).
  // Never refuses.
  static bool NrThreadsTreesync(std::string& text, unsigned int& out);
  // The same cap with the CPU count given by the caller.
  static bool NrThreadsTreesyncCapped(std::string& text, unsigned int& out, long online_cpus);
};
