#include "common/net/message/LocateOwnerMDSMsgs.h"

#include <fmt/format.h>

namespace locateowner {

Encoder& operator%(Encoder& enc, PathRef<const Path> ref) { return enc % encdec::Str(ref.path.str(), 1); }

Decoder& operator%(Decoder& dec, PathRef<Path> ref) {
  dec % encdec::Str(ref.path.MutableStr(), 1);
  ref.path.UpdateSlashPositions();
  return dec;
}

}  // namespace locateowner

std::string LocateOwnerMDSMsg::ToStr() const {
  return fmt::format("(path={} ei={} search_depth={} curr_depth={}", path.str(), entry.str(), search_depth,
                     curr_depth);
}

std::string LocateOwnerMDSRespMsg::ToStr() const {
  return fmt::format("result={} ei={} depth={}", OrvuErrToStr(result), entry.str(), entry.depth);
}
