#include "common/config/Serde.h"

#include <fstream>
#include <string_view>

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

void FromBuf(const char* buf, int len, std::map<std::string, std::string>& kv) {
  if (buf == nullptr || len <= 0) return;
  const std::string_view text(buf, static_cast<size_t>(len));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    FromStr(std::string(line), kv, false);
  }
}

std::string ToBuf(const std::map<std::string, std::string>& kv) {
  std::string out;
  for (const auto& [key, value] : kv) {
    out += key;
    if (!key.empty() && key[0] != '#') {
      out += '=';
      out += value;
    }
    out += '\n';
  }
  return out;
}

}  // namespace serde
