// The FUSE test mount as a child process: orvu-test-fuse-mount mounted on a fresh temporary
// directory, answering the client-mount ioctls with the records of FuseGolden.h (or another FUSE
// program that takes its mount point as its last argument). The destructor
// stops the child (SIGTERM, then SIGKILL after a bounded wait), makes sure nothing stays mounted
// (lazy unmount) and removes the directory; the child also dies with the test process. Needs root
// and /dev/fuse; meant to run inside scripts/netns-run, whose private mount namespace takes any
// leftover mount with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testpeers {

// Whether tests must fail instead of skipping when no FUSE mount can be made (CI=true).
bool FuseRequired();

class TestFuseMount {
 public:
  // Mounts and waits (bounded) until the mount answers; on failure ok() is false and why() says
  // what is missing.
  TestFuseMount();
  // Another FUSE program the same way: binary with args and the mount point last, mounted on a
  // fresh temporary directory; its standard error goes to stderr_path (empty: the test's).
  TestFuseMount(std::string binary, std::vector<std::string> args, std::string stderr_path = {});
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
  void Launch(const std::string& binary, const std::vector<std::string>& args, const std::string& stderr_path);

  std::string dir_;
  std::string why_;
  pid_t pid_ = 0;
  bool mounted_ = false;
};

}  // namespace testpeers
