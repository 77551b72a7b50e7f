// How an object key of a linked bucket becomes a path below the link directory. Keys come from
// the bucket, so they are outside input: a key is refused unless every component is a name the
// file system may hold, which also keeps every path below the link directory.
#pragma once

#include <string>
#include <vector>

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

}  // namespace s3link::importing
