// The FUSE test mount as a child process: orvu-test-fuse-mount mounted on a fresh temporary
// directory, answering the client-mount ioctls with the records of FuseGolden.h. The destructor
// stops the child (SIGTERM, then SIGKILL after a bounded wait), makes sure nothing stays mounted
// (lazy unmount) and removes the directory; the child also dies with the test process. Needs root
// and /dev/fuse; meant to run inside scripts/netns-run, whose private mount namespace takes any
// leftover mount with it.
#pragma once

#include <sys/types.h>

#include <string>

namespace testpeers {

// Whether tests must fail instead of skipping when no FUSE mount can be made (CI=true).
bool FuseRequired();

class TestFuseMount {
 public:
  // Mounts and waits (bounded) until the mount answers; on failure ok() is false and why() says
  // what is missing.
  TestFuseMount();
  ~TestFuseMount();
  TestFuseMount(const TestFuseMount&) = delete;
  TestFuseMount& operator=(const TestFuseMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  // The mount point.
  const std::string& dir() const { return dir_; }
  // Stops the child and unmounts; the destructor does it too.
  void Stop();

 private:
  bool Mounted() const;

  std::string dir_;
  std::string why_;
  pid_t pid_ = 0;
  bool mounted_ = false;
};

}  // namespace testpeers
