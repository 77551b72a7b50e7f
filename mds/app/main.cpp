// Process entry of the metadata server.
#include <cstdio>
#include <cstring>

#include "mds/app/Program.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("orvu-mds version: %s\n", ORVU_VERSION);
      return 0;
    }
  }
  return Program::Start(argc, argv);
}
