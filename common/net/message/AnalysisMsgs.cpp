#include "common/net/message/AnalysisMsgs.h"

#include <fmt/format.h>

std::string ListProjectQuotaInfoMsg::ToStr() const {
  return fmt::format("ei=(cnt={} time={} nid={}) query_type={} mnt_path={}", cnt, time, nid, query_type, mnt_path);
}
