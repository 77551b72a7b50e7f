/*
 * Renders a disposal request's bin id and entry id as text.
 */
#include "common/net/message/DisposalSlaveRecycleMsg.h"

#include <fmt/format.h>

namespace recycle {

std::string DisposalSlaveRecycleMsg::ToStr() const { return fmt::format("(recycle_id={}, eid={})", recycle_id, eid); }

}  // namespace recycle
