/*
 * Formats an audit event as text, leaving out its type, second path and comm.
 */
#include "common/net/message/FileEvent.h"

#include <fmt/format.h>


std::string FileEvent::ToStr() const { return fmt::format("(path={} pid={} uid={} gid={})", path, pid, uid, gid); }
