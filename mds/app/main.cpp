// Process entry of the metadata server.
#include <cstdio>
#include <cstring>

#include "mds/app/Program.h"

namespace {

// The text is itself the printf format, so a percent sign added to it has to be doubled.
void PrintUsage() {
  printf(
      "Usage: orvu-mds [cfg_file=<path>] [<key>=<value> ...]\n"
      "       orvu-mds --version | --help\n"
      "\n"
      "Starts the metadata server. Settings are read from the file named by cfg_file (one\n"
      "\"key = value\" a line) and from key=value arguments, which take precedence. A key or value\n"
      "that is not valid stops the start with exit code 1 and one \"Error: \" line on standard error.\n"
      "The sample configuration is installed as orvu-mds.conf in the configuration directory.\n"
      "\n"
      "Signals: SIGTERM or SIGINT stop the server (a second one ends it at once); SIGHUP reopens\n"
      "the log file (log_file) at its path, for log rotation.\n");
}

}  // namespace

// Looks through all arguments for the version and help options before Program::Start is called, so
// "cfg_file=x --version" prints the version and returns 0 without running the server. The first
// such option wins. Other arguments are passed on unexamined, and the result of Program::Start
// becomes the exit code.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("orvu-mds version: %s\n", ORVU_VERSION);
      return 0;
    }
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      PrintUsage();
      return 0;
    }
  }
  return Program::Start(argc, argv);
}
