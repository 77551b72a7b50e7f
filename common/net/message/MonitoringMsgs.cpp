#include "common/net/message/MonitoringMsgs.h"

#include <string_view>

std::unordered_set<std::string> GetHighResStatsMsg::GetcidrStrSet() const {
  static constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::unordered_set<std::string> out;
  std::string_view rest(cidr_list_);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t first = item.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) continue;
    size_t last = item.find_last_not_of(kBlanks);
    out.emplace(item.substr(first, last - first + 1));
  }
  return out;
}
