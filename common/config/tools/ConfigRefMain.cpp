// orvu-config-ref: the configuration reference of orvu-mds from its key tables.
//   orvu-config-ref                  prints the Markdown table
//   orvu-config-ref --out FILE       writes it to FILE
//   orvu-config-ref --update README  rewrites the README's generated section in place
// Exits 1 when a registered key has no meaning (or a meaning names no key), so the reference
// cannot silently lose a key.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "common/config/ConfigReference.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(argc == 1 || (argc == 3 && (mode == "--out" || mode == "--update")))) {
    std::cerr << "usage: orvu-config-ref [--out FILE | --update README.md]\n";
    return 2;
  }
  bool complete = true;
  for (const std::string& key : cfgref::Undocumented()) {
    std::cerr << "orvu-config-ref: key " << key << " has no meaning in common/config/ConfigReference.cpp\n";
    complete = false;
  }
  for (const std::string& key : cfgref::UnknownDocumented()) {
    std::cerr << "orvu-config-ref: " << key << " has a meaning but no table registers it\n";
    complete = false;
  }
  if (!complete) return 1;
  if (argc == 1) {
    std::cout << cfgref::Markdown();
    return 0;
  }
  const std::string path = argv[2];
  std::string text = cfgref::Markdown();
  if (mode == "--update") {
    std::stringstream in;
    in << std::ifstream(path).rdbuf();
    if (!cfgref::Replace(in.str(), &text)) {
      std::cerr << "orvu-config-ref: " << path << " lacks the reference markers\n";
      return 1;
    }
  }
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out.flush()) {
    std::cerr << "orvu-config-ref: cannot write " << path << "\n";
    return 1;
  }
  return 0;
}
