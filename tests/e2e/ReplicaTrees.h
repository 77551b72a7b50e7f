// The replica trees of a mirror pair as the end-to-end tests compare them: every entry below a
// "replica" directory by relative path, with its type, attributes and link count, and the
// differences of two such listings.
#pragma once

#include <map>
#include <string>

namespace e2e::replica {

// Everything below a "replica" tree the comparison looks at, by relative path: type, attributes
// and, for files, whether the name and its "#fSiDs#" link are one inode (as the link count);
// for directories, the case-folding flag. Compiled once in the cluster library, optimised like
// the code under test: the trees hold tens of thousands of hash directories.
std::map<std::string, std::string> Tree(const std::string& replica);

// Differences of two trees, at most 20 named.
std::string Diff(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b);

}  // namespace e2e::replica
