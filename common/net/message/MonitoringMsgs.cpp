/*
 * Splits a request's network list into a set, and encodes and decodes the statistics reply.
 * Encoding reads through lists_, which may point at the handler's lists, while decoding fills the
 * message's own. Both directions must keep the same field order, and the flags must be set before
 * decoding because they decide which fields are present.
 */
#include "common/net/message/MonitoringMsgs.h"

#include <string_view>

std::unordered_set<std::string> GetHighResStatsMsg::GetcidrStrSet() const {
  static constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::unordered_set<std::string> out;
  std::string_view rest(cidr_list_);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // Without a further comma the item is the whole remainder, and the emptied rest ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t first = item.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) continue;
    size_t last = item.find_last_not_of(kBlanks);
    // The set drops repeats: " a, ,b,a" yields just a and b.
    out.emplace(item.substr(first, last - first + 1));
  }
  return out;
}

void GetHighResStatsRespMsg::EncodePayload(Encoder& enc) const {
  if (compat_flags() & kCompatFlagLeadingWord) enc % compat_word();
  const Lists& l = *lists_;
  enc % encdec::Collection<false>(l[0]);
  if (IsFeatureFlagSet(kHighResStatsThreeQueues)) {
    enc % encdec::Collection<false>(l[1]) % encdec::Collection<false>(l[2]) % encdec::Collection<false>(l[3]);
  }
  if (IsFeatureFlagSet(kHighResStatsFourQueues)) {
    enc % encdec::Collection<false>(l[1]) % encdec::Collection<false>(l[2]) % encdec::Collection<false>(l[3]) %
        encdec::Collection<false>(l[4]);
  }
  if (IsFeatureFlagSet(kHighResStatsResult)) enc % result_;
}

bool GetHighResStatsRespMsg::DecodePayload(const char* buf, size_t len) {
  Decoder dec(buf, len);
  if (compat_flags() & kCompatFlagLeadingWord) {
    uint32_t word = 0;
    dec % word;
    set_compat_word(word);
  }
  // Lists whose feature bit is absent are not read below, so records from an earlier decode must
  // go first.
  for (HighResStatsList& l : own_lists_) l.clear();
  lists_ = &own_lists_;
  Lists& l = own_lists_;
  dec % encdec::Collection<false>(l[0]);
  if (IsFeatureFlagSet(kHighResStatsThreeQueues)) {
    dec % encdec::Collection<false>(l[1]) % encdec::Collection<false>(l[2]) % encdec::Collection<false>(l[3]);
  }
  if (IsFeatureFlagSet(kHighResStatsFourQueues)) {
    dec % encdec::Collection<false>(l[1]) % encdec::Collection<false>(l[2]) % encdec::Collection<false>(l[3]) %
        encdec::Collection<false>(l[4]);
  }
  // Without the result bit, the reply reports 0 and not an older value.
  result_ = 0;
  if (IsFeatureFlagSet(kHighResStatsResult)) dec % result_;
  return dec.Good();
}
