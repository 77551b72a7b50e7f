/*
 * Turns a comma-separated list or a file of addresses into an ordered vector, then uses it to
 * filter and rank NICs. An address's position becomes the NIC's metric before the sort runs, so
 * the order of the input matters. With an empty vector no NIC is dropped or given a metric, and
 * only the sort takes place.
 */
#include "mds/app/IPWhiteList.h"

#include <sys/stat.h>

#include "common/config/ICommonConfig.h"
#include "common/net/sock/NetworkCard.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/SocketTk.h"
#include "common/toolkit/StringTk.h"

IPWhiteList::IPWhiteList(std::string text, bool isList) {
  std::list<std::string> lines;
  if (isList) {
    StringTk::explodeEx(text, ',', true, &lines);
  } else {
    struct stat st;
    if (text.empty() || stat(text.c_str(), &st) != 0) return;
    ICommonConfig::LoadFileToStrings(text.c_str(), lines);
  }
  for (const std::string& line : lines) {
    IpAddr addr;
    if (SocketTk::IpstrToAddr(line.c_str(), &addr)) addrs_.push_back(addr);
  }
}

void IPWhiteList::FilterAndSort(std::list<NicAddress>& nics, bool preferIpv6) const {
  if (!addrs_.empty()) {
    for (auto it = nics.begin(); it != nics.end();) {
      // For a list of A, B, A, a NIC at B gets metric 1 and one at A gets 0, since the first match
      // ends the search.
      size_t pos = 0;
      while (pos < addrs_.size() && !(addrs_[pos] == it->ip)) ++pos;
      if (pos < addrs_.size()) {
        it->metric = static_cast<int32_t>(pos);
        ++it;
        continue;
      }
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Nic(name={} type={} ip={}) is disabled by ip whitelist", it->name(),
               NetworkCard::NicTypeToStr(it->type), it->ip.ToStr());
      it = nics.erase(it);
    }
  }
  nics.sort([preferIpv6](const NicAddress& a, const NicAddress& b) {
    return NetworkCard::NicAddrComp(a, b, preferIpv6);
  });
}
