// Process entry of the metadata server.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "common/config/Config.h"
#include "common/toolkit/NamedException.h"

namespace {

// The block an operator sees when the configuration is refused; the process then exits with 1.
void PrintConfigError(const char* message) {
  fprintf(stderr, "\nError: %s\n\norvu-mds version: %s\nRefer to the default config file (%s)\n\n", message,
          ORVU_VERSION, Config::kDefaultCfgFile);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("orvu-mds version: %s\n", ORVU_VERSION);
      return 0;
    }
  }

  std::unique_ptr<Config> config;
  try {
    config = std::make_unique<Config>(argc, argv);
  } catch (const InvalidConfigException& e) {
    PrintConfigError(e.what());
    return 1;
  } catch (const std::exception& e) {
    fprintf(stderr, "Unrecoverable error: %s\n", e.what());
    return 3;
  }

  for (const std::string& line : config->ConfigPrintLines()) printf("%s\n", line.c_str());
  fflush(stdout);
  // The start-up sequence (logging, data directory, modules) is not wired in yet.
  fprintf(stderr, "orvu-mds: configuration loaded; the start-up sequence is not built yet, so the server does not start.\n");
  return 0;
}
