// The process's one application object, built before main() and destroyed after it returns.
#include "mds/app/App.h"
#include "mds/app/Program.h"

App app;

int Program::Start(int argc, char** argv) { return Start(app, argc, argv); }
