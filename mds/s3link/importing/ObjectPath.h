// How an object key of a linked bucket becomes a path below the link directory. Keys come from
// the bucket, so they are outside input: a key is refused unless every component is a name the
// file system may hold, which also keeps every path below the link directory. The import and the
// subscription make the directories of that path alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/toolkit/OrvuErr.h"

namespace DFS {
class Client;
}

namespace s3link::importing {

// True when key has at least one component, does not end in "/", and no component is ".",
// "..", longer than 255 bytes, or holds a NUL or another control byte. Empty components
// (leading or repeated "/") are dropped, not refused.
bool ObjectKeyIsSafe(const std::string& key);

// Splits dir + "/" + key into its non-empty components: the directories from the file-system
// root down to the object's parent (cumulative paths without a leading "/", as the directory
// cache keys them) and the file name. False when fewer than two components result.
bool SplitObjectPath(const std::string& dir, const std::string& key, std::vector<std::string>* dir_paths,
                     std::string* name);

// Finds or makes each directory of dir_paths (as SplitObjectPath gives them) in the one before,
// through the client's directory cache when use_cache, new ones marked with link_id. OK with
// *project the last directory's project; else the failure of the first directory that failed,
// whose path *failed names (unless failed is null). Writes no log line: the callers say what failed.
OrvuErr MakeObjectDirs(DFS::Client& dfs, const std::vector<std::string>& dir_paths, bool use_cache,
                       uint32_t link_id, uint64_t* project, std::string* failed);

}  // namespace s3link::importing
