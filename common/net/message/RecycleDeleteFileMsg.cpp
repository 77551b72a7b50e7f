/*
 * Formats a recycle-bin deletion request as text, showing both payload fields.
 */
#include "common/net/message/RecycleDeleteFileMsg.h"

#include <fmt/format.h>

namespace recycle {

std::string RecycleDeleteFileMsg::ToStr() const { return fmt::format("(recycle_id={}, eid={})", recycle_id, eid); }

}  // namespace recycle
