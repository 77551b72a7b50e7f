#include "common/net/message/AdminKVMsgs.h"

#include <fmt/format.h>

std::string KvOpMsg::ToStr() const { return fmt::format("(KvOpMsg op={} m_osd_id={})", op, m_osd_id); }
