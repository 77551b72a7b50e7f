#include "common/config/Serde.h"

#include <fstream>

namespace serde {

namespace {

constexpr const char* kBlanks = " \n\r\t";

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

void FromStr(const std::string& line, std::map<std::string, std::string>& kv, bool keep_as_is) {
  size_t eq = line.find('=');
  std::string key = eq == std::string::npos ? line : line.substr(0, eq);
  std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
  if (!keep_as_is) {
    key = Trim(key);
    value = Trim(value);
  }
  kv.erase(key);
  kv.emplace(std::move(key), std::move(value));
}

void FromFile(const char* path, std::map<std::string, std::string>& kv) {
  std::ifstream file(path);
  if (!file.is_open()) return;
  std::string line;
  while (std::getline(file, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    FromStr(line, kv, false);
  }
}

}  // namespace serde
