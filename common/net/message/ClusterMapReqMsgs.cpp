#include "common/net/message/ClusterMapReqMsgs.h"

#include <fmt/format.h>

namespace recycle {

std::string RecycleMsg::ToStr() const { return fmt::format("(op={}, msg='{}')", op, recycle.ToStr()); }

}  // namespace recycle
