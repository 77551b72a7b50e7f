// Process entry of the metadata server.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("orvu-mds version: %s\n", ORVU_VERSION);
      return 0;
    }
  }
  printf("orvu-mds version: %s\n", ORVU_VERSION);
  // The start-up sequence (configuration, data directory, modules) is not wired in yet.
  fprintf(stderr, "orvu-mds: the start-up sequence is not built yet; nothing to run.\n");
  return 0;
}
