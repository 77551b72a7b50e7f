// The process entry: runs the application on the calling thread (the main thread) and returns
// the exit code (0 normal, 1 start-up error, 2 module or download failure, 3 any other failure).
#pragma once

class App;

class Program {
 public:
  // Runs the global `app`.
  static int Start(int argc, char** argv);
  // Runs `application` as the calling thread's application, then destroys its objects.
  static int Start(App& application, int argc, char** argv);
};
