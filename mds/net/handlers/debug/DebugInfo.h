// The command words of the debug interpreter ("quotaexceeded" lives with its command).
#pragma once

#include <string_view>

#include "mds/quota/QuotaExceededCommand.h"

namespace DebugInfo {

// Each word is compared whole and with its case against the first word of the command line, so
// "version" matches while "Version" or "versions" does not. Admin tools send these texts over the
// wire, which makes a changed spelling a protocol change. A new word has no effect until the
// command table in DebugMsgEx.cpp has a row for it.
inline constexpr std::string_view kOpListFileAppendLocks = "listfileappendlocks";
inline constexpr std::string_view kOpListFileEntryLocks = "listfileentrylocks";
inline constexpr std::string_view kOpListFileRangeLocks = "listfilerangelocks";
inline constexpr std::string_view kOpListWinFileRangeLocks = "listwinfilerangelocks";
inline constexpr std::string_view kOpListOpenFiles = "listopenfiles";
inline constexpr std::string_view kOpDumpMetaSessions = "dumpmetasessions";
inline constexpr std::string_view kOpDeleteMetaSessions = "deletemetasessions";
inline constexpr std::string_view kOpDumpUsedData = "dumpuseddata";
inline constexpr std::string_view kOpRefStats = "refstats";
inline constexpr std::string_view kOpCacheStats = "cachestats";
inline constexpr std::string_view kOpMsgQueueStats = "msgqueuestats";
inline constexpr std::string_view kOpListPools = "listpools";
inline constexpr std::string_view kOpDumpInode = "dumpinode";
inline constexpr std::string_view kOpSocketConn = "socketconn";
inline constexpr std::string_view kOpVersion = "version";

}  // namespace DebugInfo
