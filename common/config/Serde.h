// The "key=value" syntax of command-line arguments and configuration-file lines.
#pragma once

#include <map>
#include <string>

namespace serde {

// Splits at the first "=" (further "=" stay in the value; without one the value is empty) and
// stores the pair into kv, replacing an older value of the key. Unless keep_as_is is set, blanks,
// tabs, carriage returns and newlines are trimmed from both ends of the key and of the value.
void FromStr(const std::string& line, std::map<std::string, std::string>& kv, bool keep_as_is);

// Reads a configuration file into kv: each line trimmed, empty lines and lines starting with "#"
// skipped, the rest split by FromStr without keep_as_is; later lines win. A file that cannot be
// opened adds nothing and raises nothing.
void FromFile(const char* path, std::map<std::string, std::string>& kv);

// Reads the map text of the cluster maps into kv: the buffer is cut into lines at "\n" (a last
// line without one counts too); an empty line or one starting with "#" is skipped; every other
// line is split and trimmed by FromStr without keep_as_is (so a line of blanks gives an empty key).
// Later lines win. A negative or zero len reads nothing.
void FromBuf(const char* buf, int len, std::map<std::string, std::string>& kv);

// Writes kv as map text: one "key=value\n" line per entry in byte order of the keys; an entry
// whose key is empty or starts with "#" is written as the key alone and "\n".
std::string ToBuf(const std::map<std::string, std::string>& kv);

}  // namespace serde
