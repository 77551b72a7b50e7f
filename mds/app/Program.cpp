#include "mds/app/Program.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "mds/app/App.h"

int Program::Start(App& application, int argc, char** argv) {
  // Threads that start before the signal thread (the database's among them) inherit this
  // mask; otherwise one of them would take a SIGTERM with the default action and end the
  // process without its stop sequence. A signal that comes early waits for the signal thread.
  App::BlockHandledSignals();
  application.SetArgs(argc, argv);
  Thread::SetCurrentThread(&application);
  Thread::SetCurrentApp(&application);
  Thread::SetCurrentThreadNames(application.name());

  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int priority = getpriority(PRIO_PROCESS, tid);
  if (priority != -1 || errno == 0) setpriority(PRIO_PROCESS, tid, priority + application.nice_increment());

  application.Run();

  const int code = application.exit_code();
  application.Destroy();
  application.StopSignalThread();
  Thread::SetCurrentApp(nullptr);
  Thread::SetCurrentThread(nullptr);
  return code;
}
